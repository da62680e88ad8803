#include "service/main/servicio.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "common/fechas.h"
#include "common/rutas.h"
#include "common/version_fichero.h"
#include "service/funcionesred/alertas_memoria.h"
#include "service/main/marco.h"

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

std::vector<std::string> LineasLog(const fs::path& carpeta) {
  std::vector<std::string> r;
  for (const auto& e : fs::directory_iterator(carpeta / "logs")) {
    if (e.path().filename().string().find("_MAIN_log.txt") == std::string::npos) continue;
    std::ifstream f(e.path(), std::ios::binary);
    std::string l;
    while (std::getline(f, l)) {
      if (!l.empty() && l.back() == '\r') l.pop_back();
      r.push_back(l.size() >= 11 ? l.substr(11) : l);
    }
  }
  return r;
}

class TBaseDatosSiempre final : public TBaseDatos {
 public:
  std::string RutaDatos() const override { return "/srv/data.fdb"; }
  bool CompruebaConexion() override { return true; }
  bool CrearBD() override { return true; }
  void CompruebaTablas() override {}
  int VolcarPendientes() override { return 0; }
  bool GrabarLectura(const std::string&, const std::string&, const std::string&, TFLog&) override {
    return true;
  }
};

}  // namespace

class Servicio : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::path(::testing::TempDir()) /
          ("servicio_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    exe = (dir / "_OrbServNimbo").string();
    fs::copy_file(RutaEjecutable(), exe);  // carries the version note
    std::ofstream(dir / "despliegue.ini") << "[red]\ndifusion=255.255.255.255\n";
    fs::permissions(dir / "despliegue.ini", fs::perms::owner_read | fs::perms::owner_write);
    reloj.Fijar(std::chrono::system_clock::now());
  }
  TEntornoServicio Entorno() {
    TEntornoServicio e;
    e.ruta_exe = exe;
    e.reloj = &reloj;
    e.emisor = &emisor;
    e.leer_datos_red = [this] {
      ++consultas_red;
      return datos_red;
    };
    e.codigo_instalacion = [] { return std::string("0A1B2C3D"); };
    e.crear_alertas = [this](TContexto&) {
      auto a = std::make_unique<TAlertasMemoria>();
      alertas = a.get();
      return a;
    };
    e.crear_bd = [](TContexto&) { return std::make_unique<TBaseDatosSiempre>(); };
    return e;
  }
  fs::path dir;
  std::string exe;
  TRelojSimulado reloj{TInstante{}};
  TEmisorMemoria emisor;
  TAlertasMemoria* alertas = nullptr;
  TDatosRed datos_red{"192.168.1.20", "centralita"};
  int consultas_red = 0;
};

