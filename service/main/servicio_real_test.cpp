#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include "common/prueba_espera.h"
#include "common/prueba_ficheros.h"
#include "common/prueba_logs.h"
#include "service/config/fichero_ini.h"
#include "service/funcionesred/prueba_smtp.h"
#include "service/main/prueba_servicio.h"

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {
}  // namespace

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
  // The notices are broadcast only where the deployment asks for it.
  std::ofstream(dir / "despliegue.ini") << "[red]\ndifusion=255.255.255.255\n";
  fs::permissions(dir / "despliegue.ini", fs::perms::owner_read | fs::perms::owner_write);

  TOyente oyente;

  // systemd's side of Type=notify: the service's notices arrive here.
  const fs::path notify = dir / "notify.sock";
  const int sd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un u{};
  u.sun_family = AF_UNIX;
  std::strcpy(u.sun_path, notify.c_str());
  ASSERT_EQ(bind(sd, reinterpret_cast<sockaddr*>(&u), sizeof u), 0);
  std::vector<std::string> avisos;
  // The status line comes from the control loop's heartbeat, which may beat
  // before the start-up is done: kept apart.
  std::vector<std::string> estados;
  bool iniciado_antes_de_listo = false;
  const auto leer_avisos = [&] {
    for (;;) {
      pollfd p{sd, POLLIN, 0};
      if (poll(&p, 1, 0) != 1) return;
      char b[256];
      const ssize_t n = recv(sd, b, sizeof b, 0);
      if (n <= 0) return;
      std::string aviso(b, static_cast<size_t>(n));
      if (aviso.rfind("STATUS=", 0) == 0) {
        estados.push_back(std::move(aviso));
        continue;
      }
      avisos.push_back(std::move(aviso));
      if (avisos.back() == "READY=1") {
        const auto l = LineasLogDe(dir, "MAIN");
        iniciado_antes_de_listo = std::find(l.begin(), l.end(), "SERVICIO INICIADO") != l.end();
      }
    }
  };

  const pid_t pid = fork();
  if (pid == 0) {
    SinDetectorDeInterbloqueos();
    setenv("NOTIFY_SOCKET", notify.c_str(), 1);
    setenv("WATCHDOG_USEC", "120000000", 1);
    setenv("WATCHDOG_PID", std::to_string(getpid()).c_str(), 1);
    execl(exe.c_str(), exe.c_str(), nullptr);
    _exit(127);
  }
  const auto limite = steady_clock::now() + seconds(20);
  const bool pase = EsperarHasta(
      [&] {
        leer_avisos();
        for (const auto& l : LineasLogDe(dir, "MAIN"))
          if (l.rfind("SERVIDOR WEB: ", 0) == 0) return true;
        return false;
      },
      limite, milliseconds(200));
  std::this_thread::sleep_for(milliseconds(1500));  // the rest of the first pass
  // The loop feeds the watchdog at every wake-up once that pass is over.
  EsperarHasta(
      [&] {
        leer_avisos();
        return std::count(avisos.begin(), avisos.end(), "WATCHDOG=1") >= 2;
      },
      limite, milliseconds(100));
  kill(pid, SIGTERM);
  int st = 0;
  waitpid(pid, &st, 0);
  leer_avisos();
  close(sd);
  // Ready once the start-up is done, the watchdog fed by the control loop
  // (about once a second), and the stop announced.
  ASSERT_FALSE(avisos.empty());
  EXPECT_EQ(avisos.front(), "READY=1");
  EXPECT_TRUE(iniciado_antes_de_listo);
  EXPECT_GE(std::count(avisos.begin(), avisos.end(), "WATCHDOG=1"), 2);
  EXPECT_EQ(std::count(avisos.begin(), avisos.end(), "STOPPING=1"), 1);
  // How the site is, for systemctl status: no modem in this folder's map.
  ASSERT_FALSE(estados.empty());
  EXPECT_EQ(estados.front().rfind("STATUS=Módems conectados: 0/0; llamadas hoy: 0; por enviar: ", 0), 0u)
      << estados.front();
  std::this_thread::sleep_for(milliseconds(200));  // the last broadcasts still on their way
  std::set<std::string> recibidos;
  for (const auto& r : oyente.Avisos()) recibidos.insert(r);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_TRUE(pase);
  // (The exclusion list is still empty at the first read of a fresh settings
  // file, so the first configuration broadcast leaves it out.)
  for (const char* t : {"0|servicio|iniciado", "0|servicio|deteniendo", "0|servicio|detenido",
                        "3|max_intentos|10"})
    EXPECT_EQ(recibidos.count(t), 1u) << t;
  EXPECT_EQ(recibidos.count("3|puertos_excluir|COM1"), 0u);
  bool codinst = false;
  for (const auto& r : recibidos) codinst |= r.rfind("0|codinst|", 0) == 0 && r.size() == 18;
  EXPECT_TRUE(codinst);

  const auto lineas = LineasLogDe(dir, "MAIN");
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

