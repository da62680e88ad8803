#include "service/funcionesred/alertas_cola.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// A sender that holds every message until it is let go, as a mail server that
// stalls after its greeting does, and records the order of delivery.
class TAlertasRetenidas final : public TAlertas {
 public:
  void EnviarAlerta(const std::string& asunto, const std::string&, const std::string&) override {
    Entregar("ALERTA|" + asunto);
  }
  void AlertaCliente(const std::string& texto) override {
    if (texto == "lanza") {
      Entregar("CLIENTE|lanza");
      throw std::runtime_error("fallo del emisor");
    }
    Entregar("CLIENTE|" + texto);
  }
  void AlertaSoporte(const std::string& texto) override { Entregar("SOPORTE|" + texto); }

  void Soltar() {
    std::lock_guard<std::mutex> l(m_);
    suelto_ = true;
    cv_.notify_all();
  }
  std::vector<std::string> Entregadas() {
    std::lock_guard<std::mutex> l(m_);
    return entregadas_;
  }
  bool EsperarEnCurso(size_t n) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, std::chrono::seconds(10), [&] { return en_curso_ >= n; });
  }

 private:
  void Entregar(const std::string& m) {
    std::unique_lock<std::mutex> l(m_);
    ++en_curso_;
    cv_.notify_all();
    cv_.wait(l, [this] { return suelto_; });
    entregadas_.push_back(m);
  }
  std::mutex m_;
  std::condition_variable cv_;
  bool suelto_ = false;
  size_t en_curso_ = 0;
  std::vector<std::string> entregadas_;
};

// Hands the queue a sender it may destroy while the test keeps reading the
// held one.
class TReenvio final : public TAlertas {
 public:
  explicit TReenvio(TAlertas& a) : a_(a) {}
  void EnviarAlerta(const std::string& s, const std::string& c, const std::string& f) override {
    a_.EnviarAlerta(s, c, f);
  }
  void AlertaCliente(const std::string& t) override { a_.AlertaCliente(t); }
  void AlertaSoporte(const std::string& t) override { a_.AlertaSoporte(t); }

 private:
  TAlertas& a_;
};

}  // namespace

TEST(AlertasEnCola, UnEmisorRetenidoNoRetieneAQuienAvisa) {
  auto dentro = std::make_unique<TAlertasRetenidas>();
  TAlertasRetenidas& emisor = *dentro;
  {
    TAlertasEnCola cola(std::move(dentro));
    // These return while the first message is held by the mail server.
    cola.AlertaCliente("COM3: cobertura");
    ASSERT_TRUE(emisor.EsperarEnCurso(1));
    cola.AlertaSoporte("COM4: sin SIM");
    cola.AlertaCliente("lanza");
    cola.AlertaCliente("COM5: conexión");
    EXPECT_TRUE(emisor.Entregadas().empty());

    // The stop notice waits for its own delivery, after what came before it.
    auto parada = std::async(std::launch::async, [&] { cola.EnviarAlerta("ADIOS", "cuerpo"); });
    EXPECT_EQ(parada.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    emisor.Soltar();
    parada.get();
    EXPECT_EQ(emisor.Entregadas(),
              (std::vector<std::string>{"CLIENTE|COM3: cobertura", "SOPORTE|COM4: sin SIM", "CLIENTE|lanza",
                                        "CLIENTE|COM5: conexión", "ALERTA|ADIOS"}));
  }
}

TEST(AlertasEnCola, AlDestruirseEntregaLoPendiente) {
  TAlertasRetenidas emisor;
  auto cola = std::make_unique<TAlertasEnCola>(std::make_unique<TReenvio>(emisor));
  cola->AlertaCliente("uno");
  ASSERT_TRUE(emisor.EsperarEnCurso(1));
  cola->AlertaCliente("dos");
  cola->AlertaSoporte("tres");
  emisor.Soltar();
  cola.reset();
  EXPECT_EQ(emisor.Entregadas(), (std::vector<std::string>{"CLIENTE|uno", "CLIENTE|dos", "SOPORTE|tres"}));
}
