/*
 * Shared helpers for the monitor's windows: message boxes, the developer message, the local-server
 * test, the database connection settings and small layout and colour helpers. The only shared
 * state is a guarded pointer to the main window. FijarVentanaPrincipal sets it, and MostrarMensaje
 * falls back to it as the owner of a box when no window is active. All other functions work only
 * on their arguments.
 */
#include "monitor/funciones/funciones.h"

#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QSqlDatabase>
#include <QWidget>

#include <algorithm>
#include <cstdio>

#include "common/rutas.h"

namespace {
// QPointer becomes null when the window is destroyed, so a box is never given a deleted owner.
QPointer<QWidget> g_ventana_principal;
}

void FijarVentanaPrincipal(QWidget* ventana) { g_ventana_principal = ventana; }
QWidget* VentanaPrincipal() { return g_ventana_principal; }

QString TextoPantalla(const QString& texto) {
  QString r = texto;
  // CR LF is replaced first; replacing lone CRs first would turn each CR LF into two line feeds.
  r.replace("\r\n", "\n");
  r.replace('\r', '\n');
  return r;
}

int MostrarMensaje(const QString& texto, TTipoMensaje tipo, TBotonesMensaje botones) {
  // Without a QApplication, for example under a bare QCoreApplication, no box can be shown.
  if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) return kRespuestaSinVentana;
  // The owner is the modal window, else the active window, else the main window. It may still be
  // null, and then the box has no parent.
  QWidget* duenio = QApplication::activeModalWidget();
  if (duenio == nullptr) duenio = QApplication::activeWindow();
  if (duenio == nullptr) duenio = g_ventana_principal;

  QMessageBox::Icon icono = QMessageBox::NoIcon;
  switch (tipo) {
    case kMensajeInformacion: icono = QMessageBox::Information; break;
    case kMensajeAviso: icono = QMessageBox::Warning; break;
    case kMensajePregunta: icono = QMessageBox::Question; break;
    case kMensajeError:
    // Both error kinds share the critical icon; values outside the enum keep NoIcon.
    case kMensajeErrorGrave: icono = QMessageBox::Critical; break;
  }
  QMessageBox::StandardButtons b = QMessageBox::Ok;
  // Any other value keeps the single OK button.
  if (botones == kBotonesSiNo) b = QMessageBox::Yes | QMessageBox::No;
  if (botones == kBotonesSiNoCancelar) b = QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel;

  QMessageBox caja(icono, QApplication::applicationDisplayName(), TextoPantalla(texto), b, duenio);
  // The object name lets findChild locate the open box.
  caja.setObjectName("MostrarMensaje");
  switch (caja.exec()) {
    case QMessageBox::Ok: return kRespuestaOk;
    case QMessageBox::Yes: return kRespuestaSi;
    case QMessageBox::No: return kRespuestaNo;
    // Closing a box that has no Cancel button counts as Cancel, which every
    // caller reads as "not Yes".
    default: return kRespuestaCancelar;
  }
}

void MensajeProgramacion(const QString& texto) {
  // Line breaks are normalized for the log line, whereas the box receives the raw text and
  // MostrarMensaje normalizes it.
  std::fprintf(stderr, "VisorTelaviso: %s\n", TextoPantalla(texto).toLocal8Bit().constData());
  if (ModoDepuracion()) MostrarMensaje("MENSAJE PROGRAMACION:\r\n" + texto, kMensajeInformacion, kBotonesOk);
}

bool EsEquipoLocal(const QString& servidor, const QString& ip_propia) {
  // Only "localhost" ignores letter case; the address must match exactly.
  if (servidor.toLower() == "localhost") return true;
  return servidor == ip_propia;
}

std::optional<TCadenaConexion> CadenaConexionVisor(const QString& servidor, const QString& ruta,
                                                   const QString& password) {
  // An empty password is accepted.
  if (servidor.isEmpty() || ruta.isEmpty()) return std::nullopt;
  TCadenaConexion c;
  c.servidor = servidor;
  c.ruta = ruta;
  c.password = password;
  return c;
}

void AplicarConexion(QSqlDatabase& bd, const TCadenaConexion& c) {
  bd.setHostName(c.servidor);
  bd.setDatabaseName(c.ruta);
  bd.setUserName(c.usuario);
  bd.setPassword(c.password);
  // The character set is passed as a connect option, ISO8859_1 unless the caller changes it.
  bd.setConnectOptions("ISC_DPB_LC_CTYPE=" + c.juego_caracteres);
}

void HabilitarControles(QWidget* panel, bool habilitar, const QString& excepciones) {
  if (panel == nullptr) return;
  const QStringList nombres = excepciones.split(';');
  // Only direct children are changed; their own children follow their parent's enabled state in
  // Qt.
  for (QWidget* w : panel->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    if (nombres.contains(QString::fromLatin1(w->metaObject()->className())) ||
        nombres.contains(w->objectName()))
      continue;
    w->setEnabled(habilitar);
  }
}

void CentrarBoton(QWidget* boton, bool horizontal, bool vertical) {
  if (boton == nullptr || boton->parentWidget() == nullptr) return;
  const QRect r = boton->parentWidget()->contentsRect();
  int x = boton->x();
  int y = boton->y();
  // Integer division rounds toward zero: a width of 101 and a button of 50 give x = 25.
  if (horizontal) x = (r.width() - boton->width()) / 2;
  if (vertical) y = (r.height() - boton->height()) / 2;
  boton->move(x, y);
}

namespace {
int Escalar(int canal, int porcentaje) {
  const int n = canal * porcentaje;
  int q = n / 100;
  const int resto = n % 100;
  // Round half to even: 255 at 50% gives 12750, so q is 127 with remainder 50, and 127 is odd, so
  // the result is 128. 101 at 50% gives 5050, so q is 50, which is even, and stays 50.
  if (resto > 50 || (resto == 50 && q % 2 == 1)) ++q;
  // Percentages above 100 lighten; a channel never spills into its neighbour.
  return std::clamp(q, 0, 255);
}
}  // namespace

QRgb Oscurecer(QRgb color, int porcentaje) {
  // The input's alpha is dropped, since qRgb always builds an opaque colour.
  return qRgb(Escalar(qRed(color), porcentaje), Escalar(qGreen(color), porcentaje),
              Escalar(qBlue(color), porcentaje));
}
