// The Firebird server stopped and started again while calls come in, with
// the service set to use only the server (acceso=servidor). The calls of the
// stop wait in the journal and go in once the server is back: every call
// hung up is a row exactly once, nothing is left in the journal.
//
// The server is the tests' own (scripts/firebird-pruebas), outside the
// network namespace of the service, as a machine's server is outside any
// one process; the service broadcasts, so it runs in a private one.
// FirebirdCaido (here) readies a bridge of the server's port over a Unix
// socket (socat, as bench/modems/con_servidor.sh does) and a Unix control
// socket through which the other side asks for the server to be stopped and
// started (scripts/firebird-privado), then runs FirebirdCaidoDentro of this
// same program under netns-run, where the bridge listens on the same port.
// It shares the lock of the other tests that stop the server.
#include <sys/socket.h>
#include <sys/un.h>

#include <functional>
#include <iostream>

#include "fallos/prueba_fallos.h"
#include "service/funciones_datos/prueba_firebird.h"

using namespace prueba_fallos;

namespace {

// Serves "parar" and "arrancar" on a Unix socket, one per connection, with
// "OK" or "ERROR" as the answer.
class TMandoServidor {
 public:
  explicit TMandoServidor(const std::string& ruta) {
    s_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", ruta.c_str());
    if (s_ < 0 || bind(s_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s_, 4) != 0)
      throw std::runtime_error("control socket " + ruta);
    hilo_ = std::thread([this] { Atender(); });
  }
  ~TMandoServidor() {
    fin_ = true;
    hilo_.join();
    ::close(s_);
  }
  TMandoServidor(const TMandoServidor&) = delete;
  TMandoServidor& operator=(const TMandoServidor&) = delete;

