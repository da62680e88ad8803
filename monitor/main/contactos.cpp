/*
 * Reads the recent call records from a Firebird database (Qt's QIBASE driver) into a table model,
 * and decides each row's colour, hint and retry status. TListaContactos owns one named connection:
 * Abrir opens it and runs the query, Releer reruns the query on it, and Cerrar detaches the model
 * and removes the connection; the destructor calls Cerrar. Free functions turn a row's web id,
 * attempt count and retry limit into its background colour, hint text and retry permission.
 * ReintentarEnvio uses a short-lived connection of its own. Database error texts are turned into
 * operator messages by matching substrings.
 */
#include "monitor/main/contactos.h"

#include <QColor>
#include <QDateTime>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QUuid>

#include "common/sentencias.h"

// With a limit of 5: a null web id gives salmon at 5 or more attempts, white at 0 or 1, and yellow
// in between. A set web id gives green at 0 or 1 attempts and yellow above. For a null id the
// limit is checked first, so with a limit of 1 a row with 1 attempt is salmon, not white.
QRgb ColorFondoContacto(bool idweb_nulo, int intentos, int limite) {
  if (idweb_nulo) {
    if (intentos >= limite) return qRgb(255, 182, 147);
    if (intentos <= 1) return qRgb(255, 255, 255);
    return qRgb(255, 255, 117);
  }
  if (intentos <= 1) return qRgb(183, 242, 209);
  return qRgb(255, 255, 117);
}

// The web id counts as sent only when it is set and positive; a null or non-positive id falls
// through to the attempt and phone checks. Id 12 with web id 340 gives "ID: 12\r\nIDWEB: 340
// (OK)".
QString HintContacto(qint64 id, bool idweb_nulo, qint64 idweb, int intentos, const QString& tel, int limite) {
  QString estado;
  if (!idweb_nulo && idweb > 0)
    estado = QString::number(idweb) + " (OK)";
  else if (intentos >= limite)
    estado = "Agotados intentos de sincronización";
  else if (!tel.isEmpty())
    estado = "Sincronización pendiente...";
  else
    estado = "El registro no se puede sincronizar:\r\nTeléfono desconocido (número oculto)";
  return "ID: " + QString::number(id) + "\r\n" + "IDWEB: " + estado;
}

// Retry is offered only for rows with a known number whose attempts have reached the limit; the
// web id is not looked at.
bool PuedeReintentar(const QString& tel, int intentos, int limite) { return !tel.isEmpty() && intentos >= limite; }

namespace {

// A fresh UUID in each name keeps every open from colliding with any other connection in
// QSqlDatabase's registry.
QString NombreConexion() { return "contactos-" + QUuid::createUuid().toString(QUuid::WithoutBraces); }

QString TextoError(const QSqlError& e) {
  const QString t = e.text().trimmed();
  return t.isEmpty() ? QStringLiteral("error de base de datos sin descripción") : t;
}

}  // namespace

// Returns an empty string on success, and the driver's text otherwise. The attempts are bound as
// the limit minus one (4 for a limit of 5), one below the count at which the colours and
// PuedeReintentar treat the row as exhausted. The database and query objects die in the inner
// scope, before removeDatabase, so the connection is no longer in use when it is removed.
QString ReintentarEnvio(const TCadenaConexion& cadena, qint64 id, int limite) {
  const QString nombre = NombreConexion();
  QString error;
  {
    QSqlDatabase bd = QSqlDatabase::addDatabase("QIBASE", nombre);
    AplicarConexion(bd, cadena);
    if (!bd.open()) {
      error = TextoError(bd.lastError());
    } else {
      QSqlQuery q(bd);
      q.prepare(kSqlReintentarEnvio);
      q.bindValue(":intentos", limite - 1);
      q.bindValue(":id", id);
      if (!q.exec()) error = TextoError(q.lastError());
    }
    bd.close();
  }
  QSqlDatabase::removeDatabase(nombre);
  return error;
}

