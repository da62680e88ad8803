#pragma once
// Notifications to monitors: "code|key|value" datagrams, broadcast to every
// monitor (NotificarClientes) or sent to one (NotificarCliente). A message
// whose value is empty is never sent.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/reloj.h"

class EErrorSocket : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Sends one datagram. Texts are encoded as 7-bit ASCII ("?" for anything
// else) before sending. Raises EErrorSocket when it cannot be sent.
class TEmisorDatagramas {
 public:
  virtual ~TEmisorDatagramas() = default;
  virtual void Enviar(const std::string& ip, uint16_t puerto, const std::string& texto) = 0;
};

// The real sender: one IPv4 socket per datagram, broadcast allowed, closed
// right after sending.
class TEmisorUDP final : public TEmisorDatagramas {
 public:
  void Enviar(const std::string& ip, uint16_t puerto, const std::string& texto) override;
};

// How an event stream ("dame_eventos=") goes out: only the last lines of
// the log, and in bursts with a pause between them, so that one request of a
// few bytes can neither send megabytes nor fill the link.
struct TPautaEventos {
  size_t max_lineas = 2000;
  size_t rafaga = 20;
  std::chrono::milliseconds pausa{20};
};

class TNotificador {
 public:
  // difusion: destination of broadcasts (255.255.255.255 unless the
  // deployment names a directed broadcast address). monitores: when not
  // empty, broadcasts go to each of these addresses instead, so that the
  // callers' numbers in the notices need not reach the whole network.
  explicit TNotificador(TEmisorDatagramas& emisor, std::string difusion = "255.255.255.255",
                        std::vector<std::string> monitores = {}, TPautaEventos pauta = {});

  // Sends the last lines of a log file (CR LF, lone CR and LF end a line;
  // empty lines are skipped) as code "4" messages, paced by `reloj`. Stops
  // early once `cancelada` is set. A missing file sends nothing.
  void EnviarEventos(const std::string& fichero, const std::string& ip, uint16_t puerto, TReloj& reloj,
                     const std::atomic<bool>* cancelada = nullptr);
  const TPautaEventos& pauta() const { return pauta_; }

  void NotificarClientes(const std::string& codigo, const std::string& clave,
                         const std::string& valor);
  void NotificarCliente(const std::string& ip, uint16_t puerto, const std::string& codigo,
                        const std::string& clave, const std::string& valor);
  TEmisorDatagramas& emisor() { return emisor_; }

 private:
  TEmisorDatagramas& emisor_;
  std::string difusion_;
  std::vector<std::string> monitores_;
  TPautaEventos pauta_;
};
