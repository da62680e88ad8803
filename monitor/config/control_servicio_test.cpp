// Start and stop through a stand-in systemctl (config/pruebas/systemctl) and
// the simulated clock.
#include "common/reloj_simulado.h"
#include "monitor/config/control_servicio.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTextStream>
#include <QTimer>

#include <cstdlib>
#include <vector>

using namespace std::chrono;

namespace {

// Each test gets its own folder and a simulated clock. The program built as SYSTEMCTL_PRUEBA takes
// its answers from files in that folder.
class ControlServicio : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = QDir::tempPath() + "/visor_systemctl_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Removed first so files left by an earlier run feed no answers.
    QDir(dir_).removeRecursively();
    QDir().mkpath(dir_);
    // Tells the SYSTEMCTL_PRUEBA program which folder to read and record in. The child process
    // inherits it.
    setenv("SYSTEMCTL_PRUEBA", dir_.toLocal8Bit().constData(), 1);
  }
  void TearDown() override { QDir(dir_).removeRecursively(); }

  void Escribir(const QString& fichero, const QString& texto) {
    QFile f(dir_ + "/" + fichero);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(texto.toUtf8());
  }
  // Clears every answer and record file, so cases within one test inherit nothing from the case
  // before.
  void Preparar() {
    QFile::remove(dir_ + "/llamadas");
    QFile::remove(dir_ + "/consultas");
    for (const char* f : {"carga", "peticion", "estados", "demora"}) QFile::remove(dir_ + "/" + f);
  }
  // One line per systemctl call with its arguments. When nothing was called there is no file, and
  // the list is empty.
  QStringList Llamadas() {
    QFile f(dir_ + "/llamadas");
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
  }

  QString dir_;
  TRelojSimulado reloj_{InstanteLocal(2024, 5, 1, 10)};
  int esperas_ = 0;
  // The wait advances the simulated clock by the requested time and counts itself, so the 60 s
  // limit is reached without real waiting.
  TControlServicio control_{SYSTEMCTL_PRUEBA, &reloj_, [this](milliseconds ms) {
                              ++esperas_;
                              reloj_.Avanzar(ms);
                            }};
};

}  // namespace

TEST_F(ControlServicio, MotivosDeArranqueYParada) {
  struct {
    const char* caso;
    bool iniciar;
    // A missing answer file means a loaded unit and an accepted request.
    const char* carga;     // nullptr: loaded
    const char* peticion;  // nullptr: 0
    const char* estados;
    bool resultado;
    int motivo;
  } casos[] = {
      {"arranca", true, nullptr, nullptr, "activating\nactivating\nactive\n", true, 0},
      {"ya activo", true, nullptr, nullptr, "active\n", true, 0},
      {"se detiene", false, nullptr, nullptr, "deactivating\ninactive\n", true, 0},
      {"detenido por fallo", false, nullptr, nullptr, "failed\n", true, 0},
      {"sin systemd", true, "ERROR", nullptr, "active\n", false, 0},
      {"sin la unidad", true, "not-found", nullptr, "inactive\n", false, 0},
      {"petición rechazada", true, nullptr, "1", "inactive\n", false, 4},
      {"primera consulta fallida", false, nullptr, nullptr, "ERROR\n", false, 3},
      {"consulta fallida esperando", true, nullptr, nullptr, "activating\nERROR\n", false, 1},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.caso);
    Preparar();
    if (c.carga) Escribir("carga", c.carga);
    if (c.peticion) Escribir("peticion", c.peticion);
    Escribir("estados", c.estados);
    // -1 is no reason code, so each case shows that motivo was actually set.
    int motivo = -1;
    const bool r = c.iniciar ? control_.IniciarServicio("LOCALHOST", "10.0.0.5", "OrbServNimbo", motivo)
                             : control_.DetenerServicio("LOCALHOST", "10.0.0.5", "OrbServNimbo", motivo);
    EXPECT_EQ(r, c.resultado);
    EXPECT_EQ(motivo, c.motivo);
  }
}

TEST_F(ControlServicio, EsperaDeSesentaSegundos) {
  Escribir("estados", "active\n");  // a stop that never ends
  esperas_ = 0;
  int motivo = -1;
  EXPECT_FALSE(control_.DetenerServicio("localhost", "", "OrbServNimbo", motivo));
  EXPECT_EQ(motivo, TControlServicio::kTiempoAgotado);
  // 61 waits advance the clock by 61 s, the first whole count above 60.
  EXPECT_EQ(esperas_, 61) << "gives up once more than 60 whole seconds have passed";
}

