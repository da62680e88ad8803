#include "service/serie/puerto_serie.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <grp.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <fstream>
#include <string>

#include "common/prueba_espera.h"
#include "service/serie/velocidad_serie.h"

namespace {

// The termios transport over a real pseudo-terminal entered in a port map,
// as the simulator enters its modems.
class PuertoTermiosTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char plantilla[] = "/tmp/mapa_XXXXXX";
    mapa_ = mkdtemp(plantilla);
    char nombre[256];
    ASSERT_EQ(openpty(&maestro_, &esclavo_, nombre, nullptr, nullptr), 0);
    ::close(esclavo_);  // the transport opens the slave by its path
    esclavo_ = -1;
    std::filesystem::create_symlink(nombre, mapa_ + "/COM7");
  }
  void TearDown() override {
    if (maestro_ >= 0) ::close(maestro_);
    std::filesystem::remove_all(mapa_);
  }
  std::string mapa_;
  int maestro_ = -1;
  int esclavo_ = -1;
};

TEST_F(PuertoTermiosTest, AbreLeeEscribeYNoTieneLineasDeModem) {
  TPuertoTermios p(mapa_);
  EXPECT_TRUE(p.Existe("COM7"));
  EXPECT_TRUE(p.Existe("com7"));
  EXPECT_FALSE(p.Existe("COM8"));
  ASSERT_TRUE(p.Abrir("COM7", 115200));
  EXPECT_TRUE(p.Abierto());

  const unsigned char orden[] = {'A', 'T', '\r'};
  ASSERT_EQ(p.Escribir(orden, 3), 3);
  char buf[16];
  ASSERT_EQ(::read(maestro_, buf, sizeof buf), 3);
  EXPECT_EQ(std::string(buf, 3), "AT\r");

  ASSERT_EQ(::write(maestro_, "\r\nOK\r\n", 6), 6);
  usleep(20000);
  uint32_t errores = 1;
  int en_cola = 0;
  ASSERT_TRUE(p.EstadoCola(errores, en_cola));
  EXPECT_EQ(errores, 0u);
  EXPECT_EQ(en_cola, 6);
  unsigned char leido[16];
  EXPECT_EQ(p.Leer(leido, 255), 6);

  // A pseudo-terminal has no modem lines: CTS on, RI and DCD off.
  TLineasModem l;
  bool sin_soporte = false;
  ASSERT_TRUE(p.LeerLineas(l, sin_soporte));
  EXPECT_TRUE(sin_soporte);
  EXPECT_TRUE(l.cts);
  EXPECT_FALSE(l.ring);
  EXPECT_FALSE(l.dcd);
  EXPECT_FALSE(p.FijarDTR(false));
}

// The queue count as a modem's tick sees it: nothing, what arrived, what is
// left after a partial read; the missing modem lines at every asking and
// after a reopen.
TEST_F(PuertoTermiosTest, ColaYLineasEnCadaConsulta) {
  TPuertoTermios p(mapa_);
  for (int apertura = 0; apertura < 2; ++apertura) {
    ASSERT_TRUE(p.Abrir("COM7", 115200));
    const auto cola = [&p] {
      uint32_t errores = 1;
      int en_cola = -1;
      EXPECT_TRUE(p.EstadoCola(errores, en_cola));
      EXPECT_EQ(errores, 0u);
      return en_cola;
    };
    EXPECT_EQ(cola(), 0);
    EXPECT_EQ(cola(), 0);
    ASSERT_EQ(::write(maestro_, "\r\nRING\r\n", 8), 8);
    usleep(20000);
    EXPECT_EQ(cola(), 8);
    unsigned char leido[16];
    ASSERT_EQ(p.Leer(leido, 3), 3);
    EXPECT_EQ(cola(), 5);
    ASSERT_EQ(p.Leer(leido, 16), 5);
    EXPECT_EQ(cola(), 0);
    for (int vez = 0; vez < 3; ++vez) {
      TLineasModem l{false, true, true};
      bool sin_soporte = false;
      ASSERT_TRUE(p.LeerLineas(l, sin_soporte)) << apertura << " " << vez;
      EXPECT_TRUE(sin_soporte);
      EXPECT_TRUE(l.cts);
      EXPECT_FALSE(l.ring);
      EXPECT_FALSE(l.dcd);
    }
    p.Cerrar();
    TLineasModem l;
    bool sin_soporte = false;
    EXPECT_FALSE(p.LeerLineas(l, sin_soporte));  // closed
  }
}

TEST_F(PuertoTermiosTest, AperturaExclusiva) {
  TPuertoTermios a(mapa_);
  TPuertoTermios b(mapa_);
  ASSERT_TRUE(a.Abrir("COM7", 115200));
  EXPECT_FALSE(b.Abrir("COM7", 115200));
  a.Cerrar();
  EXPECT_TRUE(b.Abrir("COM7", 115200));
}

