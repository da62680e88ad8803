#pragma once
// The test kit's clock: what tests and benchmarks drive instead of the
// system clock. Not linked into the programs.
#include <mutex>

#include "common/reloj.h"

// A clock for tests: time stands still until someone sleeps or advances it.
// Dormir advances the clock by the requested amount and returns at once.
// Threads sleeping concurrently each advance it; tests that need a precise
// schedule drive a single thread.
class TRelojSimulado final : public TReloj {
 public:
  explicit TRelojSimulado(TInstante inicio) : ahora_(inicio) {}
  TInstante Ahora() override;
  void Dormir(milliseconds ms) override;
  void Avanzar(milliseconds ms);
  void Fijar(TInstante t);
  // Total time requested through Dormir, for tests that check pauses.
  milliseconds Dormido();

 private:
  std::mutex cerrojo_;  // guards ahora_ and dormido_
  TInstante ahora_;
  milliseconds dormido_{0};
};
