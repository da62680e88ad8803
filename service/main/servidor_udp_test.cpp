// The datagram server: networks and addresses as pure functions, then the
// real server on UDP 6337 with a monitor socket on 6336. Tests with sockets
// run only inside the test script's private network namespace (NIMBO_NETNS),
// where the broadcasts come back over loopback and nothing leaves the machine.
#include "service/main/servidor_udp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/autenticacion.h"
#include "common/protocolo.h"
#include "common/prueba_espera.h"
#include "common/prueba_ficheros.h"
#include "common/prueba_logs.h"
#include "common/reloj_simulado.h"
#include "common/rutas.h"
#include "service/config/fichero_ini.h"
#include "service/funcionesred/alertas_memoria.h"
#include "service/log/tflog.h"
#include "service/main/marco.h"
#include "service/main/prueba_servicio.h"

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

#define REQUIERE_NETNS() \
  if (std::getenv("NIMBO_NETNS") == nullptr) GTEST_SKIP() << "needs the test namespace (scripts/test)"

sockaddr_storage Direccion(const char* ip, uint16_t puerto) {
  sockaddr_storage a{};
  if (inet_pton(AF_INET, ip, &reinterpret_cast<sockaddr_in*>(&a)->sin_addr) == 1) {
    a.ss_family = AF_INET;
    reinterpret_cast<sockaddr_in*>(&a)->sin_port = htons(puerto);
  } else {
    a.ss_family = AF_INET6;
    inet_pton(AF_INET6, ip, &reinterpret_cast<sockaddr_in6*>(&a)->sin6_addr);
    reinterpret_cast<sockaddr_in6*>(&a)->sin6_port = htons(puerto);
  }
  return a;
}

struct TCasoRed {
  const char* red;
  const char* direccion;
  bool valida;
  bool dentro;
};

// Real time; sleeps of the service's other threads are shortened so that
// the control thread stops at once.
class TRelojCorto final : public TReloj {
 public:
  TInstante Ahora() override { return system_clock::now(); }
  void Dormir(milliseconds ms) override { std::this_thread::sleep_for(std::min(ms, milliseconds(20))); }
};

// A UDP socket of the test: the monitor's (bound to 6336) or a probe's.
class TSocket {
 public:
  // `local`: the address to send from (another host of loopback's network).
  explicit TSocket(uint16_t puerto = 0, int familia = AF_INET, const char* local = nullptr) {
    s_ = socket(familia, SOCK_DGRAM, 0);
    const int si = 1;
    setsockopt(s_, SOL_SOCKET, SO_REUSEADDR, &si, sizeof si);
    int grande = 4 << 20;
    setsockopt(s_, SOL_SOCKET, SO_RCVBUF, &grande, sizeof grande);
    sockaddr_storage a = Direccion(local ? local : familia == AF_INET ? "0.0.0.0" : "::", puerto);
    ok_ = bind(s_, reinterpret_cast<sockaddr*>(&a),
               familia == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6)) == 0;
  }
  ~TSocket() { close(s_); }
  bool ok() const { return ok_; }
  void Enviar(const std::string& texto, const char* ip = "127.0.0.1", uint16_t puerto = kPuertoServicio) {
    const sockaddr_storage a = Direccion(ip, puerto);
    sendto(s_, texto.data(), texto.size(), 0, reinterpret_cast<const sockaddr*>(&a),
           a.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
  }
  // Everything that arrives until `silencio` passes without a datagram.
  std::vector<std::string> Recibir(milliseconds silencio = milliseconds(300)) {
    std::vector<std::string> r;
    for (;;) {
      pollfd p{s_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(silencio.count())) != 1) return r;
      char b[9000];
      const ssize_t n = recv(s_, b, sizeof b, 0);
      if (n >= 0) r.emplace_back(b, static_cast<size_t>(n));
    }
  }
  // Probes as a monitor does: "ACK?", 2000 ms for "ACK" on this socket.
  bool Sondear(int intentos = 3, const char* ip = "127.0.0.1") {
    for (int i = 0; i < intentos; ++i) {
      Enviar("ACK?", ip);
      const auto limite = steady_clock::now() + milliseconds(2000);
      while (steady_clock::now() < limite) {
        pollfd p{s_, POLLIN, 0};
        if (poll(&p, 1, 100) != 1) continue;
        char b[9000];
        const ssize_t n = recv(s_, b, sizeof b, 0);
        if (n == 3 && std::string(b, 3) == "ACK") return true;
      }
    }
    return false;
  }

 private:
  int s_ = -1;
  bool ok_ = false;
};

long RssKb() {
  std::ifstream f("/proc/self/status");
  std::string l;
  while (std::getline(f, l))
    if (l.rfind("VmRSS:", 0) == 0) return std::stol(l.substr(6));
  return 0;
}

std::string Dir(const char* nombre) {
  const fs::path d = fs::path(::testing::TempDir()) / ("servidor_udp_" + std::string(nombre));
  fs::remove_all(d);
  fs::create_directories(d);
  return d.string();
}

}  // namespace

