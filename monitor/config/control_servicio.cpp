/*
 * Starts or stops a systemd unit by running systemctl directly with an argument list, adding
 * --host when the server is another computer. Controlar checks the server text, confirms the
 * unit's LoadState is "loaded", sends start or stop with --no-block, then polls ActiveState once a
 * second until the wanted state is reached or more than 60 seconds pass on the injected clock.
 * Each failure sets a reason code. Ejecutar runs one call inside a local event loop bounded by
 * espera_orden_, so the window keeps handling events meanwhile.
 */
#include "monitor/config/control_servicio.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QRegularExpression>
#include <QTimer>

#include "monitor/funciones/funciones.h"

using namespace std::chrono;

bool ServidorValido(const QString& servidor) {
  // \z, not $: "$" also matches before a final line feed, which would then
  // reach systemctl's argument list.
  static const QRegularExpression kNombre("\\A[A-Za-z0-9][A-Za-z0-9.-]{0,252}\\z");
  return kNombre.match(servidor).hasMatch();
}

TControlServicio::TControlServicio(QString programa, TReloj* reloj, std::function<void(milliseconds)> esperar)
    : programa_(std::move(programa)), reloj_(reloj != nullptr ? reloj : &RelojSistema()), esperar_(std::move(esperar)) {
  if (!esperar_) {
    // Processes events until the time has passed, giving processEvents the remaining milliseconds
    // each time, so a 1000 ms wait returns only after at least 1000 ms.
    esperar_ = [](milliseconds ms) {
      QElapsedTimer t;
      t.start();
      while (t.elapsed() < ms.count())
        QCoreApplication::processEvents(QEventLoop::AllEvents, static_cast<int>(ms.count() - t.elapsed()));
    };
  }
}

QStringList TControlServicio::Argumentos(const QString& servidor, const QString& ip_propia, const QStringList& orden) {
  QStringList a;
  if (!EsEquipoLocal(servidor, ip_propia)) a << "--host" << servidor;
  return a + orden;
}

bool TControlServicio::Ejecutar(const QStringList& argumentos, QString& salida) {
  QProcess p;
  p.setProgram(programa_);
  p.setArguments(argumentos);
  // The window goes on painting and handling datagrams while systemctl runs:
  // over --host each call is an SSH session, seconds long. Whoever clicked
  // start or stop is inside this wait; FijarOcupado tells the window.
  QEventLoop bucle;
  bool termino = false;
  // Only finished sets termino, so a timeout or a failed start leaves it false and the call counts
  // as failed.
  QObject::connect(&p, &QProcess::finished, &bucle, [&] {
    termino = true;
    bucle.quit();
  });
  QObject::connect(&p, &QProcess::errorOccurred, &bucle, [&](QProcess::ProcessError e) {
    if (e == QProcess::FailedToStart) bucle.quit();
  });
  QTimer plazo;
  plazo.setSingleShot(true);
  QObject::connect(&plazo, &QTimer::timeout, &bucle, &QEventLoop::quit);
  p.start();
  plazo.start(espera_orden_);
  // A start that fails at once already leaves the process NotRunning with FailedToStart. Entering
  // the loop then would wait out the whole espera_orden_.
  if (p.state() != QProcess::NotRunning || p.error() != QProcess::FailedToStart) bucle.exec();
  if (!termino) {
    if (p.state() != QProcess::NotRunning) {
      // Waits for the killed process to end before p goes out of scope.
      p.kill();
      p.waitForFinished();
    }
    return false;
  }
  salida = QString::fromLocal8Bit(p.readAllStandardOutput()).trimmed();
  return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

bool TControlServicio::IniciarServicio(const QString& servidor, const QString& ip_propia, const QString& servicio,
                                       int& motivo) {
  return Controlar(true, servidor, ip_propia, servicio, motivo);
}

bool TControlServicio::DetenerServicio(const QString& servidor, const QString& ip_propia, const QString& servicio,
                                       int& motivo) {
  return Controlar(false, servidor, ip_propia, servicio, motivo);
}

bool TControlServicio::Controlar(bool iniciar, const QString& servidor, const QString& ip_propia,
                                 const QString& servicio, int& motivo) {
  // Starts at kSinAcceso, so a rejected server text or a LoadState failure returns 0. A success
  // also leaves 0, so callers must check the return value first.
  motivo = kSinAcceso;
  if (!ServidorValido(servidor)) return false;
  // Built only after validation, so a bad server text gives no busy notices. Its destructor
  // reports false on every return path.
  const TOcupado aviso(ocupado);
  const QString unidad = servicio + ".service";
  // Taken before the first call, so the 60 s include the LoadState, request and first query calls.
  const TInstante inicio = reloj_->Ahora();
  QString salida;
  // Reaching systemd and finding the unit stand for opening the service.
  if (!Ejecutar(Argumentos(servidor, ip_propia, {"show", "-p", "LoadState", "--value", unidad}), salida) ||
      salida != "loaded")
    return false;
  // --no-block: the wait below lets the window carry on meanwhile.
  if (!Ejecutar(Argumentos(servidor, ip_propia, {iniciar ? "start" : "stop", "--no-block", unidad}), salida)) {
    motivo = kFalloPeticion;
    return false;
  }
  const QStringList consulta = Argumentos(servidor, ip_propia, {"show", "-p", "ActiveState", "--value", unidad});
  QString estado;
  if (!Ejecutar(consulta, estado)) {
    motivo = kFalloPrimeraConsulta;
    return false;
  }
  const auto alcanzado = [iniciar](const QString& e) {
    return iniciar ? e == "active" : (e == "inactive" || e == "failed");
  };
  while (!alcanzado(estado)) {
    esperar_(milliseconds(1000));
    if (!Ejecutar(consulta, estado)) {
      motivo = kFalloConsulta;
      break;
    }
    // Truncated to whole seconds: after 60 waits of 1000 ms, 60 is not over 60, so a 61st wait
    // runs before giving up.
    if (duration_cast<seconds>(reloj_->Ahora() - inicio).count() > 60) {
      motivo = kTiempoAgotado;
      break;
    }
  }
  return alcanzado(estado);
}
