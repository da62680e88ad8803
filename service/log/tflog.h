#pragma once
// One log stream: one UTF-8 text file per day in the logs folder (the "logs"
// folder beside the executable, or /var/log/orbanza-nimbo for the package),
// named yyyy-mm-dd_<prefix>_log.txt. Every line opens, appends and
// closes the file, so the day's file can be read or copied at any moment.
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>

#include "common/reloj.h"

// Raised when a line cannot be written (missing folder, no rights, disk full).
class EErrorES : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The logs folder itself, not the folder that holds "logs".
struct TCarpetaLogs {
  std::string ruta;
};

class TFLog {
 public:
  // carpeta_base: the folder that holds "logs" (the executable's folder in
  // the service; any folder in tests), with or without a trailing "/".
  explicit TFLog(std::string pre, std::string carpeta_base = "", TReloj& reloj = RelojSistema());
  TFLog(std::string pre, TCarpetaLogs carpeta, TReloj& reloj = RelojSistema());
  TFLog(const TFLog&) = delete;
  TFLog& operator=(const TFLog&) = delete;

  // Appends "[hh:mm:ss] " + msg and a line break to today's file. Raises
  // EErrorES when the file cannot be opened or written.
  void Add(const std::string& msg);
  void AddTab(const std::string& msg) { Add("\t" + msg); }
  // Add for the paths where a line that cannot be written has nowhere else
  // to be reported (error handlers, destructors, listener threads): the
  // failure is dropped and the caller goes on.
  void AddSeguro(const std::string& msg) noexcept;

  // Full name of today's file when it exists, else empty.
  std::string FicheroActual();

  const std::string& prefijo() const { return prefijo_; }

 private:
  std::string NombreHoy(TInstante ahora);  // FLock held

  std::mutex FLock;  // guards nf, fecha and every write of this object
  std::string nf;
  std::string prefijo_;
  std::string carpeta_;  // the logs folder, ending in "/"
  int32_t fecha = 0;
  TReloj& reloj_;
};
