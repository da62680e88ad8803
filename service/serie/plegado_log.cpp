/*
 * Folds repeated log lines by text. A new text is returned at once, and its repeats within the
 * period are counted. Once the period has passed, the line is returned again with the count.
 * Cortar flushes the pending counts and forgets every text.
 */
#include "service/serie/plegado_log.h"

#include "common/fechas.h"

std::string TPlegadoLog::ConCuenta(const std::string& texto, const TCuenta& c) {
  return texto + " (" + std::to_string(c.omitidas) + " repeticiones omitidas desde las " +
         FormatearFecha("hh:mm:ss", c.escrita) + ")";
}

std::vector<std::string> TPlegadoLog::Repetible(const std::string& texto, TInstante ahora) {
  auto it = cuentas_.find(texto);
  if (it == cuentas_.end()) {
    cuentas_.emplace(texto, TCuenta{ahora, 0});
    return {texto};
  }
  TCuenta& c = it->second;
  // With 10 minutes, written at 12:00 and repeated at 12:01 and 12:05, a repeat at 12:10 returns
  // the line with 2 omitted since 12:00:00.
  if (ahora - c.escrita < periodo_) {
    ++c.omitidas;
    return {};
  }
  std::vector<std::string> r{c.omitidas > 0 ? ConCuenta(texto, c) : texto};
  c = TCuenta{ahora, 0};
  return r;
}

std::vector<std::string> TPlegadoLog::Cortar() {
  std::vector<std::string> r;
  for (const auto& [texto, c] : cuentas_)
    if (c.omitidas > 0) r.push_back(ConCuenta(texto, c));
  cuentas_.clear();
  return r;
}
