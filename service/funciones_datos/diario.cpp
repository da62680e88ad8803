#include "service/funciones_datos/diario.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>
#include <stdexcept>

namespace {

std::string Escapar(const std::string& s) {
  std::string r;
  r.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '\\': r += "\\\\"; break;
      case '\t': r += "\\t"; break;
      case '\n': r += "\\n"; break;
      case '\r': r += "\\r"; break;
      default: r += c;
    }
  }
  return r;
}

bool Desescapar(const std::string& s, std::string& r) {
  r.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      r += s[i];
      continue;
    }
    if (++i == s.size()) return false;
    switch (s[i]) {
      case '\\': r += '\\'; break;
      case 't': r += '\t'; break;
      case 'n': r += '\n'; break;
      case 'r': r += '\r'; break;
      default: return false;
    }
  }
  return true;
}

std::string ErrorSistema(const std::string& que, const std::string& ruta, int error) {
  return que + " \"" + ruta + "\": " + std::strerror(error);
}

std::string ErrorSistema(const std::string& que, const std::string& ruta) { return ErrorSistema(que, ruta, errno); }

void EscribirTodo(int fd, const std::string& datos, const std::string& ruta) {
  size_t hecho = 0;
  while (hecho < datos.size()) {
    const ssize_t n = write(fd, datos.data() + hecho, datos.size() - hecho);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw EErrorDiario(ErrorSistema("No se puede escribir", ruta));
    }
    hecho += static_cast<size_t>(n);
  }
}

