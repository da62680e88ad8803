// The main window's call list pane: read, filtered, exported, retried.
#include "monitor/main/principal.h"

#include <algorithm>

#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTableView>
#include <QToolTip>

#include "monitor/funciones/almacen.h"
#include "monitor/funciones/csv.h"
#include "monitor/funciones/datagramas.h"
#include "monitor/funciones/funciones.h"
#include "monitor/main/contactos.h"
#include "monitor/main/grafico_llamadas.h"
#include "monitor/main/terminales.h"
#include "monitor/pregunta/pregunta.h"

using namespace std::chrono;

// Each pair is a list column and its minimum width. Each column is widened to the largest of that
// minimum, its header's size hint and its rows' size hint; kIntentos has minimum 0, so only its
// header and contents decide it. ColumnaVisible turns the list column into the grid's column
// before any width is read.
void TFormMain::AjustarColumnasContactos() {
  const int minimos[][2] = {{TListaContactos::kFH, 120}, {TListaContactos::kPuerto, 50},
                            {TListaContactos::kTer, 140}, {TListaContactos::kTel, 140},
                            {TListaContactos::kWeb, 120},  {TListaContactos::kIntentos, 0}};
  // sizeHintForColumn is protected in QTableView and public in QAbstractItemView, so the call goes
  // through the base pointer; it still reaches the table's override.
  QAbstractItemView* vista = contactos;
  for (const auto& m : minimos) {
    const int c = TListaContactos::ColumnaVisible(m[0]);
    contactos->setColumnWidth(
        c, std::max({m[1], contactos->horizontalHeader()->sectionSizeHint(c), vista->sizeHintForColumn(c)}));
  }
}

// The notice is placed again before it is shown and raised above the grid, so it covers the rows
// wherever the grid now is.
void TFormMain::MostrarAvisoContactos(const QString& error) {
  aviso_contactos->setText(AvisoErrorContactos(error));
  ColocarAvisoContactos();
  aviso_contactos->show();
  aviso_contactos->raise();
}

// The viewport's top-left corner is mapped into the notice's parent, so the notice covers exactly
// the rows and leaves the header visible.
void TFormMain::ColocarAvisoContactos() {
  QWidget* v = contactos->viewport();
  aviso_contactos->setGeometry(QRect(v->mapTo(aviso_contactos->parentWidget(), QPoint(0, 0)), v->size()));
}

void TFormMain::OcultarAvisoContactos() {
  aviso_contactos->hide();
  aviso_contactos->clear();
}

void TFormMain::HabilitarRejillas(bool si) {
  terminales->setEnabled(si);
  contactos->setEnabled(si);
  filtro_contactos->setEnabled(si);
  BExportarContactos->setEnabled(si);
  BGraficoContactos->setEnabled(si);
}

int TFormMain::LimiteIntentos() const { return config_ != nullptr ? config_->MaxIntentos() : 10; }

// A call list exists only with a server, a database path and a service in the iniciado state; in
// any other case the list is closed. An open list is re-read over the number of hours in horas. A
// closed one is opened with a connection string built from the server, the path and the stored
// password.
void TFormMain::RefrescarContactos() {
  if (servidor.isEmpty() || ruta.isEmpty() || estado_servicio != TEstadoServicio::iniciado) {
    CerrarContactos();
    return;
  }
  QString error;
  if (lista_contactos_->Abierta()) {
    if (lista_contactos_->Releer(horas->value(), error)) {
      ContactosLeidos();
      return;
    }
    // The database went away under an open list: closed, so that the next
    // refresh connects anew, and checked again at the next watchdog tick.
    lista_contactos_->Cerrar();
  } else {
    const auto cadena = CadenaConexionVisor(servidor, ruta, almacen_.PasswordFirebird());
    if (lista_contactos_->Abrir(*cadena, horas->value(), error)) {
      ContactosLeidos();
      return;
    }
  }
  // On failure the terminals grid also drops its last calls, so it never shows calls from a list
  // that could not be read.
  tabla_terminales_->FijarUltimasLlamadas({});
  // Said in the pane: an empty list would read as "no calls".
  MostrarAvisoContactos(error);
  // A zero hora_servicio makes the next watchdog tick run a connection check at once.
  hora_servicio = TInstante{};
  MensajeProgramacion("Error en RefrescarContactos: " + error);
}

// The hint is cleared so that the next hover shows its tooltip again, even for a row with the same
// text.
void TFormMain::CerrarContactos() {
  lista_contactos_->Cerrar();
  hint_contactos_.clear();
  tabla_terminales_->FijarUltimasLlamadas({});
}

void TFormMain::ContactosLeidos() {
  OcultarAvisoContactos();
  // The filter sees only the rows fetched: with one, all of them.
  if (!visibles_->Filtro().isEmpty()) lista_contactos_->LeerTodo();
  // Widths follow the rows just read, which may be wider than those shown before.
  AjustarColumnasContactos();
  // The terminals grid takes each terminal's last call from the list just read.
  tabla_terminales_->FijarUltimasLlamadas(lista_contactos_->UltimasLlamadas());
}

