/*
 * Simulated time under one mutex: Dormir and Avanzar move ahora_, only Dormir adds to dormido_,
 * and Fijar sets any instant, earlier ones too.
 */
#include "common/reloj_simulado.h"

#include <thread>

TInstante TRelojSimulado::Ahora() {
  std::lock_guard<std::mutex> l(cerrojo_);
  return ahora_;
}

void TRelojSimulado::Dormir(milliseconds ms) {
  {
    std::lock_guard<std::mutex> l(cerrojo_);
    // Zero or negative sleeps neither move the clock nor count as slept.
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
