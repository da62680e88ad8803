/*
 * Real clock: Dormir sleeps the calling thread, RelojSistema returns one process-wide instance,
 * and InstanteLocal turns local date parts into an instant.
 */
#include "common/reloj.h"

#include <ctime>
#include <thread>

void TRelojSistema::Dormir(milliseconds ms) {
  if (ms.count() > 0) std::this_thread::sleep_for(ms);
}

TReloj& RelojSistema() {
  static TRelojSistema reloj;
  return reloj;
}

TInstante InstanteLocal(int anio, int mes, int dia, int hora, int minuto, int segundo,
                        int milis) {
  std::tm t{};
  t.tm_year = anio - 1900;
  t.tm_mon = mes - 1;
  t.tm_mday = dia;
  t.tm_hour = hora;
  t.tm_min = minuto;
  t.tm_sec = segundo;
  // -1 lets mktime decide whether daylight saving time applies.
  t.tm_isdst = -1;
  const std::time_t s = std::mktime(&t);
  return std::chrono::system_clock::from_time_t(s) + milliseconds(milis);
}