TEST(Redes, LeerYComparar) {
  const TCasoRed casos[] = {
      {"192.168.1.0/24", "192.168.1.77", true, true},
      {"192.168.1.0/24", "192.168.2.77", true, false},
      {"192.168.1.20/24", "192.168.1.1", true, true},  // host bits ignored
      {" 10.0.0.0/8 ", "10.255.0.1", true, true},
      {"10.0.0.0/8", "11.0.0.1", true, false},
      {"172.16.0.0/12", "172.31.255.255", true, true},
      {"172.16.0.0/12", "172.32.0.0", true, false},
      {"192.168.1.5", "192.168.1.5", true, true},  // one host
      {"192.168.1.5", "192.168.1.6", true, false},
      {"0.0.0.0/0", "8.8.8.8", true, true},
      {"192.168.1.0/25", "192.168.1.128", true, false},
      {"192.168.1.0/33", "", false, false},
      {"192.168.1.0/", "", false, false},
      {"192.168.1.0/+8", "", false, false},
      {"192.168.1/24", "", false, false},
      {"red-local", "", false, false},
      {"", "", false, false},
      {"fd00::/8", "fd12::1", true, true},
      {"fd00::/8", "fe80::1", true, false},
      {"::1", "::1", true, true},
      {"::1/128", "::2", true, false},
      {"2001:db8::/32", "192.168.1.1", true, false},  // another family
      {"127.0.0.0/8", "::1", true, false},
      {"::/129", "", false, false},
  };
  for (const auto& c : casos) {
    TRedIP red;
    ASSERT_EQ(LeerRed(c.red, red), c.valida) << c.red;
    if (!c.valida) continue;
    const sockaddr_storage a = Direccion(c.direccion, 1);
    const uint8_t* d = a.ss_family == AF_INET
                           ? reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(&a)->sin_addr)
                           : reinterpret_cast<const sockaddr_in6*>(&a)->sin6_addr.s6_addr;
    EXPECT_EQ(EnRed(red, a.ss_family, d), c.dentro) << c.red << " " << c.direccion;
  }
}

TEST(Redes, TextoDeLaDireccion) {
  EXPECT_EQ(TextoDireccion(Direccion("192.168.1.77", 6336)), "192.168.1.77");
  EXPECT_EQ(PuertoDireccion(Direccion("192.168.1.77", 6336)), 6336);
  EXPECT_EQ(TextoDireccion(Direccion("fe80::1", 1)), "fe80::1");
  // A link-local peer keeps its interface (index 1 is loopback), so the
  // reply can find its way back.
  sockaddr_storage enlace = Direccion("fe80::1", 1);
  reinterpret_cast<sockaddr_in6*>(&enlace)->sin6_scope_id = 1;
  char lo[IF_NAMESIZE] = "";
  ASSERT_NE(if_indextoname(1, lo), nullptr);
  EXPECT_EQ(TextoDireccion(enlace), std::string("fe80::1%") + lo);
  // A monitor reported through a dual-stack socket is shown as IPv4.
  EXPECT_EQ(TextoDireccion(Direccion("::ffff:10.1.2.3", 5)), "10.1.2.3");
  EXPECT_EQ(PuertoDireccion(Direccion("::ffff:10.1.2.3", 5)), 5);
  EXPECT_EQ(TextoDireccion(sockaddr_storage{}), "");
}

TEST(Redes, FiltroConLista) {
  TRelojSimulado reloj(system_clock::now());
  std::vector<std::string> invalidas;
  TFiltroMonitores f("192.168.1.0/24, basura ,10.9.0.0/16,", reloj, [] { return std::vector<TRedIP>{}; },
                     &invalidas);
  EXPECT_EQ(invalidas, std::vector<std::string>{"basura"});
  EXPECT_TRUE(f.Permitido(Direccion("192.168.1.50", 1)));
  EXPECT_TRUE(f.Permitido(Direccion("::ffff:192.168.1.50", 1)));
  EXPECT_TRUE(f.Permitido(Direccion("10.9.200.1", 1)));
  EXPECT_FALSE(f.Permitido(Direccion("10.8.0.1", 1)));
  // An explicit list is exactly that: not even loopback beyond it.
  EXPECT_FALSE(f.Permitido(Direccion("127.0.0.1", 1)));
  EXPECT_FALSE(f.Permitido(Direccion("::1", 1)));

  // Nothing valid: loopback only, never everyone.
  invalidas.clear();
  TFiltroMonitores g("todas, 0.0.0.0/99", reloj, [] { return std::vector<TRedIP>{}; }, &invalidas);
  EXPECT_EQ(invalidas.size(), 2u);
  EXPECT_TRUE(g.Permitido(Direccion("127.0.0.1", 1)));
  EXPECT_TRUE(g.Permitido(Direccion("::1", 1)));
  EXPECT_FALSE(g.Permitido(Direccion("192.168.1.50", 1)));
}

