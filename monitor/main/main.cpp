// VisorTelaviso: the operator's monitor of the Orbanza Nimbo service.
#include <QApplication>
#include <QSocketNotifier>

#include <fcntl.h>
#include <functional>
#include <signal.h>
#include <unistd.h>

#include "common/rutas.h"
#include "monitor/config/config.h"
#include "monitor/funciones/almacen.h"
#include "monitor/funciones/funciones.h"
#include "monitor/main/instancia.h"
#include "monitor/main/principal.h"

namespace {
int tubo_senal[2] = {-1, -1};

void AlRecibirSenal(int) {
  const char c = 1;
  [[maybe_unused]] const ssize_t n = write(tubo_senal[1], &c, 1);
}

// SIGTERM (a session ending, systemd, the demo) and SIGINT close the monitor
// without the closing question. The handler is installed before the
// database client library, which chains the handlers it finds.
void CerrarConSenales(QApplication& app, std::function<void()> cerrar) {
  if (pipe2(tubo_senal, O_CLOEXEC | O_NONBLOCK) != 0) return;
  auto* aviso = new QSocketNotifier(tubo_senal[0], QSocketNotifier::Read, &app);
  QObject::connect(aviso, &QSocketNotifier::activated, &app, [cerrar = std::move(cerrar)] {
    char b[16];
    while (read(tubo_senal[0], b, sizeof b) > 0) {
    }
    cerrar();
  });
  struct sigaction sa {};
  sa.sa_handler = AlRecibirSenal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
}
}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  TInstanciaUnica instancia;
  if (instancia.AvisarPrimera()) return 0;

  QApplication::setApplicationName("Visor Nimbo");
  QApplication::setApplicationDisplayName("Visor Nimbo");
  QApplication::setQuitOnLastWindowClosed(true);

  TAlmacenVisor almacen(TAlmacenVisor::RutaPredeterminada());
  TEntornoVisor entorno;
  entorno.depuracion = ModoDepuracion();
  TFormMain principal(almacen, entorno);
  FijarVentanaPrincipal(&principal);
  TFormConfig config(principal, almacen, &principal);
  principal.FijarConfig(&config);
  CerrarConSenales(app, [&principal] { principal.CerrarSinPreguntar(); });
  instancia.Escuchar();
  QObject::connect(&instancia, &TInstanciaUnica::Activar, &principal, &TFormMain::Activar);

  principal.show();
  // FormShow: the first check once the window is on screen.
  QMetaObject::invokeMethod(&principal, [&principal] { principal.ConectarServidorPublic(); }, Qt::QueuedConnection);
  return app.exec();
}