TEST_F(ControlServicio, ArgumentosSinShellYHostRemoto) {
  Escribir("estados", "active\n");
  int motivo = -1;
  EXPECT_TRUE(control_.IniciarServicio("192.168.1.9", "10.0.0.5", "OrbServNimbo", motivo));
  EXPECT_EQ(Llamadas(), (QStringList{"--host 192.168.1.9 show -p LoadState --value OrbServNimbo.service",
                                     "--host 192.168.1.9 start --no-block OrbServNimbo.service",
                                     "--host 192.168.1.9 show -p ActiveState --value OrbServNimbo.service"}));
  Preparar();
  Escribir("estados", "inactive\n");
  // The server equals this computer's address, so the second call, the request, carries no --host.
  EXPECT_TRUE(control_.DetenerServicio("10.0.0.5", "10.0.0.5", "OrbServNimbo", motivo));
  EXPECT_EQ(Llamadas().value(1), "stop --no-block OrbServNimbo.service") << "this computer: no --host";

  // Texts that are not a host name never reach systemctl.
  for (const char* malo : {"", "-oProxyCommand=x", "a;reboot", "a b", "$(reboot)", "host\nname", "u@host",
                           "..\\x", "servidor\n", "192.168.1.9\n"}) {
    Preparar();
    Escribir("estados", "active\n");
    EXPECT_FALSE(control_.IniciarServicio(malo, "10.0.0.5", "OrbServNimbo", motivo)) << malo;
    EXPECT_EQ(motivo, 0);
    EXPECT_TRUE(Llamadas().isEmpty()) << malo;
  }
  for (const char* bueno : {"LOCALHOST", "servidor-1.empresa.local", "192.168.1.9"}) EXPECT_TRUE(ServidorValido(bueno));
}

// systemctl over --host is an SSH session: while it runs, the window's events
// go on (a timer of the window keeps firing) and the window is told it is busy.
TEST_F(ControlServicio, LaVentanaSigueVivaMientrasSystemctlTarda) {
  // The first query reads activating, then one wait, then active: four calls of 0.4 s, at least
  // 1.6 s of real time, since the waits only move the simulated clock.
  Escribir("estados", "activating\nactive\n");
  Escribir("demora", "0.4");
  int latidos = 0;
  QTimer latido;
  QObject::connect(&latido, &QTimer::timeout, [&] { ++latidos; });
  // Over about 1.6 s a 20 ms timer could fire about 80 times, so 30 leaves a wide margin.
  latido.start(20);
  std::vector<bool> avisos;
  int latidos_ocupado = -1;
  control_.ocupado = [&](bool si) {
    avisos.push_back(si);
    if (!si) latidos_ocupado = latidos;
  };
  QElapsedTimer t;
  t.start();
  int motivo = -1;
  EXPECT_TRUE(control_.IniciarServicio("192.168.1.9", "10.0.0.5", "OrbServNimbo", motivo));
  // Four calls of 0.4 s each: LoadState, start, two ActiveState.
  EXPECT_GE(t.elapsed(), 1500);
  EXPECT_GE(latidos, 30) << "the event loop ran while systemctl was running";
  EXPECT_EQ(avisos, (std::vector<bool>{true, false}));
  // No events run between the false notice and this check, so equal counts show the notice came
  // after all the waiting.
  EXPECT_EQ(latidos_ocupado, latidos);
}

TEST_F(ControlServicio, LlamadaQueNoTerminaSeCorta) {
  Escribir("estados", "active\n");
  Escribir("demora", "20");
  // The first call, LoadState, is killed at 300 ms. It counts as unreachable systemd, so only one
  // call is recorded.
  control_.FijarEsperaOrden(milliseconds(300));
  QElapsedTimer t;
  t.start();
  int motivo = -1;
  EXPECT_FALSE(control_.IniciarServicio("LOCALHOST", "10.0.0.5", "OrbServNimbo", motivo));
  EXPECT_EQ(motivo, TControlServicio::kSinAcceso);
  EXPECT_LT(t.elapsed(), 5000) << "the hung call was killed at its time limit";
  EXPECT_EQ(Llamadas().size(), 1) << "nothing after systemd could not be reached";
}

TEST_F(ControlServicio, ProgramaQueNoExiste) {
  // The program cannot start, so Ejecutar skips its event loop and the first call fails at once.
  TControlServicio control("/nonexistent/systemctl", &reloj_, [](milliseconds) {});
  int motivo = -1;
  EXPECT_FALSE(control.DetenerServicio("LOCALHOST", "", "OrbServNimbo", motivo));
  EXPECT_EQ(motivo, TControlServicio::kSinAcceso);
}
