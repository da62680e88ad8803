#include "service/config/fichero_ini.h"

// CSimpleIniA matches section and key names without regard to case.
// Values are kept as the UTF-8 bytes of the file: no conversion layer needed.
#define SI_NO_CONVERSION
#define SI_IMPLEMENTATION  // Debian ships the template bodies behind this switch
#include <SimpleIni.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string_view>

#include "common/texto.h"

namespace {

// One process-wide lock around each single key access, so that a read never
// sees a half-written file and two writers never lose each other's key.
std::mutex& CerrojoIni() {
  static std::mutex m;
  return m;
}

constexpr const char* kMarcaUtf8 = "\xEF\xBB\xBF";

// Two things the format's reader does not survive rewriting: a NUL byte ends
// its reading (every key after it would be dropped at the next write), and a
// section name without "]" before its line ends leaves the keys after it in a
// section named after the following lines, which grows by a line at every
// write. A NUL becomes a blank; an unclosed "[name" becomes the closed section
// "[[name]", which no reader asks for, so its keys stay unread, as before, and
// are kept as they are. The scan follows the reader: blanks and line breaks
// before an entry and after "[" are skipped, comments and keys run to the
// line's end.
std::string Sanear(std::string datos) {
  std::replace(datos.begin(), datos.end(), '\0', ' ');
  constexpr const char* kBlancos = " \t\r\n";
  const size_t n = datos.size();
  std::string r;
  r.reserve(n);
  size_t i = 0;
  if (datos.rfind(kMarcaUtf8, 0) == 0) {  // a UTF-8 mark before the first line
    r = datos.substr(0, 3);
    i = 3;
  }
  while (i < n) {
    const size_t p = std::min(datos.find_first_not_of(kBlancos, i), n);
    r.append(datos, i, p - i);
    if (p == n) break;
    size_t desde = p;  // where the entry's line ends is looked for
    if (datos[p] == '[') {
      const size_t j = std::min(datos.find_first_not_of(kBlancos, p + 1), n);
      const size_t k = std::min(datos.find_first_of("]\r\n", j), n);
      if (k == n || datos[k] != ']') {
        r += "[[";
        r.append(datos, j, k - j);
        r += ']';
        i = k;
        continue;
      }
      desde = k;
    }
    const size_t fin = std::min(datos.find_first_of("\r\n", desde), n);
    r.append(datos, p, fin - p);
    i = fin;
  }
  return r;
}

void Cargar(const std::string& ruta, CSimpleIniA& ini) {
  std::ifstream f(ruta, std::ios::binary);
  if (!f) {
    if (errno == ENOENT) return;  // no file yet: every key is missing
    throw EErrorConfig("No se puede leer " + ruta + ": " + std::strerror(errno));
  }
  std::stringstream ss;
  ss << f.rdbuf();
  if (f.bad()) throw EErrorConfig("No se puede leer " + ruta);
  const std::string datos = Sanear(ss.str());
  if (ini.LoadData(datos.data(), datos.size()) < 0)
    throw EErrorConfig("Formato no válido en " + ruta);
}

void Guardar(const std::string& ruta, CSimpleIniA& ini) {
  struct stat st;
  mode_t modo = 0644;
  if (stat(ruta.c_str(), &st) == 0) {
    // Honour a file made read-only on purpose, whoever runs the service.
    if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
      throw EErrorConfig("El fichero " + ruta + " es de sólo lectura");
    modo = st.st_mode & 07777;
  }
  std::string datos;
  ini.SetSpaces(false);  // key=value, as the file has always been written
  if (ini.Save(datos) < 0) throw EErrorConfig("No se puede componer " + ruta);
  // A key named with a UTF-8 mark first (one left in the middle of a file by
  // hand) may now open the file, where the reader drops the mark from its
  // name. One mark before it is what the reader drops instead.
  if (datos.rfind(kMarcaUtf8, 0) == 0) datos.insert(0, kMarcaUtf8);
  // Write beside it and rename: a crash or a full disk never leaves half a file.
  const std::string tmp = ruta + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, modo);
  if (fd < 0) throw EErrorConfig("No se puede escribir " + ruta + ": " + std::strerror(errno));
  // One left behind by an interrupted write keeps its old mode, maybe a
  // wider one: narrowed before anything is written into it.
  if (::fchmod(fd, modo) != 0) {
    const int e = errno;
    ::close(fd);
    throw EErrorConfig("No se puede escribir " + ruta + ": " + std::strerror(e));
  }
  size_t hecho = 0;
  while (hecho < datos.size()) {
    const ssize_t n = ::write(fd, datos.data() + hecho, datos.size() - hecho);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      throw EErrorConfig("No se puede escribir " + ruta + ": " + std::strerror(e));
    }
    hecho += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    throw EErrorConfig("No se puede escribir " + ruta + ": " + std::strerror(e));
  }
  if (::rename(tmp.c_str(), ruta.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    throw EErrorConfig("No se puede escribir " + ruta + ": " + std::strerror(e));
  }
}