QString MotivoErrorContactos(const QString& error) {
  // Firebird's own texts (status vector of isc_login, isc_network_error,
  // isc_no_priv, isc_io_error, isc_shutdown ...), in the order a failed
  // attachment reports them.
  static const struct {
    const char* contiene;
    const char* motivo;
  } kMotivos[] = {
      {"user name and password are not defined",
       "El servidor de base de datos no acepta la contraseña de \"sysdba\" que tiene este equipo "
       "(clave password del grupo firebird de VisorTelaviso.ini)."},
      {"no permission for", "La cuenta de la base de datos no tiene permiso para leer los contactos."},
      {"shutdown", "La base de datos del servicio está cerrada (apagada) en el servidor."},
      {"Unable to complete network request", "El servidor de base de datos del servidor no responde."},
      {"Failed to establish a connection", "El servidor de base de datos del servidor no responde."},
      {"Connection refused", "El servidor de base de datos del servidor no responde."},
      {"I/O error", "El servidor de base de datos no encuentra o no puede abrir el fichero de datos del servicio."},
      {"is not a valid database", "El fichero de datos del servicio no es una base de datos válida."},
      {"Table unknown", "La base de datos del servicio no tiene la tabla de contactos."},
      {"Driver not loaded", "Falta el controlador de Firebird de Qt (paquete libqt6sql6-ibase)."},
  };
  // The first match wins, ignoring case. The three network texts share one message, and a text
  // matching nothing gets the generic one.
  for (const auto& m : kMotivos)
    if (error.contains(QLatin1String(m.contiene), Qt::CaseInsensitive)) return QString::fromUtf8(m.motivo);
  return QStringLiteral("La base de datos ha devuelto un error.");
}

QString AvisoErrorContactos(const QString& error) {
  // simplified() collapses the driver's line breaks and runs of spaces, so the raw text sits on
  // one line inside the parentheses.
  return "No se ha podido leer el registro de contactos.\n" + MotivoErrorContactos(error) +
         "\nSe volverá a intentar con el próximo aviso del servicio o la próxima comprobación de la conexión." +
         "\n\n(" + error.simplified() + ")";
}

TListaContactos::TListaContactos(std::function<int()> limite, QObject* padre)
    : QSqlQueryModel(padre), limite_(std::move(limite)) {}

TListaContactos::~TListaContactos() { Cerrar(); }

bool TListaContactos::Abrir(const TCadenaConexion& cadena, int horas, QString& error) {
  // Any earlier connection is removed before the new one is opened. If either the open or the
  // query fails, Cerrar removes the new connection too, leaving the model empty and closed with
  // the error filled in.
  Cerrar();
  conexion_ = NombreConexion();
  bool abierta = false;
  {
    QSqlDatabase bd = QSqlDatabase::addDatabase("QIBASE", conexion_);
    AplicarConexion(bd, cadena);
    abierta = bd.open();
    if (!abierta) error = TextoError(bd.lastError());
  }
  if (!abierta || !Ejecutar(horas, error)) {
    Cerrar();
    return false;
  }
  abierta_ = true;
  return true;
}

// The query reruns on the connection Abrir left open; without one, it fails with a fixed message.
bool TListaContactos::Releer(int horas, QString& error) {
  if (!abierta_) {
    error = "La lista de contactos está cerrada";
    return false;
  }
  return Ejecutar(horas, error);
}

bool TListaContactos::Ejecutar(int horas, QString& error) {
  QSqlDatabase bd = QSqlDatabase::database(conexion_, false);
  // A read-only statement: each run sees what the service has committed.
  QSqlQuery q(bd);
  // QSqlQueryModel needs a query that can seek back and forth among its rows, so forward-only is
  // turned off.
  q.setForwardOnly(false);
  if (!q.prepare(kSqlContactosRecientes)) {
    error = TextoError(q.lastError());
    return false;
  }
  // The hours are bound as a negative number: 8 hours is bound as -8.
  q.bindValue(":h", -horas);
  if (!q.exec()) {
    error = TextoError(q.lastError());
    return false;
  }
  // The model takes over the query. Errors that surface while the model fetches the rows show up
  // in lastError afterwards.
  setQuery(std::move(q));
  if (lastError().isValid()) {
    error = TextoError(lastError());
    return false;
  }
  return true;
}

