/*
 * Each alert call appends one text entry to a mutex-guarded vector, with the kind first and the
 * fields joined by '|'; Enviadas hands back a copy for checking.
 */
#pragma once
// Alert sender for tests: records what would have been sent.
#include <mutex>
#include <string>
#include <vector>

#include "service/funcionesred/alertas.h"

class TAlertasMemoria final : public TAlertas {
 public:
  void EnviarAlerta(const std::string& asunto, const std::string& cuerpo,
                    const std::string& adjunto = "") override {
    std::lock_guard<std::mutex> l(cerrojo_);
    // The attachment field appears only when it is non-empty: ("s","b","") gives "ALERTA|s|b",
    // while ("s","b","f") gives "ALERTA|s|b|f".
    enviadas.push_back("ALERTA|" + asunto + "|" + cuerpo + (adjunto.empty() ? "" : "|" + adjunto));
  }
  void AlertaCliente(const std::string& texto) override {
    std::lock_guard<std::mutex> l(cerrojo_);
    enviadas.push_back("CLIENTE|" + texto);
  }
  void AlertaSoporte(const std::string& texto) override {
    std::lock_guard<std::mutex> l(cerrojo_);
    enviadas.push_back("SOPORTE|" + texto);
  }
  // The list is copied under the lock, so a reader gets a consistent list while other threads keep
  // appending.
  std::vector<std::string> Enviadas() {
    std::lock_guard<std::mutex> l(cerrojo_);
    return enviadas;
  }

 private:
  std::mutex cerrojo_;  // guards enviadas
  std::vector<std::string> enviadas;
};
