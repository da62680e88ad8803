/*
 * Writes a timestamped event log. Abrir opens the file for appending. Anotar adds one line per
 * event after the stamp from MarcaTiempoUtc, and does nothing while no file is open.
 */
#include "registro_eventos.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

namespace simgsm {

std::string MarcaTiempoUtc() {
  auto ahora = std::chrono::system_clock::now();
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(ahora.time_since_epoch()).count();
  std::time_t t = static_cast<std::time_t>(us / 1000000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char b[64];
  size_t n = std::strftime(b, sizeof b, "%Y-%m-%dT%H:%M:%S", &tm);
  // strftime fills the date and seconds and returns their length n, so the six-digit fraction goes
  // right after them. For example, us ending in 123456 adds ".123456Z".
  std::snprintf(b + n, sizeof b - n, ".%06lldZ", static_cast<long long>(us % 1000000));
  return b;
}

TRegistroEventos::~TRegistroEventos() {
  if (fichero_) std::fclose(fichero_);
}

bool TRegistroEventos::Abrir(const std::string& ruta, std::string& error) {
  // "a" appends to an existing log, and the glibc "e" flag makes the stream close-on-exec.
  fichero_ = std::fopen(ruta.c_str(), "ae");
  if (!fichero_) error = ruta + ": " + std::strerror(errno);
  return fichero_ != nullptr;
}

void TRegistroEventos::Anotar(const std::string& puerto, const std::string& evento) {
  if (!fichero_) return;
  std::fprintf(fichero_, "%s %s %s\n", MarcaTiempoUtc().c_str(), puerto.c_str(), evento.c_str());
  // Flushing after every line means a crash loses no event that was already written.
  std::fflush(fichero_);
}

}  // namespace simgsm
