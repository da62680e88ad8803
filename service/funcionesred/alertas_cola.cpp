/*
 * Wraps another sender with a worker thread so that callers do not wait on the mail transport,
 * except a notice's caller, which waits up to kEsperaAviso. Callers put entries into two deques
 * under cerrojo_ and wake the thread through hay_. Bucle takes notices before customer and support
 * alerts, delivers without holding the lock, and signals cambio_ when each delivery ends.
 * EnviarAlerta and Cerrar wait on cambio_ while measuring time with reloj_, so a simulated clock
 * drives their limits.
 */
#include "service/funcionesred/alertas_cola.h"

#include <algorithm>
#include <stdexcept>

#include "service/metricas/metricas.h"

namespace {

// A simulated clock moves without waking anyone: a wait reads the clock
// again at least this often.
constexpr std::chrono::milliseconds kPasoEspera{100};

// Cuenta(1, ...) gives "1 repetición unida", Cuenta(2, ...) gives "2 repeticiones unidas"; zero
// takes the plural.
std::string Cuenta(size_t n, const char* singular, const char* plural) {
  return std::to_string(n) + " " + (n == 1 ? singular : plural);
}

}  // namespace

// hilo_ is declared last, so every member the thread reads is built before Bucle starts.
TAlertasEnCola::TAlertasEnCola(std::unique_ptr<TAlertas> dentro, TReloj& reloj, TFLog& flog,
                               std::function<void()> cancelar)
    : dentro_(std::move(dentro)),
      reloj_(reloj),
      flog_(flog),
      cancelar_(std::move(cancelar)),
      hilo_([this] { Bucle(); }) {}

// Cerrar returns at once if the thread was already joined, so an explicit close followed by
// destruction closes only once.
TAlertasEnCola::~TAlertasEnCola() { Cerrar(); }

std::string TAlertasEnCola::Describir(const TEntrada& e) {
  switch (e.tipo) {
    case TTipo::aviso:
      return "el aviso \"" + e.asunto + "\"";
    case TTipo::cliente:
      return "la alerta de cliente \"" + e.texto + "\"";
    case TTipo::soporte:
      break;
  }
  return "la alerta de soporte \"" + e.texto + "\"";
}

size_t TAlertasEnCola::Pendientes() {
  std::lock_guard<std::mutex> l(cerrojo_);
  // The message in flight counts as one: one delivering plus three waiting gives 4.
  return avisos_.size() + alertas_.size() + (en_curso_ ? 1 : 0);
}

bool TAlertasEnCola::EsperarHasta(std::unique_lock<std::mutex>& l, TInstante limite,
                                  const std::function<bool()>& listo) {
  while (!listo()) {
    const TInstante ahora = reloj_.Ahora();
    if (ahora >= limite) return false;
    // A simulated clock advances without notifying, so each wait lasts at most kPasoEspera before
    // the clock and `listo` are read again. With the limit 10 s away, that means 100 ms steps.
    cambio_.wait_for(l, std::min<std::chrono::nanoseconds>(limite - ahora, kPasoEspera));
  }
  return true;
}

void TAlertasEnCola::Bucle() {
  for (;;) {
    TEntrada e;
    {
      std::unique_lock<std::mutex> l(cerrojo_);
      hay_.wait(l, [this] { return fin_ || !avisos_.empty() || !alertas_.empty(); });
      if (fin_) return;  // Cerrar counts what is left
      // Notices drain before any customer or support alert is taken.
      std::deque<TEntrada>& cola = avisos_.empty() ? alertas_ : avisos_;
      e = std::move(cola.front());
      cola.pop_front();
      // Set under the lock together with the pop, so Pendientes and Cerrar never miss the taken
      // entry.
      en_curso_ = true;
    }
    if (e.unidas > 0)
      flog_.AddSeguro("Cola de alertas: sale " + Describir(e) + " (" +
                      Cuenta(static_cast<size_t>(e.unidas), "repetición unida", "repeticiones unidas") + ")");
    // Delivery runs without cerrojo_, so producers keep queueing while the sender stalls.
    Entregar(e);
    {
      std::lock_guard<std::mutex> l(cerrojo_);
      en_curso_ = false;
      // hecho is set only for notices; EnviarAlerta reads it under cerrojo_.
      if (e.hecho) *e.hecho = true;
    }
    cambio_.notify_all();
  }
}

void TAlertasEnCola::Entregar(const TEntrada& e) {
  try {
    switch (e.tipo) {
      case TTipo::aviso:
        dentro_->EnviarAlerta(e.asunto, e.texto, e.adjunto);
        break;
      case TTipo::cliente:
        dentro_->AlertaCliente(e.texto);
        break;
      case TTipo::soporte:
        dentro_->AlertaSoporte(e.texto);
        break;
    }
  } catch (const std::exception& ex) {
    // Senders swallow their own errors; one that escapes must not end the
    // thread that carries every later alert.
    flog_.AddSeguro("Error en TAlertasEnCola -> " + Describir(e) + ": " + ex.what());
  }
}

