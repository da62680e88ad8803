#pragma once
// Helpers that every window of the monitor shares: the message box, the
// developer message, the tests on the configured server, the database
// connection of the call list and three layout helpers. None keeps state.
#include <QRgb>
#include <QString>

#include <optional>

class QSqlDatabase;
class QWidget;

// Icon of a message box. Other values show no icon.
enum TTipoMensaje : int {
  kMensajeInformacion = 0,
  kMensajeAviso = 1,
  kMensajePregunta = 2,
  kMensajeError = 3,
  kMensajeErrorGrave = 4,
};

// Buttons of a message box. Other values show OK.
enum TBotonesMensaje : int {
  kBotonesOk = 0,
  kBotonesSiNo = 1,
  kBotonesSiNoCancelar = 2,
};

// Answers of MostrarMensaje (the codes the operators' old tools knew).
constexpr int kRespuestaOk = 1;
constexpr int kRespuestaCancelar = 2;
constexpr int kRespuestaSi = 6;
constexpr int kRespuestaNo = 7;
constexpr int kRespuestaSinVentana = -99;

// The window that owns message boxes when no window is active.
void FijarVentanaPrincipal(QWidget* ventana);
QWidget* VentanaPrincipal();

// A modal message box with the application's title as caption; the button
// pressed, or kRespuestaSinVentana when the box cannot be shown (no GUI).
int MostrarMensaje(const QString& texto, TTipoMensaje tipo, TBotonesMensaje botones);

// Developer message: shown only in debug mode; always written to the standard
// error stream, which is the monitor's only log.
void MensajeProgramacion(const QString& texto);

// The texts of this system break lines with CR LF or a lone CR; Qt's widgets
// break at LF. Used wherever such a text reaches the screen.
QString TextoPantalla(const QString& texto);

// True when the server text names this computer: "localhost" in any letter
// case, or exactly the address read at start (its host name does not count).
bool EsEquipoLocal(const QString& servidor, const QString& ip_propia);

// Parameters of the QIBASE connection to the service's database through the
// Firebird server of the service's computer.
struct TCadenaConexion {
  QString servidor;  // host name or address
  QString ruta;      // database path on that host
  QString usuario = "sysdba";
  QString password;
  QString juego_caracteres = "ISO8859_1";

  // "host:path", what Firebird's client opens through the server.
  QString NombreBaseDatos() const { return servidor + ":" + ruta; }
  bool operator==(const TCadenaConexion&) const = default;
};

// Nothing while the server or the path is unknown.
std::optional<TCadenaConexion> CadenaConexionVisor(const QString& servidor, const QString& ruta,
                                                   const QString& password);

// Sets a QIBASE database's host, name, user, password and character set.
void AplicarConexion(QSqlDatabase& bd, const TCadenaConexion& c);

// Enables or disables every direct child widget of the panel except those
// whose class name or object name is in the ";"-separated list.
void HabilitarControles(QWidget* panel, bool habilitar, const QString& excepciones);

// Centres a widget in its parent's client area (rounding toward zero).
void CentrarBoton(QWidget* boton, bool horizontal, bool vertical);

// Each of red, green and blue scaled by percent/100, rounded half to even;
// the result is opaque.
QRgb Oscurecer(QRgb color, int porcentaje);
