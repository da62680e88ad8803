#include "service/funcionesred/alertas_cola.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <limits>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/prueba_espera.h"
#include "common/prueba_ficheros.h"
#include "common/reloj_simulado.h"

namespace fs = std::filesystem;
using namespace std::chrono;
using Lista = std::vector<std::string>;

namespace {

// A sender that holds every message until it is given leave, as a mail
// server that stalls after its greeting does, and records the order of
// delivery. Cortar plays the transport's cancel flag: the message in flight
// and every later one end unsent.
class TAlertasRetenidas final : public TAlertas {
 public:
  void EnviarAlerta(const std::string& asunto, const std::string&, const std::string&) override {
    Entregar("ALERTA|" + asunto);
  }
  void AlertaCliente(const std::string& texto) override {
    if (Entregar("CLIENTE|" + texto) && texto == "lanza") throw std::runtime_error("fallo del emisor");
  }
  void AlertaSoporte(const std::string& texto) override { Entregar("SOPORTE|" + texto); }

  // Lets n more messages through (all of them by default).
  void Soltar(size_t n = std::numeric_limits<size_t>::max() / 2) {
    std::lock_guard<std::mutex> l(m_);
    permisos_ += n;
    cv_.notify_all();
  }
  void Cortar() {
    std::lock_guard<std::mutex> l(m_);
    cortado_ = true;
    cv_.notify_all();
  }
  Lista Entregadas() {
    std::lock_guard<std::mutex> l(m_);
    return entregadas_;
  }
  size_t Cortadas() {
    std::lock_guard<std::mutex> l(m_);
    return cortadas_;
  }
  // Until n messages were begun, or n delivered; false after 10 s.
  bool EsperarEnCurso(size_t n) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, seconds(10), [&] { return empezadas_ >= n; });
  }
  bool EsperarEntregadas(size_t n) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, seconds(10), [&] { return entregadas_.size() >= n; });
  }

 private:
  bool Entregar(const std::string& m) {
    std::unique_lock<std::mutex> l(m_);
    ++empezadas_;
    cv_.notify_all();
    cv_.wait(l, [this] { return permisos_ > 0 || cortado_; });
    if (cortado_) {
      ++cortadas_;
      return false;
    }
    --permisos_;
    entregadas_.push_back(m);
    cv_.notify_all();
    return true;
  }
  std::mutex m_;  // guards everything below
  std::condition_variable cv_;
  size_t permisos_ = 0;
  bool cortado_ = false;
  size_t empezadas_ = 0;
  size_t cortadas_ = 0;
  Lista entregadas_;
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

class AlertasEnCola : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::path(::testing::TempDir()) /
          ("alertas_cola_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
           std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    flog = std::make_unique<TFLog>("MAIN", dir.string(), reloj);
    cola = std::make_unique<TAlertasEnCola>(std::make_unique<TReenvio>(emisor), reloj, *flog,
                                            [this] { emisor.Cortar(); });
  }
  void TearDown() override {
    emisor.Soltar();
    cola.reset();
    if (!HasFailure()) fs::remove_all(dir);
  }
  // The main log's lines without their time stamps.
  Lista Lineas() {
    Lista r;
    std::istringstream f(LeerTodo(flog->FicheroActual()));
    std::string l;
    while (std::getline(f, l)) {
      if (!l.empty() && l.back() == '\r') l.pop_back();
      r.push_back(l.size() >= 11 ? l.substr(11) : l);
    }
    return r;
  }
  // Whether a notice's caller (or a close) is back within 10 s; if not, the
  // notice's time is spent and the sender let go, so that the test ends.
  bool Vuelve(std::future<void>& f) {
    if (f.wait_for(seconds(10)) == std::future_status::ready) {
      f.get();
      return true;
    }
    reloj.Avanzar(TAlertasEnCola::kEsperaAviso * 2);
    emisor.Soltar();
    f.get();
    return false;
  }
  // Runs `f` (a close) on another thread; a close that does not end within
  // 10 s is a failure, and the held sender is let go so that it can end.
  void SinColgarse(std::function<void()> f) {
    auto hecho = std::async(std::launch::async, std::move(f));
    if (hecho.wait_for(seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "the close waits on the mail server";
      emisor.Soltar();
    }
    hecho.get();
  }

  fs::path dir;
  TRelojSimulado reloj{InstanteLocal(2026, 3, 10, 12)};
  TAlertasRetenidas emisor;
  std::unique_ptr<TFLog> flog;
  std::unique_ptr<TAlertasEnCola> cola;
};

