#pragma once
// Notifications to monitors: "code|key|value" datagrams, sent to every
// monitor (NotificarClientes) or to one (NotificarCliente). A message whose
// value is empty is never sent. With the installation's key every one of
// them carries the authenticator of the service's datagrams
// (common/autenticacion.h).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/autenticacion.h"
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

// The monitors that signed a command lately, by the address and port it
// came from: where notices go when nobody asked for a broadcast. An entry
// lapses `vigencia` after its sender's last signed command (a monitor renews
// it well before); at most `max` are kept, the one heard longest ago giving
// way. Only holders of the key get in. Safe to call from several threads.
class TRegistroMonitores {
 public:
  explicit TRegistroMonitores(std::chrono::seconds vigencia = std::chrono::minutes(10), size_t max = 64)
      : vigencia_(vigencia), max_(max) {}
  void Anotar(const std::string& ip, uint16_t puerto, TInstante ahora);
  std::vector<std::pair<std::string, uint16_t>> Vigentes(TInstante ahora);

 private:
  bool Vigente(TInstante visto, TInstante ahora) const { return ahora >= visto && ahora - visto < vigencia_; }
  const std::chrono::seconds vigencia_;
  const size_t max_;
  std::mutex cerrojo_;  // guards vistos_
  std::map<std::pair<std::string, uint16_t>, TInstante> vistos_;
};

class TNotificador {
 public:
  // monitores: addresses that get every notice at port 6336. difusion:
  // without that list, where notices are broadcast; with neither, and
  // beside the list, notices go to the registered monitors (FijarRegistro),
  // so that the callers' numbers in them need not reach the whole network.
  explicit TNotificador(TEmisorDatagramas& emisor, std::string difusion = "255.255.255.255",
                        std::vector<std::string> monitores = {}, TPautaEventos pauta = {});

  // From now on every datagram but the bare "ACK" carries the
  // authenticator, stamped with `reloj`'s time.
  void FijarClave(const TClaveOrdenes& clave, TReloj& reloj);
  // Notices also go to the monitors of `registro` that are current by
  // `reloj` (both outlive this object).
  void FijarRegistro(TRegistroMonitores* registro, TReloj& reloj) {
    registro_ = registro;
    reloj_ = &reloj;
  }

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
  // The raw sender: what goes through it is not signed.
  TEmisorDatagramas& emisor() { return emisor_; }

 private:
  // The datagram as it goes out: 7-bit ASCII, signed when there is a key.
  std::string Preparar(const std::string& texto);

  TEmisorDatagramas& emisor_;
  std::unique_ptr<TFirmante> firmante_;
  TReloj* reloj_ = nullptr;
  TRegistroMonitores* registro_ = nullptr;
  std::string difusion_;
  std::vector<std::string> monitores_;
  TPautaEventos pauta_;
};
