#include "service/funcionesred/alertas_cola.h"

#include <future>
#include <stdexcept>

TAlertasEnCola::TAlertasEnCola(std::unique_ptr<TAlertas> dentro)
    : dentro_(std::move(dentro)), hilo_([this] { Bucle(); }) {}

TAlertasEnCola::~TAlertasEnCola() {
  {
    std::lock_guard<std::mutex> l(cerrojo_);
    fin_ = true;
  }
  hay_.notify_one();
  hilo_.join();
}

void TAlertasEnCola::Poner(std::function<void()> tarea) {
  {
    std::lock_guard<std::mutex> l(cerrojo_);
    cola_.push_back(std::move(tarea));
  }
  hay_.notify_one();
}

void TAlertasEnCola::Bucle() {
  for (;;) {
    std::function<void()> tarea;
    {
      std::unique_lock<std::mutex> l(cerrojo_);
      hay_.wait(l, [this] { return fin_ || !cola_.empty(); });
      if (cola_.empty()) return;  // fin_ and nothing left to deliver
      tarea = std::move(cola_.front());
      cola_.pop_front();
    }
    try {
      tarea();
    } catch (const std::exception&) {
      // Senders swallow their own errors; one that escapes must not end the
      // thread that carries every later alert.
    }
  }
}

void TAlertasEnCola::EnviarAlerta(const std::string& asunto, const std::string& cuerpo,
                                  const std::string& adjunto) {
  auto hecho = std::make_shared<std::promise<void>>();
  std::future<void> espera = hecho->get_future();
  Poner([this, asunto, cuerpo, adjunto, hecho] {
    try {
      dentro_->EnviarAlerta(asunto, cuerpo, adjunto);
    } catch (const std::exception&) {
      // Best effort, as the sender itself: the caller only waits for its turn.
    }
    hecho->set_value();
  });
  espera.wait();
}

void TAlertasEnCola::AlertaCliente(const std::string& texto) {
  Poner([this, texto] { dentro_->AlertaCliente(texto); });
}

void TAlertasEnCola::AlertaSoporte(const std::string& texto) {
  Poner([this, texto] { dentro_->AlertaSoporte(texto); });
}
