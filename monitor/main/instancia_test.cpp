/*
 * Checks the single-instance guard in two ways. In one process, two TInstanciaUnica objects share
 * a socket name made from the test's pid: the first finds nobody before it listens, and the
 * second's AvisarPrimera makes it emit Activar once. Out of process, the built monitor is copied
 * into a scratch folder and run twice on the offscreen platform. The second run must end with 0
 * while the first keeps running, and SIGTERM must then end the first with 0 after it has written
 * its settings file.
 */
#include "monitor/main/instancia.h"

#include <gtest/gtest.h>

#include "monitor/prueba/prueba_visor.h"

TEST(InstanciaUnica, LaSegundaAvisaALaPrimera) {
  // The pid in the name keeps concurrent runs of this test from reaching each other's socket.
  const QString nombre = QString("ORBNIMBOVISOR-prueba-%1").arg(QCoreApplication::applicationPid());
  TInstanciaUnica primera(nombre);
  EXPECT_FALSE(primera.AvisarPrimera()) << "nobody listens yet";
  ASSERT_TRUE(primera.Escuchar());
  int activaciones = 0;
  QObject::connect(&primera, &TInstanciaUnica::Activar, [&] { ++activaciones; });
  TInstanciaUnica segunda(nombre);
  EXPECT_TRUE(segunda.AvisarPrimera());
  // Activar comes through the event loop after the second object's connection is accepted, so the
  // count is polled until it reaches 1.
  EXPECT_TRUE(EsperarQue([&] { return activaciones == 1; }));
}

#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QProcess>

// The program itself: a second start ends at once with 0 while the first runs;
// SIGTERM ends the first one with 0, without the closing question, its window
// settings saved.
TEST(InstanciaUnica, SegundoArranqueDelProgramaTerminaConCero) {
  const QString dir = QDir::tempPath() + QString("/visor_instancia_%1").arg(QCoreApplication::applicationPid());
  QDir(dir).removeRecursively();
  QDir().mkpath(dir);
  const QString exe = dir + "/VisorTelaviso";
  // A private copy gives each run its own folder; the settings file VisorTelaviso.ini is then
  // looked for next to this copy.
  ASSERT_TRUE(QFile::copy(VISOR_EXE, exe));
  QProcessEnvironment entorno = QProcessEnvironment::systemEnvironment();
  entorno.insert("QT_QPA_PLATFORM", "offscreen");
  QProcess primera;
  primera.setProcessEnvironment(entorno);
  primera.start(exe, {});
  ASSERT_TRUE(primera.waitForStarted());
  // Polls for up to 10 s, with 100 ms connection attempts, until the first run's socket under the
  // default name accepts, so the second start is sure to meet a listener.
  ASSERT_TRUE(EsperarQue([] {
    QLocalSocket s;
    s.connectToServer(TInstanciaUnica::NombrePredeterminado());
    return s.waitForConnected(100);
  }, 10000));
  QProcess segunda;
  segunda.setProcessEnvironment(entorno);
  segunda.start(exe, {});
  EXPECT_TRUE(segunda.waitForFinished(5000));
  EXPECT_EQ(segunda.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(segunda.exitCode(), 0);
  EXPECT_EQ(primera.state(), QProcess::Running);
  // Removed before the signal, so a settings file found afterwards can only have been written on
  // the SIGTERM path.
  QFile::remove(dir + "/VisorTelaviso.ini");
  primera.terminate();
  const bool terminada = primera.waitForFinished(5000);
  EXPECT_TRUE(terminada) << "SIGTERM left the monitor running";
  // The kill only keeps a failed run from leaving the process behind; the exit checks below still
  // fail in that case.
  if (!terminada) {
    primera.kill();
    primera.waitForFinished();
  }
  EXPECT_EQ(primera.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(primera.exitCode(), 0);
  QFile ini(dir + "/VisorTelaviso.ini");
  ASSERT_TRUE(ini.open(QIODevice::ReadOnly));
  EXPECT_TRUE(ini.readAll().contains("[main]"));
  QDir(dir).removeRecursively();
}