// Without a list the computer's own networks count, re-read when a sender is
// unknown (an address obtained after start), at most every 10 seconds.
TEST(Redes, FiltroPorDefectoSigueALasInterfaces) {
  TRelojSimulado reloj(system_clock::now());
  int lecturas = 0;
  std::vector<TRedIP> redes(1);
  LeerRed("127.0.0.0/8", redes[0]);
  TFiltroMonitores f("  ", reloj, [&] {
    ++lecturas;
    return redes;
  });
  EXPECT_EQ(lecturas, 1);
  EXPECT_TRUE(f.Permitido(Direccion("127.0.0.1", 1)));
  EXPECT_FALSE(f.Permitido(Direccion("192.168.5.9", 1)));
  EXPECT_EQ(lecturas, 1);  // less than 10 s since the last reading
  TRedIP nueva;
  LeerRed("192.168.5.0/24", nueva);
  redes.push_back(nueva);
  reloj.Avanzar(milliseconds(5000));
  EXPECT_FALSE(f.Permitido(Direccion("192.168.5.9", 1)));
  reloj.Avanzar(milliseconds(6000));
  EXPECT_TRUE(f.Permitido(Direccion("192.168.5.9", 1)));
  EXPECT_EQ(lecturas, 2);
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(f.Permitido(Direccion("8.8.8.8", 1)));
  EXPECT_EQ(lecturas, 2);
}

TEST(Redes, RedesLocalesIncluyenLoopback) {
  const auto r = RedesLocales();
  const sockaddr_storage a = Direccion("127.0.0.1", 1);
  bool hay = false;
  for (const auto& red : r)
    hay = hay || EnRed(red, AF_INET, reinterpret_cast<const uint8_t*>(
                                         &reinterpret_cast<const sockaddr_in*>(&a)->sin_addr));
  EXPECT_TRUE(hay);
}

TEST(Avisos, UnoPorRemitenteYMinuto) {
  using D = TLimitadorAvisos::TDecision;
  TLimitadorAvisos l(3);
  const TInstante t0 = system_clock::now();
  EXPECT_EQ(l.Decidir("10.0.0.1", t0), D::Avisar);
  EXPECT_EQ(l.Decidir("10.0.0.1", t0 + seconds(30)), D::Callar);
  EXPECT_EQ(l.Decidir("10.0.0.2", t0 + seconds(30)), D::Avisar);
  EXPECT_EQ(l.Decidir("10.0.0.1", t0 + seconds(61)), D::Avisar);
  EXPECT_EQ(l.Decidir("10.0.0.3", t0 + seconds(61)), D::Avisar);
  // A fourth sender within the minute: one summary line, then silence.
  EXPECT_EQ(l.Decidir("10.0.0.4", t0 + seconds(62)), D::AvisarSaturado);
  for (int i = 5; i < 1000; ++i)
    EXPECT_EQ(l.Decidir("10.0.0." + std::to_string(i), t0 + seconds(63)), D::Callar);
  EXPECT_LE(l.Recordados(), 3u);
  // Once the old entries have aged, new senders are noticed again.
  EXPECT_EQ(l.Decidir("10.0.9.9", t0 + seconds(200)), D::Avisar);
  EXPECT_LE(l.Recordados(), 3u);
}

// ---- Real sockets, inside the namespace only ----

TEST(ServidorUDP, ParadaLiberaElPuertoYUnoCadaVez) {
  REQUIERE_NETNS();
  const std::string dir = Dir("parada");
  TFLog flog("MAIN", dir);
  TRelojCorto reloj;
  std::atomic<int> activos{0}, maximo{0}, manejados{0};
  // This one is about order and stopping: no rate limit in the way.
  TOpcionesServidorUDP sin_limite;
  sin_limite.por_remitente = sin_limite.rafaga_remitente = 1e6;
  auto servidor = std::make_unique<TServidorUDP>(
      [&](const std::string&, uint16_t, const std::string&) {
        const int a = ++activos;
        int m = maximo;
        while (a > m && !maximo.compare_exchange_weak(m, a)) {
        }
        std::this_thread::sleep_for(microseconds(200));
        --activos;
        ++manejados;
      },
      nullptr, std::make_unique<TFiltroMonitores>("", reloj), &flog, reloj, sin_limite);
  ASSERT_GE(servidor->Escuchas(), 1);
  // A second server finds the port taken: it logs and goes on without it.
  {
    TServidorUDP otro([](const std::string&, uint16_t, const std::string&) {}, nullptr,
                      std::make_unique<TFiltroMonitores>("", reloj), &flog, reloj);
    EXPECT_EQ(otro.Escuchas(), 0);
  }
  TSocket v4;
  std::unique_ptr<TSocket> v6;
  if (servidor->Escuchas() == 2) v6 = std::make_unique<TSocket>(0, AF_INET6);
  for (int i = 0; i < 200; ++i) {
    v4.Enviar("x");
    if (v6) v6->Enviar("x", "::1");
  }
  EsperarHasta([&] { return manejados >= (v6 ? 400 : 200); }, seconds(5), milliseconds(5));
  EXPECT_EQ(manejados, v6 ? 400 : 200);
  EXPECT_EQ(maximo, 1);

  const auto t0 = steady_clock::now();
  servidor.reset();
  EXPECT_LT(steady_clock::now() - t0, milliseconds(500));
  TSocket de_nuevo(kPuertoServicio);
  EXPECT_TRUE(de_nuevo.ok());
  const std::string todo = LeerTodo(flog.FicheroActual());
  EXPECT_NE(todo.find("Error en TServidorUDP: no se puede escuchar en UDP 6337 (IPv4, bind)"), std::string::npos);
}

