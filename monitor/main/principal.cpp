/*
 * Runs the main window's start, its close and its terminals grid. FormCreate clears the state
 * labels, restores the stored layout and horas, starts the silence clock and sets the 5 s watchdog
 * interval. Closing goes through closeEvent, which asks PreguntaCierre's question; only after a
 * Yes does FormClose stop the watchdog and write the same settings back. CerrarSinPreguntar saves
 * through FormClose too, then ends the process at once. Clicks on the grid's action columns become
 * commands sent to the server, and the event log opens in a viewer window made on first use.
 */
#include "monitor/main/principal.h"

#include <algorithm>
#include <cstdio>

#include <unistd.h>

#include <QApplication>
#include <QCloseEvent>
#include <QFrame>
#include <QLabel>
#include <QPlainTextEdit>
#include <QSpinBox>
#include <QSplitter>
#include <QTableView>
#include <QTimer>

#include "common/rutas.h"
#include "common/version_fichero.h"
#include "monitor/funciones/almacen.h"
#include "monitor/funciones/datagramas.h"
#include "monitor/funciones/funciones.h"
#include "monitor/main/terminales.h"
#include "monitor/pregunta/pregunta.h"
#include "monitor/visor/visor.h"

using namespace std::chrono;

TFormMain::~TFormMain() = default;

// With no clock given the system clock is used, so tests can drive the watchdog with a simulated
// one.
TReloj& TFormMain::Reloj() const { return entorno_.reloj != nullptr ? *entorno_.reloj : RelojSistema(); }

void TFormMain::FormCreate() {
  estado = {};
  setWindowTitle(QApplication::applicationDisplayName() + " v." +
                 QString::fromStdString(VersionFichero(RutaEjecutable())));
  for (QLabel* l : {label_codinst, label_nserie, label_estado_servidor, label_estado_servicio}) l->clear();
  memo->clear();
  // The right panel and the splitter handle first follow debug mode; the stored values read below
  // may override both.
  Panel_derecha->setVisible(entorno_.depuracion);
  Splitter1->handle(1)->setVisible(entorno_.depuracion);
  almacen_.RestaurarVentana("main", this, true);
  horas->setValue(almacen_.LeerEntero("main/horas.Position", 8));
  const int ancho_derecha = almacen_.LeerEntero("main/Panel_derecha.Width", 286);
  // The left side gets what is left of 1084 pixels, the window's starting width, after the stored
  // right width, and never less than 1. With the default 286 that is 798 and 286.
  Splitter1->setSizes({std::max(1, 1084 - ancho_derecha), ancho_derecha});
  // A stored visibility overrides the debug default just set, so a panel hidden once stays hidden
  // in debug mode.
  Panel_derecha->setVisible(almacen_.LeerBool("main/Panel_derecha.Visible", Panel_derecha->isVisibleTo(this)));
  Splitter1->handle(1)->setVisible(almacen_.LeerBool("main/Splitter1.Visible", !Splitter1->handle(1)->isHidden()));
  alto_terminales_ = almacen_.LeerEntero("main/Splitter_contactos.Alto", 0);
  Splitter_contactos->installEventFilter(this);
  tabla_terminales_->Vaciar();
  // Starting the silence clock now gives the service a full silence limit before the watchdog's
  // first check.
  hora_servicio = Reloj().Ahora();
  TimerRefresco->setInterval(5000);
  datos_red = entorno_.leer_datos_red();
}

void TFormMain::FormClose() {
  TimerRefresco->stop();
  almacen_.GuardarVentana("main", this, true);
  almacen_.Escribir("main/horas.Position", horas->value());
  almacen_.Escribir("main/Panel_derecha.Width", Panel_derecha->width());
  almacen_.EscribirBool("main/Panel_derecha.Visible", Panel_derecha->isVisibleTo(this));
  almacen_.EscribirBool("main/Splitter1.Visible", !Splitter1->handle(1)->isHidden());
  // The contacts splitter's height is saved only once splitter_colocado_ is set, so an unplaced
  // splitter does not overwrite the stored height.
  if (splitter_colocado_) almacen_.Escribir("main/Splitter_contactos.Alto", Splitter_contactos->sizes().value(0));
  almacen_.Sincronizar();
}

void TFormMain::CerrarSinPreguntar() {
  FormClose();
  // The database client library has its own SIGTERM handler, which has
  // already shut its connections down: closing them again on the way out
  // would crash. The settings are saved; nothing else is left to keep.
  std::fflush(nullptr);
  _exit(0);
}

