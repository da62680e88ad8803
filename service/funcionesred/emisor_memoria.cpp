/*
 * Stands in for the network sender: each datagram is kept in memory under one mutex, with its text
 * passed through the same Utf8AAscii7 conversion the UDP sender applies, so tests compare what
 * would go on the wire.
 */
#include "service/funcionesred/emisor_memoria.h"

#include "common/texto.h"

void TEmisorMemoria::Enviar(const std::string& ip, uint16_t puerto, const std::string& texto) {
  if (fallar) throw EErrorSocket("envío simulado fallido");
  std::lock_guard<std::mutex> l(cerrojo_);
  enviados_.push_back({ip, puerto, Utf8AAscii7(texto)});
}

std::vector<TEmisorMemoria::TDatagrama> TEmisorMemoria::Enviados() {
  std::lock_guard<std::mutex> l(cerrojo_);
  return enviados_;
}

std::vector<std::string> TEmisorMemoria::Textos() {
  std::lock_guard<std::mutex> l(cerrojo_);
  std::vector<std::string> r;
  for (const auto& d : enviados_) r.push_back(d.texto);
  return r;
}

void TEmisorMemoria::Vaciar() {
  std::lock_guard<std::mutex> l(cerrojo_);
  enviados_.clear();
}
