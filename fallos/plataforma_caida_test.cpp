// The platform out of reach for a long stretch and back: the upload thread
// over the Firebird call store (embedded engine) and the real platform client
// over TLS, while the platform simulator is stopped and then started again.
// The thread is driven batch by batch with the injected clock, so an outage
// of many batches takes as many exchanges, not minutes. dnsmasq and port 443:
// network namespace only.
#include <sys/stat.h>

#include <regex>

#include "common/fechas.h"
#include "fallos/prueba_fallos.h"
#include "service/hilo_envios/prueba_envios.h"

using namespace prueba_fallos;

namespace {

const std::string kDominio = "plataforma.prueba";
constexpr int kLlamadas = 12;  // more than a batch of 10

struct TCaso {
  int lotes_caida;              // batches while the platform is down
  std::vector<int> intentos;    // INTENTOS of each row at the end, by ID
  std::vector<bool> enviadas;   // WEB set, by ID
  int alertas_cliente;          // "Agotados intentos ..." alerts
  int alertas_soporte;          // "Han fallado todos los envíos ..." alerts: one per outage and hour
};

void PrintTo(const TCaso& c, std::ostream* os) { *os << c.lotes_caida << " batches down"; }

class PlataformaCaida : public ::testing::TestWithParam<TCaso>, public TInstalacionEnvios {
 protected:
  void SetUp() override {
    if (std::getenv("NIMBO_NETNS") == nullptr) GTEST_SKIP() << "needs scripts/test (network namespace)";
    carpeta_sim = (fs::path(::testing::TempDir()) / ("plataforma_caida_sim_" + std::to_string(getpid()))).string();
    dns = std::make_unique<TDnsPrueba>(std::vector<std::pair<std::string, std::string>>{{kDominio, "127.0.0.12"}});
    Plataforma();
    PrepararEnvios("plataforma_caida", sim->Despliegue(kDominio));
  }
  // The simulator, started again in the same folder (a fresh certificate of
  // a fresh CA at the same path, as after a reinstallation of the server).
  void Plataforma() {
    sim.reset();
    sim = std::make_unique<TSimPlataforma>(
        carpeta_sim, std::vector<TSimPlataforma::TInstancia>{
                                {"FRESNO", "127.0.0.12", "fresno." + kDominio, "fresno." + kDominio}});
  }
  std::string carpeta_sim;
  std::unique_ptr<TDnsPrueba> dns;
  std::unique_ptr<TSimPlataforma> sim;
};

}  // namespace

// Ten attempts per record (the default limit); batches of the ten oldest.
// A short outage: every record goes once the platform is back. A long one:
// the ten oldest use up their attempts (one alert each), stay in CONTACTOS
// unsent, and leave their place to the newer ones, which go once it is back.
TEST_P(PlataformaCaida, NadaSePierdeYLosIntentosSeCuentan) {
  const TCaso& c = GetParam();
  for (int i = 0; i < kLlamadas; ++i) Grabar(1, "6000001" + std::to_string(10 + i));
  Arrancar();

  sim->Terminar();
  for (int i = 0; i < c.lotes_caida; ++i) Lote();
  Plataforma();
  // Batches until the thread is idle: nothing pending, a minute and more
  // without one.
  int lotes = 0;
  for (int turno = 0, sin_lote = 0; sin_lote < 70 && turno < 2000; ++turno) {
    const bool hubo = envio->Despertar();
    lotes += hubo;
    sin_lote = hubo ? 0 : sin_lote + 1;
  }
  EXPECT_GE(lotes, 1);
  EXPECT_LE(lotes, 3);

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
        TCaso{4, Repetir(Repetir({}, 10, 5), 2, 1), Repetir({}, 12, true), 0, 1},
        // Thirteen batches down: the ten oldest end at the limit, unsent;
        // the other two failed three times (batches 11 to 13), then went.
        TCaso{13, Repetir(Repetir({}, 10, 10), 2, 4), Repetir(Repetir({}, 10, false), 2, true), 10, 1}),
    [](const ::testing::TestParamInfo<TCaso>& i) { return "Lotes" + std::to_string(i.param.lotes_caida); });