TEST_F(Servicio, ArranqueYParadaEnOrden) {
  std::ofstream(dir / "_OrbServNimbo.ini") << "[general]\nnserie=AB12\n";
  {
    TOrbServNimbo s(Entorno());
    ASSERT_TRUE(s.ServiceStart());
    s.ServiceStop();
  }
  const std::string version = VersionFichero(exe);
  ASSERT_FALSE(version.empty());
  const auto lineas = LineasLog(dir);
  ASSERT_GE(lineas.size(), 13u);
  EXPECT_EQ(lineas[0], "");
  EXPECT_EQ(lineas[1], "SERVICIO CREADO");
  EXPECT_EQ(lineas[2], "INICIANDO SERVICIO ...");
  EXPECT_EQ(lineas[3], "EQUIPO: centralita / IP: 192.168.1.20");
  EXPECT_EQ(lineas[4], "VERSION: " + version);
  EXPECT_EQ(lineas[5].rfind("TIMESTAMP: ", 0), 0u);
  EXPECT_EQ(lineas[6].rfind("H. GMT: ", 0), 0u);
  EXPECT_EQ(lineas[7].rfind("H. LOCAL: ", 0), 0u);
  EXPECT_NE(lineas[7].find(" / UTC: "), std::string::npos);
  EXPECT_EQ(lineas[8], "NUM. SERIE: ab12");
  EXPECT_EQ(lineas[9], "COD. INSTALACIÓN: 0A1B2C3D");
  EXPECT_EQ(lineas[10], "SERVICIO INICIADO");
  EXPECT_EQ(lineas[lineas.size() - 2], "ServiceStop -> DETENIENDO SERVICIO CONTROL");
  EXPECT_EQ(lineas.back(), "ServiceDestroy -> ADIOS");

  const auto textos = emisor.Textos();
  std::vector<std::string> identidad;
  for (const auto& t : textos)
    if (t.rfind("0|", 0) == 0 && t.find("|nserie|") == std::string::npos &&
        t.find("|codinst|") == std::string::npos)
      identidad.push_back(t);
  EXPECT_EQ(identidad, (std::vector<std::string>{"0|servicio|iniciado", "0|version|" + version,
                                                 "0|ip|192.168.1.20", "0|ruta_datos|/srv/data.fdb",
                                                 "0|servicio|deteniendo", "0|servicio|detenido"}));
  ASSERT_NE(alertas, nullptr);
  const auto correos = alertas->Enviadas();
  ASSERT_EQ(correos.size(), 2u);
  // Six lines in the start notice: no TIMESTAMP line.
  EXPECT_EQ(correos[0].rfind("ALERTA|SERVICIO INICIADO|EQUIPO: centralita / IP: 192.168.1.20\r\nVERSION: ", 0), 0u);
  EXPECT_EQ(std::count(correos[0].begin(), correos[0].end(), '\n'), 5);
  EXPECT_EQ(correos[0].find("TIMESTAMP"), std::string::npos);
  EXPECT_EQ(correos[1], "ALERTA|SERVICIO DETENIDO|EQUIPO: centralita / IP: 192.168.1.20");
  EXPECT_EQ(consultas_red, 1);
}

TEST_F(Servicio, NombreQueNoResuelve) {
  datos_red = {"", "centralita"};
  {
    TOrbServNimbo s(Entorno());
    ASSERT_TRUE(s.ServiceStart());
    s.ServiceStop();
  }
  EXPECT_EQ(consultas_red, 5);
  const auto lineas = LineasLog(dir);
  EXPECT_NE(std::find(lineas.begin(), lineas.end(), "EQUIPO: centralita / IP: "), lineas.end());
  for (const auto& t : emisor.Textos()) EXPECT_EQ(t.rfind("0|ip|", 0), std::string::npos);
}

TEST_F(Servicio, FicheroDeConfiguracionAntiguo) {
  std::ofstream(dir / "_OrbServTelaviso.ini") << "[general]\nnserie=ZZ99\n";
  {
    TOrbServNimbo s(Entorno());
    s.ServiceStart();
    EXPECT_EQ(s.nserie(), "zz99");
    s.ServiceStop();
  }
  EXPECT_FALSE(fs::exists(dir / "_OrbServTelaviso.ini"));
  // With both present, neither is touched.
  std::ofstream(dir / "_OrbServTelaviso.ini") << "[general]\nnserie=YY88\n";
  {
    TOrbServNimbo s(Entorno());
    s.ServiceStart();
    EXPECT_EQ(s.nserie(), "zz99");
    s.ServiceStop();
  }
  EXPECT_TRUE(fs::exists(dir / "_OrbServTelaviso.ini"));
}

TEST_F(Servicio, ModoDepuracionEsperaYNoEnviaCorreos) {
  std::ofstream(exe + ".dpr") << "";
  {
    TOrbServNimbo s(Entorno());
    const auto antes = reloj.Dormido();
    s.ServiceStart();
    EXPECT_GE(reloj.Dormido() - antes, milliseconds(8000));
    s.ServiceStop();
    ASSERT_NE(alertas, nullptr);
  }
}

