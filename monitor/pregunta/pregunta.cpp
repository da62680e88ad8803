/*
 * Builds a fixed-size question dialog with a prompt label, an answer field and two buttons, and
 * lays them out each time it is shown. The constructor creates the widgets at the minimum size.
 * showEvent calls Ajustar, which sizes the window to the prompt and places the field and buttons
 * beneath it. Preguntar runs the dialog modally over the main window, seeds the field with the
 * caller's answer and writes the outcome back into it.
 */
#include "monitor/pregunta/pregunta.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>

#include "monitor/funciones/funciones.h"

TFormPregunta::TFormPregunta(QWidget* padre)
    : QDialog(padre, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                         Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint) {
  setObjectName("TFormPregunta");
  mensaje = new QLabel(this);
  mensaje->setObjectName("mensaje");
  mensaje->move(16, 16);
  respuesta = new QLineEdit(this);
  respuesta->setObjectName("respuesta");
  BOk = new QPushButton("Aceptar", this);
  BOk->setObjectName("BOk");
  // As the default button, "Aceptar" is pressed by Return in the answer field, so Enter accepts.
  BOk->setDefault(true);
  BCancel = new QPushButton("Cancelar", this);
  BCancel->setObjectName("BCancel");
  // QDialog already turns Escape and the close box into reject().
  connect(BOk, &QPushButton::clicked, this, &QDialog::accept);
  connect(BCancel, &QPushButton::clicked, this, &QDialog::reject);
  setFixedSize(kAnchoMinimo, kAltoMinimo);
}

void TFormPregunta::Ajustar() {
  mensaje->adjustSize();
  // The window is 20% wider than the prompt's natural width, but never below kAnchoMinimo. For
  // example, a 500-pixel prompt gives 600, and a 200-pixel one stays at 400.
  const int ancho = std::max(kAnchoMinimo, static_cast<int>(1.2 * mensaje->width()));
  int alto = kAltoMinimo;
  // Only prompt height beyond 40 pixels grows the window: a 70-pixel prompt adds 30 to
  // kAltoMinimo, giving 227.
  if (mensaje->height() > 40) alto += mensaje->height() - 40;
  setFixedSize(ancho, alto);
  respuesta->setGeometry(16, mensaje->y() + mensaje->height() + 10, ancho - 32, respuesta->sizeHint().height());
  const int y_botones = alto - 16 - BOk->sizeHint().height();
  // The two 90-pixel buttons sit 8 pixels either side of the centre line, with their bottom edge
  // 16 pixels above the window's.
  BOk->setGeometry(ancho / 2 - 8 - 90, y_botones, 90, BOk->sizeHint().height());
  BCancel->setGeometry(ancho / 2 + 8, y_botones, 90, BCancel->sizeHint().height());
  // With no primary screen the centring step is skipped and the window keeps the position Qt gives
  // it.
  if (const QScreen* pantalla = QGuiApplication::primaryScreen()) {
    const QRect r = pantalla->availableGeometry();
    move(r.center() - QPoint(ancho / 2, alto / 2));
  }
  respuesta->setFocus();
}

void TFormPregunta::showEvent(QShowEvent* e) {
  // Layout happens at show time because Preguntar sets the prompt text after construction.
  Ajustar();
  QDialog::showEvent(e);
}

bool Preguntar(const QString& titulo, const QString& pregunta, QString& respuesta) {
  TFormPregunta f(VentanaPrincipal());
  f.setWindowTitle(titulo);
  f.mensaje->setText(TextoPantalla(pregunta));
  f.respuesta->setText(respuesta);
  if (f.exec() == QDialog::Accepted) {
    respuesta = f.respuesta->text();
    return true;
  }
  // On any outcome other than acceptance, the caller's answer is emptied rather than left at its
  // initial value.
  respuesta.clear();
  return false;
}