// A new or renamed file is durable only once its folder entry is.
void SincronizarCarpeta(const std::string& ruta) {
  const auto barra = ruta.rfind('/');
  const std::string carpeta = barra == std::string::npos ? "." : ruta.substr(0, barra + 1);
  const int fd = open(carpeta.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

}  // namespace

std::string TDiarioContactos::Linea(const TLlamada& c) {
  return Escapar(c.clave) + "\t" + Escapar(c.fh) + "\t" + std::to_string(c.utc) + "\t" +
         Escapar(c.puerto) + "\t" + Escapar(c.terminal) + "\t" + Escapar(c.telefono) + "\n";
}

bool TDiarioContactos::DeLinea(const std::string& linea, TLlamada& c) {
  std::vector<std::string> partes;
  std::string::size_type ini = 0;
  for (;;) {
    const auto tab = linea.find('\t', ini);
    partes.push_back(linea.substr(ini, tab == std::string::npos ? std::string::npos : tab - ini));
    if (tab == std::string::npos) break;
    ini = tab + 1;
  }
  if (partes.size() != 6) return false;
  try {
    size_t usado = 0;
    c.utc = std::stoi(partes[2], &usado);
    if (usado != partes[2].size()) return false;
  } catch (const std::logic_error&) {
    return false;  // not a number (std::invalid_argument) or too large (std::out_of_range)
  }
  return Desescapar(partes[0], c.clave) && !c.clave.empty() && Desescapar(partes[1], c.fh) &&
         Desescapar(partes[3], c.puerto) && Desescapar(partes[4], c.terminal) &&
         Desescapar(partes[5], c.telefono);
}

std::string TDiarioContactos::NuevaClave() {
  std::lock_guard<std::mutex> l(cerrojo_);
  return NuevaClaveSinCerrojo();
}

std::string TDiarioContactos::NuevaClaveSinCerrojo() {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return std::to_string(us) + "-" + std::to_string(getpid()) + "-" + std::to_string(++secuencia_);
}

TDiarioContactos::~TDiarioContactos() { Cerrar(); }

void TDiarioContactos::Cerrar() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

int TDiarioContactos::Abierto(bool& creado) {
  creado = false;
  if (fd_ >= 0) {
    // Still the file of that name: not removed or replaced by hand meanwhile.
    struct stat abierto, nombrado;
    if (fstat(fd_, &abierto) == 0 && abierto.st_nlink > 0 && stat(ruta_.c_str(), &nombrado) == 0 &&
        nombrado.st_dev == abierto.st_dev && nombrado.st_ino == abierto.st_ino)
      return fd_;
    Cerrar();
  }
  fd_ = open(ruta_.c_str(), O_RDWR | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  if (fd_ < 0 && errno == ENOENT) {
    fd_ = open(ruta_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    creado = fd_ >= 0;
    // Made by another process in between: open it as it is.
    if (fd_ < 0 && errno == EEXIST) fd_ = open(ruta_.c_str(), O_RDWR | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  }
  if (fd_ < 0) throw EErrorDiario(ErrorSistema("No se puede abrir", ruta_));
  return fd_;
}

void TDiarioContactos::Anotar(TLlamada& c) {
  std::unique_lock<std::mutex> l(cerrojo_);
  if (c.clave.empty()) c.clave = NuevaClaveSinCerrojo();
  bool nuevo = false;
  const int fd = Abierto(nuevo);
  off_t tam = -1;
  try {
    std::string linea = Linea(c);
    // A line cut short by a crash must not swallow this one.
    tam = lseek(fd, 0, SEEK_END);
    if (tam < 0) throw EErrorDiario(ErrorSistema("No se puede escribir", ruta_));
    char ultimo = '\n';
    if (tam > 0 && pread(fd, &ultimo, 1, tam - 1) == 1 && ultimo != '\n') linea.insert(0, "\n");
    EscribirTodo(fd, linea, ruta_);
  } catch (...) {
    // The caller is told the call is not kept: no part of it may stay. A
    // full disk writes part of the line and then fails; with the next line
    // the piece would read as a call (a number cut short, or none at all).
    // Shrinking a file needs no free space.
    if (tam >= 0 && ftruncate(fd, tam) == 0) fdatasync(fd);
    if (nuevo && tam == 0) {
      Cerrar();
      unlink(ruta_.c_str());
    }
    throw;
  }
  if (sin_sincronizar_desde_ < 0) sin_sincronizar_desde_ = tam;
  TEscritura mia{++escritas_};
  pendientes_.push_back(&mia);
  Sincronizar(l, mia);
  l.unlock();
  if (!mia.ok) throw EErrorDiario(ErrorSistema("No se puede sincronizar", ruta_, mia.error));
  if (nuevo) SincronizarCarpeta(ruta_);
}

void TDiarioContactos::Sincronizar(std::unique_lock<std::mutex>& l, TEscritura& mia) {
  // Group commit: one fdatasync makes every line written before it durable.
  // Calls that ring together (a burst on many modems) share it instead of
  // queuing one flush each behind the lock; a line is written under the
  // lock, then waits here for the first flush that starts after it.
  while (!mia.hecho) {
    if (sincronizando_) {
      sincronizado_.wait(l);
      continue;
    }
    sincronizando_ = true;
    const uint64_t hasta = escritas_;
    const off_t desde = std::exchange(sin_sincronizar_desde_, -1);
    // A descriptor of its own: the kept one may be closed meanwhile (a
    // Quitar waits for this flush, an append that finds the file replaced
    // by hand does not).
    const int fd = fd_ >= 0 ? dup(fd_) : open(ruta_.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    l.unlock();
    if (prueba_al_sincronizar) prueba_al_sincronizar();
    int error = 0;
    if (fd < 0 || fdatasync(fd) != 0) error = errno != 0 ? errno : EIO;
    l.lock();
    // A flush that failed leaves it unknown what reached the disk: every
    // line from the first one it was to cover is removed (a Quitar waits
    // for the flush, so the file is still the same) and each of their
    // callers is told. Lines written meanwhile go too: they follow.
    if (error != 0 && fd >= 0 && desde >= 0 && ftruncate(fd, desde) == 0) fdatasync(fd);
    if (fd >= 0) close(fd);
    std::erase_if(pendientes_, [&](TEscritura* e) {
      if (error == 0 && e->numero > hasta) return false;
      e->hecho = true;
      e->ok = error == 0;
      e->error = error;
      return true;
    });
    sincronizando_ = false;
    sincronizado_.notify_all();
  }
}

std::vector<TLlamada> TDiarioContactos::Leer() {
  std::lock_guard<std::mutex> l(cerrojo_);
  return LeerSinCerrojo();
}

std::vector<TLlamada> TDiarioContactos::LeerSinCerrojo() {
  std::vector<TLlamada> r;
  std::ifstream f(ruta_, std::ios::binary);
  if (!f) {
    if (access(ruta_.c_str(), F_OK) != 0) return r;
    throw EErrorDiario(ErrorSistema("No se puede leer", ruta_));
  }
  std::stringstream ss;
  ss << f.rdbuf();
  const std::string todo = ss.str();
  std::string::size_type ini = 0;
  for (;;) {
    const auto fin = todo.find('\n', ini);
    if (fin == std::string::npos) break;  // no line break: cut short by a crash
    TLlamada c;
    if (DeLinea(todo.substr(ini, fin - ini), c)) r.push_back(std::move(c));
    ini = fin + 1;
  }
  return r;
}

void TDiarioContactos::Quitar(const std::set<std::string>& claves) {
  if (claves.empty()) return;
  std::unique_lock<std::mutex> l(cerrojo_);
  // The file is not replaced under a flush in flight (see Sincronizar).
  sincronizado_.wait(l, [&] { return !sincronizando_; });
  std::string resto;
  for (const auto& c : LeerSinCerrojo())
    if (!claves.count(c.clave)) resto += Linea(c);
  // Removed or replaced below: the next append opens the file anew.
  Cerrar();
  if (resto.empty()) {
    if (unlink(ruta_.c_str()) != 0 && errno != ENOENT)
      throw EErrorDiario(ErrorSistema("No se puede borrar", ruta_));
    SincronizarCarpeta(ruta_);
    return;
  }
  const std::string temporal = ruta_ + ".tmp";
  const int fd = open(temporal.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw EErrorDiario(ErrorSistema("No se puede crear", temporal));
  try {
    EscribirTodo(fd, resto, temporal);
    if (fsync(fd) != 0) throw EErrorDiario(ErrorSistema("No se puede sincronizar", temporal));
  } catch (...) {
    // Not handled here: only the half-written copy goes, the error reaches the caller.
    close(fd);
    unlink(temporal.c_str());
    throw;
  }
  close(fd);
  if (rename(temporal.c_str(), ruta_.c_str()) != 0)
    throw EErrorDiario(ErrorSistema("No se puede reemplazar", ruta_));
  SincronizarCarpeta(ruta_);
  // The lines waiting for a flush were copied into the new file, flushed
  // above: they are durable.
  for (TEscritura* e : pendientes_) e->hecho = e->ok = true;
  pendientes_.clear();
  sin_sincronizar_desde_ = -1;
  sincronizado_.notify_all();
}
