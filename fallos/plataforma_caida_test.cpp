// The platform out of reach for a long stretch and back: the upload thread
// over the Firebird call store (embedded engine) and the real platform client
// over TLS, while the platform simulator is stopped and then started again.
// The thread is driven batch by batch with the injected clock, so an outage
// of many batches takes as many exchanges, not minutes. dnsmasq and port 443:
// network namespace only.
#include <sys/stat.h>

#include <regex>

#include "common/fechas.h"
#include "fallos/prueba_instalacion.h"
#include "service/funciones_datos/base_datos_firebird.h"
#include "service/funciones_datos/prueba_firebird.h"
#include "service/funcionesred/alertas_memoria.h"
#include "service/hilo_envios/hilo_envios.h"

using namespace prueba_fallos;

namespace {

const std::string kDominio = "plataforma.prueba";
constexpr int kLlamadas = 12;  // more than a batch of 10

struct TCaso {
  int lotes_caida;              // batches while the platform is down
  std::vector<int> intentos;    // INTENTOS of each row at the end, by ID
  std::vector<bool> enviadas;   // WEB set, by ID
  int alertas_cliente;          // "Agotados intentos ..." alerts
  int alertas_soporte;          // "Han fallado todos los envíos ..." alerts
};

void PrintTo(const TCaso& c, std::ostream* os) { *os << c.lotes_caida << " batches down"; }

class PlataformaCaida : public ::testing::TestWithParam<TCaso> {
 protected:
  void SetUp() override {
    if (std::getenv("NIMBO_NETNS") == nullptr) GTEST_SKIP() << "needs scripts/test (network namespace)";
    setenv("TZ", "Europe/Madrid", 1);
    tzset();
    dir = carpeta.ruta();
    dns = std::make_unique<TDnsPrueba>(std::vector<std::pair<std::string, std::string>>{{kDominio, "127.0.0.12"}});
    Plataforma();
    reloj.Fijar(InstanteLocal(2024, 5, 10, 12, 0, 0));
    flog = std::make_unique<TFLog>("MAIN", dir, reloj);
    log_modem = std::make_unique<TFLog>("COM3", dir, reloj);
    config = std::make_unique<TAlmacenConfig>(dir + "_OrbServNimbo.ini", flog.get(),
                                              [] { return std::string("1.0.0"); });
    config->GrabarNSerie("ab12");
    const std::string ruta = dir + "despliegue.ini";
    std::ofstream(ruta) << "[firebird]\npassword=" << PasswordPruebas() << "\nacceso=embebido\n"
                        << sim->Despliegue(kDominio);
    chmod(ruta.c_str(), 0600);
    despliegue = std::make_unique<TDespliegue>(ruta, flog.get());
    notificador = std::make_unique<TNotificador>(emisor);
    ctx = std::make_unique<TContexto>(TContexto{reloj, *flog, *config, *despliegue, *notificador, alertas, dir,
                                                "", false});
    bd = std::make_unique<TBaseDatosFirebird>(dir + "data.fdb", *flog, [] { return PasswordPruebas(); }, reloj);
    bd->modo = [] { return TModoAccesoFB::embebido; };
    ASSERT_TRUE(bd->CrearBD());
    bd->CompruebaTablas();
  }
  // The simulator, started again in the same folder (a fresh certificate of
  // a fresh CA at the same path, as after a reinstallation of the server).
  void Plataforma() {
    sim.reset();
    sim = std::make_unique<TSimPlataforma>(
        dir + "plataforma", std::vector<TSimPlataforma::TInstancia>{
                                {"FRESNO", "127.0.0.12", "fresno." + kDominio, "fresno." + kDominio}});
  }
  void Lote() {
    for (int i = 0; i < 10; ++i)
      if (envio->Despertar()) return;
    FAIL() << "no batch";
  }

  TCarpetaPrueba carpeta;
  std::string dir;
  std::unique_ptr<TDnsPrueba> dns;
  std::unique_ptr<TSimPlataforma> sim;
  TRelojSimulado reloj{TInstante{}};
  std::unique_ptr<TFLog> flog, log_modem;
  std::unique_ptr<TAlmacenConfig> config;
  std::unique_ptr<TDespliegue> despliegue;
  TEmisorMemoria emisor;
  std::unique_ptr<TNotificador> notificador;
  TAlertasMemoria alertas;
  std::unique_ptr<TContexto> ctx;
  std::unique_ptr<TBaseDatosFirebird> bd;
  TIdentidad identidad;
  std::unique_ptr<THiloControl> control;
  std::unique_ptr<THiloEnvio> envio;
};

}  // namespace