std::string SinSaltos(const std::string& v) {
  std::string r = v;
  for (char& c : r)
    if (c == '\r' || c == '\n') c = ' ';
  return r;
}

// The files as last loaded, with what a stat said of each then (guarded by
// CerrojoIni). A read looks at the file with one stat and loads it again
// only when it differs: an idle service, which reads its settings at every
// control pass, opens nothing.
struct TCargado {
  std::string huella;
  std::unique_ptr<CSimpleIniA> ini;
};
std::map<std::string, TCargado>& Cargados() {
  static std::map<std::string, TCargado> m;
  return m;
}

// Device, inode, size and the times of the last change, to the nanosecond.
// Empty when the file cannot be looked at, or when it changed less than a
// second ago: the file system keeps its times to its own clock tick, and a
// second write of the same size within that tick would leave them as they
// were.
std::string Huella(const std::string& ruta) {
  struct stat st;
  if (::stat(ruta.c_str(), &st) != 0) return "";
  timespec ahora{};
  clock_gettime(CLOCK_REALTIME, &ahora);
  const auto reciente = [&](const timespec& t) { return ahora.tv_sec - t.tv_sec < 2; };
  if (reciente(st.st_mtim) || reciente(st.st_ctim)) return "";
  const auto ns = [](const timespec& t) { return std::to_string(t.tv_sec) + "." + std::to_string(t.tv_nsec); };
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) +
         ":" + ns(st.st_mtim) + ":" + ns(st.st_ctim);
}

std::optional<std::string> LeerSinCerrojo(const std::string& ruta, const std::string& seccion,
                                          const std::string& clave) {
  const std::string huella = Huella(ruta);
  TCargado& c = Cargados()[ruta];
  if (huella.empty() || huella != c.huella || !c.ini) {
    auto ini = std::make_unique<CSimpleIniA>(false, false, false);
    Cargar(ruta, *ini);
    c.ini = std::move(ini);
    c.huella = huella;
  }
  const char* v = c.ini->GetValue(seccion.c_str(), clave.c_str(), nullptr);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

void EscribirSinCerrojo(const std::string& ruta, const std::string& seccion,
                        const std::string& clave, const std::string& valor) {
  CSimpleIniA ini(false, false, false);
  Cargar(ruta, ini);
  // The control pass writes some keys at every turn: a value that is already
  // there leaves the file untouched (no rewrite, no flush to disk).
  const std::string nuevo = SinSaltos(valor);
  const char* actual = ini.GetValue(seccion.c_str(), clave.c_str(), nullptr);
  if (actual != nullptr && nuevo == actual) return;
  if (ini.SetValue(seccion.c_str(), clave.c_str(), nuevo.c_str()) < 0)
    throw EErrorConfig("No se puede asignar " + clave + " en " + ruta);
  Cargados().erase(ruta);
  Guardar(ruta, ini);
}

}  // namespace

std::optional<std::string> TFicheroIni::Leer(const std::string& seccion,
                                             const std::string& clave) const {
  std::lock_guard<std::mutex> l(CerrojoIni());
  return LeerSinCerrojo(ruta_, seccion, clave);
}

void TFicheroIni::Escribir(const std::string& seccion, const std::string& clave,
                           const std::string& valor) const {
  std::lock_guard<std::mutex> l(CerrojoIni());
  EscribirSinCerrojo(ruta_, seccion, clave, valor);
}

std::string TFicheroIni::LeerOEscribir(const std::string& seccion, const std::string& clave,
                                       const std::string& defecto) const {
  std::lock_guard<std::mutex> l(CerrojoIni());
  auto v = LeerSinCerrojo(ruta_, seccion, clave);
  if (v) return *v;
  EscribirSinCerrojo(ruta_, seccion, clave, defecto);
  return defecto;
}

int TFicheroIni::LeerEntero(const std::string& seccion, const std::string& clave,
                            int defecto) const {
  const auto v = Leer(seccion, clave);
  int r;
  if (v && ::LeerEntero(Recortar(*v), r)) return r;
  return defecto;
}

bool TFicheroIni::LeerBool(const std::string& seccion, const std::string& clave,
                           bool defecto) const {
  return LeerEntero(seccion, clave, defecto ? 1 : 0) != 0;
}