void TListaContactos::Cerrar() {
  // QSqlQueryModel::clear() leaves a fresh result of the same driver behind;
  // that driver goes with the connection below, so the model is given a
  // query of no connection at all.
  clear();
  setQuery(QSqlQuery(QSqlDatabase()));
  abierta_ = false;
  // The hover row is reset as well, so no row is darkened once the model is cleared. With no
  // connection ever opened, there is nothing more to remove.
  fila_raton_ = -1;
  if (conexion_.isEmpty()) return;
  {
    QSqlDatabase bd = QSqlDatabase::database(conexion_, false);
    bd.close();
  }
  QSqlDatabase::removeDatabase(conexion_);
  conexion_.clear();
}

// Only the old and the new hover rows are repainted, and only their background; -1 and
// out-of-range rows are skipped. Moving from row 3 to row 5 repaints rows 3 and 5.
void TListaContactos::FijarFilaRaton(int fila) {
  if (fila == fila_raton_) return;
  const int antes = fila_raton_;
  fila_raton_ = fila;
  for (int f : {antes, fila})
    if (f >= 0 && f < rowCount()) emit dataChanged(index(f, 0), index(f, columnCount() - 1), {Qt::BackgroundRole});
}

qint64 TListaContactos::Id(int fila) const { return record(fila).value(kId).toLongLong(); }
bool TListaContactos::IdWebNulo(int fila) const { return record(fila).isNull(kIdWeb); }
qint64 TListaContactos::IdWeb(int fila) const { return record(fila).value(kIdWeb).toLongLong(); }
int TListaContactos::Intentos(int fila) const { return record(fila).value(kIntentos).toInt(); }
QString TListaContactos::Tel(int fila) const { return record(fila).value(kTel).toString(); }

// Dates show as dd/MM/yy hh:mm:ss, or empty when null. An empty phone shows "(número oculto)" and
// is painted red. The background comes from ColorFondoContacto with the limit as it is at call
// time, and is darkened under the pointer.
QVariant TListaContactos::data(const QModelIndex& i, int rol) const {
  if (!i.isValid()) return {};
  const int fila = i.row();
  switch (rol) {
    case Qt::DisplayRole: {
      const QVariant v = QSqlQueryModel::data(i, rol);
      if (i.column() == kFH || i.column() == kWeb)
        return v.isNull() ? QString() : v.toDateTime().toString("dd/MM/yy hh:mm:ss");
      if (i.column() == kTel && v.toString().isEmpty()) return QStringLiteral("(número oculto)");
      return v;
    }
    case Qt::ForegroundRole:
      if (i.column() == kTel && Tel(fila).isEmpty()) return QColor(255, 0, 0);
      return {};
    case Qt::BackgroundRole: {
      QRgb c = ColorFondoContacto(IdWebNulo(fila), Intentos(fila), limite_());
      if (fila == fila_raton_) c = Oscurecer(c, 80);
      return QColor(c);
    }
    default: return QSqlQueryModel::data(i, rol);
  }
}

// Only horizontal display titles are renamed, for six columns; any other column keeps the field
// name the base model gives it.
QVariant TListaContactos::headerData(int seccion, Qt::Orientation o, int rol) const {
  if (o != Qt::Horizontal || rol != Qt::DisplayRole) return QSqlQueryModel::headerData(seccion, o, rol);
  switch (seccion) {
    case kFH: return QStringLiteral("H. recibido");
    case kPuerto: return QStringLiteral("Puerto");
    case kTer: return QStringLiteral("Terminal");
    case kTel: return QStringLiteral("Teléfono");
    case kWeb: return QStringLiteral("H. enviado");
    case kIntentos: return QStringLiteral("Intentos");
  }
  return QSqlQueryModel::headerData(seccion, o, rol);
}