// A handler that fails drops its datagram with a line in the log; the next
// datagram is handled as usual.
TEST(ServidorUDP, ErrorDelManejadorSeAnotaYSigue) {
  REQUIERE_NETNS();
  const std::string dir = Dir("error_manejador");
  TFLog flog("MAIN", dir);
  TRelojCorto reloj;
  std::atomic<int> manejados{0};
  TServidorUDP servidor(
      [&](const std::string&, uint16_t, const std::string& datos) {
        if (datos == "roto") throw std::runtime_error("sin memoria");
        ++manejados;
      },
      nullptr, std::make_unique<TFiltroMonitores>("", reloj), &flog, reloj);
  ASSERT_GE(servidor.Escuchas(), 1);
  TSocket v4;
  v4.Enviar("roto");
  v4.Enviar("bien");
  EsperarHasta([&] { return manejados >= 1; }, seconds(5), milliseconds(5));
  EXPECT_EQ(manejados, 1);
  EXPECT_NE(LeerTodo(flog.FicheroActual()).find("Error al tratar el datagrama de 127.0.0.1: sin memoria"),
            std::string::npos)
      << LeerTodo(flog.FicheroActual());
}

// The service object with its production server on 6337, the main thread's
// queue on a thread of its own, and real datagrams.
class ServidorReal : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("NIMBO_NETNS") == nullptr) GTEST_SKIP() << "needs the test namespace (scripts/test)";
    dir = Dir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    exe = PrepararCarpetaServicio(dir, "monitores=" + monitores + "\n" + red_extra, difusion);
    std::ofstream(dir + "/_OrbServNimbo.ini") << "[general]\nnserie=AB12\n";
    principal = std::thread([this] { cola.Bucle(); });
  }
  void TearDown() override {
    servicio.reset();
    cola.Salir();
    if (principal.joinable()) principal.join();
  }
  void Crear() {
    TEntornoServicio e;
    e.ruta_exe = exe;
    e.reloj = &reloj;
    e.leer_datos_red = [] { return TDatosRed{"127.0.0.1", "centralita"}; };
    e.codigo_instalacion = [] { return std::string("0A1B2C3D"); };
    e.crear_alertas = [](TContexto&, TOrbServNimbo&) { return std::make_unique<TAlertasMemoria>(); };
    e.crear_bd = [](TContexto&) { return std::make_unique<TBaseDatosMemoria>(); };
    e.crear_servidor_udp = [this](TOrbServNimbo& s) {
      auto u = CrearServidorUDP(s, [this](std::function<void()> f) { cola.Ejecutar(std::move(f)); });
      udp = dynamic_cast<TServidorUDP*>(u.get());
      return u;
    };
    servicio = std::make_unique<TOrbServNimbo>(std::move(e));
  }
  std::vector<std::string> LineasLog() { return ::LineasLog(servicio->flog()->FicheroActual()); }
  size_t Contar(const std::string& prefijo) {
    size_t n = 0;
    for (const auto& l : LineasLog()) n += l.rfind(prefijo, 0) == 0;
    return n;
  }
  std::string Ini(const char* seccion, const char* clave) {
    return TFicheroIni(dir + "/_OrbServNimbo.ini").Leer(seccion, clave).value_or("<sin clave>");
  }

  std::string monitores;
  std::string red_extra;  // more keys of [red]
  std::string difusion = "255.255.255.255";
  std::string dir, exe;
  TRelojCorto reloj;
  TColaPrincipal cola;
  std::thread principal;
  std::unique_ptr<TOrbServNimbo> servicio;
  TServidorUDP* udp = nullptr;
};

TEST_F(ServidorReal, SondaRespuestasYDifusiones) {
  TSocket monitor(kPuertoMonitor);
  ASSERT_TRUE(monitor.ok());
  Crear();
  ASSERT_NE(udp, nullptr);
  // Listening before the start: the probe is answered already.
  TSocket sonda;
  EXPECT_TRUE(sonda.Sondear(1));
  ASSERT_TRUE(servicio->ServiceStart());
  auto recibidos = monitor.Recibir();
  EXPECT_NE(std::find(recibidos.begin(), recibidos.end(), "0|servicio|iniciado"), recibidos.end());
  EXPECT_NE(std::find(recibidos.begin(), recibidos.end(), "0|ip|127.0.0.1"), recibidos.end());
  EXPECT_EQ(std::find(recibidos.begin(), recibidos.end(), "ACK"), recibidos.end());

  // Requests are answered to the asking socket, never to a third port.
  sonda.Enviar("dame_config");
  // "email_alertas" is empty, and an empty value is never sent.
  EXPECT_EQ(sonda.Recibir(), (std::vector<std::string>{"3|puertos_excluir|COM1", "3|nserie|ab12",
                                                       "3|max_intentos|10"}));
  EXPECT_TRUE(monitor.Recibir(milliseconds(100)).empty());

  monitor.Enviar("dame_estado");
  const auto estado = monitor.Recibir();
  ASSERT_GE(estado.size(), 5u);
  EXPECT_EQ(estado[1], "0|servicio|iniciado");
  EXPECT_EQ(estado[2], "0|ip|127.0.0.1");
  EXPECT_EQ(estado[3], "0|nserie|ab12");
  EXPECT_EQ(estado[4], "0|ruta_datos|/srv/nimbo/data.fdb");

  servicio->ServiceStop();
  servicio.reset();
  const auto fin = monitor.Recibir();
  EXPECT_NE(std::find(fin.begin(), fin.end(), "0|servicio|detenido"), fin.end());
}

