/*
 * Runs each accepted stream on a thread of its own, tracked in a list under one mutex: the thread
 * marks its entry finished and signals, and the next Encargar, Esperar or EnCurso joins and erases
 * the finished entries. Detener refuses new streams before raising the shared cancel flag.
 * TPlegadoLineas keeps a windowed count per key, folding lines beyond the quota and handing the
 * folded count back with the key's next written line or through Vencidas.
 */
#include "service/main/transferencias.h"

#include <condition_variable>

TTransferencias::TResultado TTransferencias::Encargar(const std::string& solicitante, TTrabajo trabajo) {
  std::unique_lock<std::mutex> l(cerrojo_);
  if (detenido_) return TResultado::detenido;
  Recoger(l);
  for (const THilo& h : hilos_)
    if (h.solicitante == solicitante) return TResultado::en_curso;
  if (hilos_.size() >= max_) return TResultado::saturado;
  hilos_.push_back(THilo{solicitante, {}, false});
  // The pointer stays valid while other entries are added or erased, because std::list never moves
  // its elements.
  THilo* h = &hilos_.back();
  h->hilo = std::thread([this, h, trabajo = std::move(trabajo)] {
    trabajo(cancelada_);
    std::lock_guard<std::mutex> g(cerrojo_);
    h->terminado = true;
    cv_.notify_all();
  });
  return TResultado::aceptada;
}

void TTransferencias::Recoger(std::unique_lock<std::mutex>& l) {
  for (auto it = hilos_.begin(); it != hilos_.end();) {
    if (!it->terminado) {
      ++it;
      continue;
    }
    // Finished: its thread only has to return from the lambda.
    std::thread t = std::move(it->hilo);
    it = hilos_.erase(it);
    // The join happens with the lock released, so other callers are not held while the thread
    // returns.
    l.unlock();
    t.join();
    l.lock();
  }
}

void TTransferencias::Esperar() {
  std::unique_lock<std::mutex> l(cerrojo_);
  cv_.wait(l, [this] {
    for (const THilo& h : hilos_)
      if (!h.terminado) return false;
    return true;
  });
  Recoger(l);
}

void TTransferencias::Detener() {
  {
    std::lock_guard<std::mutex> l(cerrojo_);
    detenido_ = true;
  }
  cancelada_ = true;
  Esperar();
}

size_t TTransferencias::EnCurso() {
  std::unique_lock<std::mutex> l(cerrojo_);
  Recoger(l);
  return hilos_.size();
}

TPlegadoLineas::TDecision TPlegadoLineas::Decidir(const std::string& clave_pedida, TInstante ahora) {
  // A start later than `ahora` (a clock set back) also ends the window; with ventana 60, a start
  // at t0 and `ahora` at t0+60, the window is over.
  const auto vencida = [&](const TCuenta& c) { return ahora < c.inicio || ahora - c.inicio >= ventana_; };
  std::lock_guard<std::mutex> l(cerrojo_);
  std::string clave = clave_pedida;
  if (!cuentas_.count(clave) && cuentas_.size() >= max_claves_) {
    // Forget the keys whose window is over and that have nothing to report.
    for (auto it = cuentas_.begin(); it != cuentas_.end();)
      it = vencida(it->second) && it->second.omitidas == 0 ? cuentas_.erase(it) : std::next(it);
    // Spoofed senders without end share one count.
    if (cuentas_.size() >= max_claves_) clave = "";
  }
  TCuenta& c = cuentas_[clave];
  if (c.escritas == 0 || vencida(c)) {
    c.inicio = ahora;
    c.escritas = 0;
  }
  if (c.escritas >= por_ventana_) {
    ++c.omitidas;
    return {false, 0};
  }
  ++c.escritas;
  // With por_ventana 2, lines at 0s and 1s are written, lines at 2s and 59s are folded, and the
  // line at 60s opens a new window and carries omitidas 2.
  TDecision d{true, c.omitidas, clave.empty()};
  c.omitidas = 0;
  return d;
}

std::vector<std::pair<std::string, uint64_t>> TPlegadoLineas::Vencidas(TInstante ahora) {
  std::vector<std::pair<std::string, uint64_t>> r;
  std::lock_guard<std::mutex> l(cerrojo_);
  for (auto it = cuentas_.begin(); it != cuentas_.end();) {
    const TCuenta& c = it->second;
    if (!(ahora < c.inicio || ahora - c.inicio >= ventana_)) {
      ++it;
      continue;
    }
    // Every expired entry is erased, so the same folded count is never reported twice.
    if (c.omitidas > 0) r.emplace_back(it->first, c.omitidas);
    it = cuentas_.erase(it);
  }
  return r;
}
