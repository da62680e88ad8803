#pragma once
// Test kit: waiting for something real to happen (a child process, another
// thread, a file, a datagram), up to a deadline. Timing rules are tested on
// the simulated clock (reloj_simulado.h), never with this.
#include <chrono>
#include <concepts>
#include <thread>
#include <utility>

// Looks at `condicion` until it holds or `limite` has passed, calling
// `pausa` between two looks (an event loop that must run meanwhile, say).
// The last look comes after the deadline: what holds just in time counts.
template <class F, std::invocable Pausa>
bool EsperarHasta(F&& condicion, std::chrono::steady_clock::time_point limite, Pausa&& pausa) {
  while (std::chrono::steady_clock::now() < limite) {
    if (condicion()) return true;
    pausa();
  }
  return static_cast<bool>(condicion());
}

// The same, sleeping `paso` between two looks.
template <class F>
bool EsperarHasta(F&& condicion, std::chrono::steady_clock::time_point limite,
                  std::chrono::steady_clock::duration paso = std::chrono::milliseconds(50)) {
  return EsperarHasta(std::forward<F>(condicion), limite, [paso] { std::this_thread::sleep_for(paso); });
}

// Up to `plazo` from now.
template <class F, class Rep, class Period, class... Resto>
bool EsperarHasta(F&& condicion, std::chrono::duration<Rep, Period> plazo, Resto&&... resto) {
  return EsperarHasta(std::forward<F>(condicion),
                      std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(plazo),
                      std::forward<Resto>(resto)...);
}