TEST_F(ServidorReal, DatagramaDe8193BytesSeDescarta) {
  Crear();
  TSocket sonda;
  const std::string cabeza = "email_alertas=";
  sonda.Enviar(cabeza + std::string(kTamMaxDatagrama + 1 - cabeza.size(), 'b'));
  sonda.Enviar(cabeza + std::string(kTamMaxDatagrama - cabeza.size(), 'a'));
  ASSERT_TRUE(sonda.Sondear());  // handled in order: both were seen before it
  EXPECT_EQ(Ini("general", "email"), std::string(kTamMaxDatagrama - cabeza.size(), 'a'));
  EXPECT_EQ(udp->descartados_largo(), 1u);
  EXPECT_EQ(Contar("Datagrama de 127.0.0.1 descartado: más de 8192 bytes"), 1u);
}

// A burst within the sender's allowance (40 at once) is handled whole and in order.
TEST_F(ServidorReal, EnOrdenDeLlegada) {
  Crear();
  TSocket sonda;
  for (int i = 0; i < 35; ++i) sonda.Enviar("email_alertas=" + std::to_string(i));
  ASSERT_TRUE(sonda.Sondear());
  std::vector<std::string> rx;
  for (const auto& l : LineasLog())
    if (l.rfind("RX COMANDO: email_alertas=", 0) == 0) rx.push_back(l);
  ASSERT_EQ(rx.size(), 35u);
  for (int i = 0; i < 35; ++i)
    EXPECT_EQ(rx[static_cast<size_t>(i)], "RX COMANDO: email_alertas=" + std::to_string(i) + " desde 127.0.0.1");
  EXPECT_EQ(Ini("general", "email"), "34");
}

TEST_F(ServidorReal, Ipv6) {
  Crear();
  if (udp->Escuchas() < 2) GTEST_SKIP() << "no IPv6 here";
  TSocket v6(0, AF_INET6);
  v6.Enviar("email_alertas=v6@nimbo.es", "::1");
  TSocket sonda;
  EsperarHasta([&] { return Ini("general", "email") == "v6@nimbo.es"; }, seconds(3), milliseconds(10));
  EXPECT_EQ(Ini("general", "email"), "v6@nimbo.es");
  EXPECT_EQ(Contar("RX COMANDO: email_alertas=v6@nimbo.es desde ::1"), 1u);

  // Replies go back over the family the request came in on: the probe's to
  // its own socket, the others to port 6336 of the same IPv6 address.
  EXPECT_TRUE(v6.Sondear(1, "::1"));
  TSocket monitor6(kPuertoMonitor, AF_INET6);
  ASSERT_TRUE(monitor6.ok());
  monitor6.Enviar("dame_config", "::1");
  // (Not started: no serial read yet, no exclusion list written; empty values are not sent.)
  EXPECT_EQ(monitor6.Recibir(),
            (std::vector<std::string>{"3|email_alertas|v6@nimbo.es", "3|max_intentos|10"}));
}

// Thousands of datagrams as fast as one socket can send them: the service
// stays responsive and its memory does not grow with the flood.
TEST_F(ServidorReal, AvalanchaNoBloqueaNiCrece) {
  Crear();
  TSocket atacante, sonda;
  const auto avalancha = [&] {
    for (int i = 0; i < 5000; ++i) atacante.Enviar(i % 2 ? "ACK? " : std::string(600, 'z'));
  };
  avalancha();
  ASSERT_TRUE(sonda.Sondear());
  const long antes = RssKb();
  for (int k = 0; k < 3; ++k) avalancha();
  ASSERT_TRUE(sonda.Sondear());
  const long despues = RssKb();
#ifndef __SANITIZE_ADDRESS__
  // (AddressSanitizer keeps freed memory in quarantine: the resident size
  // says nothing about leaks there, and LeakSanitizer checks them instead.)
  EXPECT_LT(despues - antes, 2048) << antes << " kB -> " << despues << " kB";
#else
  (void)antes;
  (void)despues;
#endif
  // Most of a flood dies in the socket buffer or at the sender's rate limit;
  // enough must get through to count.
  EXPECT_GT(udp->entregados() + udp->descartados_ritmo(), 100u);
}

