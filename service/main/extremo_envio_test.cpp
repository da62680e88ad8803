// The real program uploading to the platform simulator: pending calls of its
// call store (embedded engine) reach the platform over verified TLS, the rows
// get WEB, IDWEB and INTENTOS 1, and "dame_eventos=envio" sends the upload
// log to the monitor that asked. Names come from dnsmasq; it broadcasts:
// only inside the test namespace.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <vector>

#include "common/fechas.h"
#include "common/prueba_espera.h"
#include "common/prueba_ficheros.h"
#include "common/prueba_logs.h"
#include "service/funciones_datos/base_datos_firebird.h"
#include "service/funciones_datos/prueba_firebird.h"
#include "service/log/tflog.h"
#include "service/main/prueba_servicio.h"
#include "tools/simplataforma/prueba_plataforma.h"

namespace fs = std::filesystem;
using namespace std::chrono;

TEST(ExtremoEnvio, LlamadasPendientesLleganALaPlataforma) {
  if (std::getenv("NIMBO_NETNS") == nullptr) GTEST_SKIP() << "needs scripts/test (network namespace)";
  const fs::path dir = fs::path(::testing::TempDir()) / "extremo_envio";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string exe = (dir / "_OrbServNimbo").string();
  fs::copy_file(NIMBO_EXE, exe);

  TDnsPrueba dns(std::vector<std::pair<std::string, std::string>>{{"plataforma.prueba", "127.0.0.12"}});
  TSimPlataforma sim((dir / "sim").string(),
                     {{"FRESNO", "127.0.0.12", "fresno.plataforma.prueba", "espacio.fresno.prueba"}});
  sim.Orden("siguiente_id 7000000001");
  sim.Orden("modo cero 600000002");
  {
    std::ofstream d(dir / "despliegue.ini");
    d << "[red]\ndifusion=255.255.255.255\n[firebird]\npassword=" << PasswordPruebas() << "\nacceso=embebido\n" << sim.Despliegue("plataforma.prueba");
  }
  chmod((dir / "despliegue.ini").c_str(), 0600);
  std::ofstream(dir / "_OrbServNimbo.ini") << "[general]\nnserie=ab12\n";

  // Calls stored before the service starts (the embedded engine allows one
  // process at a time).
  {
    TFLog log("COM3", dir.string());
    TBaseDatosFirebird bd((dir / "data.fdb").string(), log, [] { return PasswordPruebas(); });
    bd.modo = [] { return TModoAccesoFB::embebido; };
    ASSERT_TRUE(bd.CrearBD());
    bd.CompruebaTablas();
    for (const char* tel : {"600000001", "600000002", "600000003"})
      ASSERT_TRUE(bd.GrabarLectura("COM3", tel, "611222333", log));
  }

  TOyente oyente;
  const auto refrescos = [&] {
    const auto a = oyente.Avisos();
    return std::count(a.begin(), a.end(), "2||refresco");
  };

  TProcesoPrueba servicio;
  servicio.Lanzar({exe});
  const auto fin = steady_clock::now() + seconds(30);
  EsperarHasta([&] { return sim.Lecturas().size() >= 2; }, fin, milliseconds(200));
  ASSERT_EQ(sim.Lecturas().size(), 2u) << LogDe(dir, "MAIN");
  // The batch's end: its lines, the marks and its "refresco".
  EsperarHasta([&] { return refrescos() != 0; }, fin, milliseconds(200));
  EXPECT_GE(refrescos(), 1);
  ASSERT_NE(LogDe(dir, "ENVÍOS").find("Enviado registro con ID: 3"), std::string::npos) << LogDe(dir, "ENVÍOS");
  // The two uploads run side by side: the platform numbers them in the order
  // they arrive.
  std::map<std::string, std::string> idweb;
  for (const std::string& l : sim.Lecturas()) {
    static const std::regex valores("\"telefonoLLamante\": \"([^\"]*)\".*\"id\": ([0-9]+)");
    std::smatch m;
    if (std::regex_search(l, m, valores)) idweb[m[1]] = m[2];
  }
  ASSERT_EQ(idweb.size(), 2u);

  // The monitor asks for the upload log.
  const int tx = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in srv{};
  srv.sin_family = AF_INET;
  srv.sin_port = htons(6337);
  srv.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string orden = "dame_eventos=envio";
  sendto(tx, orden.data(), orden.size(), 0, reinterpret_cast<sockaddr*>(&srv), sizeof srv);
  // The log comes back to the address and port that asked for it.
  std::vector<std::string> recibidos;
  const auto hasta = steady_clock::now() + seconds(3);
  for (pollfd p{tx, POLLIN, 0}; steady_clock::now() < hasta;) {
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[2048];
    const ssize_t n = recv(tx, buf, sizeof buf, 0);
    if (n > 0) recibidos.emplace_back(buf, static_cast<size_t>(n));
  }
  close(tx);
  const auto tiene = [&](const std::string& trozo) {
    return std::any_of(recibidos.begin(), recibidos.end(), [&](const std::string& r) {
      return r.rfind("4|eventos|", 0) == 0 && r.find(trozo) != std::string::npos;
    });
  };
  EXPECT_TRUE(tiene("Creado hilo env?os"));  // datagrams are 7-bit ASCII
  EXPECT_TRUE(tiene("Enviado registro con ID: 1 -> IDWEB: " + idweb["600000001"]));
  EXPECT_TRUE(tiene("Enviado registro con ID: 3 -> IDWEB: " + idweb["600000003"]));
  EXPECT_TRUE(tiene("Error en env?o de lectura con ID: 2 -> Respuesta: 0"));

  EXPECT_EQ(servicio.Terminar(seconds(40)), 0);

  const std::string main = LogDe(dir, "MAIN");
  EXPECT_NE(main.find("SERVIDOR WEB: 127.0.0.12 (FRESNO)"), std::string::npos) << main;
  EXPECT_NE(main.find("Creando hilo de envío..."), std::string::npos);
  const std::string envios = LogDe(dir, "ENVÍOS");
  EXPECT_NE(envios.find("THiloEnvio.DoTerminate"), std::string::npos) << envios;
  EXPECT_NE(envios.find("THiloEnvio.Destroy"), std::string::npos) << envios;

  TFLog log("COM3", dir.string());
  TBaseDatosFirebird bd((dir / "data.fdb").string(), log, [] { return PasswordPruebas(); });
  bd.modo = [] { return TModoAccesoFB::embebido; };
  const auto filas = bd.Conectar()->Consultar("select id, web, idweb, intentos from contactos order by id", {}, true);
  ASSERT_EQ(filas.size(), 3u);
  EXPECT_FALSE(filas[0][1].nulo);
  EXPECT_EQ(std::to_string(filas[0][2].entero), idweb["600000001"]);
  EXPECT_EQ(filas[0][3].entero, 1);
  EXPECT_TRUE(filas[1][1].nulo);  // refused: pending
  EXPECT_GE(filas[1][3].entero, 1);
  EXPECT_FALSE(filas[2][1].nulo);
  EXPECT_EQ(std::to_string(filas[2][2].entero), idweb["600000003"]);
  EXPECT_EQ(filas[2][3].entero, 1);
  EXPECT_TRUE(sim.Rechazos().empty());
  const auto l = sim.Lecturas();
  EXPECT_NE(l[0].find("\"nserie\": \"AB12\""), std::string::npos) << l[0];
}
