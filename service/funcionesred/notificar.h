#pragma once
// Notifications to monitors: "code|key|value" datagrams, broadcast to every
// monitor (NotificarClientes) or sent to one (NotificarCliente). A message
// whose value is empty is never sent.
#include <cstdint>
#include <stdexcept>
#include <string>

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

class TNotificador {
 public:
  // difusion: destination of broadcasts (255.255.255.255 unless the
  // deployment names a directed broadcast address).
  explicit TNotificador(TEmisorDatagramas& emisor, std::string difusion = "255.255.255.255");

  void NotificarClientes(const std::string& codigo, const std::string& clave,
                         const std::string& valor);
  void NotificarCliente(const std::string& ip, uint16_t puerto, const std::string& codigo,
                        const std::string& clave, const std::string& valor);
  TEmisorDatagramas& emisor() { return emisor_; }

 private:
  TEmisorDatagramas& emisor_;
  std::string difusion_;
};
