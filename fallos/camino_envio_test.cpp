// The road of a call to the platform with the real parts: the built service,
// simulated modems on pseudo-terminals, the call store on the embedded
// engine and the platform simulator over verified TLS. Every call reaches
// the platform once and its row is marked with the platform's identifier;
// a stop while the platform holds an upload unanswered ends well inside the
// service manager's stop time-out, and the record goes, once, after the next
// start. dnsmasq and port 443: network namespace only.
#include <regex>

#include "fallos/prueba_fallos.h"
#include "service/funciones_datos/prueba_firebird.h"

using namespace prueba_fallos;

namespace {

const std::string kDominio = "plataforma.prueba";

struct TLectura {
  std::string tel;
  int64_t id;
};

std::vector<TLectura> LecturasPlataforma(const fs::path& registro) {
  std::vector<TLectura> r;
  static const std::regex valores("\"telefonoLLamante\": \"([^\"]*)\".*\"id\": ([0-9]+)");
  std::ifstream f(registro);
  for (std::string l; std::getline(f, l);) {
    std::smatch m;
    if (std::regex_search(l, m, valores)) r.push_back({m[1], std::stoll(m[2])});
  }
  return r;
}

struct TFilaContacto {
  std::string tel;
  bool web;
  int64_t idweb;
  int64_t intentos;
};

// With the service stopped: the embedded engine holds the file while it runs.
std::vector<TFilaContacto> Contactos(const TInstalacion& inst) {
  TAccesoFB acceso;
  acceso.ruta = (inst.dir() / "data.fdb").string();
  acceso.password = PasswordPruebas();
  acceso.modo = TModoAccesoFB::embebido;
  TConexionFB c(acceso);
  std::vector<TFilaContacto> r;
  for (const auto& f : c.Consultar("select tel, web, idweb, intentos from contactos order by id", {}, true))
    r.push_back({f[0].texto, !f[1].nulo, f[2].entero, f[3].entero});
  return r;
}

class CaminoEnvio : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("NIMBO_NETNS") == nullptr) GTEST_SKIP() << "needs scripts/test (network namespace)";
    inst = std::make_unique<TInstalacion>(std::string("camino_envio_") +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
    dns = std::make_unique<TDnsPrueba>(std::vector<std::pair<std::string, std::string>>{{kDominio, "127.0.0.12"}});
    registro = inst->dir() / "lecturas.jsonl";
    plataforma = std::make_unique<TSimPlataforma>(
        (inst->dir() / "plataforma").string(),
        std::vector<TSimPlataforma::TInstancia>{{"FRESNO", "127.0.0.12", "fresno." + kDominio, "fresno." + kDominio}},
        std::vector<std::string>{}, registro.string());
  }
  void Instalar(int espera_plataforma_s) {
    inst->Despliegue("[firebird]\npassword=" + PasswordPruebas() + "\nacceso=embebido\n" +
                     plataforma->Despliegue(kDominio, espera_plataforma_s));
    inst->Ajustes("[general]\nnserie=ab12\n");
  }
  void Arrancar() {
    const size_t marca = oyente.Cuantos();
    inst->ArrancarServicio();
    ASSERT_TRUE(inst->EsperarConectados(oyente, marca, seconds(120)));
  }
  size_t Llegadas(const std::string& tel) {
    size_t n = 0;
    for (const TLectura& l : LecturasPlataforma(registro)) n += l.tel == tel;
    return n;
  }

  std::unique_ptr<TInstalacion> inst;
  std::unique_ptr<TDnsPrueba> dns;
  std::unique_ptr<TSimPlataforma> plataforma;
  fs::path registro;
  TOyente oyente;
};

}  // namespace

TEST_F(CaminoEnvio, CadaLlamadaLlegaUnaVezYQuedaMarcada) {
  constexpr int kModems = 4;
  Instalar(30);
  inst->Simulador(kModems);
  Arrancar();
  std::vector<std::string> tels;
  for (int i = 0; i < kModems; ++i) {
    tels.push_back("6" + std::to_string(20000000 + i));
    ASSERT_EQ(inst->Orden("llamar " + Puerto(i) + " " + tels.back()), "OK");
  }
  EXPECT_TRUE(EsperarHasta([&] { return LecturasPlataforma(registro).size() >= tels.size(); }, seconds(60)))
      << LecturasPlataforma(registro).size() << " of " << tels.size() << " on the platform";
  // The batch's marks are written right after the platform's answers.
  std::this_thread::sleep_for(milliseconds(500));
  EXPECT_EQ(inst->PararServicio(), 0);

  std::map<std::string, int64_t> idweb;
  for (const TLectura& l : LecturasPlataforma(registro)) idweb[l.tel] = l.id;
  const auto filas = Contactos(*inst);
  ASSERT_EQ(filas.size(), tels.size());
  for (const TFilaContacto& f : filas) {
    EXPECT_EQ(Llegadas(f.tel), 1u) << f.tel;
    EXPECT_TRUE(f.web) << f.tel;
    EXPECT_EQ(f.idweb, idweb[f.tel]) << f.tel;
    EXPECT_EQ(f.intentos, 1) << f.tel;
  }
  EXPECT_TRUE(plataforma->Rechazos().empty());
}

TEST_F(CaminoEnvio, ParadaConLaPlataformaMudaNoEsperaNiRepite) {
  Instalar(60);  // one exchange may take a minute
  inst->Simulador(1);
  plataforma->Orden("modo silencio");
  Arrancar();
  const std::string tel = "620000100";
  ASSERT_EQ(inst->Orden("llamar COM3 " + tel), "OK");
  // Hung up and stored; its upload waits on the platform.
  ASSERT_TRUE(EsperarHasta([&] { return plataforma->Orden("cuentas").find("envios 1 ") != std::string::npos; },
                      seconds(60)));
  const auto inicio = steady_clock::now();
  EXPECT_EQ(inst->PararServicio(), 0);
  EXPECT_LT(steady_clock::now() - inicio, seconds(20)) << "inside the unit's TimeoutStopSec, with room";
  auto filas = Contactos(*inst);
  ASSERT_EQ(filas.size(), 1u);
  EXPECT_FALSE(filas[0].web);
  EXPECT_EQ(filas[0].intentos, 1);
  EXPECT_NE(inst->LogMain().find("envío cortado por la parada del servicio"), std::string::npos);

  plataforma->Orden("modo aceptar");
  Arrancar();
  EXPECT_TRUE(EsperarHasta([&] { return Llegadas(tel) > 0; }, seconds(60)));
  std::this_thread::sleep_for(milliseconds(500));
  EXPECT_EQ(inst->PararServicio(), 0);
  EXPECT_EQ(Llegadas(tel), 1u);
  filas = Contactos(*inst);
  ASSERT_EQ(filas.size(), 1u);
  EXPECT_TRUE(filas[0].web);
  EXPECT_EQ(filas[0].intentos, 2);
}
