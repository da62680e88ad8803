#include "service/funcionesred/notificar.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/protocolo.h"
#include "common/texto.h"

void TEmisorUDP::Enviar(const std::string& ip, uint16_t puerto, const std::string& texto) {
  sockaddr_in destino{};
  destino.sin_family = AF_INET;
  destino.sin_port = htons(puerto);
  if (inet_pton(AF_INET, ip.c_str(), &destino.sin_addr) != 1)
    throw EErrorSocket("Dirección no válida: " + ip);
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) throw EErrorSocket(std::string("Socket Error # ") + std::to_string(errno) + " " + std::strerror(errno));
  const int si = 1;
  ::setsockopt(s, SOL_SOCKET, SO_BROADCAST, &si, sizeof si);
  const std::string datos = Utf8AAscii7(texto);
  const ssize_t n = ::sendto(s, datos.data(), datos.size(), 0,
                             reinterpret_cast<const sockaddr*>(&destino), sizeof destino);
  const int e = errno;
  ::close(s);
  if (n < 0 || static_cast<size_t>(n) != datos.size())
    throw EErrorSocket(std::string("Socket Error # ") + std::to_string(e) + " " + std::strerror(e));
}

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

TNotificador::TNotificador(TEmisorDatagramas& emisor, std::string difusion)
    : emisor_(emisor), difusion_(std::move(difusion)) {}

void TNotificador::NotificarClientes(const std::string& codigo, const std::string& clave,
                                     const std::string& valor) {
  if (valor.empty()) return;
  emisor_.Enviar(difusion_, kPuertoMonitor, codigo + "|" + clave + "|" + valor);
}

void TNotificador::NotificarCliente(const std::string& ip, uint16_t puerto,
                                    const std::string& codigo, const std::string& clave,
                                    const std::string& valor) {
  if (valor.empty()) return;
  emisor_.Enviar(ip, puerto, codigo + "|" + clave + "|" + valor);
}
