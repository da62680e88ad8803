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

TInstante TRelojSimulado::Ahora() {
  std::lock_guard<std::mutex> l(cerrojo_);
  return ahora_;
}

void TRelojSimulado::Dormir(milliseconds ms) {
  {
    std::lock_guard<std::mutex> l(cerrojo_);
    if (ms.count() > 0) {
      ahora_ += ms;
      dormido_ += ms;
    }
  }
  // Let other threads of a test run between simulated sleeps.
  std::this_thread::yield();
}

void TRelojSimulado::Avanzar(milliseconds ms) {
  std::lock_guard<std::mutex> l(cerrojo_);
  ahora_ += ms;
}

void TRelojSimulado::Fijar(TInstante t) {
  std::lock_guard<std::mutex> l(cerrojo_);
  ahora_ = t;
}

milliseconds TRelojSimulado::Dormido() {
  std::lock_guard<std::mutex> l(cerrojo_);
  return dormido_;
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
  t.tm_isdst = -1;
  const std::time_t s = std::mktime(&t);
  return std::chrono::system_clock::from_time_t(s) + milliseconds(milis);
}
