/*
 * A non-modal top-level text window that accumulates event lines and tracks whether the operator
 * has it open. Mostrar centres it on the main window the first time and sets abierto_. The
 * "Cerrar" button and the close box clear that flag. FijarDueno moves the window under another
 * parent and shows it again only when abierto_ was set. resizeEvent lays out the text area above
 * the button.
 */
#include "monitor/visor/visor.h"

#include <QCloseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>

#include "monitor/funciones/funciones.h"

// Qt::Window makes it a window of its own while it is still a child object of principal.
TFormVisor::TFormVisor(QWidget* principal) : QWidget(principal, Qt::Window), principal_(principal) {
  setObjectName("TFormVisor");
  setWindowTitle("Visor");
  resize(640, 420);
  memo = new QPlainTextEdit(this);
  memo->setObjectName("memo");
  memo->setReadOnly(true);
  memo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  memo->setLineWrapMode(QPlainTextEdit::NoWrap);
  BCerrar = new QPushButton("Cerrar", this);
  BCerrar->setObjectName("BCerrar");
  connect(BCerrar, &QPushButton::clicked, this, [this] {
    // Closing with the button also discards the accumulated text, whereas the close box keeps it.
    memo->clear();
    abierto_ = false;
    hide();
  });
}

void TFormVisor::closeEvent(QCloseEvent* e) {
  abierto_ = false;
  QWidget::closeEvent(e);
}

void TFormVisor::FijarDueno(QWidget* dueno) {
  if (dueno == nullptr || parentWidget() == dueno) return;
  // Reparenting hides a window: it keeps its place and is shown again.
  const QPoint donde = pos();
  // Whether the window is shown again after the move depends on the operator's abierto_ flag, not
  // on its current visibility.
  const bool visible = abierto_;
  // Passing the current flags keeps it a separate window under the new parent.
  setParent(dueno, windowFlags());
  move(donde);
  if (visible) show();
}

void TFormVisor::Anadir(const QString& linea) { memo->appendPlainText(linea); }

void TFormVisor::Mostrar() {
  if (!colocado_ && principal_ != nullptr) {
    // The window is centred on the main window's frame, title bar included. colocado_ limits this
    // to the first opening, so later openings keep wherever the operator moved it.
    move(principal_->frameGeometry().center() - QPoint(width() / 2, height() / 2));
    colocado_ = true;
  }
  abierto_ = true;
  show();
  raise();
  // raise and activateWindow bring an already open viewer back to the front.
  activateWindow();
}

void TFormVisor::resizeEvent(QResizeEvent* e) {
  const int alto_boton = BCerrar->sizeHint().height();
  // The text area takes the whole width and everything above a strip of button height plus 12
  // pixels. The button sits 6 pixels above the bottom edge.
  memo->setGeometry(0, 0, width(), height() - alto_boton - 12);
  BCerrar->resize(90, alto_boton);
  BCerrar->move(BCerrar->x(), height() - alto_boton - 6);
  CentrarBoton(BCerrar, true, false);
  QWidget::resizeEvent(e);
}