// 300 log requests on a day with a long log: the streams go beside the
// command path, so the probe and a command are still answered within a
// second, and the requester gets one stream, not 300.
TEST_F(ServidorReal, PeticionesDeEventosNoEnsordecen) {
  Crear();
  for (int i = 0; i < 5000; ++i) servicio->flog()->Add("Línea de relleno " + std::to_string(i));
  TSocket monitor(kPuertoMonitor);
  ASSERT_TRUE(monitor.ok());
  for (int i = 0; i < 300; ++i) monitor.Enviar("dame_eventos=main");
  std::this_thread::sleep_for(milliseconds(200));  // the requests are being handled
  TSocket sonda;
  const auto t0 = steady_clock::now();
  // Twice the time a free machine needs, for a loaded one.
  ASSERT_TRUE(sonda.Sondear(1));
  EXPECT_LT(steady_clock::now() - t0, milliseconds(2000));
  sonda.Enviar("dame_config");
  bool config = false;
  const auto limite = steady_clock::now() + milliseconds(2000);
  while (!config && steady_clock::now() < limite)
    for (const auto& d : sonda.Recibir(milliseconds(50))) config |= d.rfind("3|max_intentos|", 0) == 0;
  EXPECT_TRUE(config) << "dame_config unanswered within 2 s";
  servicio->EsperarTransferencias();
  // One stream at a time per monitor: the requests that came during a
  // stream were refused, and the refusals folded into a line or two.
  EXPECT_LT(Contar("Enviando comandos de main..."), 10u);
  EXPECT_GE(Contar("Petición de eventos de 127.0.0.1 rechazada: ya se le están enviando"), 1u);
  EXPECT_LE(Contar("Petición de eventos de 127.0.0.1 rechazada"), 2u);
}

class ServidorRealRedAjena : public ServidorReal {
 protected:
  void SetUp() override {
    monitores = "10.0.0.0/8";
    ServidorReal::SetUp();
  }
};

// Loopback is outside 10.0.0.0/8 here: nothing is handled, the probe is not
// answered, and the whole flood leaves one log line.
TEST_F(ServidorRealRedAjena, RemitenteFueraDeLasRedes) {
  Crear();
  TSocket sonda;
  for (int i = 0; i < 3000; ++i) sonda.Enviar("email_alertas=intruso@x.es");
  EXPECT_FALSE(sonda.Sondear(1));
  EXPECT_EQ(udp->entregados(), 0u);
  EXPECT_GT(udp->descartados_remitente(), 100u);
  EXPECT_EQ(Ini("general", "email"), "<sin clave>");
  EXPECT_EQ(Contar("RX COMANDO: "), 0u);
  EXPECT_EQ(Contar("Datagrama de 127.0.0.1 descartado: remitente fuera de las redes de monitores"), 1u);
}

namespace {
const std::string kClaveHex = "6b1f0a9c3e5d7f2b4a6c8e0d1f3a5b7c9e1d3f5a7b9c0e2d4f6a8b0c2e4d6f8a";
const TClaveOrdenes kClave = *LeerClaveOrdenes(kClaveHex);
const TClaveOrdenes kClaveAjena = *LeerClaveOrdenes(std::string(64, '7'));

int64_t SegundosAhora() { return duration_cast<seconds>(system_clock::now().time_since_epoch()).count(); }

// What the service sent, opened as a monitor with the key opens it: the text
// of a good authenticator, "<sin firma> " + the datagram otherwise.
std::string Abrir(const std::string& d) {
  TVerificadorOrdenes v(kClave, seconds(30), 16, TSentidoFirma::aviso);
  std::string texto;
  return v.Verificar(d, SegundosAhora(), texto) == TVeredictoOrden::valida ? texto : "<sin firma> " + d;
}
std::vector<std::string> Abrir(const std::vector<std::string>& r) {
  std::vector<std::string> t;
  for (const auto& d : r) t.push_back(Abrir(d));
  return t;
}

// A socket bound to one loopback address other than 127.0.0.1: another host
// of the allowed network as far as the service can tell.
struct TSocketDesde : TSocket {
  explicit TSocketDesde(const char* ip) : TSocket(0, AF_INET, ip) {}
};
}  // namespace

class ServidorRealConClave : public ServidorReal {
 protected:
  void SetUp() override {
    red_extra = "clave=" + kClaveHex + "\n";
    ServidorReal::SetUp();
  }
};

