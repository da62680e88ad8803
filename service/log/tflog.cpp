#include "service/log/tflog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>

#include "common/fechas.h"
#include "common/rutas.h"

namespace {

// Two log objects may name the same file (an old and a new modem on one port
// after a reconnection). Each takes its own lock and then this per-file lock,
// so their lines never interleave.
std::mutex& CerrojoFichero(const std::string& ruta) {
  static std::mutex cerrojo_mapa;  // guards mapa
  static std::map<std::string, std::unique_ptr<std::mutex>> mapa;
  std::lock_guard<std::mutex> l(cerrojo_mapa);
  auto& m = mapa[ruta];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

}  // namespace

namespace {
std::string ConBarra(std::string carpeta) {
  if (carpeta.empty() || carpeta.back() != '/') carpeta += '/';
  return carpeta;
}
}  // namespace

TFLog::TFLog(std::string pre, std::string carpeta_base, TReloj& reloj)
    : TFLog(std::move(pre), TCarpetaLogs{ConBarra(carpeta_base.empty() ? CarpetaPrograma() : carpeta_base) + "logs"},
            reloj) {}

TFLog::TFLog(std::string pre, TCarpetaLogs carpeta, TReloj& reloj)
    : prefijo_(std::move(pre)), carpeta_(ConBarra(std::move(carpeta.ruta))), reloj_(reloj) {}

std::string TFLog::NombreHoy(TInstante ahora) {
  const int32_t hoy = NumeroDia(ahora);
  if (!nf.empty() && fecha == hoy) return nf;
  fecha = hoy;
  nf = carpeta_ + FormatearFecha("yyyy-mm-dd", ahora) + "_" + prefijo_ + "_log.txt";
  std::error_code ec;  // a failure here shows up at the next write
  std::filesystem::create_directories(carpeta_, ec);
  return nf;
}

void TFLog::Add(const std::string& msg) {
  std::lock_guard<std::mutex> l(FLock);
  const TInstante ahora = reloj_.Ahora();
  const std::string ruta = NombreHoy(ahora);
  const std::string linea = "[" + FormatearFecha("hh:mm:ss", ahora) + "] " + msg + "\r\n";
  std::lock_guard<std::mutex> lf(CerrojoFichero(ruta));
  // The folder is opened first, never through a symbolic link (someone
  // replacing logs/ by a link would have the service write wherever it
  // points), and the file inside it, never through one either.
  const std::string carpeta_logs = carpeta_.substr(0, carpeta_.size() - 1);  // carpeta_ ends in "/"
  int dir = ::open(carpeta_logs.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0 && errno == ENOENT) {
    // The logs folder was removed during the day: make it again rather than
    // losing every line until midnight.
    std::error_code ec;
    std::filesystem::create_directories(carpeta_logs, ec);
    dir = ::open(carpeta_logs.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (dir < 0)
    throw EErrorES("No se puede abrir " + carpeta_logs + ": " +
                   (errno == ELOOP || errno == ENOTDIR ? std::string("no es una carpeta (¿un enlace?)")
                                                       : std::string(std::strerror(errno))));
  const int fd = ::openat(dir, ruta.substr(ruta.rfind('/') + 1).c_str(),
                          O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
  const int error_apertura = errno;
  ::close(dir);
  if (fd < 0)
    throw EErrorES("No se puede abrir " + ruta + ": " + std::strerror(error_apertura));
  // Where the line starts: a line cut by a full disk is taken back whole,
  // so the file never holds half a line (nor half a character).
  struct stat st{};
  const off_t antes = ::fstat(fd, &st) == 0 ? st.st_size : -1;
  size_t hecho = 0;
  int error = 0;
  while (hecho < linea.size()) {
    const ssize_t n = ::write(fd, linea.data() + hecho, linea.size() - hecho);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    hecho += static_cast<size_t>(n);
  }
  if (error != 0 && hecho > 0 && antes >= 0 && ::ftruncate(fd, antes) != 0) {
    // The piece stays: nothing better can be done on that disk then.
  }
  ::close(fd);  // an error on close is ignored
  if (error != 0)
    throw EErrorES("No se puede escribir en " + ruta + ": " + std::strerror(error));
}

void TFLog::AddSeguro(const std::string& msg) noexcept {
  try {
    Add(msg);
  } catch (const std::exception&) {
    // The log is where failures are told: there is no other place left.
  }
}

std::string TFLog::FicheroActual() {
  std::string ruta;
  {
    std::lock_guard<std::mutex> l(FLock);
    ruta = NombreHoy(reloj_.Ahora());
  }
  // A logs folder replaced by a link is not read either.
  struct stat st{};
  if (::lstat(carpeta_.substr(0, carpeta_.size() - 1).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::string();
  return ExisteFichero(ruta) ? ruta : std::string();
}
