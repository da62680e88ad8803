#pragma once
// Alerts sent by a thread of their own. A modem that raises a connection or
// coverage alert goes back to its line at once: a mail server that stalls
// after its greeting may hold a message for the whole `espera`, and a modem
// held that long would let a call ring out unrecorded.
//
// The queue is bounded, so that a platform failing for hours while the mail
// server stalls does not pile up alerts that would arrive hours late: an
// alert equal to one still waiting (same kind, same text) is merged into it,
// and when kMaxEnCola customer and support alerts wait, the oldest of them
// is dropped for the new one. Each merge and drop is told in the main log.
//
// The start and stop notices (EnviarAlerta) are never dropped for room: they
// go ahead of the customer and support alerts waiting, and their caller
// waits for their delivery, but no longer than kEsperaAviso, so that a
// stalled mail server cannot hold the service's start or stop.
//
// Cerrar (the stop, after the stop notice): the notices still waiting get
// what is left of their kEsperaAviso, every other alert waiting is not sent
// (the main log says how many), a message still in flight after that is cut
// short through `cancelar` (the transport's cancel), the thread is joined,
// and later alerts are ignored with a line in the log. The destructor does
// the same.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/reloj.h"
#include "service/funcionesred/alertas.h"
#include "service/log/tflog.h"

class TAlertasEnCola final : public TAlertas {
 public:
  // Customer and support alerts that may wait at once. An alert is raised at
  // most every few seconds (an upload batch, a control pass, a modem's
  // reset cycle), and a stalled server takes up to `espera` per message: the
  // last 32 distinct ones are what is still worth telling.
  static constexpr size_t kMaxEnCola = 32;
  // The longest a start or stop notice's caller waits for its delivery. The
  // stop (control loop, this wait, the close) must end well inside systemd's
  // TimeoutStopSec=30.
  static constexpr std::chrono::seconds kEsperaAviso{10};

  // reloj: the clock the waits are measured by; flog: the main log;
  // cancelar: cuts the message in flight short (the transport returns at its
  // next check); empty when the sender cannot be interrupted.
  TAlertasEnCola(std::unique_ptr<TAlertas> dentro, TReloj& reloj, TFLog& flog,
                 std::function<void()> cancelar = {});
  ~TAlertasEnCola() override;
  TAlertasEnCola(const TAlertasEnCola&) = delete;
  TAlertasEnCola& operator=(const TAlertasEnCola&) = delete;

  void EnviarAlerta(const std::string& asunto, const std::string& cuerpo,
                    const std::string& adjunto = "") override;
  void AlertaCliente(const std::string& texto) override;
  void AlertaSoporte(const std::string& texto) override;
  void Cerrar() override;

  // Messages waiting, and the one in flight.
  size_t Pendientes();

 private:
  enum class TTipo { aviso, cliente, soporte };
  struct TEntrada {
    TTipo tipo = TTipo::cliente;
    std::string asunto;  // notices only
    std::string texto;   // the alert's text, or the notice's body
    std::string adjunto;
    int unidas = 0;           // equal alerts merged into this one
    TInstante limite{};       // notices: how long their caller waits
    std::shared_ptr<bool> hecho;  // notices: delivered or given up (under cerrojo_)
  };

  void PonerAlerta(TTipo tipo, const std::string& texto);
  void Bucle();
  void Entregar(const TEntrada& e);
  // Waits on cambio_ until `listo` holds or the clock reaches `limite`;
  // false when the time ran out. `l` holds cerrojo_.
  bool EsperarHasta(std::unique_lock<std::mutex>& l, TInstante limite,
                    const std::function<bool()>& listo);
  static std::string Describir(const TEntrada& e);

  std::unique_ptr<TAlertas> dentro_;
  TReloj& reloj_;
  TFLog& flog_;
  std::function<void()> cancelar_;

  std::mutex cerrojo_;  // guards avisos_, alertas_, en_curso_, cerrada_, fin_, descartadas_ and every TEntrada::hecho
  std::condition_variable hay_;     // work for the thread, or fin_
  std::condition_variable cambio_;  // a message finished, or the queue closed
  std::deque<TEntrada> avisos_;     // start and stop notices, in order
  std::deque<TEntrada> alertas_;    // customer and support alerts, oldest first
  bool en_curso_ = false;           // the thread is delivering a message
  bool cerrada_ = false;            // Cerrar has begun: nothing more is taken
  bool fin_ = false;                // the thread takes nothing more and ends
  size_t descartadas_ = 0;          // dropped for room since the start
  std::mutex cerrojo_cierre_;       // held by Cerrar until the thread is joined
  std::thread hilo_;
};
