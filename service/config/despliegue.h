#pragma once
// The deployment file despliegue.ini beside the executable: secrets and
// site values that the operator's settings file does not hold (database
// password, platform domain and instances, mail server, networks allowed
// to send commands). Like .pgpass, a file that others than its owner can
// read is ignored. Problems are logged once each; a missing value reads as
// its default and the feature that needs it fails as any failed call does.
// Values are never logged.
#include <mutex>
#include <set>
#include <string>

#include "service/config/fichero_ini.h"

class TFLog;

class TDespliegue {
 public:
  TDespliegue(std::string ruta, TFLog* flog);

  const std::string& ruta() const { return ini_.ruta(); }

  // The value of a key, or the default (also when the file is missing,
  // unreadable or readable by others). A missing key is logged once, unless
  // it is an optional one (`opcional`).
  std::string Obtener(const std::string& seccion, const std::string& clave,
                      const std::string& defecto = "", bool opcional = false);
  int ObtenerEntero(const std::string& seccion, const std::string& clave, int defecto,
                    bool opcional = false);

 private:
  void AvisarUnaVez(const std::string& aviso);

  TFicheroIni ini_;
  TFLog* flog_;
  std::mutex cerrojo_;  // guards avisados_
  std::set<std::string> avisados_;
};
