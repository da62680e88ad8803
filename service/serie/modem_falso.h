#pragma once
// A GSM modem played in memory over TPuertoMemoria, for unit tests of the
// modem driver and the pool. It answers from a command-to-answer table per
// maker (the answers as real modems give them), says ERROR to anything it
// does not know, echoes until ATE0, and can be made to ring, go silent or
// answer AT+CLCC with a given text.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/reloj.h"
#include "service/serie/puerto_memoria.h"

class TModemFalso {
 public:
  // fabricante: SIMCOM, WAVECOM, TELIT or QUECTEL.
  TModemFalso(TPuertoMemoria& puerto, TReloj& reloj, const std::string& fabricante = "SIMCOM");

  // An incoming call: RING on the line (unless `texto_ring` is false: only
  // the RI line, which the test sets on the port, says it); AT+CLCC lists it
  // until ATH.
  void Llamar(const std::string& numero, bool oculto = false, bool texto_ring = true);
  // The call starts while the modem answers `comando`: its RING comes
  // inside that answer, before the final result.
  void LlamarDurante(const std::string& comando, const std::string& numero);
  int Rings();  // RING lines sent
  // Text that AT+CLCC lists instead of the well-formed line.
  void ClccCrudo(const std::string& linea);
  void Silencio(bool activo);
  // Goes silent after answering `comando` (a modem that dies mid-call).
  void SilencioTras(const std::string& comando);
  void Fijar(const std::string& comando, const std::string& info);

  struct TOrden {
    std::string comando;
    TInstante cuando;
  };
  std::vector<TOrden> Ordenes();
  std::vector<std::string> Comandos();
  int Cuenta(const std::string& comando);

 private:
  void Recibir(const std::string& linea);

  TPuertoMemoria& puerto_;
  TReloj& reloj_;
  std::mutex cerrojo_;  // guards every field below
  std::map<std::string, std::string> tabla_;
  bool eco_ = true;
  bool silencio_ = false;
  std::string silencio_tras_;
  bool en_llamada_ = false;
  std::string numero_;
  bool oculto_ = false;
  std::string llamar_durante_, numero_durante_;
  int rings_ = 0;
  std::string clcc_crudo_;
  std::vector<TOrden> ordenes_;
};
