#pragma once
// Publishes the service's figures where an operator's tools read them:
// node exporter's textfile folder (a file replaced whole through a rename,
// so that a scrape never reads half of it) and the unit's status line
// (sd_notify STATUS=, what `systemctl status` shows).
//
// It runs no thread of its own: the control loop's heartbeat (about once a
// second, already awake for the service manager's watchdog) calls Latido,
// which formats nothing unless something is due. The file is written when
// the figures changed and kMinimoFichero has gone by since the last write,
// and at least every kMaximoFichero (the alert for a service that stopped
// reporting reads its time); the status line is sent when its text changed.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "common/reloj.h"
#include "service/metricas/metricas.h"

class TPublicadorMetricas {
 public:
  static constexpr std::chrono::seconds kMinimoFichero{5};
  static constexpr std::chrono::seconds kMaximoFichero{60};

  // fichero: the metrics file ("" writes none); estado: sends the status
  // line (empty: none is sent).
  TPublicadorMetricas(TMetricas& metricas, TReloj& reloj, std::string fichero,
                      std::function<void(const std::string&)> estado);

  void Latido();
  // What it did so far (tests, and the service's own log).
  uint64_t escrituras() const { return escrituras_; }
  uint64_t estados() const { return estados_; }
  const std::string& fichero() const { return fichero_; }
  // The last failure to write the file ("" none); told once in the log by the caller.
  const std::string& error() const { return error_; }

 private:
  void EscribirFichero(const TMetricas::TFoto& f, TInstante ahora);

  TMetricas& metricas_;
  TReloj& reloj_;
  std::string fichero_;
  std::function<void(const std::string&)> estado_;
  uint64_t generacion_escrita_ = 0;
  bool escrito_ = false;
  TInstante ultima_escritura_{};
  std::string ultimo_estado_;
  uint64_t escrituras_ = 0, estados_ = 0;
  std::string error_;
};

// Writes `texto` to `ruta` through a temporary file in the same folder and a
// rename: readers see the old file or the new one, never a part. The file is
// readable by everyone (node exporter runs as another account). Raises
// std::runtime_error.
void ReemplazarFichero(const std::string& ruta, const std::string& texto);