// Without the key, with another key, too old, played again (from its own
// sender or from another host): each refused before the main thread, the
// sender told why, one log line per sender and reason, settings untouched.
TEST_F(ServidorRealConClave, OrdenesSinClaveValidaSeRechazan) {
  Crear();
  ASSERT_TRUE(servicio->ServiceStart());
  TSocket monitor(kPuertoMonitor);
  ASSERT_TRUE(monitor.ok());
  const std::string capturada = FirmarOrden("email_alertas=monitor@cliente.es", kClave);
  monitor.Enviar(capturada);
  monitor.Recibir();
  ASSERT_EQ(Ini("general", "email"), "monitor@cliente.es");
  const uint64_t entregados = udp->entregados();
  const size_t rx = Contar("RX COMANDO: ");
  TSocketDesde otro("127.0.0.9");
  ASSERT_TRUE(otro.ok());

  // A command that carried an authenticator is answered signed, one that
  // did not (its sender has no key) bare; a datagram too small for the
  // answer is not answered at all.
  struct {
    const char* nombre;
    TSocket* desde;
    std::string datagrama;
    const char* respuesta;  // as opened; nullptr: none
    const char* linea;
  } casos[] = {
      {"sin clave", &monitor, "email_alertas=intruso@x.es", "<sin firma> 5|clave|falta",
       "Datagrama de 127.0.0.1 descartado: orden sin clave"},
      {"sin clave, un número de SIM", &monitor, "numsim=COM3=699000111", "<sin firma> 5|clave|falta", nullptr},
      {"sin clave, corta", &monitor, "reset=", nullptr, nullptr},
      {"otra clave", &monitor, FirmarOrden("reset_terminales", kClaveAjena), "5|clave|incorrecta",
       "Datagrama de 127.0.0.1 descartado: clave incorrecta"},
      {"orden alterada", &monitor,
       "email_alertas=intruso@x.es" + capturada.substr(capturada.find("=#A1.")), "5|clave|incorrecta", nullptr},
      {"antigua", &monitor,
       FirmarOrden("puertos_excluir=", kClave, SegundosAhora() - 120, "00000000000000c1"), "5|clave|caducada",
       "Datagrama de 127.0.0.1 descartado: orden caducada (relojes desajustados o datagrama antiguo)"},
      {"repetida", &monitor, capturada, "5|clave|repetida", "Datagrama de 127.0.0.1 descartado: orden repetida"},
      {"repetida desde otra dirección", &otro, capturada, "5|clave|repetida",
       "Datagrama de 127.0.0.9 descartado: orden repetida"},
      {"sin clave desde otra dirección", &otro, "dame_eventos=main", "<sin firma> 5|clave|falta",
       "Datagrama de 127.0.0.9 descartado: orden sin clave"},
  };
  for (auto& c : casos) {
    Ini("general", "email");
    for (int i = 0; i < 3; ++i) c.desde->Enviar(c.datagrama);
    const auto r = Abrir(c.desde->Recibir(milliseconds(200)));
    if (!c.respuesta) {
      EXPECT_TRUE(r.empty()) << c.nombre << ": " << r[0];
      continue;
    }
    // One reason a second at most, and nothing else.
    ASSERT_EQ(r.size(), 1u) << c.nombre;
    EXPECT_EQ(r[0], c.respuesta) << c.nombre;
    std::this_thread::sleep_for(milliseconds(1000));  // the next case's reply is due
  }
  EXPECT_EQ(udp->entregados(), entregados);
  EXPECT_EQ(Contar("RX COMANDO: "), rx);
  EXPECT_EQ(Ini("general", "email"), "monitor@cliente.es");
  EXPECT_EQ(Ini("general", "puertos_excluir"), "<sin clave>");
  for (const auto& c : casos)
    if (c.linea) {
      EXPECT_EQ(Contar(c.linea), 1u) << c.linea;
    }
  // The probe needs no key.
  TSocket sonda;
  EXPECT_TRUE(sonda.Sondear(1));
}

// A monitor with the key: requests answered at its own socket, settings stored.
TEST_F(ServidorRealConClave, ConLaClaveSeAtiende) {
  Crear();
  ASSERT_TRUE(servicio->ServiceStart());
  TSocket monitor(kPuertoMonitor);
  ASSERT_TRUE(monitor.ok());
  monitor.Enviar(FirmarOrden("email_alertas=a@b.es", kClave));
  monitor.Enviar(FirmarOrden("dame_config", kClave));
  const auto r = Abrir(monitor.Recibir());
  EXPECT_NE(std::find(r.begin(), r.end(), "3|email_alertas|a@b.es"), r.end());
  for (const auto& d : r) EXPECT_EQ(d.rfind("<sin firma>", 0), std::string::npos) << d;
  EXPECT_EQ(Contar("RX COMANDO: email_alertas=a@b.es desde 127.0.0.1"), 1u);
  TSocket otro;  // the same command from another socket: its own answer
  otro.Enviar(FirmarOrden("dame_config", kClave));
  const auto r2 = Abrir(otro.Recibir());
  EXPECT_NE(std::find(r2.begin(), r2.end(), "3|max_intentos|10"), r2.end());
  // The probe's answer stays bare: it carries nothing.
  TSocket sonda;
  sonda.Enviar("ACK?");
  EXPECT_EQ(sonda.Recibir(), std::vector<std::string>{"ACK"});
}

