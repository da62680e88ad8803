#pragma once
// Time source and sleeper of the whole system. Every rule that depends on
// elapsed time (control passes, modem waits, watchdogs) reads the clock and
// sleeps through this interface so that tests can run hours in milliseconds.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

using TInstante = std::chrono::system_clock::time_point;
using std::chrono::milliseconds;

class TReloj {
 public:
  virtual ~TReloj() = default;
  virtual TInstante Ahora() = 0;
  virtual void Dormir(milliseconds ms) = 0;
  // Sleeps up to ms, or less once `despierto` holds: `cv` is notified under
  // `l`, which the caller holds and gets back held. A clock that cannot be
  // woken sleeps the whole time and looks once more.
  virtual void DormirSalvo(std::condition_variable& cv, std::unique_lock<std::mutex>& l,
                           milliseconds ms, const std::function<bool()>& despierto) {
    (void)cv;
    if (despierto()) return;
    l.unlock();
    Dormir(ms);
    l.lock();
  }
};

class TRelojSistema final : public TReloj {
 public:
  TInstante Ahora() override { return std::chrono::system_clock::now(); }
  void Dormir(milliseconds ms) override;
  void DormirSalvo(std::condition_variable& cv, std::unique_lock<std::mutex>& l, milliseconds ms,
                   const std::function<bool()>& despierto) override {
    cv.wait_for(l, ms, despierto);
  }
};

// A doorbell between threads: one side rings, the other sleeps until it is
// rung or its time is up. A ring while nobody sleeps is kept for the next
// sleep; several rings before it count as one.
class TAviso {
 public:
  void Tocar() {
    {
      std::lock_guard<std::mutex> l(cerrojo_);
      tocado_ = true;
    }
    cv_.notify_all();
  }
  // True when it was rung (the ring is taken).
  bool Esperar(TReloj& reloj, milliseconds ms) {
    std::unique_lock<std::mutex> l(cerrojo_);
    reloj.DormirSalvo(cv_, l, ms, [this] { return tocado_; });
    const bool r = tocado_;
    tocado_ = false;
    return r;
  }
  // Takes a ring without sleeping.
  bool Tomar() {
    std::lock_guard<std::mutex> l(cerrojo_);
    const bool r = tocado_;
    tocado_ = false;
    return r;
  }

 private:
  std::mutex cerrojo_;  // guards tocado_
  std::condition_variable cv_;
  bool tocado_ = false;
};

// The process's real clock.
TReloj& RelojSistema();

// A local wall-clock instant built from its parts (for tests and parsing).
TInstante InstanteLocal(int anio, int mes, int dia, int hora = 0, int minuto = 0,
                        int segundo = 0, int milis = 0);