TEST_F(PuertoTermiosTest, VelocidadesFueraDeLaTablaYPuertoInexistente) {
  TPuertoTermios p(mapa_);
  // Rates outside the termios table open at the rate as read (termios2);
  // the master side reports the slave's settings.
  for (int baudios : {14400, 28800, 250000, 12345, 115200}) {
    ASSERT_TRUE(p.Abrir("COM7", baudios)) << baudios;
    EXPECT_EQ(VelocidadActual(maestro_), baudios);
    EXPECT_EQ(p.AvisoApertura(), "") << baudios;
    p.Cerrar();
  }
  for (int baudios : {0, -1}) {
    EXPECT_FALSE(p.Abrir("COM7", baudios)) << baudios;
    EXPECT_NE(p.AvisoApertura().find("no admite la velocidad de " + std::to_string(baudios)),
              std::string::npos)
        << p.AvisoApertura();
  }
  EXPECT_FALSE(p.Abrir("COM9", 115200));
  EXPECT_FALSE(p.Abierto());
}

TEST(VelocidadSerie, AvisoEnPalabras) {
  const struct {
    int pedida, error, obtenida;
    const char* aviso;
  } casos[] = {
      {14400, 0, 14400, ""},
      {250000, 0, 250000, ""},
      {250000, 0, 249600, ""},  // within a UART's tolerance
      {250000, 0, 230400, "El controlador del puerto funciona a 230400 baudios en lugar de los 250000 de comm_baudios"},
      {28800, 0, 38400, "El controlador del puerto funciona a 38400 baudios en lugar de los 28800 de comm_baudios"},
      {14400, EINVAL, 0, "El controlador del puerto no admite la velocidad de 14400 baudios (comm_baudios): Invalid argument"},
  };
  for (const auto& c : casos) EXPECT_EQ(AvisoVelocidad(c.pedida, c.error, c.obtenida), c.aviso) << c.pedida;
  EXPECT_EQ(VelocidadDeTabla(115200), static_cast<unsigned>(B115200));
  EXPECT_EQ(VelocidadDeTabla(14400), 0u);
}

TEST_F(PuertoTermiosTest, EntradasExtraviadasYNombresEnMinusculas) {
  // Stray entries beside the port: none may hide it.
  namespace fs = std::filesystem;
  fs::create_symlink("/dev/null", mapa_ + "/COM9");
  fs::create_symlink("/dev/null", mapa_ + "/Device0");
  fs::create_symlink(fs::read_symlink(mapa_ + "/COM7"), mapa_ + "/COM9.bak");
  fs::create_symlink(fs::read_symlink(mapa_ + "/COM7"), mapa_ + "/COMX");
  std::ofstream(mapa_ + "/COM8") << "un fichero";
  TPuertoTermios p(mapa_);
  EXPECT_TRUE(p.Existe("COM7"));
  EXPECT_FALSE(p.Existe("COM9"));  // a link to /dev/null is no serial port
  EXPECT_FALSE(p.Existe("COM8"));
  EXPECT_FALSE(p.Existe("COMX"));
  ASSERT_TRUE(p.Abrir("COM7", 115200));
  p.Cerrar();

  // An entry written in lower case, or with a leading zero, is found as
  // the list names it.
  const auto disp = fs::read_symlink(mapa_ + "/COM7");
  for (const char* nombre : {"com7", "COM07", "Com7"}) {
    fs::remove(mapa_ + "/COM7");
    for (const char* otro : {"com7", "COM07", "Com7"}) fs::remove(mapa_ + "/" + otro);
    fs::create_symlink(disp, mapa_ + "/" + nombre);
    EXPECT_TRUE(p.Existe("COM7")) << nombre;
    EXPECT_EQ(p.Dispositivo("COM7"), fs::canonical(disp).string()) << nombre;
    ASSERT_TRUE(p.Abrir("COM7", 115200)) << nombre;
    p.Cerrar();
  }
}

TEST_F(PuertoTermiosTest, ElOtroExtremoDesapareceYSeVe) {
  TPuertoTermios p(mapa_);
  ASSERT_TRUE(p.Abrir("COM7", 115200));
  ::close(maestro_);
  maestro_ = -1;
  uint32_t errores = 0;
  int en_cola = 0;
  EXPECT_FALSE(p.Perdido());
  const bool ok = p.EstadoCola(errores, en_cola);
  EXPECT_TRUE(!ok || (errores & kErrorColgado) != 0);
  EXPECT_TRUE(p.Perdido());
}

}  // namespace