// The real program with a real SMTP server (implicit TLS, AUTH, the test CA
// in despliegue.ini): starting and stopping sends "SERVICIO INICIADO" and
// "SERVICIO DETENIDO" to each contact address, each with the footer.
TEST(ServicioReal, CorreosDeArranqueYParada) {
  if (std::getenv("NIMBO_NETNS") == nullptr) GTEST_SKIP() << "needs scripts/test (network namespace)";
  // Its own folder: /tmp is shared with other runs of this test.
  const fs::path dir =
      fs::path(::testing::TempDir()) / ("servicio_real_correo_" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string exe = (dir / "_OrbServNimbo").string();
  fs::copy_file(NIMBO_EXE, exe);
  TServidorSMTPPrueba smtp(dir / "smtp", {});
  {
    std::ofstream d(dir / "despliegue.ini");
    d << "[correo]\nservidor=127.0.0.1\npuerto=" << smtp.puerto()
      << "\nusuario=" << TServidorSMTPPrueba::kUsuario << "\npassword=" << TServidorSMTPPrueba::kPassword
      << "\nsoporte=soporte@orbanza.test\nca=" << smtp.ca() << "\nverificar=1\nespera=30\n";
  }
  chmod((dir / "despliegue.ini").c_str(), 0600);
  std::ofstream(dir / "_OrbServNimbo.ini") << "[general]\nemail=ana@cliente.test;luis@cliente.test\n";

  const pid_t pid = fork();
  if (pid == 0) {
    SinDetectorDeInterbloqueos();
    execl(exe.c_str(), exe.c_str(), nullptr);
    _exit(127);
  }
  const auto arranque = smtp.Esperar(2, seconds(20));
  kill(pid, SIGTERM);
  int st = 0;
  waitpid(pid, &st, 0);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  ASSERT_EQ(arranque.size(), 2u);
  const auto r = smtp.Esperar(4, seconds(10));
  ASSERT_EQ(r.size(), 4u);

  char equipo[256] = {};
  gethostname(equipo, sizeof equipo - 1);
  const std::vector<std::string> destinos = {"ana@cliente.test", "luis@cliente.test"};
  for (size_t i = 0; i < 4; ++i) {
    const TCorreoRecibido& c = r[i];
    const bool inicio = i < 2;
    EXPECT_EQ(c.Valores("rcpt"), std::vector<std::string>{destinos[i % 2]});
    EXPECT_EQ(c.Valor("usuario"), TServidorSMTPPrueba::kUsuario);
    EXPECT_EQ(c.Valor("cabecera.Subject"),
              inicio ? "Orbanza Nimbo: SERVICIO INICIADO" : "Orbanza Nimbo: SERVICIO DETENIDO");
    const std::string texto = c.Valor("parte.0.texto");
    EXPECT_EQ(texto.rfind("EQUIPO: " + std::string(equipo) + " / IP: ", 0), 0u) << texto;
    const size_t pie = texto.find("\r\n\r\nGenerado a las ");
    ASSERT_NE(pie, std::string::npos) << texto;
    EXPECT_EQ(texto.substr(texto.find(" GMT\r\n", pie)), " GMT\r\ndesde " + std::string(equipo));
    // Start: the banner's six lines, without TIMESTAMP; stop: one line.
    const std::string lineas = texto.substr(0, pie);
    EXPECT_EQ(std::count(lineas.begin(), lineas.end(), '\n'), inicio ? 5 : 0) << texto;
    if (inicio) {
      for (const char* l : {"\r\nVERSION: ", "\r\nH. GMT: ", "\r\nH. LOCAL: ", "\r\nNUM. SERIE: ",
                            "\r\nCOD. INSTALACIÓN: "})
        EXPECT_NE(lineas.find(l), std::string::npos) << l;
      EXPECT_EQ(lineas.find("TIMESTAMP"), std::string::npos);
    }
  }
  for (const auto& e : fs::directory_iterator(dir / "logs")) {
    const std::string log = LeerTodo(e.path());
    EXPECT_EQ(log.find(TServidorSMTPPrueba::kPassword), std::string::npos) << e.path();
  }
  if (!::testing::Test::HasFailure()) fs::remove_all(dir);
}