// A filter that is not blank fetches every row first, because the filter only sees rows already
// fetched. The hovered row and the last hint are reset, since the new filter renumbers the grid's
// rows.
void TFormMain::AplicarFiltroContactos() {
  if (!filtro_contactos->text().trimmed().isEmpty()) lista_contactos_->LeerTodo();
  lista_contactos_->FijarFilaRaton(-1);
  hint_contactos_.clear();
  visibles_->FijarFiltro(filtro_contactos->text());
  // Sized by the rows shown: those shown now may be wider.
  AjustarColumnasContactos();
}

// Returns GuardarCSV's result; on false, error holds the reason.
bool TFormMain::ExportarContactos(const QString& fichero, QString& error) {
  // What the grid shows, all of it: the rows not fetched yet too.
  lista_contactos_->LeerTodo();
  return GuardarCSV(*visibles_, fichero, error);
}

// The current time comes from Reloj, cut to whole seconds, so a simulated clock decides where the
// chart ends; the value of horas goes with it.
void TFormMain::GraficoContactosClick() {
  const QDateTime ahora = QDateTime::fromSecsSinceEpoch(
      duration_cast<seconds>(Reloj().Ahora().time_since_epoch()).count());
  TVentanaGrafico ventana(PuntosDeLista(Contactos()), ahora, horas->value(), this);
  ventana.exec();
}

void TFormMain::ExportarContactosClick() {
  // Qt's own dialog: the same on every desktop, and with the window's
  // modality whatever the platform's theme.
  QFileDialog dialogo(this, "Exportar contactos");
  dialogo.setObjectName("dialogo_exportar");
  dialogo.setOption(QFileDialog::DontUseNativeDialog);
  dialogo.setAcceptMode(QFileDialog::AcceptSave);
  dialogo.setFileMode(QFileDialog::AnyFile);
  dialogo.setNameFilter("CSV (*.csv)");
  dialogo.setDefaultSuffix("csv");
  dialogo.setDirectory(QDir::homePath());
  // The suggested name holds the current time as yyyyMMdd_hhmmss, taken from Reloj, so two exports
  // in the same second suggest the same name.
  const QDateTime ahora = QDateTime::fromSecsSinceEpoch(
      duration_cast<seconds>(Reloj().Ahora().time_since_epoch()).count());
  dialogo.selectFile("contactos_" + ahora.toString("yyyyMMdd_hhmmss") + ".csv");
  // Cancelling, or accepting with no file chosen, ends the export with nothing written and no
  // message.
  if (dialogo.exec() != QDialog::Accepted || dialogo.selectedFiles().isEmpty()) return;
  const QString fichero = dialogo.selectedFiles().constFirst();
  QString error;
  if (!ExportarContactos(fichero, error))
    MostrarMensaje("No se ha podido guardar el fichero " + fichero + ":\r" + error, kMensajeError, kBotonesOk);
}

// The tooltip is cleared first, so a pointer over no row or no column leaves none.
void TFormMain::contactosMouseMove(const QPoint& en_visor) {
  contactos->setToolTip({});
  const int fila_vista = contactos->rowAt(en_visor.y());
  // The list's own row: with a filter, the grid's rows are fewer.
  const int fila = visibles_->FilaLista(fila_vista);
  // FijarFilaRaton runs even with -1, so the list also learns when the pointer is over no row.
  lista_contactos_->FijarFilaRaton(fila);
  if (!lista_contactos_->Abierta() || fila < 0 || contactos->columnAt(en_visor.x()) < 0) return;
  contactos->selectRow(fila_vista);
  const QString hint =
      HintContacto(lista_contactos_->Id(fila), lista_contactos_->IdWebNulo(fila), lista_contactos_->IdWeb(fila),
                   lista_contactos_->Intentos(fila), lista_contactos_->Tel(fila), LimiteIntentos());
  contactos->setToolTip(TextoPantalla(hint));
  // showText runs only when the hint changes, and the tip stays for 8 s, so moving within the same
  // row does not redraw it; the widget tooltip set just before covers later hovers.
  if (hint != hint_contactos_) {
    hint_contactos_ = hint;
    QToolTip::showText(contactos->viewport()->mapToGlobal(en_visor), TextoPantalla(hint), contactos->viewport(),
                       {}, 8000);
  }
}

// Decides whether the popup's retry item is enabled. The current grid row must map to a list row
// inside the list, and PuedeReintentar then judges the phone number and the attempts against the
// limit.
bool TFormMain::PopupMenu1Popup() {
  const int fila = visibles_->FilaLista(contactos->currentIndex().row());
  if (!lista_contactos_->Abierta() || fila < 0 || fila >= lista_contactos_->rowCount()) return false;
  return PuedeReintentar(lista_contactos_->Tel(fila), lista_contactos_->Intentos(fila), LimiteIntentos());
}

void TFormMain::Reintentarenvoalservidor1Click() {
  const int fila = visibles_->FilaLista(contactos->currentIndex().row());
  const auto cadena = CadenaConexionVisor(servidor, ruta, almacen_.PasswordFirebird());
  // Without a connection string or a valid row nothing happens.
  if (!cadena || fila < 0 || fila >= lista_contactos_->rowCount()) return;
  const QString error = ReintentarEnvio(*cadena, lista_contactos_->Id(fila), LimiteIntentos());
  // A failed retry is only reported through MensajeProgramacion; a successful one re-reads the
  // list, so the row shows its new attempt count.
  if (!error.isEmpty()) {
    MensajeProgramacion(error);
    return;
  }
  RefrescarContactos();
}
