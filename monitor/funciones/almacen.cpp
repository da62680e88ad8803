/*
 * Keeps the monitor's settings in an INI file through QSettings, beside the executable or in the
 * user's configuration folder. The constructor creates the file with owner-only rights before
 * QSettings opens it. Reads turn missing or malformed values into the caller's default. Writes
 * store integers and booleans as text, which the same readers parse back. The database password
 * and the command key are withheld whenever group or others have any permission bit on the file.
 */
#include "monitor/funciones/almacen.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QWidget>

#include <cstdio>

#include "common/rutas.h"

TAlmacenVisor::TAlmacenVisor(const QString& ruta) : ruta_(ruta) {
  // Creates the file with owner-only rights before QSettings writes to it.
  CrearPrivado();
  ini_ = std::make_unique<QSettings>(ruta_, QSettings::IniFormat);
}

QString TAlmacenVisor::ElegirRuta(const QString& junto, const QString& carpeta_usuario,
                                  const std::function<bool(const QString&)>& escribible) {
  const bool existe = QFileInfo::exists(junto);
  // An existing file is checked itself, a new one through its folder. For example, a file that
  // does not exist yet, in a folder this user cannot write, gives carpeta_usuario plus the same
  // file name.
  if (existe ? escribible(junto) : escribible(QFileInfo(junto).absolutePath())) return junto;
  return carpeta_usuario + "/" + QFileInfo(junto).fileName();
}

QString TAlmacenVisor::RutaPredeterminada() {
  const QString junto = QString::fromStdString(CambiarExtension(RutaEjecutable(), ".ini"));
  const QString carpeta_usuario =
      QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + "/orbanza-nimbo";
  const QString ruta = ElegirRuta(junto, carpeta_usuario, [](const QString& r) {
    return access(QFile::encodeName(r).constData(), W_OK) == 0;
  });
  // The folder is the user's alone: the file holds the database password.
  if (ruta != junto && !QDir().exists(carpeta_usuario)) {
    QDir().mkpath(carpeta_usuario);
    QFile::setPermissions(carpeta_usuario, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                               QFileDevice::ExeOwner);
  }
  return ruta;
}

void TAlmacenVisor::CrearPrivado() {
  // An existing file keeps its rights, even wide ones; the two readers of secrets below check
  // them.
  if (QFile::exists(ruta_)) return;
  QFile f(ruta_);
  if (f.open(QIODevice::WriteOnly)) {
    f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    f.close();
  }
}

QString TAlmacenVisor::LeerTexto(const QString& clave, const QString& defecto) {
  return ini_->value(clave, defecto).toString();
}

int TAlmacenVisor::LeerEntero(const QString& clave, int defecto) {
  bool ok = false;
  // Trimmed before parsing, so " 42 " gives 42, while "", "abc" or no value give defecto.
  const int v = ini_->value(clave).toString().trimmed().toInt(&ok);
  return ok ? v : defecto;
}

bool TAlmacenVisor::LeerBool(const QString& clave, bool defecto) {
  // Upper-cased first, so "yes" is true; "1" or "0" give defecto.
  const QString v = ini_->value(clave).toString().trimmed().toUpper();
  if (v == "TRUE" || v == "YES" || v == "Y") return true;
  if (v == "FALSE" || v == "NO" || v == "N") return false;
  return defecto;
}

void TAlmacenVisor::Escribir(const QString& clave, const QString& valor) { ini_->setValue(clave, valor); }
void TAlmacenVisor::Escribir(const QString& clave, int valor) { ini_->setValue(clave, QString::number(valor)); }
void TAlmacenVisor::EscribirBool(const QString& clave, bool valor) {
  ini_->setValue(clave, valor ? "TRUE" : "FALSE");
}

void TAlmacenVisor::GuardarVentana(const QString& grupo, const QWidget* w, bool con_estado) {
  // The geometry before maximising when Qt has one; otherwise the current one.
  const QRect r = w->normalGeometry().isValid() ? w->normalGeometry() : w->geometry();
  Escribir(grupo + "/Left", r.x());
  Escribir(grupo + "/Top", r.y());
  Escribir(grupo + "/Width", r.width());
  Escribir(grupo + "/Height", r.height());
  if (con_estado) {
    QString estado = "normal";
    if (w->isMaximized()) estado = "maximizada";
    // Checked last, so a window both maximised and minimised is saved as minimised.
    if (w->isMinimized()) estado = "minimizada";
    Escribir(grupo + "/WindowState", estado);
  }
}

void TAlmacenVisor::RestaurarVentana(const QString& grupo, QWidget* w, bool con_estado) {
  // -1 marks a missing size, which leaves the geometry alone. A missing position keeps the
  // window's current one.
  const int ancho = LeerEntero(grupo + "/Width", -1);
  const int alto = LeerEntero(grupo + "/Height", -1);
  const int x = LeerEntero(grupo + "/Left", w->x());
  const int y = LeerEntero(grupo + "/Top", w->y());
  if (ancho > 0 && alto > 0) w->setGeometry(x, y, ancho, alto);
  if (con_estado) {
    // A window that closed minimised opens normal: it would otherwise start
    // out of sight.
    if (LeerTexto(grupo + "/WindowState") == "maximizada") w->setWindowState(Qt::WindowMaximized);
  }
}

QString TAlmacenVisor::PasswordFirebird() {
  struct stat st {};
  // Any group or other bit withholds the password: 0640 withholds it, 0600 gives it. When stat
  // fails the value is read anyway.
  if (::stat(ruta_.toLocal8Bit().constData(), &st) == 0 && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    std::fprintf(stderr,
                 "VisorTelaviso: %s es legible por otros usuarios; no se usa su contraseña de "
                 "Firebird (chmod 600)\n",
                 ruta_.toLocal8Bit().constData());
    return {};
  }
  return LeerTexto("firebird/password");
}

std::optional<TClaveOrdenes> TAlmacenVisor::ClaveServicio() {
  struct stat st {};
  if (::stat(ruta_.toLocal8Bit().constData(), &st) == 0 && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    std::fprintf(stderr, "VisorTelaviso: %s es legible por otros usuarios; no se usa su clave (chmod 600)\n",
                 ruta_.toLocal8Bit().constData());
    return std::nullopt;
  }
  // LeerClaveOrdenes gives nothing for an unset or malformed key, per the header.
  return LeerClaveOrdenes(LeerTexto("config/clave").toStdString());
}

void TAlmacenVisor::Sincronizar() { ini_->sync(); }
