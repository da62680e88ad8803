#pragma once
// Folding of the lines a modem writes again and again while its port stays
// unusable (ABRIENDO PUERTO ..., NO EXISTE PUERTO, a refused rate, the reset
// cycle of a terminal that never answers): without it an absent modem writes
// one line a second, about 170,000 a day. Within one run of retries the first
// occurrence of each line is written; its repeats are counted, and once per
// period the line is written again saying how many were left out. When the
// run ends (the port opens and the modem answers) the counts still pending
// are written, so the log keeps the first occurrence, the totals and the
// change back. Pure: fed texts and instants, it returns what to write.
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "common/reloj.h"

class TPlegadoLog {
 public:
  explicit TPlegadoLog(std::chrono::minutes periodo = std::chrono::minutes(10)) : periodo_(periodo) {}

  // Lines to write now for a line that may repeat.
  std::vector<std::string> Repetible(const std::string& texto, TInstante ahora);
  // Ends the run: the lines with the counts still pending.
  std::vector<std::string> Cortar();

 private:
  struct TCuenta {
    TInstante escrita;  // when the line was last written
    int omitidas = 0;   // repeats since then
  };
  static std::string ConCuenta(const std::string& texto, const TCuenta& c);

  std::chrono::minutes periodo_;
  std::map<std::string, TCuenta> cuentas_;  // the lines of the current run
};
