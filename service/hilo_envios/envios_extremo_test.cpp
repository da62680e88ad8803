// The upload end to end: the control loop's instance resolution through the
// system resolver (dnsmasq), the upload thread over the Firebird call store
// (embedded engine) and EnviarLectura over real TLS to the platform
// simulator. The upload thread is driven turn by turn with the injected
// clock, so ten attempts take ten exchanges, not a minute. Runs only inside
// the test namespace (label netns).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>

#include "common/fechas.h"
#include "service/hilo_envios/prueba_envios.h"
#include "tools/simplataforma/prueba_plataforma.h"

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

TEntornoPlataforma* entorno = nullptr;

const std::string kDominio = "plataforma.prueba";

}  // namespace

class EnviosExtremo : public ::testing::Test, public TInstalacionEnvios {
 protected:
  static void SetUpTestSuite() {
    if (std::getenv("NIMBO_NETNS") == nullptr) return;
    entorno = new TEntornoPlataforma(
        (fs::path(::testing::TempDir()) / "envios_extremo").string(),
        {
            {kDominio, "127.0.0.12"},                 // every serial: FRESNO
            {"cd34." + kDominio, "127.0.0.13"},       // CEDRO
            {"ef56." + kDominio, "127.0.0.14"},       // LAUREL, whose server is down
            {"laurel." + kDominio, "127.0.0.14"},
        },
        {{"FRESNO", "127.0.0.12", "fresno." + kDominio, "fresno." + kDominio}});
  }
  static void TearDownTestSuite() {
    delete entorno;
    entorno = nullptr;
  }

  void SetUp() override {
    if (std::getenv("NIMBO_NETNS") == nullptr) GTEST_SKIP() << "needs scripts/test (network namespace)";
    PrepararEnvios("envios_extremo", entorno->sim->Despliegue(kDominio) +
                                         "[CEDRO]\ndireccion=127.0.0.13\n"
                                         "[LAUREL]\ndireccion=127.0.0.14\nhost_servicio=laurel." + kDominio +
                                         "\nhost_espacio=laurel." + kDominio + "\n");
    if (HasFatalFailure()) return;
    entorno->sim->Restablecer();
    entorno->sim->Orden("siguiente_id 9000000001");
  }

  struct TFila {
    int64_t id;
    int intentos;
    bool web;
    int64_t idweb;
  };
  std::vector<TFila> Filas() {
    std::vector<TFila> r;
    for (const auto& f : bd->Conectar()->Consultar("select id, intentos, web, idweb from contactos order by id", {}, true))
      r.push_back({f[0].entero, static_cast<int>(f[1].entero), !f[2].nulo, f[3].nulo ? 0 : f[3].entero});
    return r;
  }
  std::vector<std::string> LineasEnvios() { return LineasLog(envio->FicheroActual()); }
  static int Cuenta(const std::vector<std::string>& l, const std::string& prefijo) {
    return static_cast<int>(
        std::count_if(l.begin(), l.end(), [&](const std::string& x) { return x.rfind(prefijo, 0) == 0; }));
  }
};

// Installations the platform does not serve: nothing goes out.
TEST_F(EnviosExtremo, InstanciasSinEnvio) {
  struct TCaso {
    std::string nserie, linea_servidor, linea_envio;
  };
  const std::vector<TCaso> casos = {
      {"cd34", "SERVIDOR WEB: 127.0.0.13 (CEDRO)", "Servidor no contemplado: CEDRO"},
      {"", "SERVIDOR WEB: 0.0.0.0 (¿?)", "Servidor no contemplado: ¿?"},
  };
  Grabar(1, "600111222");
  for (const TCaso& c : casos) {
    config->GrabarNSerie(c.nserie);
    Arrancar();
    Lote();
    const auto l = LineasMain();
    EXPECT_EQ(Cuenta(l, c.linea_servidor), 1) << c.nserie;
    EXPECT_EQ(Cuenta(l, c.linea_envio), 1) << c.nserie;
    EXPECT_EQ(Cuenta(LineasEnvios(), "Error en envío de lectura con ID: 1 -> Respuesta: 0"),
              &c == &casos[0] ? 1 : 2);
  }
  EXPECT_EQ(entorno->sim->Orden("cuentas"), "OK wsdl 0 envios 0 aceptadas 0 rechazos 0\n");
  const auto f = Filas();
  EXPECT_EQ(f[0].intentos, 2);
  EXPECT_FALSE(f[0].web);
}

