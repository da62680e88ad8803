/*
 * Works out the paths of the running program and the service, and checks files with stat: whether
 * a file exists, the debug-mode marker, and a fingerprint that changes when the file is written.
 */
#include "common/rutas.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>

std::string RutaEjecutable() {
  char b[PATH_MAX];
  // readlink adds no NUL; one byte is left spare, and a failure gives an empty path.
  const ssize_t n = readlink("/proc/self/exe", b, sizeof b - 1);
  if (n <= 0) return "";
  return std::string(b, static_cast<size_t>(n));
}

std::string CarpetaPrograma() {
  const std::string r = RutaEjecutable();
  const size_t p = r.rfind('/');
  // A path with no slash means the current folder.
  return p == std::string::npos ? std::string("./") : r.substr(0, p + 1);
}

std::string CambiarExtension(const std::string& ruta, const std::string& extension) {
  const size_t barra = ruta.rfind('/');
  const size_t punto = ruta.rfind('.');
  // A dot must come after the last slash and not right after it: "/opt/x/.oculto" and
  // "/opt/x.d/prog" both just get the extension added.
  if (punto != std::string::npos && (barra == std::string::npos || punto > barra + 1))
    return ruta.substr(0, punto) + extension;
  return ruta + extension;
}

bool ExisteFichero(const std::string& ruta) {
  struct stat st;
  return stat(ruta.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool ModoDepuracion(const std::string& ruta_ejecutable) {
  return !ruta_ejecutable.empty() && ExisteFichero(CambiarExtension(ruta_ejecutable, ".dpr"));
}

bool ModoDepuracion() { return ModoDepuracion(RutaEjecutable()); }

TCarpetasServicio CarpetasServicio(const std::string& ruta_exe) {
  const size_t p = ruta_exe.rfind('/');
  const std::string carpeta = p == std::string::npos ? std::string("./") : ruta_exe.substr(0, p + 1);
  // Only these two exact folders count as the package's; "/usr/local/sbin/" does not.
  if (carpeta == "/usr/sbin/" || carpeta == "/usr/bin/")
    return {kCarpetaConfiguracionSistema, kCarpetaDatosSistema, kCarpetaLogsSistema,
            std::string(kCarpetaConfiguracionSistema) + "serialcomm", true};
  return {carpeta, carpeta, carpeta + "logs/", carpeta + "serialcomm", false};
}

std::string CarpetaLogsDeDatos(const std::string& carpeta_datos) {
  return carpeta_datos == kCarpetaDatosSistema ? std::string(kCarpetaLogsSistema) : carpeta_datos + "logs/";
}

std::string HuellaFichero(const std::string& ruta) {
  struct stat st;
  if (stat(ruta.c_str(), &st) != 0) return "";
  const auto ns = [](const timespec& t) {
    return std::to_string(t.tv_sec) + "." + std::to_string(t.tv_nsec);
  };
  // Device and inode are included, so a file replaced by rename changes the fingerprint even at
  // the same size and times.
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
         std::to_string(st.st_size) + ":" + ns(st.st_mtim) + ":" + ns(st.st_ctim);
}