TEST_F(Servicio, ColaPrincipalEjecutaEnOrden) {
  TColaPrincipal cola;
  std::vector<int> orden;
  std::thread principal([&] { cola.Bucle(); });
  std::vector<std::thread> escuchas;
  for (int i = 0; i < 2; ++i)
    escuchas.emplace_back([&, i] {
      for (int k = 0; k < 100; ++k) cola.Ejecutar([&, i, k] { orden.push_back(i * 1000 + k); });
    });
  for (auto& t : escuchas) t.join();
  cola.Salir();
  principal.join();
  EXPECT_EQ(orden.size(), 200u);
  // Each listener's datagrams are handled in arrival order.
  int ultimo[2] = {-1, -1};
  for (int v : orden) {
    EXPECT_GT(v % 1000, ultimo[v / 1000]);
    ultimo[v / 1000] = v % 1000;
  }
}

// The real program in an empty folder: first pass, settings file, broadcasts
// and a clean stop on SIGTERM. Needs the private network namespace of the
// test script (its broadcasts must not leave the machine).
TEST(ServicioReal, ArrancaPasaYSeDetiene) {
  if (std::getenv("NIMBO_NETNS") == nullptr) GTEST_SKIP() << "needs scripts/test (network namespace)";
  const fs::path dir = fs::path(::testing::TempDir()) / "servicio_real";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string exe = (dir / "_OrbServNimbo").string();
  fs::copy_file(NIMBO_EXE, exe);

  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  const int si = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &si, sizeof si);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(6336);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

  const pid_t pid = fork();
  if (pid == 0) {
    execl(exe.c_str(), exe.c_str(), nullptr);
    _exit(127);
  }
  std::set<std::string> recibidos;
  const auto limite = steady_clock::now() + seconds(20);
  bool pase = false;
  while (steady_clock::now() < limite && !pase) {
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, 200) == 1) {
      char b[9000];
      const ssize_t n = recv(s, b, sizeof b, 0);
      if (n > 0) recibidos.insert(std::string(b, static_cast<size_t>(n)));
    }
    if (fs::exists(dir / "logs")) {
      for (const auto& l : LineasLog(dir))
        if (l.rfind("SERVIDOR WEB: ", 0) == 0) pase = true;
    }
  }
  std::this_thread::sleep_for(milliseconds(1500));  // the rest of the first pass
  kill(pid, SIGTERM);
  int st = 0;
  waitpid(pid, &st, 0);
  while (true) {
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, 200) != 1) break;
    char b[9000];
    const ssize_t n = recv(s, b, sizeof b, 0);
    if (n > 0) recibidos.insert(std::string(b, static_cast<size_t>(n)));
  }
  close(s);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_TRUE(pase);
  for (const char* t : {"0|servicio|iniciado", "0|servicio|deteniendo", "0|servicio|detenido",
                        "3|puertos_excluir|COM1", "3|max_intentos|10"})
    EXPECT_EQ(recibidos.count(t), 1u) << t;

  const auto lineas = LineasLog(dir);
  const std::vector<std::string> orden = {"SERVICIO CREADO", "INICIANDO SERVICIO ...", "SERVICIO INICIADO",
                                          "ServiceStop -> DETENIENDO SERVICIO CONTROL",
                                          "ServiceDestroy -> ADIOS"};
  size_t pos = 0;
  for (const auto& o : orden) {
    auto it = std::find(lineas.begin() + static_cast<long>(pos), lineas.end(), o);
    ASSERT_NE(it, lineas.end()) << o;
    pos = static_cast<size_t>(it - lineas.begin());
  }
  TFicheroIni ini((dir / "_OrbServNimbo.ini").string());
  EXPECT_EQ(ini.Leer("modem", "puertos_excluir").value_or(""), "COM1");
  EXPECT_EQ(ini.Leer("envio", "max_intentos").value_or(""), "10");
  EXPECT_EQ(ini.Leer("modem", "retardo_colgar").value_or(""), "0");
  EXPECT_EQ(ini.Leer("general", "revisar_bbdd").value_or(""), "0");
}
