#pragma once
// The monitor's own settings file, VisorTelaviso.ini beside the executable
// (in the user's configuration folder when the user may not write there):
// window placements (group "main", "config"), the hours shown, the configured
// server and the database password (group "firebird"). The file holds that
// password, so it is created readable by its user only, and a file that
// others can read does not give it.
#include <QRect>
#include <QSettings>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include "common/autenticacion.h"

class QWidget;

class TAlmacenVisor {
 public:
  explicit TAlmacenVisor(const QString& ruta);

  // The executable's path with ".ini" for its extension, when this user may
  // write that file; otherwise VisorTelaviso.ini in the user's configuration
  // folder (~/.config/orbanza-nimbo/), as for every desktop user of the
  // packaged installation, whose folder belongs to root.
  static QString RutaPredeterminada();
  // The choice itself: "junto" is the file beside the executable,
  // "carpeta_usuario" the user's folder, "escribible" tells whether this
  // user may write a path.
  static QString ElegirRuta(const QString& junto, const QString& carpeta_usuario,
                            const std::function<bool(const QString&)>& escribible);

  const QString& Ruta() const { return ruta_; }

  QString LeerTexto(const QString& clave, const QString& defecto = {});
  int LeerEntero(const QString& clave, int defecto);
  // "TRUE", "YES", "Y" are true and "FALSE", "NO", "N" false (any case);
  // anything else, or no value, gives the default.
  bool LeerBool(const QString& clave, bool defecto);
  void Escribir(const QString& clave, const QString& valor);
  void Escribir(const QString& clave, int valor);
  void EscribirBool(const QString& clave, bool valor);

  // Position, size and state of a top-level window under "grupo/".
  void GuardarVentana(const QString& grupo, const QWidget* w, bool con_estado);
  void RestaurarVentana(const QString& grupo, QWidget* w, bool con_estado);

  // The Firebird administrator password; empty (and a line on the standard
  // error stream) when the file is readable by other users.
  QString PasswordFirebird();
  // The service's command key (group "config", key "clave"), under the same
  // rule; nothing when unset or not 64 hexadecimal digits.
  std::optional<TClaveOrdenes> ClaveServicio();

  void Sincronizar();

 private:
  void CrearPrivado();

  QString ruta_;
  std::unique_ptr<QSettings> ini_;
};