TEST_F(AlertasEnCola, UnEmisorRetenidoNoRetieneAQuienAvisa) {
  // These return while the first message is held by the mail server.
  cola->AlertaCliente("COM3: cobertura");
  ASSERT_TRUE(emisor.EsperarEnCurso(1));
  cola->AlertaSoporte("COM4: sin SIM");
  cola->AlertaCliente("lanza");
  cola->AlertaCliente("COM5: conexión");
  EXPECT_TRUE(emisor.Entregadas().empty());

  // The stop notice goes ahead of the alerts waiting, and its caller waits
  // for its delivery.
  auto parada = std::async(std::launch::async, [&] { cola->EnviarAlerta("SERVICIO DETENIDO", "cuerpo"); });
  EXPECT_TRUE(EsperarHasta([&] { return cola->Pendientes() == 5; }, seconds(10), milliseconds(5)));
  EXPECT_EQ(parada.wait_for(milliseconds(200)), std::future_status::timeout);
  emisor.Soltar(2);
  ASSERT_TRUE(Vuelve(parada));
  EXPECT_EQ(emisor.Entregadas(), (Lista{"CLIENTE|COM3: cobertura", "ALERTA|SERVICIO DETENIDO"}));

  // A sender that raises does not end the thread: the next one still goes.
  emisor.Soltar();
  ASSERT_TRUE(emisor.EsperarEntregadas(5));
  EXPECT_EQ(emisor.Entregadas(), (Lista{"CLIENTE|COM3: cobertura", "ALERTA|SERVICIO DETENIDO", "SOPORTE|COM4: sin SIM",
                                        "CLIENTE|lanza", "CLIENTE|COM5: conexión"}));
  const Lista l = Lineas();
  EXPECT_EQ(std::count(l.begin(), l.end(),
                       "Error en TAlertasEnCola -> la alerta de cliente \"lanza\": fallo del emisor"),
            1);
}

