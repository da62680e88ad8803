#pragma once
// Time source and sleeper of the whole system. Every rule that depends on
// elapsed time (control passes, modem waits, watchdogs) reads the clock and
// sleeps through this interface so that tests can run hours in milliseconds.
#include <chrono>
#include <condition_variable>
#include <mutex>

using TInstante = std::chrono::system_clock::time_point;
using std::chrono::milliseconds;

class TReloj {
 public:
  virtual ~TReloj() = default;
  virtual TInstante Ahora() = 0;
  virtual void Dormir(milliseconds ms) = 0;
};

class TRelojSistema final : public TReloj {
 public:
  TInstante Ahora() override { return std::chrono::system_clock::now(); }
  void Dormir(milliseconds ms) override;
};

// The process's real clock.
TReloj& RelojSistema();

// A local wall-clock instant built from its parts (for tests and parsing).
TInstante InstanteLocal(int anio, int mes, int dia, int hora = 0, int minuto = 0,
                        int segundo = 0, int milis = 0);