void TAlertasEnCola::PonerAlerta(TTipo tipo, const std::string& texto) {
  std::string linea;
  {
    std::lock_guard<std::mutex> l(cerrojo_);
    TEntrada nueva;
    nueva.tipo = tipo;
    nueva.texto = texto;
    if (cerrada_) {
      linea = "Cola de alertas cerrada: se ignora " + Describir(nueva);
    } else {
      // Only waiting alerts are matched, not the one in flight, and both type and text must be
      // equal.
      const auto igual = std::find_if(alertas_.begin(), alertas_.end(), [&](const TEntrada& e) {
        return e.tipo == tipo && e.texto == texto;
      });
      if (igual != alertas_.end()) {
        // Only the first merge into an entry gets its own line; the count
        // of the rest goes in the line written when the entry leaves.
        if (igual->unidas++ == 0)
          linea = "Cola de alertas: " + Describir(nueva) + " ya espera su envío; se enviará una vez";
      } else {
        // With 32 distinct alerts waiting, a 33rd drops the front entry, so the deque stays at 32.
        if (alertas_.size() >= kMaxEnCola) {
          const TEntrada vieja = std::move(alertas_.front());
          alertas_.pop_front();
          ++descartadas_;
          Metricas().AlertaPerdida(TAlertaPerdida::cola_llena);
          linea = "Cola de alertas llena (" + std::to_string(kMaxEnCola) + "): se descarta " +
                  Describir(vieja) +
                  (vieja.unidas > 0 ? " y " + Cuenta(static_cast<size_t>(vieja.unidas), "repetición unida",
                                                      "repeticiones unidas")
                                    : std::string()) +
                  " (" + Cuenta(descartadas_, "descartada", "descartadas") + " desde el arranque)";
        }
        alertas_.push_back(std::move(nueva));
      }
    }
  }
  hay_.notify_one();
  // The log line is written after the lock is released, so log writing never holds up the thread.
  if (!linea.empty()) flog_.AddSeguro(linea);
}

void TAlertasEnCola::AlertaCliente(const std::string& texto) { PonerAlerta(TTipo::cliente, texto); }

void TAlertasEnCola::AlertaSoporte(const std::string& texto) { PonerAlerta(TTipo::soporte, texto); }

void TAlertasEnCola::EnviarAlerta(const std::string& asunto, const std::string& cuerpo,
                                  const std::string& adjunto) {
  TEntrada e;
  e.tipo = TTipo::aviso;
  e.asunto = asunto;
  e.texto = cuerpo;
  e.adjunto = adjunto;
  e.limite = reloj_.Ahora() + kEsperaAviso;
  e.hecho = std::make_shared<bool>(false);
  // Copies are kept because e is moved into the deque and may be popped by the thread before the
  // wait ends.
  const std::shared_ptr<bool> hecho = e.hecho;
  const TInstante limite = e.limite;
  const std::string descripcion = Describir(e);
  std::unique_lock<std::mutex> l(cerrojo_);
  if (cerrada_) {
    l.unlock();
    flog_.AddSeguro("Cola de alertas cerrada: se ignora " + descripcion);
    return;
  }
  avisos_.push_back(std::move(e));
  hay_.notify_one();
  // Also returns true when Cerrar marks the notice done and notifies cambio_.
  if (EsperarHasta(l, limite, [&] { return *hecho; })) return;
  l.unlock();
  // It stays queued: a server that comes back still gets it, unless the
  // queue closes first.
  flog_.AddSeguro("Cola de alertas: " + descripcion + " sigue sin enviar tras " +
                  std::to_string(kEsperaAviso.count()) + " s; no se espera más");
}

void TAlertasEnCola::Cerrar() {
  // A concurrent second Cerrar waits here, then finds the thread joined and returns.
  std::lock_guard<std::mutex> cierre(cerrojo_cierre_);
  if (!hilo_.joinable()) return;
  size_t sin_enviar = 0;
  bool cortado = false;
  {
    std::unique_lock<std::mutex> l(cerrojo_);
    // Set first so no entry is accepted during the wait below.
    cerrada_ = true;
    sin_enviar = alertas_.size();
    alertas_.clear();
    // The notices still waiting keep what is left of their own time, no more.
    TInstante limite = reloj_.Ahora();
    // The wait ends at the latest notice limit. A notice due at T+10 s, closed at T+4 s, gets at
    // most 6 s more; with no notices the limit is now and nothing waits.
    for (const TEntrada& a : avisos_) limite = std::max(limite, a.limite);
    EsperarHasta(l, limite, [this] { return avisos_.empty() && !en_curso_; });
    sin_enviar += avisos_.size();
    // Marking hecho releases callers still waiting in EnviarAlerta.
    for (TEntrada& a : avisos_) *a.hecho = true;
    avisos_.clear();
    cortado = en_curso_;
    fin_ = true;
  }
  hay_.notify_all();
  cambio_.notify_all();
  // Cancelled outside cerrojo_ and before the join, so the join does not wait on a stalled sender.
  if (cortado && cancelar_) cancelar_();
  hilo_.join();
  std::string linea;
  if (sin_enviar > 0) linea = Cuenta(sin_enviar, "alerta sin enviar", "alertas sin enviar");
  // Both parts give "2 alertas sin enviar; se interrumpe el envío en curso".
  if (cortado) linea += (linea.empty() ? "" : "; ") + std::string("se interrumpe el envío en curso");
  if (!linea.empty()) flog_.AddSeguro("Cola de alertas cerrada: " + linea);
}
