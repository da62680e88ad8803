// VisorTelaviso: the operator's monitor of the Orbanza Nimbo service.
#include <QApplication>

#include "common/rutas.h"
#include "monitor/config/config.h"
#include "monitor/funciones/almacen.h"
#include "monitor/funciones/funciones.h"
#include "monitor/main/instancia.h"
#include "monitor/main/principal.h"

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
  instancia.Escuchar();
  QObject::connect(&instancia, &TInstanciaUnica::Activar, &principal, &TFormMain::Activar);

  principal.show();
  // FormShow: the first check once the window is on screen.
  QMetaObject::invokeMethod(&principal, [&principal] { principal.ConectarServidorPublic(); }, Qt::QueuedConnection);
  return app.exec();
}