// Twenty-five pending records go out in batches of 10, 10 and 5 by ID, one
// right after the other, four uploads side by side; each row ends with WEB,
// the 64-bit IDWEB the platform gave it and INTENTOS 1.
TEST_F(EnviosExtremo, VeinticincoEnTresLotes) {
  std::multiset<std::string> esperados;
  for (int i = 0; i < 25; ++i) {
    esperados.insert("6000001" + std::to_string(10 + i));
    Grabar(1, "6000001" + std::to_string(10 + i));
  }
  Arrancar();
  EXPECT_EQ(Cuenta(LineasMain(), "SERVIDOR WEB: 127.0.0.12 (FRESNO)"), 1);
  Lote();
  const auto lecturas = entorno->sim->Lecturas();
  EXPECT_EQ(lecturas.size(), 25u);
  static const std::regex valores("\"telefonoLLamante\": \"([^\"]*)\".*\"id\": ([0-9]+)");
  std::multiset<std::string> llegados;
  std::map<std::string, int64_t> idweb;
  for (const std::string& l : lecturas) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(l, m, valores)) << l;
    llegados.insert(m[1]);
    idweb[m[1]] = std::stoll(m[2]);
  }
  EXPECT_EQ(llegados, esperados);  // each once
  for (const TFila& f : Filas()) {
    EXPECT_EQ(f.intentos, 1) << f.id;
    EXPECT_TRUE(f.web) << f.id;
    EXPECT_EQ(f.idweb, idweb["6000001" + std::to_string(9 + f.id)]) << f.id;
  }
  EXPECT_EQ(Cuenta(LineasEnvios(), "Enviado registro con ID: "), 25);
  Lote();  // nothing left
  EXPECT_EQ(entorno->sim->Lecturas().size(), 25u);
  EXPECT_TRUE(entorno->sim->Rechazos().empty());
  EXPECT_TRUE(alertas.Enviadas().empty());
  EXPECT_EQ(entorno->sim->Orden("cuentas"), "OK wsdl 1 envios 25 aceptadas 25 rechazos 0\n");
}

// One record the platform always refuses: ten attempts, then one alert to
// the installation's contacts; no support alert (a batch of one).
TEST_F(EnviosExtremo, RegistroSiempreRechazado) {
  entorno->sim->Orden("modo cero 600999000");
  Grabar(1, "600999000");
  Arrancar();
  // Ten attempts, then a batch that finds the record used up.
  for (int i = 0; i < 11; ++i) Lote();
  // Nothing is pending and nothing was written since: no batch for a minute
  // and more, and nothing reaches the platform.
  for (int i = 0; i < 70; ++i) EXPECT_FALSE(envio->Despertar()) << i;
  EXPECT_EQ(Filas()[0].intentos, 10);
  EXPECT_FALSE(Filas()[0].web);
  EXPECT_EQ(Cuenta(LineasEnvios(), "Error en envío de lectura con ID: 1 -> Respuesta: 0"), 10);
  EXPECT_EQ(alertas.Enviadas(),
            std::vector<std::string>{"CLIENTE|Agotados intentos de envío para lectura con ID 1"});
  EXPECT_EQ(entorno->sim->Orden("cuentas"), "OK wsdl 1 envios 10 aceptadas 0 rechazos 0\n");
}

// Every upload of a batch refused: one support alert and one main-log line
// when the failures start, none for the batches that follow within the
// hour. A batch with one accepted ends the run; the next failing one alerts.
TEST_F(EnviosExtremo, AlertaDeSoporte) {
  const std::string soporte = "SOPORTE|Han fallado todos los envíos al servidor de los registros de llamadas";
  const std::string linea = "Han fallado todos los envíos al servidor de los registros de llamadas -> Alertando...";
  for (const char* tel : {"600000001", "600000002", "600000003"}) {
    entorno->sim->Orden(std::string("modo negativo ") + tel);
    Grabar(1, tel);
  }
  Arrancar();
  Lote();
  Lote();
  auto a = alertas.Enviadas();
  EXPECT_EQ(std::count(a.begin(), a.end(), soporte), 1);
  EXPECT_EQ(Cuenta(LineasMain(), linea), 1);
  EXPECT_EQ(Cuenta(LineasEnvios(), "Error en envío de lectura con ID: "), 6);

  // Three more, one of them accepted: that batch raises nothing.
  entorno->sim->Orden("modo aceptar 600000003");
  Lote();
  a = alertas.Enviadas();
  EXPECT_EQ(std::count(a.begin(), a.end(), soporte), 1);
  const auto f = Filas();
  EXPECT_TRUE(f[2].web);
  EXPECT_EQ(f[2].intentos, 3);
  EXPECT_FALSE(f[0].web);
  // The other two fail again: a new run of failures.
  Lote();
  a = alertas.Enviadas();
  EXPECT_EQ(std::count(a.begin(), a.end(), soporte), 2);
  EXPECT_EQ(Cuenta(LineasMain(), linea), 2);
}

// The platform's server down: each upload writes the two "Excepción 1" lines
// to the main log and the record stays pending.
TEST_F(EnviosExtremo, PlataformaCaida) {
  config->GrabarNSerie("ef56");
  Grabar(2, "600111222");
  Arrancar();
  EXPECT_EQ(Cuenta(LineasMain(), "SERVIDOR WEB: 127.0.0.14 (LAUREL)"), 1);
  Lote();
  const auto l = LineasMain();
  EXPECT_EQ(Cuenta(l, "Excepción 1 en EnviarLectura: Couldn't connect to server"), 2);
  EXPECT_EQ(Cuenta(l, "EF56, 0A1B2C3D, 2024-05-10 12:00:00, "), 2);
  for (const TFila& f : Filas()) {
    EXPECT_EQ(f.intentos, 1);
    EXPECT_FALSE(f.web);
  }
  EXPECT_EQ(Cuenta(LineasEnvios(), "Error en envío de lectura con ID: "), 2);
}
