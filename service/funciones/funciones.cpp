#include "service/funciones/funciones.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include "common/texto.h"

std::string CarpetaMapaSerie() { return CarpetasServicio(RutaEjecutable()).mapa; }

namespace {

// Only a terminal can be a modem's port: a map entry that leads to /dev/null,
// a plain file or a folder is a mistake in the map, not a port.
bool EsTerminal(const struct stat& st) {
  if (!S_ISCHR(st.st_mode)) return false;
  const unsigned mayor = major(st.st_rdev);
  // Unix 98 pseudo-terminal slaves (the simulator's ports) have no sysfs entry.
  if (mayor >= 136 && mayor <= 143) return true;
  std::error_code ec;
  // Without sysfs (some containers) the class cannot be asked: any
  // character device is taken.
  if (!std::filesystem::exists("/sys/dev/char", ec)) return true;
  const auto clase = std::filesystem::read_symlink(
      "/sys/dev/char/" + std::to_string(mayor) + ":" + std::to_string(minor(st.st_rdev)) +
          "/subsystem",
      ec);
  return !ec && clase.filename() == "tty";
}

}  // namespace

std::string NombrePuertoDeEntrada(const std::string& entrada) {
  const std::string mayus = MayusculasAZ(entrada);
  if (mayus.rfind("COM", 0) != 0 || mayus.size() < 4 || mayus.size() > 7) return "";
  int v;
  if (!LeerEntero(mayus.substr(3), v) || v < 0) return "";
  return "COM" + std::to_string(v);
}

void ListaPuertosSerie(std::vector<std::string>& lista, const std::string& carpeta_mapa,
                       std::vector<std::string>* no_validos) {
  lista.clear();
  if (no_validos) no_validos->clear();
  DIR* d = opendir(carpeta_mapa.c_str());
  if (d == nullptr) return;
  std::vector<std::string> nombres;
  while (dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    // The entry's name is the port name, so letter case does not matter here.
    const std::string mayus = MayusculasAZ(n);
    if (mayus.find("DEVICE") == std::string::npos && mayus.find("COM") == std::string::npos) continue;
    // An entry whose device has gone (a USB modem unplugged) is no port.
    struct stat st;
    if (stat((carpeta_mapa + "/" + n).c_str(), &st) != 0) continue;
    if (!EsTerminal(st) || (no_validos && NombrePuertoDeEntrada(n).empty())) {
      if (no_validos) no_validos->push_back(n);
      continue;
    }
    nombres.push_back(n);
  }
  closedir(d);
  std::sort(nombres.begin(), nombres.end());  // readdir order is arbitrary
  for (const std::string& n : nombres) {
    const std::string p = MayusculasAZ(n);
    if (p != "COM1") lista.push_back(p);
  }
  for (std::string& p : lista) {
    p = p.size() > 3 ? p.substr(3, 4) : std::string();
    if (p.size() == 1) p = "0" + p;
  }
  std::sort(lista.begin(), lista.end());
  for (std::string& p : lista) {
    int v;
    if (!LeerEntero(p, v) || v < 0)
      throw EErrorConversion("'" + p + "' no es un valor entero válido");
    p = "COM" + std::to_string(v);
  }
}

std::string CodigoInstalacion(const std::string& raiz) {
  struct stat st;
  if (raiz.empty() || stat(raiz.c_str(), &st) != 0) return "- error -";
  unsigned long serie = 0;
  struct statvfs sv;
  if (statvfs(raiz.c_str(), &sv) == 0) serie = sv.f_fsid;
  char b[16];
  std::snprintf(b, sizeof b, "%08X", static_cast<unsigned>(serie & 0xFFFFFFFFu));
  return b;
}

std::string CodigoInstalacion() { return CodigoInstalacion("/"); }

namespace {
int RedondearHoras(int minutos) {
  return static_cast<int>(std::nearbyint(static_cast<double>(minutos) / 60.0));  // FE_TONEAREST: halves to even
}
}  // namespace

int DiferenciaUTCMinutos(int minutos_estandar, int minutos_verano) {
  return RedondearHoras(minutos_estandar) + RedondearHoras(minutos_verano);
}

int DiferenciaUTC(TInstante t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  const int total = static_cast<int>(tm.tm_gmtoff / 60);
  if (tm.tm_isdst <= 0) return DiferenciaUTCMinutos(total, 0);
  // The standard offset is the one in force half a year away (either side),
  // where daylight saving is off. tzset() with the global `timezone`, or
  // mktime(), would reset the library's zone data under other threads.
  int estandar = total - 60;
  for (const std::time_t desplazamiento : {std::time_t{-183} * 86400, std::time_t{183} * 86400}) {
    const std::time_t pt = tt + desplazamiento;
    std::tm r{};
    localtime_r(&pt, &r);
    if (r.tm_isdst == 0) {
      estandar = static_cast<int>(r.tm_gmtoff / 60);
      break;
    }
  }
  return DiferenciaUTCMinutos(estandar, total - estandar);
}

int DiferenciaUTC() { return DiferenciaUTC(std::chrono::system_clock::now()); }

TInstante FechaFichero(const std::string& ruta) {
  struct stat st;
  if (stat(ruta.c_str(), &st) != 0) return TInstante{};
  return TInstante{std::chrono::duration_cast<TInstante::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec))};
}

TInstante AhoraUTC(TReloj& reloj) { return reloj.Ahora(); }

int PorcentajeCobertura(int n) {
  if (n == 0) return 1;
  if (n == 32) return 100;
  return n * 100 / 31 - 1;
}
