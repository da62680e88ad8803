#pragma once
// Event log: one line per event, "<UTC time with microseconds> <port> <event>",
// flushed at once so that a benchmark can follow it while the run goes on.
#include <cstdio>
#include <string>

namespace simgsm {

class TRegistroEventos {
 public:
  TRegistroEventos() = default;
  TRegistroEventos(const TRegistroEventos&) = delete;
  TRegistroEventos& operator=(const TRegistroEventos&) = delete;
  ~TRegistroEventos();

  bool Abrir(const std::string& ruta, std::string& error);
  void Anotar(const std::string& puerto, const std::string& evento);

 private:
  std::FILE* fichero_ = nullptr;
};

// "2024-05-01T10:00:00.123456Z"
std::string MarcaTiempoUtc();

}  // namespace simgsm
