#include "service/metricas/publicador.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

TPublicadorMetricas::TPublicadorMetricas(TMetricas& metricas, TReloj& reloj, std::string fichero,
                                         std::function<void(const std::string&)> estado)
    : metricas_(metricas), reloj_(reloj), fichero_(std::move(fichero)), estado_(std::move(estado)) {}

void TPublicadorMetricas::Latido() {
  if (fichero_.empty() && !estado_) return;
  const TInstante ahora = reloj_.Ahora();
  const uint64_t generacion = metricas_.Generacion();
  // Measured both ways: a clock set back must not stop the writes.
  const auto desde = ahora > ultima_escritura_ ? ahora - ultima_escritura_ : ultima_escritura_ - ahora;
  const bool fichero_debido =
      !fichero_.empty() && (!escrito_ || desde >= kMaximoFichero ||
                            (generacion != generacion_escrita_ && desde >= kMinimoFichero));
  // The status line is cheap: made at every heartbeat, sent only when it changed.
  if (!estado_ && !fichero_debido) return;
  const TMetricas::TFoto f = metricas_.Foto();
  if (estado_) {
    std::string linea = LineaEstado(f, ahora);
    if (linea != ultimo_estado_) {
      estado_(linea);
      ++estados_;
      ultimo_estado_ = std::move(linea);
    }
  }
  if (fichero_debido) EscribirFichero(f, ahora);
}

void TPublicadorMetricas::EscribirFichero(const TMetricas::TFoto& f, TInstante ahora) {
  // Tried again at the next due time, not at every heartbeat.
  escrito_ = true;
  ultima_escritura_ = ahora;
  generacion_escrita_ = f.generacion;
  try {
    ReemplazarFichero(fichero_, TextoPrometheus(f, ahora));
    ++escrituras_;
    error_.clear();
  } catch (const std::exception& e) {
    error_ = e.what();
  }
}

void ReemplazarFichero(const std::string& ruta, const std::string& texto) {
  // Node exporter reads only names ending in ".prom": the temporary one is skipped.
  const std::string temporal = ruta + ".tmp";
  const int fd = ::open(temporal.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("no se puede crear " + temporal + ": " + std::strerror(errno));
  size_t hecho = 0;
  while (hecho < texto.size()) {
    const ssize_t n = ::write(fd, texto.data() + hecho, texto.size() - hecho);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      ::unlink(temporal.c_str());
      throw std::runtime_error("no se puede escribir " + temporal + ": " + std::strerror(err));
    }
    hecho += static_cast<size_t>(n);
  }
  ::fchmod(fd, 0644);  // whatever the umask: node exporter reads it as another account
  if (::close(fd) != 0 || std::rename(temporal.c_str(), ruta.c_str()) != 0) {
    const int err = errno;
    ::unlink(temporal.c_str());
    throw std::runtime_error("no se puede reemplazar " + ruta + ": " + std::strerror(err));
  }
}