// Ten attempts per record (the default limit); batches of the ten oldest.
// A short outage: every record goes once the platform is back. A long one:
// the ten oldest use up their attempts (one alert each), stay in CONTACTOS
// unsent, and leave their place to the newer ones, which go once it is back.
TEST_P(PlataformaCaida, NadaSePierdeYLosIntentosSeCuentan) {
  const TCaso& c = GetParam();
  for (int i = 0; i < kLlamadas; ++i) {
    reloj.Avanzar(milliseconds(10));
    ASSERT_TRUE(bd->GrabarLectura("COM3", "6000001" + std::to_string(10 + i), "611222333", *log_modem));
  }
  TDependenciasControl d{*ctx, *bd, "1.0.0", {}, {}, {}, {}, {}};
  d.identidad = &identidad;
  d.codigo_instalacion = [] { return std::string("0A1B2C3D"); };
  control = std::make_unique<THiloControl>(std::move(d));
  control->Pase();
  envio = std::make_unique<THiloEnvio>(*ctx, *bd, std::make_unique<TClientePlataforma>(*ctx, identidad));

  sim->Terminar();
  for (int i = 0; i < c.lotes_caida; ++i) Lote();
  Plataforma();
  for (int i = 0; i < 3; ++i) Lote();

  const auto filas = bd->Conectar()->Consultar("select id, intentos, web, tel from contactos order by id", {}, true);
  ASSERT_EQ(filas.size(), static_cast<size_t>(kLlamadas)) << "no row lost";
  std::vector<int> intentos;
  std::vector<bool> enviadas;
  for (const auto& f : filas) {
    intentos.push_back(static_cast<int>(f[1].entero));
    enviadas.push_back(!f[2].nulo);
  }
  EXPECT_EQ(intentos, c.intentos);
  EXPECT_EQ(enviadas, c.enviadas);

  // Each record sent reached the platform exactly once.
  std::multiset<std::string> llegadas;
  static const std::regex tel("\"telefonoLLamante\": \"([^\"]*)\"");
  for (const auto& l : sim->Lecturas()) {
    std::smatch m;
    if (std::regex_search(l, m, tel)) llegadas.insert(m[1]);
  }
  for (size_t i = 0; i < filas.size(); ++i)
    EXPECT_EQ(llegadas.count(filas[i][3].texto), c.enviadas[i] ? 1u : 0u) << filas[i][3].texto;
  EXPECT_TRUE(sim->Rechazos().empty());

  const auto a = alertas.Enviadas();
  EXPECT_EQ(std::count_if(a.begin(), a.end(), [](const std::string& x) { return x.rfind("CLIENTE|Agotados intentos", 0) == 0; }),
            c.alertas_cliente);
  EXPECT_EQ(std::count(a.begin(), a.end(),
                       std::string("SOPORTE|Han fallado todos los envíos al servidor de los registros de llamadas")),
            c.alertas_soporte);
  // The outage is in the logs, one line per attempt.
  const std::string log_main = LeerTodo(flog->FicheroActual());
  size_t lineas = 0;
  for (auto p = log_main.find("Excepción 1 en EnviarLectura"); p != std::string::npos;
       p = log_main.find("Excepción 1 en EnviarLectura", p + 1))
    ++lineas;
  EXPECT_GE(lineas, static_cast<size_t>(std::min(c.lotes_caida, 10) * 10)) << log_main;
}

std::vector<int> Repetir(std::vector<int> v, int n, int x) {
  v.insert(v.end(), static_cast<size_t>(n), x);
  return v;
}
std::vector<bool> Repetir(std::vector<bool> v, int n, bool x) {
  v.insert(v.end(), static_cast<size_t>(n), x);
  return v;
}

INSTANTIATE_TEST_SUITE_P(
    Fallos, PlataformaCaida,
    ::testing::Values(
        // Four batches down: the ten oldest have 4 failed attempts, then go on
        // the fifth; the other two go on their first.
        TCaso{4, Repetir(Repetir({}, 10, 5), 2, 1), Repetir({}, 12, true), 0, 4},
        // Thirteen batches down: the ten oldest end at the limit, unsent;
        // the other two failed three times (batches 11 to 13), then went.
        TCaso{13, Repetir(Repetir({}, 10, 10), 2, 4), Repetir(Repetir({}, 10, false), 2, true), 10, 13}),
    [](const ::testing::TestParamInfo<TCaso>& i) { return "Lotes" + std::to_string(i.param.lotes_caida); });
