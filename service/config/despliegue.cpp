/*
 * Reads keys of the deployment file through a TFicheroIni. Before each read it checks the file
 * with stat, and answers with the caller's default when the file is absent, readable by group or
 * others, or fails to load. Each distinct warning text is logged once per object.
 */
#include "service/config/despliegue.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "common/texto.h"
#include "service/log/tflog.h"

TDespliegue::TDespliegue(std::string ruta, TFLog* flog) : ini_(std::move(ruta)), flog_(flog) {}

void TDespliegue::AvisarUnaVez(const std::string& aviso) {
  {
    std::lock_guard<std::mutex> l(cerrojo_);
    // insert reports false for a text already logged. The lock covers only the set, so logging
    // itself runs outside cerrojo_.
    if (!avisados_.insert(aviso).second) return;
  }
  if (flog_) flog_->AddSeguro(aviso);
}

std::string TDespliegue::Obtener(const std::string& seccion, const std::string& clave,
                                 const std::string& defecto, bool opcional) {
  struct stat st;
  if (stat(ini_.ruta().c_str(), &st) != 0) {
    AvisarUnaVez("Fichero de despliegue no disponible: " + ini_.ruta() + " (" +
                 std::strerror(errno) + ")");
    return defecto;
  }
  // Only read bits count: 0600 passes, while 0640 or 0644 sends back the default.
  if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    AvisarUnaVez("Fichero de despliegue ignorado: " + ini_.ruta() +
                 " es legible por otros usuarios (permisos recomendados: 600)");
    return defecto;
  }
  try {
    const auto v = ini_.Leer(seccion, clave);
    if (!v) {
      if (!opcional) AvisarUnaVez("Fichero de despliegue: falta la clave [" + seccion + "] " + clave);
      return defecto;
    }
    return *v;
  } catch (const std::exception& e) {
    AvisarUnaVez(std::string("Fichero de despliegue ilegible: ") + e.what());
    return defecto;
  }
}

int TDespliegue::ObtenerEntero(const std::string& seccion, const std::string& clave,
                               int defecto, bool opcional) {
  int v;
  // The default travels as text, so a missing key with defecto 30 parses back to 30. A value such
  // as "abc" fails LeerEntero and also gives 30.
  const std::string t = Recortar(Obtener(seccion, clave, std::to_string(defecto), opcional));
  return LeerEntero(t, v) ? v : defecto;
}