namespace {

// Another program holding the port (ModemManager probing a modem): said in
// the opening's notice, once per process, never for the service itself.
TEST_F(PuertoTermiosTest, OtroProcesoConElPuertoSeDiceUnaVez) {
  TPuertoTermios p(mapa_);
  const std::string disp = p.Dispositivo("COM7");
  ASSERT_FALSE(disp.empty());
  ASSERT_TRUE(p.Abrir("COM7", 115200));
  EXPECT_EQ(p.AvisoApertura(), "");  // the master side here, and ourselves, do not count
  p.Cerrar();

  const pid_t otro = fork();
  ASSERT_GE(otro, 0);
  if (otro == 0) {
    const int fd = ::open(disp.c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0) _exit(1);
    dup2(fd, 0);
    execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    _exit(127);
  }
  const std::string quien = std::to_string(otro) + " (sleep)";
  EsperarHasta([&] { return TPuertoTermios::OtrosProcesos(disp) == std::vector<std::string>{quien}; },
               std::chrono::seconds(2), std::chrono::milliseconds(20));
  EXPECT_EQ(TPuertoTermios::OtrosProcesos(disp), std::vector<std::string>{quien});

  ASSERT_TRUE(p.Abrir("COM7", 115200));
  EXPECT_EQ(p.AvisoApertura(), "Puerto COM7 (" + disp + ") abierto también por: " + quien);
  EXPECT_EQ(p.OtrosEnElPuerto(), p.AvisoApertura());
  p.Cerrar();
  ASSERT_TRUE(p.Abrir("COM7", 115200));
  EXPECT_EQ(p.AvisoApertura(), "") << "said once";
  EXPECT_EQ(p.OtrosEnElPuerto(), "");
  p.Cerrar();

  kill(otro, SIGKILL);
  waitpid(otro, nullptr, 0);
  EXPECT_TRUE(TPuertoTermios::OtrosProcesos(disp).empty());
  EXPECT_TRUE(TPuertoTermios::OtrosProcesos("/nonexistent/tty").empty());
}

// The line's exclusive mode outlives the descriptor while another process
// holds the line (the simulator keeps its own descriptor of each slave, as
// anything holding a USB adapter would): the port must clear it as it closes,
// or no one but root opens the line again, the service itself after a
// restart included.
TEST_F(PuertoTermiosTest, LaExclusividadSeRetiraAlCerrar) {
  const struct {
    const char* caso;
    std::function<void(TPuertoTermios&)> soltar;
  } casos[] = {
      {"Cerrar", [](TPuertoTermios& p) { p.Cerrar(); }},
      {"Abrir de nuevo", [](TPuertoTermios& p) { ASSERT_TRUE(p.Abrir("COM7", 115200)); p.Cerrar(); }},
      {"destruido abierto", [](TPuertoTermios&) {}},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.caso);
    const std::string disp = TPuertoTermios(mapa_).Dispositivo("COM7");
    const int tenedor = ::open(disp.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(tenedor, 0);
    int exclusiva = -1;
    {
      TPuertoTermios p(mapa_);
      ASSERT_TRUE(p.Abrir("COM7", 115200));
      ASSERT_EQ(::ioctl(tenedor, TIOCGEXCL, &exclusiva), 0);
      EXPECT_EQ(exclusiva, 1) << "open, the line is ours alone";
      c.soltar(p);
    }
    ASSERT_EQ(::ioctl(tenedor, TIOCGEXCL, &exclusiva), 0);
    EXPECT_EQ(exclusiva, 0) << "closed, the line is left as found";
    ::close(tenedor);
  }
}

// A line someone else keeps exclusive: the open fails with EBUSY (for any
// account but root's: the child runs as nobody, as the service runs as its
// own account), the notice says so, and the next try opens it once the
// other lets it go.
TEST_F(PuertoTermiosTest, PuertoOcupadoSeDiceYSeReintenta) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the opening as another account";
  const std::string disp = TPuertoTermios(mapa_).Dispositivo("COM7");
  ASSERT_EQ(::chmod(disp.c_str(), 0666), 0);
  ASSERT_EQ(::chmod(mapa_.c_str(), 0755), 0);
  const int otro = ::open(disp.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(otro, 0);
  ASSERT_EQ(::ioctl(otro, TIOCEXCL), 0);
  int ida[2], vuelta[2];
  ASSERT_EQ(::pipe(ida), 0);
  ASSERT_EQ(::pipe(vuelta), 0);
  const pid_t hijo = fork();
  ASSERT_GE(hijo, 0);
  if (hijo == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0)
      _exit(10);
    TPuertoTermios p(mapa_);
    std::string informe;
    for (int intento = 0; intento < 2; ++intento) {
      const bool abierto = p.Abrir("COM7", 115200);
      informe = (abierto ? "1|" : "0|") + p.AvisoApertura() + "\n";
      if (::write(vuelta[1], informe.data(), informe.size()) != static_cast<ssize_t>(informe.size())) _exit(11);
      char c;
      if (::read(ida[0], &c, 1) != 1) _exit(12);
    }
    _exit(0);
  }
  ::close(ida[0]);
  ::close(vuelta[1]);
  const auto Leer = [&] {
    std::string linea;
    char c;
    while (::read(vuelta[0], &c, 1) == 1 && c != '\n') linea += c;
    return linea;
  };
  EXPECT_EQ(Leer(), "0|Puerto COM7 (" + disp + ") ocupado: abierto en exclusiva por otro proceso (EBUSY); se reintenta");
  ASSERT_EQ(::ioctl(otro, TIOCNXCL), 0);  // the other lets the line go (still open)
  ASSERT_EQ(::write(ida[1], "x", 1), 1);
  EXPECT_EQ(Leer().substr(0, 2), "1|");
  ASSERT_EQ(::write(ida[1], "x", 1), 1);
  int st = -1;
  waitpid(hijo, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  ::close(ida[1]);
  ::close(vuelta[0]);
  ::close(otro);
}

}  // namespace
