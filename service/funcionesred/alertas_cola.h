#pragma once
// Alerts sent by a thread of their own. A modem that raises a connection or
// coverage alert goes back to its line at once: a mail server that stalls
// after its greeting may hold a message for the whole `espera`, and a modem
// held that long would let a call ring out unrecorded.
// Messages leave in the order they were given. The start and stop notices
// (EnviarAlerta) wait for their own delivery, so the stop notice still goes
// last and the service does not end before it left. The destructor delivers
// what is still queued.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "service/funcionesred/alertas.h"

class TAlertasEnCola final : public TAlertas {
 public:
  explicit TAlertasEnCola(std::unique_ptr<TAlertas> dentro);
  ~TAlertasEnCola() override;
  TAlertasEnCola(const TAlertasEnCola&) = delete;
  TAlertasEnCola& operator=(const TAlertasEnCola&) = delete;

  void EnviarAlerta(const std::string& asunto, const std::string& cuerpo,
                    const std::string& adjunto = "") override;
  void AlertaCliente(const std::string& texto) override;
  void AlertaSoporte(const std::string& texto) override;

 private:
  void Poner(std::function<void()> tarea);
  void Bucle();

  std::unique_ptr<TAlertas> dentro_;
  std::mutex cerrojo_;  // guards cola_ and fin_
  std::condition_variable hay_;
  std::deque<std::function<void()>> cola_;
  bool fin_ = false;
  std::thread hilo_;
};
