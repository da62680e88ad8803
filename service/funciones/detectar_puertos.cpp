/*
 * Proposes serial devices for the port map and turns the map's links into udev rules that keep
 * ModemManager away from them. DetectarPuertos resolves each map entry with realpath and notes the
 * COM numbers it uses. It then gathers candidates: by-id links first, then ttyUSB, ttyACM and
 * UART-backed ttyS nodes. Duplicates are dropped by resolved device, and each unmapped candidate
 * gets the lowest free number from COM3 up. DestinosMapa reads the link texts, and
 * ReglasModemManager turns those texts into rules.
 */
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

// Sorting makes proposals and destinations come out in name order rather than readdir order. A
// folder that cannot be opened yields an empty list.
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

// When realpath fails (a dangling link, a missing node), the path is returned unchanged, so
// comparisons fall back to the text.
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
    // Keyed by resolved device, so a map link and a by-id or /dev path to the same node are
    // recognised as one.
    mapeados.insert(Real(carpeta_mapa + "/" + n));
    int v;
    const std::string m = MayusculasAZ(n);
    // Matches regardless of case ("com7" counts), and only when the text after COM reads as an
    // integer.
    if (m.rfind("COM", 0) == 0 && LeerEntero(m.substr(3), v)) usados.insert(v);
  }

  std::vector<std::string> candidatos;
  std::set<std::string> vistos;
  // USB adapters by their stable name first, so the entry survives re-plugging.
  const std::string por_id = raiz_dev + "/serial/by-id";
  for (const auto& n : Entradas(por_id)) {
    const std::string ruta = por_id + "/" + n;
    // By-id links go in first, so the /dev/ttyUSBn they resolve to is skipped as a duplicate in
    // the scan below.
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
    // A device already mapped uses up no COM number.
    if (mapeados.count(Real(ruta))) continue;
    while (usados.count(siguiente)) ++siguiente;
    usados.insert(siguiente);
    r.push_back({"COM" + std::to_string(siguiente), ruta});
  }
  return r;
}

std::vector<std::string> DestinosMapa(const std::string& carpeta_mapa) {
  std::vector<std::string> r;
  for (const auto& n : Entradas(carpeta_mapa)) {
    char b[PATH_MAX];
    const std::string ruta = carpeta_mapa + "/" + n;
    // readlink does not NUL-terminate, so the returned length builds the string. Entries that are
    // not links return -1 and are skipped.
    const ssize_t l = readlink(ruta.c_str(), b, sizeof b - 1);
    if (l > 0) r.emplace_back(b, static_cast<size_t>(l));
  }
  return r;
}

std::string ReglasModemManager(const std::vector<std::string>& destinos) {
  // A name read from the map goes into a rule between quotes: only the
  // characters udev's device names use, none of its glob characters.
  const auto valido = [](const std::string& t) {
    return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
             std::string("._:+@=,-").find(c) != std::string::npos;
    });
  };
  const std::string por_id = "/dev/serial/by-id/";
  std::set<std::string> hechas;
  std::string r;
  for (const auto& d : destinos) {
    std::string regla;
    // A by-id link is matched by its stable name, so the rule still applies after re-plugging.
    if (d.rfind(por_id, 0) == 0 && valido(d.substr(por_id.size()))) {
      regla = "SUBSYSTEM==\"tty\", SYMLINK==\"serial/by-id/" + d.substr(por_id.size()) + "\"";
    } else if (d.rfind("/dev/", 0) == 0 && valido(d.substr(5)) && d.rfind("/dev/pts", 0) != 0 &&
               d.substr(5).rfind("tty", 0) == 0) {
      // Only /dev/tty* names outside /dev/pts become kernel-name rules; anything else falls to the
      // continue.
      regla = "SUBSYSTEM==\"tty\", KERNEL==\"" + d.substr(5) + "\"";
    } else {
      continue;
    }
    // Two map entries leading to the same device produce the same rule text and are written once.
    if (hechas.insert(regla).second) r += regla + ", ENV{ID_MM_DEVICE_IGNORE}=\"1\"\n";
  }
  // No heading without rules: an empty result means no rules file is wanted.
  if (r.empty()) return r;
  return "# Orbanza Nimbo: ModemManager leaves the modems of the serial-port map alone.\n"
         "# Written by the package and by _OrbServNimbo --detectar-puertos.\n" + r;
}