// A flood from a hundred senders (probes, junk, unsigned and mis-signed
// commands): a monitor that has authenticated keeps its probe answered
// within a second, and the log grows by a bounded number of lines.
TEST_F(ServidorRealConClave, AvalanchaDeMuchosRemitentes) {
  Crear();
  ASSERT_TRUE(servicio->ServiceStart());
  TSocket monitor(kPuertoMonitor);
  ASSERT_TRUE(monitor.ok());
  monitor.Enviar(FirmarOrden("dame_estado", kClave));
  ASSERT_FALSE(monitor.Recibir().empty());
  const size_t lineas_antes = LineasLog().size();
  std::vector<std::unique_ptr<TSocketDesde>> atacantes;
  for (int i = 2; i < 102; ++i) {
    const std::string ip = "127.0.1." + std::to_string(i);
    atacantes.push_back(std::make_unique<TSocketDesde>(ip.c_str()));
    ASSERT_TRUE(atacantes.back()->ok()) << ip;
  }
  std::atomic<bool> fin{false};
  // About 20,000 datagrams a second, twice the rate of the flood that once
  // filled the log: a loopback sender unpaced would outrun any listener on
  // this machine's two cores, which no sender across a network can.
  std::thread avalancha([&] {
    const std::string ajena = FirmarOrden("reset_terminales", kClaveAjena);
    for (size_t n = 0; !fin; ++n) {
      if (n % 100 == 0) std::this_thread::sleep_for(milliseconds(5));
      auto& a = *atacantes[n % atacantes.size()];
      switch (n % 4) {
        case 0: a.Enviar("ACK?"); break;
        case 1: a.Enviar("dame_eventos=main"); break;
        case 2: a.Enviar(ajena); break;
        default: a.Enviar(std::string(200, 'z'));
      }
    }
  });
  milliseconds peor{0};
  for (int i = 0; i < 10; ++i) {
    TSocket sonda;
    const auto t0 = steady_clock::now();
    const bool ok = sonda.Sondear(1);
    const auto t = duration_cast<milliseconds>(steady_clock::now() - t0);
    EXPECT_TRUE(ok) << "probe " << i;
    peor = std::max(peor, t);
    std::this_thread::sleep_for(milliseconds(100));
  }
  fin = true;
  avalancha.join();
  EXPECT_LT(peor, milliseconds(1000));
  EXPECT_GT(udp->rechazados_clave() + udp->descartados_ritmo(), 1000u);
  // Per sender and reason one line a minute; no "RX COMANDO" for refused ones.
  const size_t crecido = LineasLog().size() - lineas_antes;
  EXPECT_LT(crecido, 1200u) << crecido << " lines";
  EXPECT_EQ(Contar("RX COMANDO: dame_eventos"), 0u);
  EXPECT_EQ(Contar("Enviando comandos de main..."), 0u);
}

// A command captured before a restart is refused after it, even within its
// window: the newest time taken is kept beside the service, and nothing
// signed before the new run started is taken. A fresh command is.
TEST_F(ServidorRealConClave, OrdenCapturadaNoValeTrasReiniciar) {
  Crear();
  ASSERT_TRUE(servicio->ServiceStart());
  TSocket monitor(kPuertoMonitor);
  ASSERT_TRUE(monitor.ok());
  const std::string capturada = FirmarOrden("email_alertas=monitor@cliente.es", kClave);
  const std::string antes_de_arrancar = FirmarOrden("nserie=zz99", kClave, SegundosAhora() - 2, "00000000000000d1");
  monitor.Enviar(capturada);
  monitor.Recibir();
  ASSERT_EQ(Ini("general", "email"), "monitor@cliente.es");
  ASSERT_TRUE(fs::exists(dir + "/ordenes.hora"));
  servicio->ServiceStop();
  servicio.reset();
  Ini("general", "email");
  std::ofstream(dir + "/_OrbServNimbo.ini") << "[general]\nnserie=AB12\nemail=otra@cliente.es\n";

  Crear();
  ASSERT_TRUE(servicio->ServiceStart());
  monitor.Recibir(milliseconds(100));
  struct {
    const char* nombre;
    std::string datagrama;
    const char* respuesta;
  } casos[] = {
      {"capturada antes del reinicio", capturada, "5|clave|anterior"},
      {"firmada antes del arranque, nunca vista", antes_de_arrancar, "5|clave|anterior"},
  };
  for (const auto& c : casos) {
    monitor.Enviar(c.datagrama);
    EXPECT_EQ(Abrir(monitor.Recibir()), std::vector<std::string>{c.respuesta}) << c.nombre;
    std::this_thread::sleep_for(milliseconds(1000));  // the next refusal is due
  }
  EXPECT_EQ(Ini("general", "email"), "otra@cliente.es");
  EXPECT_EQ(Ini("general", "nserie"), "AB12");
  EXPECT_EQ(Contar("Datagrama de 127.0.0.1 descartado: orden firmada antes del arranque del servicio"), 1u);
  monitor.Enviar(FirmarOrden("email_alertas=nueva@cliente.es", kClave, SegundosAhora() + 2, "00000000000000d2"));
  monitor.Recibir();
  EXPECT_EQ(Ini("general", "email"), "nueva@cliente.es");
}

class ServidorRealSinDifusion : public ServidorRealConClave {
 protected:
  void SetUp() override {
    difusion = "";
    ServidorRealConClave::SetUp();
  }
};

// Without a broadcast address the notices go to the monitors that signed a
// command, at the address and port they signed from, signed; a listener on
// the monitors' port that never signed hears nothing.
TEST_F(ServidorRealSinDifusion, AvisosSoloALosMonitoresQueFirmaron) {
  TSocket oyente(kPuertoMonitor);
  ASSERT_TRUE(oyente.ok());
  Crear();
  ASSERT_TRUE(servicio->ServiceStart());
  EXPECT_TRUE(oyente.Recibir(milliseconds(500)).empty());
  TSocketDesde monitor("127.0.0.2");
  ASSERT_TRUE(monitor.ok());
  monitor.Enviar(FirmarOrden("dame_config", kClave));
  EXPECT_FALSE(monitor.Recibir().empty());
  servicio->ServiceStop();
  const auto r = Abrir(monitor.Recibir());
  EXPECT_NE(std::find(r.begin(), r.end(), "0|servicio|deteniendo"), r.end());
  for (const auto& d : r) EXPECT_EQ(d.rfind("<sin firma>", 0), std::string::npos) << d;
  EXPECT_TRUE(oyente.Recibir(milliseconds(100)).empty());
}