 private:
  void Atender() {
    while (!fin_) {
      pollfd p{s_, POLLIN, 0};
      if (poll(&p, 1, 100) != 1) continue;
      const int c = accept4(s_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string orden;
      char ch;
      while (read(c, &ch, 1) == 1 && ch != '\n') orden += ch;
      const bool bien = orden == "parar" ? DetenerServidor() : orden == "arrancar" && ArrancarServidor();
      const std::string r = bien ? "OK\n" : "ERROR\n";
      if (write(c, r.data(), r.size()) < 0) {
        // The other side gone: its test fails on its own.
      }
      ::close(c);
    }
  }
  int s_ = -1;
  std::atomic<bool> fin_{false};
  std::thread hilo_;
};

bool Pedir(const std::string& ruta, const std::string& orden) {
  const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", ruta.c_str());
  if (s < 0 || connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (s >= 0) ::close(s);
    return false;
  }
  const std::string l = orden + "\n";
  std::string r;
  if (write(s, l.data(), l.size()) == static_cast<ssize_t>(l.size())) {
    char ch;
    while (read(s, &ch, 1) == 1 && ch != '\n') r += ch;
  }
  ::close(s);
  return r == "OK";
}

}  // namespace

TEST(FirebirdCaido, ServidorParadoYArrancadoDuranteLasLlamadas) {
  if (std::getenv("NIMBO_NETNS") != nullptr) GTEST_SKIP() << "runs in the machine's namespace (it starts its own)";
  const std::string motivo = ServidorNoDisponible();
  if (!motivo.empty()) GTEST_SKIP() << motivo;
  TCarpetaPrueba carpeta;
  const std::string puente = carpeta.ruta() + "firebird.sock";
  TProcesoPrueba socat;
  // Its errors while the server is down are expected: to a file, not the output.
  socat.Lanzar({"/usr/bin/socat", "-lf", carpeta.ruta() + "socat.log", "UNIX-LISTEN:" + puente + ",fork,mode=600",
                "TCP:127.0.0.1:" + std::to_string(PuertoPruebas())});
  ASSERT_TRUE(EsperarHasta([&] { return fs::exists(puente); }, seconds(10)));
  TMandoServidor mando(carpeta.ruta() + "mando.sock");
  char exe[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  const std::string orden = std::string(NETNS_RUN) + " env NIMBO_NETNS=1 NIMBO_FALLOS_PUENTE=" + carpeta.ruta() +
                            " " + exe + " --gtest_filter=FirebirdCaidoDentro.* 2>&1";
  std::string salida;
  int r = -1;
  if (FILE* p = popen(orden.c_str(), "r")) {
    char b[4096];
    while (fgets(b, sizeof b, p)) salida += b;
    r = pclose(p);
  }
  ArrancarServidor();
  std::cout << salida;
  EXPECT_EQ(r, 0) << orden;
  EXPECT_NE(salida.find("[  PASSED  ] 1 test."), std::string::npos) << "the service's side ran and passed";
}

// The service's side, run by FirebirdCaido inside the test namespace.
TEST(FirebirdCaidoDentro, LlamadasConElServidorParadoYArrancado) {
  const char* fuera = std::getenv("NIMBO_FALLOS_PUENTE");
  if (fuera == nullptr || std::getenv("NIMBO_NETNS") == nullptr) GTEST_SKIP() << "run by FirebirdCaido";
  const std::string puente = std::string(fuera) + "firebird.sock", mando = std::string(fuera) + "mando.sock";
  constexpr int kModems = 32;

  TInstalacion inst("fallos_firebird");
  // The server's port as outside (NIMBO_FB_PUERTO came through netns-run),
  // bridged to it; the service is told the port in its deployment file.
  const std::string puerto = std::to_string(PuertoPruebas());
  ASSERT_NE(PuertoPruebas(), 0);
  TProcesoPrueba dentro;
  dentro.Lanzar({"/usr/bin/socat", "TCP-LISTEN:" + puerto + ",bind=127.0.0.1,reuseaddr,fork", "UNIX-CONNECT:" + puente});

  inst.Despliegue("[firebird]\npassword=" + PasswordPruebas() + "\nacceso=servidor\npuerto=" + puerto + "\n");
  inst.Simulador(kModems);
  TOyente oyente;
  inst.ArrancarServicio();
  ASSERT_TRUE(inst.EsperarConectados(oyente, 0, seconds(120)));
  ASSERT_TRUE(EsperarHasta([&] { return fs::exists(inst.dir() / "data.fdb"); }, seconds(30)));

  int llamadas = 0;
  // A call on every port; `entretanto` runs while they ring.
  const auto ronda = [&](int n, const std::function<void()>& entretanto) {
    const size_t antes = inst.Cuenta("ATH");
    for (int i = 0; i < kModems; ++i)
      EXPECT_EQ(inst.Orden("llamar " + Puerto(i) + " " + std::to_string(600400000 + n * 100 + i)), "OK");
    llamadas += kModems;
    entretanto();
    EXPECT_TRUE(EsperarHasta([&] { return inst.Cuenta("ATH") >= antes + kModems; }, seconds(20)));
  };
  ronda(0, [] {});
  // Stopped in the middle of a round, and one more round while it is down.
  bool parado = false;
  ronda(1, [&] { parado = Pedir(mando, "parar"); });
  ronda(2, [] {});
  const bool pendientes = fs::exists(inst.dir() / "contactos_pendientes.txt");
  ASSERT_TRUE(Pedir(mando, "arrancar")) << "the server did not start again";
  ASSERT_TRUE(parado);
  EXPECT_TRUE(pendientes) << "the calls of the stop wait in the journal";
  ronda(3, [] {});
  // The control pass replays the journal.
  EXPECT_TRUE(EsperarHasta([&] { return !fs::exists(inst.dir() / "contactos_pendientes.txt"); }, seconds(90)))
      << inst.LogMain();
  EXPECT_EQ(inst.PararServicio(), 0);

  std::set<std::string> colgadas;
  for (const auto& v : LlamadasVistas(inst.Eventos()))
    if (v.colgada) colgadas.insert(v.numero);
  EXPECT_EQ(colgadas.size(), static_cast<size_t>(llamadas)) << "every call hung up";
  // The journal is written before the hang-up, the database after it: a
  // server that is down does not hold the caller up.
  for (long long ms : inst.RingAColgar()) EXPECT_LT(ms, 3000) << "ring to hang-up";
  std::map<std::string, int> guardadas;
  for (const auto& g : inst.Guardadas(TModoAccesoFB::servidor, PasswordPruebas(), PuertoPruebas())) {
    EXPECT_FALSE(g.en_diario) << g.tel;
    ++guardadas[g.tel];
  }
  for (const auto& n : colgadas) EXPECT_EQ(guardadas[n], 1) << n;
  EXPECT_EQ(guardadas.size(), colgadas.size());
  dentro.Terminar();
}
