#include "service/main/servicio.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "common/fechas.h"
#include "common/prueba_espera.h"
#include "common/prueba_ficheros.h"
#include "common/prueba_logs.h"
#include "common/reloj_simulado.h"
#include "common/rutas.h"
#include "common/version_fichero.h"
#include "service/funcionesred/alertas_memoria.h"
#include "service/funcionesred/emisor_memoria.h"
#include "service/main/marco.h"
#include "service/main/prueba_servicio.h"
#include "service/metricas/metricas.h"

namespace fs = std::filesystem;
using namespace std::chrono;

class Servicio : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::path(::testing::TempDir()) /
          ("servicio_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    exe = PrepararCarpetaServicio(dir);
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
    e.crear_alertas = [this](TContexto&, TOrbServNimbo&) { return std::make_unique<TAlertasReenvio>(alertas); };
    e.crear_bd = [](TContexto&) { return std::make_unique<TBaseDatosMemoria>(); };
    return e;
  }
  fs::path dir;
  std::string exe;
  TRelojSimulado reloj{TInstante{}};
  TEmisorMemoria emisor;
  // Outlives the service object, whose alert sender forwards to it.
  struct TAlertasReenvio final : TAlertas {
    explicit TAlertasReenvio(TAlertasMemoria* d) : destino(d) {}
    void EnviarAlerta(const std::string& a, const std::string& c, const std::string& j) override {
      destino->EnviarAlerta(a, c, j);
    }
    void AlertaCliente(const std::string& t) override { destino->AlertaCliente(t); }
    void AlertaSoporte(const std::string& t) override { destino->AlertaSoporte(t); }
    TAlertasMemoria* destino;
  };
  TAlertasMemoria alertas_memoria;
  TAlertasMemoria* alertas = &alertas_memoria;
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
  // The control thread writes its first pass into the same log meanwhile:
  // the service's own lines must come in this order, with the banner's lines
  // checked by their beginning.
  const auto lineas = LineasLogDe(dir, "MAIN");
  const std::vector<std::string> orden = {
      "", "SERVICIO CREADO", "INICIANDO SERVICIO ...", "EQUIPO: centralita / IP: 192.168.1.20",
      "VERSION: " + version, "TIMESTAMP: ", "H. GMT: ", "H. LOCAL: ", "NUM. SERIE: ab12",
      "COD. INSTALACIÓN: 0A1B2C3D", "SERVICIO INICIADO", "ServiceStop -> DETENIENDO SERVICIO CONTROL",
      "ServiceDestroy -> ADIOS"};
  size_t k = 0;
  for (const auto& l : lineas) {
    if (k == orden.size()) break;
    const std::string& o = orden[k];
    const bool prefijo = o == "TIMESTAMP: " || o == "H. GMT: " || o == "H. LOCAL: ";
    if (prefijo ? l.rfind(o, 0) == 0 : l == o) {
      if (o == "H. LOCAL: ") {
        EXPECT_NE(l.find(" / UTC: "), std::string::npos) << l;
      }
      ++k;
    }
  }
  EXPECT_EQ(k, orden.size()) << "missing from the log: " << (k < orden.size() ? orden[k] : "");
  EXPECT_EQ(lineas.back(), "ServiceDestroy -> ADIOS");

  const auto textos = emisor.Textos();
  std::vector<std::string> identidad;
  for (const auto& t : textos)
    if (t.rfind("0|", 0) == 0 && t.find("|nserie|") == std::string::npos &&
        t.find("|codinst|") == std::string::npos)
      identidad.push_back(t);
  EXPECT_EQ(identidad, (std::vector<std::string>{"0|servicio|iniciado", "0|version|" + version,
                                                 "0|ip|192.168.1.20", "0|ruta_datos|/srv/nimbo/data.fdb",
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
  const auto lineas = LineasLogDe(dir, "MAIN");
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
  }
  EXPECT_TRUE(alertas->Enviadas().empty());  // no start or stop e-mail in debug mode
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


TEST_F(Servicio, ParadaConDifusionFallidaDetieneIgualElControl) {
  std::shared_ptr<THiloControl> hc;
  {
    TOrbServNimbo s(Entorno());
    ASSERT_TRUE(s.ServiceStart());
    hc = s.control();
    ASSERT_NE(hc, nullptr);
    emisor.fallar = true;
    s.ServiceStop();
    EXPECT_TRUE(hc->Terminated());
    EXPECT_TRUE(hc->parando());
  }
  const auto lineas = LineasLogDe(dir, "MAIN");
  for (const char* l : {"ServiceStop -> DETENIENDO SERVICIO CONTROL", "ServiceDestroy -> ADIOS"})
    EXPECT_NE(std::find(lineas.begin(), lineas.end(), l), lineas.end()) << l;
  EXPECT_EQ(alertas->Enviadas().size(), 2u);  // start and stop e-mails still go
}

// The configuration broadcast reads each value when its turn comes: a value
// that cannot be read stops the broadcast there, after the ones before it.
TEST_F(Servicio, DifusionDeConfiguracionLeeCadaValorEnSuTurno) {
  const fs::path ini = dir / "_OrbServNimbo.ini";
  std::ofstream(ini) << "[general]\nnserie=AB12\nemail=alertas@ejemplo.es\n";
  fs::permissions(ini, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  TOrbServNimbo s(Entorno());
  // The exclusion list is missing and cannot be written into a read-only file.
  EXPECT_ANY_THROW(s.NotificarConfigClientes());
  EXPECT_EQ(emisor.Textos(), std::vector<std::string>{"3|email_alertas|alertas@ejemplo.es"});
}

// At boot the network may not be up: broadcasts fail with no route. The start
// must still bring up the control thread and every later step.
TEST_F(Servicio, ArranqueConDifusionFallidaSigueAdelante) {
  emisor.fallar = true;
  std::shared_ptr<THiloControl> hc;
  {
    TOrbServNimbo s(Entorno());
    ASSERT_TRUE(s.ServiceStart());
    hc = s.control();
    ASSERT_NE(hc, nullptr);
    EXPECT_FALSE(hc->Terminated());
    EXPECT_EQ(s.version(), VersionFichero(exe));
    EXPECT_EQ(s.codinst(), "0A1B2C3D");
    s.ServiceStop();
  }
  const auto lineas = LineasLogDe(dir, "MAIN");
  const auto cuenta = [&](const std::string& l) { return std::count(lineas.begin(), lineas.end(), l); };
  EXPECT_EQ(cuenta("SERVICIO INICIADO"), 1);
  EXPECT_EQ(cuenta("EQUIPO: centralita / IP: 192.168.1.20"), 1);
  // One line per notice that could not go: iniciado, version, ip, ruta_datos.
  EXPECT_EQ(cuenta("Error en ServiceStart -> NotificarClientes: envío simulado fallido"), 4);
  EXPECT_EQ(alertas->Enviadas().size(), 2u);  // start and stop e-mails
}

// A failure after the control thread is up (here the start e-mail) leaves
// the service started, and its line in the log.
TEST_F(Servicio, FalloTardioDelArranqueSeAnota) {
  struct TAlertasRotas final : TAlertas {
    void EnviarAlerta(const std::string&, const std::string&, const std::string&) override {
      throw std::runtime_error("sin memoria");
    }
    void AlertaCliente(const std::string&) override {}
    void AlertaSoporte(const std::string&) override {}
  };
  TEntornoServicio e = Entorno();
  e.crear_alertas = [](TContexto&, TOrbServNimbo&) { return std::make_unique<TAlertasRotas>(); };
  {
    TOrbServNimbo s(std::move(e));
    EXPECT_TRUE(s.ServiceStart());
    ASSERT_NE(s.control(), nullptr);
    s.ServiceStop();
  }
  const auto lineas = LineasLogDe(dir, "MAIN");
  const auto cuenta = [&](const std::string& l) { return std::count(lineas.begin(), lineas.end(), l); };
  EXPECT_EQ(cuenta("SERVICIO INICIADO"), 1);
  EXPECT_EQ(cuenta("Error en ServiceStart: sin memoria"), 1);
  // The stop's e-mail fails as well: logged, and the threads still go.
  EXPECT_EQ(cuenta("Error en ServiceDestroy -> EnviarAlerta: sin memoria"), 1);
}

// The alert sender's messages read the host name, the serial and the
// control thread: the stop closes it after the stop notice and before the
// control thread is released.
TEST_F(Servicio, CierraLasAlertasAntesDeSoltarElControl) {
  struct TAlertasCierre final : TAlertas {
    TAlertasCierre(TOrbServNimbo& s, std::vector<std::string>& r) : servicio(s), registro(r) {}
    void EnviarAlerta(const std::string& a, const std::string&, const std::string&) override {
      registro.push_back("ALERTA|" + a);
    }
    void AlertaCliente(const std::string&) override {}
    void AlertaSoporte(const std::string&) override {}
    void Cerrar() override { registro.push_back(servicio.control() ? "CERRAR|con control" : "CERRAR|sin control"); }
    TOrbServNimbo& servicio;
    std::vector<std::string>& registro;
  };
  std::vector<std::string> registro;
  TEntornoServicio e = Entorno();
  e.crear_alertas = [&registro](TContexto&, TOrbServNimbo& s) { return std::make_unique<TAlertasCierre>(s, registro); };
  {
    TOrbServNimbo s(std::move(e));
    ASSERT_TRUE(s.ServiceStart());
    s.ServiceStop();
  }
  EXPECT_EQ(registro, (std::vector<std::string>{"ALERTA|SERVICIO INICIADO", "ALERTA|SERVICIO DETENIDO",
                                                "CERRAR|con control"}));
}

// The unit --install writes: restarted after any failure, with a pause and
// no start limit, and of Type=notify with a watchdog.
TEST_F(Servicio, UnidadSystemd) {
  const std::string u = TextoUnidad("/opt/orbanza/_OrbServNimbo");
  const auto seccion = [&](const std::string& nombre) {
    const size_t i = u.find("[" + nombre + "]\n");
    if (i == std::string::npos) return std::string();
    const size_t f = u.find("\n[", i + 1);
    return u.substr(i, f == std::string::npos ? std::string::npos : f - i);
  };
  const std::string unidad = seccion("Unit"), servicio = seccion("Service"), instalar = seccion("Install");
  for (const char* l : {"StartLimitIntervalSec=0\n", "After=network-online.target firebird3.0.service\n"})
    EXPECT_NE(unidad.find(l), std::string::npos) << l;
  for (const char* l : {"Type=notify\n", "NotifyAccess=main\n", "Restart=on-failure\n", "RestartSec=10\n",
                        "WatchdogSec=120\n", "ExecStart=/opt/orbanza/_OrbServNimbo\n",
                        "WorkingDirectory=/opt/orbanza\n"})
    EXPECT_NE(servicio.find(l), std::string::npos) << l;
  EXPECT_NE(instalar.find("WantedBy=multi-user.target\n"), std::string::npos);
  // Confined: its own account, its folder the only one written, no capability.
  for (const char* l : {"User=orbservnimbo\n", "SupplementaryGroups=dialout\n", "UMask=0007\n",
                        "NoNewPrivileges=yes\n", "ProtectSystem=strict\n", "ReadWritePaths=/opt/orbanza\n",
                        "ProtectHome=yes\n", "PrivateTmp=yes\n", "DevicePolicy=closed\n",
                        "DeviceAllow=char-ttyUSB rw\n", "CapabilityBoundingSet=\n",
                        "SystemCallFilter=@system-service\n"})
    EXPECT_NE(servicio.find(l), std::string::npos) << l;
  EXPECT_EQ(servicio.find("User=root"), std::string::npos);
  // A start limit in [Service] is ignored by current systemd: it must not sit there.
  EXPECT_EQ(servicio.find("StartLimit"), std::string::npos);

  // --install writes exactly that text (systemctl is not reached in a test
  // folder without it on the path; the file is written before).
  const fs::path unidades = dir / "unidades";
  fs::create_directories(unidades);
  setenv("NIMBO_SYSTEMD_DIR", unidades.c_str(), 1);
  const char* path = std::getenv("PATH");
  const std::string path_antes = path ? path : "";
  setenv("PATH", (dir / "sin_systemctl").c_str(), 1);
  EXPECT_NE(InstalarServicio("/opt/orbanza/_OrbServNimbo"), 0);
  setenv("PATH", path_antes.c_str(), 1);
  unsetenv("NIMBO_SYSTEMD_DIR");
  EXPECT_EQ(LeerTodo(unidades / "OrbServNimbo.service"), u);
}

// The notices reach systemd's socket as its datagram protocol has them.
TEST_F(Servicio, AvisosSystemd) {
  const fs::path ruta = dir / "notify.sock";
  const int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  ASSERT_LT(ruta.string().size(), sizeof a.sun_path);
  std::strcpy(a.sun_path, ruta.c_str());
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const auto recibir = [&] {
    std::vector<std::string> r;
    for (;;) {
      pollfd p{s, POLLIN, 0};
      if (poll(&p, 1, 100) != 1) return r;
      char b[256];
      const ssize_t n = recv(s, b, sizeof b, 0);
      if (n > 0) r.emplace_back(b, static_cast<size_t>(n));
    }
  };
  // Not started by systemd: nothing is sent, nothing fails.
  unsetenv("NOTIFY_SOCKET");
  AvisarListo();
  AvisarVigilante();
  EXPECT_TRUE(recibir().empty());

  setenv("NOTIFY_SOCKET", ruta.c_str(), 1);
  unsetenv("WATCHDOG_USEC");
  AvisarListo();
  AvisarVigilante();  // the unit has no watchdog: not fed
  AvisarEstado("Módems conectados: 1/2; llamadas hoy: 3");
  AvisarParando();
  EXPECT_EQ(recibir(), (std::vector<std::string>{"READY=1", "STATUS=Módems conectados: 1/2; llamadas hoy: 3",
                                                 "STOPPING=1"}));
  setenv("WATCHDOG_USEC", "120000000", 1);
  setenv("WATCHDOG_PID", std::to_string(getpid()).c_str(), 1);
  AvisarVigilante();
  EXPECT_EQ(recibir(), std::vector<std::string>{"WATCHDOG=1"});
  // A watchdog meant for another process (a child that inherited it) is not fed.
  setenv("WATCHDOG_PID", "1", 1);
  AvisarVigilante();
  EXPECT_TRUE(recibir().empty());
  unsetenv("NOTIFY_SOCKET");
  unsetenv("WATCHDOG_USEC");
  unsetenv("WATCHDOG_PID");
  close(s);
}

// A flood of datagrams that are no command: twenty lines in the sender's
// minute, then the count of the rest, written at the first datagram from
// anyone once that minute is over, and only once.
TEST_F(Servicio, AvalanchaDeBasuraSeCuentaAlAcabarElMinuto) {
  TOrbServNimbo s(Entorno());
  const auto cuenta = [&](const std::string& prefijo) {
    const auto l = LineasLogDe(dir, "MAIN");
    return std::count_if(l.begin(), l.end(), [&](const std::string& x) { return x.rfind(prefijo, 0) == 0; });
  };
  for (int i = 0; i < 100; ++i) s.UDPUDPRead("10.0.0.9", 40000, std::string(1, static_cast<char>('a' + i % 26)));
  EXPECT_EQ(cuenta("RX COMANDO: "), 20);
  reloj.Avanzar(seconds(30));
  s.UDPUDPRead("10.0.0.7", 40000, "ACK?");
  EXPECT_EQ(cuenta("Datagramas de 10.0.0.9"), 0);  // its minute is not over
  reloj.Avanzar(seconds(31));
  s.UDPUDPRead("10.0.0.7", 40000, "ACK?");
  EXPECT_EQ(cuenta("Datagramas de 10.0.0.9 que no son órdenes, no anotados: 80"), 1);
  reloj.Avanzar(seconds(2));
  s.UDPUDPRead("10.0.0.9", 40000, "otra");
  EXPECT_EQ(cuenta("Datagramas de 10.0.0.9"), 1);
  EXPECT_EQ(cuenta("RX COMANDO: otra desde 10.0.0.9"), 1);
}

// The journal's lines: the priority in front, one line whatever the text.
TEST(DiarioSistema, Lineas) {
  struct TCaso {
    TPrioridadDiario prioridad;
    std::string texto, linea;
  };
  const std::vector<TCaso> casos = {
      {TPrioridadDiario::nota, "SERVICIO INICIADO", "<5>SERVICIO INICIADO\n"},
      {TPrioridadDiario::aviso, "ALERTA: [Nimbo] Módem COM3", "<4>ALERTA: [Nimbo] Módem COM3\n"},
      {TPrioridadDiario::error, "dos\nlíneas\r\tcon\x7f", "<3>dos líneas  con \n"},
      {TPrioridadDiario::info, "", "<6>\n"},
  };
  for (const TCaso& c : casos) EXPECT_EQ(LineaDiarioSistema(c.prioridad, c.texto), c.linea);
}

// Only a stderr that is the journal's stream (JOURNAL_STREAM names its
// device and inode) gets the lines.
TEST(DiarioSistema, SoloSiStderrEsElDiario) {
  const fs::path f = fs::path(::testing::TempDir()) / ("diario_" + std::to_string(getpid()));
  const int fd = open(f.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(fstat(fd, &st), 0);
  const std::string propio = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  const int guardado = dup(STDERR_FILENO);
  ASSERT_EQ(dup2(fd, STDERR_FILENO), STDERR_FILENO);
  struct TCaso {
    const char* flujo;  // nullptr: unset
    const char* texto;
  };
  const std::vector<TCaso> casos = {{nullptr, "sin variable"}, {"1:2", "otro flujo"}, {"", "vacía"},
                                    {propio.c_str(), "el diario"}};
  for (const TCaso& c : casos) {
    if (c.flujo)
      setenv("JOURNAL_STREAM", c.flujo, 1);
    else
      unsetenv("JOURNAL_STREAM");
    AnotarDiarioSistema(TPrioridadDiario::nota, c.texto);
  }
  unsetenv("JOURNAL_STREAM");
  dup2(guardado, STDERR_FILENO);
  close(guardado);
  close(fd);
  EXPECT_EQ(LeerTodo(f), "<5>el diario\n");
  fs::remove(f);
}

// The service's start and stop reach the journal; the status line reaches
// systemd from the control loop's heartbeat, and the metrics file asked for
// in despliegue.ini is written, whole, with the running version.
TEST_F(Servicio, EstadoDiarioYMetricas) {
  exe = PrepararCarpetaServicio(dir, "[metricas]\nfichero=" + (dir / "orbservnimbo.prom").string() + "\n");
  std::mutex m;
  std::vector<std::string> estados, diario;
  TEntornoServicio e = Entorno();
  e.estado_sistema = [&](const std::string& l) {
    std::lock_guard<std::mutex> g(m);
    estados.push_back(l);
  };
  e.diario_sistema = [&](int p, const std::string& l) {
    std::lock_guard<std::mutex> g(m);
    diario.push_back(std::to_string(p) + " " + l);
  };
  {
    TOrbServNimbo s(std::move(e));
    ASSERT_TRUE(s.ServiceStart());
    EXPECT_TRUE(EsperarHasta(
        [&] {
          std::lock_guard<std::mutex> g(m);
          return !estados.empty() && fs::exists(dir / "orbservnimbo.prom");
        },
        steady_clock::now() + seconds(20)));
    s.ServiceStop();
  }
  const std::string version = VersionFichero(exe);
  ASSERT_FALSE(estados.empty());
  EXPECT_EQ(estados.front().rfind("Módems conectados: ", 0), 0u) << estados.front();
  ASSERT_EQ(diario.size(), 2u);
  EXPECT_EQ(diario[0], "5 SERVICIO INICIADO: versión " + version + ", equipo centralita");
  EXPECT_EQ(diario[1], "5 SERVICIO DETENIDO");
  const std::string t = LeerTodo(dir / "orbservnimbo.prom");
  EXPECT_NE(t.find("orbservnimbo_info{version=\"" + version + "\"} 1\n"), std::string::npos) << t;
  const auto lineas = LineasLogDe(dir, "MAIN");
  EXPECT_NE(std::find(lineas.begin(), lineas.end(), "MÉTRICAS: " + (dir / "orbservnimbo.prom").string()),
            lineas.end());
}

// A copy run by hand: no metrics file unless despliegue.ini asks for one.
TEST_F(Servicio, SinMetricasSiNoSePiden) {
  {
    TOrbServNimbo s(Entorno());
    ASSERT_TRUE(s.ServiceStart());
    s.ServiceStop();
  }
  for (const auto& f : fs::directory_iterator(dir)) EXPECT_NE(f.path().extension(), ".prom") << f.path();
  const auto lineas = LineasLogDe(dir, "MAIN");
  for (const auto& l : lineas) EXPECT_EQ(l.rfind("MÉTRICAS", 0), std::string::npos) << l;
}
