#pragma once
// The modem's own thread. It waits in one place: a poll on the modem's line,
// a wake-up from other threads and the stop, until the next tick is due.
// Input on the line, or a wake-up, hands the modem an event at once; the
// deadline hands it a tick, after which the tick sets the next interval.
// Stopping is the thread's stop token (which ends the wait at once), then
// join.
#include <atomic>
#include <chrono>
#include <functional>
#include <stop_token>
#include <thread>

#include "common/reloj.h"

class TTimerThread {
 public:
  // on_timer: one tick. entrada: the descriptor to watch while waiting, or
  // -1 (asked before every wait). on_entrada: input arrived, or a wake-up.
  TTimerThread(TReloj& reloj, std::function<void()> on_timer, std::function<int()> entrada = {},
               std::function<void()> on_entrada = {});
  ~TTimerThread();
  TTimerThread(const TTimerThread&) = delete;
  TTimerThread& operator=(const TTimerThread&) = delete;

  void Arrancar();  // created suspended; this starts it
  void Terminar();  // asks it to end (its stop token) and wakes it
  void Esperar();   // joins
  bool Terminando() const { return terminar_.load(); }
  // Hands the thread an input event now, if it is waiting; otherwise the
  // event is seen when its current step ends.
  void Despertar();
  bool EnHiloPropio() const { return id_hilo_.load() == std::this_thread::get_id(); }

  std::atomic<int> FInterval{500};

 private:
  void Execute(const std::stop_token& parada);
  // Waits until `fin`, handing on input and wake-ups as they come.
  void EsperarHasta(const std::stop_token& parada, std::chrono::steady_clock::time_point fin);
  // A test clock stands still: its time is advanced in small steps instead,
  // so that a stop is still seen quickly.
  void DormirSimulado(const std::stop_token& parada, int ms);

  TReloj& reloj_;
  std::function<void()> on_timer_;
  std::function<int()> entrada_;
  std::function<void()> on_entrada_;
  int aviso_fin_ = -1;        // eventfd written when the stop is asked
  int aviso_despertar_ = -1;  // eventfd written by Despertar
  // A stop was asked: the modem's exchanges read it from any thread, also
  // before the thread runs, so it does not go through hilo_.
  std::atomic<bool> terminar_{false};
  std::atomic<std::thread::id> id_hilo_{};  // set by the thread itself: read from any thread
  std::jthread hilo_;
};
