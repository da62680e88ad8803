#pragma once
// Test kit of the network layer: the in-memory datagram sender.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "service/funcionesred/notificar.h"

// In-memory sender for tests: records every datagram.
class TEmisorMemoria final : public TEmisorDatagramas {
 public:
  struct TDatagrama {
    std::string ip;
    uint16_t puerto;
    std::string texto;
  };
  void Enviar(const std::string& ip, uint16_t puerto, const std::string& texto) override;
  std::vector<TDatagrama> Enviados();
  std::vector<std::string> Textos();
  void Vaciar();
  std::atomic<bool> fallar{false};  // raise EErrorSocket on every send

 private:
  std::mutex cerrojo_;  // guards enviados_
  std::vector<TDatagrama> enviados_;
};
