#include "service/funcionesred/notificar.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>

#include "common/protocolo.h"
#include "common/texto.h"

void TEmisorUDP::Enviar(const std::string& ip, uint16_t puerto, const std::string& texto) {
  // The address names its family: a monitor that asked over IPv6 is answered
  // over IPv6 (a link-local one carries its interface, "fe80::1%eth0").
  addrinfo pista{};
  pista.ai_family = AF_UNSPEC;
  pista.ai_socktype = SOCK_DGRAM;
  pista.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* destino = nullptr;
  if (ip.empty() || getaddrinfo(ip.c_str(), std::to_string(puerto).c_str(), &pista, &destino) != 0 ||
      destino == nullptr)
    throw EErrorSocket("Dirección no válida: " + ip);
  const int familia = destino->ai_family;
  const int s = ::socket(familia, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    const int e = errno;
    freeaddrinfo(destino);
    throw EErrorSocket(std::string("Socket Error # ") + std::to_string(e) + " " + std::strerror(e));
  }
  if (familia == AF_INET) {
    const int si = 1;
    ::setsockopt(s, SOL_SOCKET, SO_BROADCAST, &si, sizeof si);
  }
  const std::string datos = Utf8AAscii7(texto);
  const ssize_t n = ::sendto(s, datos.data(), datos.size(), 0, destino->ai_addr, destino->ai_addrlen);
  const int e = errno;
  ::close(s);
  freeaddrinfo(destino);
  if (n < 0 || static_cast<size_t>(n) != datos.size())
    throw EErrorSocket(std::string("Socket Error # ") + std::to_string(e) + " " + std::strerror(e));
}

TNotificador::TNotificador(TEmisorDatagramas& emisor, std::string difusion,
                           std::vector<std::string> monitores, TPautaEventos pauta)
    : emisor_(emisor), difusion_(std::move(difusion)), monitores_(std::move(monitores)), pauta_(pauta) {
  if (pauta_.rafaga == 0) pauta_.rafaga = 1;
}

void TNotificador::NotificarClientes(const std::string& codigo, const std::string& clave,
                                     const std::string& valor) {
  if (valor.empty()) return;
  const std::string texto = codigo + "|" + clave + "|" + valor;
  if (monitores_.empty()) {
    emisor_.Enviar(difusion_, kPuertoMonitor, texto);
    return;
  }
  // Every listed monitor gets its copy even when one address fails; the
  // first failure is raised afterwards, as a failed broadcast would be.
  std::string error;
  for (const std::string& m : monitores_) {
    try {
      emisor_.Enviar(m, kPuertoMonitor, texto);
    } catch (const EErrorSocket& e) {
      if (error.empty()) error = e.what();
    }
  }
  if (!error.empty()) throw EErrorSocket(error);
}

void TNotificador::EnviarEventos(const std::string& fichero, const std::string& ip, uint16_t puerto,
                                 TReloj& reloj, const std::atomic<bool>* cancelada) {
  if (fichero.empty()) return;
  std::ifstream f(fichero, std::ios::binary);
  if (!f) return;
  std::stringstream texto;
  texto << f.rdbuf();
  std::deque<std::string> ultimas;
  for (std::string& linea : PartirLineas(texto.str())) {
    if (linea.empty()) continue;
    ultimas.push_back(std::move(linea));
    if (ultimas.size() > pauta_.max_lineas) ultimas.pop_front();
  }
  size_t enviadas = 0;
  for (const std::string& linea : ultimas) {
    if (cancelada && *cancelada) return;
    if (enviadas > 0 && enviadas % pauta_.rafaga == 0) reloj.Dormir(pauta_.pausa);
    NotificarCliente(ip, puerto, kCodEvento, "eventos", linea);
    ++enviadas;
  }
}

void TNotificador::NotificarCliente(const std::string& ip, uint16_t puerto,
                                    const std::string& codigo, const std::string& clave,
                                    const std::string& valor) {
  if (valor.empty()) return;
  emisor_.Enviar(ip, puerto, codigo + "|" + clave + "|" + valor);
}
