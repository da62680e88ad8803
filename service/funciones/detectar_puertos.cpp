#include "service/funciones/detectar_puertos.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "common/texto.h"

namespace {

std::vector<std::string> Entradas(const std::string& carpeta) {
  std::vector<std::string> r;
  if (DIR* d = opendir(carpeta.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") r.push_back(n);
    }
    closedir(d);
  }
  std::sort(r.begin(), r.end());
  return r;
}

std::string Real(const std::string& ruta) {
  char b[PATH_MAX];
  return realpath(ruta.c_str(), b) ? std::string(b) : ruta;
}

}  // namespace

std::vector<TPropuestaPuerto> DetectarPuertos(const std::string& carpeta_mapa,
                                              const std::string& raiz_dev,
                                              const std::string& raiz_sys) {
  // Devices already in the map, and the COM numbers taken.
  std::set<std::string> mapeados;
  std::set<int> usados = {1};  // COM1 is never a modem port
  for (const auto& n : Entradas(carpeta_mapa)) {
    mapeados.insert(Real(carpeta_mapa + "/" + n));
    int v;
    const std::string m = MayusculasAZ(n);
    if (m.rfind("COM", 0) == 0 && LeerEntero(m.substr(3), v)) usados.insert(v);
  }

  std::vector<std::string> candidatos;
  std::set<std::string> vistos;
  // USB adapters by their stable name first, so the entry survives re-plugging.
  const std::string por_id = raiz_dev + "/serial/by-id";
  for (const auto& n : Entradas(por_id)) {
    const std::string ruta = por_id + "/" + n;
    if (vistos.insert(Real(ruta)).second) candidatos.push_back(ruta);
  }
  for (const auto& n : Entradas(raiz_dev)) {
    const bool usb = n.rfind("ttyUSB", 0) == 0 || n.rfind("ttyACM", 0) == 0;
    // Of the many ttyS nodes only those backed by a real UART have a device link.
    struct stat st;
    const bool uart = n.rfind("ttyS", 0) == 0 &&
                      lstat((raiz_sys + "/class/tty/" + n + "/device/driver").c_str(), &st) == 0;
    if (!usb && !uart) continue;
    const std::string ruta = raiz_dev + "/" + n;
    if (vistos.insert(Real(ruta)).second) candidatos.push_back(ruta);
  }

  std::vector<TPropuestaPuerto> r;
  int siguiente = 3;
  for (const auto& ruta : candidatos) {
    if (mapeados.count(Real(ruta))) continue;
    while (usados.count(siguiente)) ++siguiente;
    usados.insert(siguiente);
    r.push_back({"COM" + std::to_string(siguiente), ruta});
  }
  return r;
}