namespace {

struct TCasoCola {
  const char* nombre;
  // Given while the first message ("CLIENTE|primera") is held: "C:" a
  // customer alert, "S:" a support alert.
  Lista dadas;
  Lista entregadas;  // after the first one
  Lista lineas;      // the main log, all of it
};

void PrintTo(const TCasoCola& c, std::ostream* os) { *os << c.nombre; }

Lista Serie(const std::string& pre, int desde, int hasta) {
  Lista r;
  for (int i = desde; i <= hasta; ++i) r.push_back(pre + std::to_string(i));
  return r;
}

Lista operator+(Lista a, const Lista& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const std::string kLlena = "Cola de alertas llena (32): se descarta ";

const TCasoCola kCasosCola[] = {
    {"IgualesSeUnen",
     {"S:Han fallado todos los envíos", "S:Han fallado todos los envíos", "C:Han fallado todos los envíos",
      "S:Han fallado todos los envíos", "C:COM3: cobertura"},
     {"SOPORTE|Han fallado todos los envíos", "CLIENTE|Han fallado todos los envíos", "CLIENTE|COM3: cobertura"},
     {"Cola de alertas: la alerta de soporte \"Han fallado todos los envíos\" ya espera su envío; se enviará una vez",
      "Cola de alertas: sale la alerta de soporte \"Han fallado todos los envíos\" (2 repeticiones unidas)"}},
    {"LlenaDescartaLaMasAntigua",
     Serie("C:aviso ", 1, 34),
     Serie("CLIENTE|aviso ", 3, 34),
     {kLlena + "la alerta de cliente \"aviso 1\" (1 descartada desde el arranque)",
      kLlena + "la alerta de cliente \"aviso 2\" (2 descartadas desde el arranque)"}},
    {"DescartadaConSusRepeticiones",
     Lista{"S:sin envíos", "S:sin envíos", "S:sin envíos"} + Serie("C:aviso ", 1, 32),
     Serie("CLIENTE|aviso ", 1, 32),
     {"Cola de alertas: la alerta de soporte \"sin envíos\" ya espera su envío; se enviará una vez",
      kLlena + "la alerta de soporte \"sin envíos\" y 2 repeticiones unidas (1 descartada desde el arranque)"}},
    {"UnaRepetidaNoOcupaSitio",
     Serie("C:aviso ", 1, 32) + Lista{"C:aviso 1"},
     Serie("CLIENTE|aviso ", 1, 32),
     {"Cola de alertas: la alerta de cliente \"aviso 1\" ya espera su envío; se enviará una vez",
      "Cola de alertas: sale la alerta de cliente \"aviso 1\" (1 repetición unida)"}},
    {"MismoTextoDeOtroTipoNoSeUne",
     {"C:sin envíos", "S:sin envíos", "C:otra", "C:sin envíos"},
     {"CLIENTE|sin envíos", "SOPORTE|sin envíos", "CLIENTE|otra"},
     {"Cola de alertas: la alerta de cliente \"sin envíos\" ya espera su envío; se enviará una vez",
      "Cola de alertas: sale la alerta de cliente \"sin envíos\" (1 repetición unida)"}},
};

}  // namespace

class ReglasDeLaCola : public AlertasEnCola, public ::testing::WithParamInterface<TCasoCola> {};

TEST_P(ReglasDeLaCola, Caso) {
  const TCasoCola& c = GetParam();
  cola->AlertaCliente("primera");
  ASSERT_TRUE(emisor.EsperarEnCurso(1));
  for (const std::string& d : c.dadas) {
    if (d.rfind("S:", 0) == 0)
      cola->AlertaSoporte(d.substr(2));
    else
      cola->AlertaCliente(d.substr(2));
  }
  EXPECT_LE(cola->Pendientes(), TAlertasEnCola::kMaxEnCola + 1);
  emisor.Soltar();
  ASSERT_TRUE(emisor.EsperarEntregadas(1 + c.entregadas.size()));
  ASSERT_TRUE(EsperarHasta([&] { return cola->Pendientes() == 0; }, seconds(10), milliseconds(5)));
  cola->Cerrar();  // the thread is done: every line is written
  EXPECT_EQ(emisor.Entregadas(), (Lista{"CLIENTE|primera"} + c.entregadas));
  EXPECT_EQ(Lineas(), c.lineas);
}

INSTANTIATE_TEST_SUITE_P(AlertasEnCola, ReglasDeLaCola, ::testing::ValuesIn(kCasosCola),
                         [](const ::testing::TestParamInfo<TCasoCola>& i) { return std::string(i.param.nombre); });

TEST_F(AlertasEnCola, LosAvisosNoSeDescartan) {
  cola->AlertaCliente("primera");
  ASSERT_TRUE(emisor.EsperarEnCurso(1));
  for (const std::string& t : Serie("aviso ", 1, 32)) cola->AlertaCliente(t);
  auto inicio = std::async(std::launch::async, [&] { cola->EnviarAlerta("SERVICIO INICIADO", "cuerpo"); });
  EXPECT_TRUE(EsperarHasta([&] { return cola->Pendientes() == 34; }, seconds(10), milliseconds(5)));
  // Room is made among the customer alerts, never at the notice's cost.
  for (const std::string& t : Serie("aviso ", 33, 35)) cola->AlertaCliente(t);
  EXPECT_EQ(cola->Pendientes(), 34u);
  emisor.Soltar();
  ASSERT_TRUE(Vuelve(inicio));
  ASSERT_TRUE(emisor.EsperarEntregadas(34));
  EXPECT_EQ(emisor.Entregadas(),
            (Lista{"CLIENTE|primera", "ALERTA|SERVICIO INICIADO"} + Serie("CLIENTE|aviso ", 4, 35)));
}

// A server that stalls: the stop notice's caller goes on after
// kEsperaAviso; the close then cuts the message in flight short at once,
// leaves the notice unsent and says so; later alerts are ignored.
TEST_F(AlertasEnCola, ElAvisoEsperaComoMuchoSuPlazo) {
  cola->AlertaSoporte("sin envíos");
  ASSERT_TRUE(emisor.EsperarEnCurso(1));
  auto parada = std::async(std::launch::async, [&] { cola->EnviarAlerta("SERVICIO DETENIDO", "cuerpo"); });
  EXPECT_TRUE(EsperarHasta([&] { return cola->Pendientes() == 2; }, seconds(10), milliseconds(5)));
  reloj.Avanzar(TAlertasEnCola::kEsperaAviso - milliseconds(1));
  EXPECT_EQ(parada.wait_for(milliseconds(300)), std::future_status::timeout);
  reloj.Avanzar(milliseconds(1));
  ASSERT_TRUE(Vuelve(parada));

  SinColgarse([&] { cola->Cerrar(); });
  EXPECT_EQ(emisor.Cortadas(), 1u);
  cola->AlertaCliente("tarde");
  cola->EnviarAlerta("SERVICIO INICIADO", "cuerpo");  // returns at once
  EXPECT_TRUE(emisor.Entregadas().empty());
  EXPECT_EQ(Lineas(),
            (Lista{"Cola de alertas: el aviso \"SERVICIO DETENIDO\" sigue sin enviar tras 10 s; no se espera más",
                   "Cola de alertas cerrada: 1 alerta sin enviar; se interrumpe el envío en curso",
                   "Cola de alertas cerrada: se ignora la alerta de cliente \"tarde\"",
                   "Cola de alertas cerrada: se ignora el aviso \"SERVICIO INICIADO\""}));
}

// Closed while the stop notice still has time: the close waits for it (not
// for the alerts behind it, which are not sent) and cuts nothing.
TEST_F(AlertasEnCola, CerrarDaAlAvisoLoQueLeQuedaDeSuPlazo) {
  cola->AlertaCliente("primera");
  ASSERT_TRUE(emisor.EsperarEnCurso(1));
  cola->AlertaCliente("segunda");
  auto parada = std::async(std::launch::async, [&] { cola->EnviarAlerta("SERVICIO DETENIDO", "cuerpo"); });
  EXPECT_TRUE(EsperarHasta([&] { return cola->Pendientes() == 3; }, seconds(10), milliseconds(5)));
  auto cierre = std::async(std::launch::async, [&] { cola->Cerrar(); });
  // "segunda" dropped
  EXPECT_TRUE(EsperarHasta([&] { return cola->Pendientes() == 2; }, seconds(10), milliseconds(5)));
  reloj.Avanzar(TAlertasEnCola::kEsperaAviso / 2);
  EXPECT_EQ(cierre.wait_for(milliseconds(300)), std::future_status::timeout);
  emisor.Soltar();
  EXPECT_TRUE(Vuelve(parada));
  EXPECT_TRUE(Vuelve(cierre));
  EXPECT_EQ(emisor.Entregadas(), (Lista{"CLIENTE|primera", "ALERTA|SERVICIO DETENIDO"}));
  EXPECT_EQ(emisor.Cortadas(), 0u);
  EXPECT_EQ(Lineas(), Lista{"Cola de alertas cerrada: 1 alerta sin enviar"});
}

// The destructor closes as Cerrar does: it never waits on the mail server.
TEST_F(AlertasEnCola, AlDestruirseNoEsperaAlServidor) {
  cola->AlertaCliente("uno");
  ASSERT_TRUE(emisor.EsperarEnCurso(1));
  cola->AlertaCliente("dos");
  cola->AlertaSoporte("tres");
  SinColgarse([&] { cola.reset(); });
  EXPECT_TRUE(emisor.Entregadas().empty());
  EXPECT_EQ(emisor.Cortadas(), 1u);
  EXPECT_EQ(Lineas(), Lista{"Cola de alertas cerrada: 2 alertas sin enviar; se interrumpe el envío en curso"});
}