// estado.servicio picks the text and the box. A running service gives a question that closing is
// harmless; one that is not running gives a warning with how to start it by hand.
QString TFormMain::PreguntaCierre(int& tipo) const {
  QString t = "¿Desea cerrar la aplicación " + QApplication::applicationDisplayName() + "?";
  if (estado.servicio) {
    t += QString("\r\r") +
         "El servicio de recepción de contactos seguirá ejecutándose en segundo plano, por lo que puede "
         "cerrarla sin que el sistema se vea afectado." +
         "\r" + "Use esta aplicación cuando desee comprobar el estado del sistema o hacer cambios en la "
                "configuración.";
    tipo = kMensajePregunta;
  } else {
    t += QString("\r\r") + "El servicio de recepción de contactos no se está ejecutando aún." + "\r" +
         "Si ha iniciado sesión con privilegios administrativos puede iniciarlo desde la ventana de "
         "configuración de este programa, o en caso" +
         " contrario deberá iniciarlo manualmente en el servidor." + "\r\r" +
         "Para iniciarlo manualmente ejecute en el servidor, como administrador:\r"
         "systemctl start OrbServNimbo.service";
    tipo = kMensajeAviso;
  }
  return t;
}

void TFormMain::closeEvent(QCloseEvent* e) {
  int tipo = kMensajeAviso;
  const QString pregunta = PreguntaCierre(tipo);
  // Any answer but Yes keeps the window open and the watchdog running.
  if (MostrarMensaje(pregunta, static_cast<TTipoMensaje>(tipo), kBotonesSiNo) != kRespuestaSi) {
    e->ignore();
    return;
  }
  FormClose();
  e->accept();
}

namespace {
bool EsColumnaDeAccion(int c) {
  return c == TTablaTerminales::kLog || c == TTablaTerminales::kReset || c == TTablaTerminales::kNumero;
}
}  // namespace

void TFormMain::terminalesMouseMove(const QPoint& en_visor) {
  const int fila = terminales->rowAt(en_visor.y());
  const int col = terminales->columnAt(en_visor.x());
  // The hand cursor shows only on a data row in one of the three action columns; below the last
  // row rowAt gives -1, and the cursor is reset.
  if (fila >= 0 && EsColumnaDeAccion(col))
    terminales->viewport()->setCursor(Qt::PointingHandCursor);
  else
    terminales->viewport()->unsetCursor();
}

void TFormMain::terminalesCellClick(int fila, int columna) {
  if (fila < 0 || fila >= tabla_terminales_->rowCount()) return;
  // The row's port names the terminal in every command; a Yes to reset on the row of COM10 sends
  // reset=COM10.
  const QString puerto = tabla_terminales_->Filas()[static_cast<size_t>(fila)].puerto;
  if (columna == TTablaTerminales::kReset) {
    if (MostrarMensaje("¿Resetear terminal " + puerto + "?", kMensajeAviso, kBotonesSiNo) == kRespuestaSi)
      EnviarComando(servidor, "reset=" + puerto);
  } else if (columna == TTablaTerminales::kLog) {
    VerEventos(puerto);
  } else if (columna == TTablaTerminales::kNumero) {
    QString numero;
    // Cancelling the dialog or leaving the number empty sends nothing.
    if (Preguntar("Grabar número SIM", "Introduzca el número de la línea:", numero) && !numero.isEmpty())
      EnviarComando(servidor, "numsim=" + puerto + "=" + numero);
  }
}

void TFormMain::Activar() {
  // A minimised window is restored first, because raise and activateWindow alone leave it
  // minimised.
  if (isMinimized()) showNormal();
  show();
  raise();
  activateWindow();
}

void TFormMain::AbrirVisor() {
  // The viewer is made once, on first use, and kept as a child of this window.
  if (visor_ == nullptr) visor_ = new TFormVisor(this);
  QWidget* modal = QApplication::activeModalWidget();
  // The active modal window, when there is one, is given as the viewer's owner; otherwise the main
  // window is.
  visor_->FijarDueno(modal != nullptr ? modal : this);
  visor_->Mostrar();
}

void TFormMain::VerEventos(const QString& flujo) {
  // The viewer is opened before the request goes out; replies that come with no viewer yet are not
  // kept.
  AbrirVisor();
  EnviarComando(servidor, "dame_eventos=" + flujo);
}
