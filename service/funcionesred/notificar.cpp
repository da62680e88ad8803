/*
 * Delivers "codigo|clave|valor" notices as UDP datagrams and keeps a bounded record of the
 * monitors seen lately. TEmisorUDP resolves a numeric address of either family and sends one
 * datagram. TNotificador builds each text, signs it once FijarClave has set a key and clock, and
 * sends it to the fixed monitors, the broadcast address or the registered monitors.
 * TRegistroMonitores maps each ip and port to its last-seen instant, dropping expired entries as
 * it is read. EnviarEventos replays the last lines of an events file to one client, in bursts with
 * pauses.
 */
#include "service/funcionesred/notificar.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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
  // AI_NUMERICHOST allows no name lookup: a host name in place of a literal address fails here and
  // raises the "not valid" error.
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
    // SO_BROADCAST is set on IPv4 sockets only, so a broadcast address can be sent to; its result
    // is not checked.
    const int si = 1;
    ::setsockopt(s, SOL_SOCKET, SO_BROADCAST, &si, sizeof si);
  }
  const std::string datos = Utf8AAscii7(texto);
  const ssize_t n = ::sendto(s, datos.data(), datos.size(), 0, destino->ai_addr, destino->ai_addrlen);
  // errno is saved before close and freeaddrinfo can change it, so the message reports the sendto
  // failure.
  const int e = errno;
  ::close(s);
  freeaddrinfo(destino);
  // A datagram sent only in part counts as a failure, just as an error does.
  if (n < 0 || static_cast<size_t>(n) != datos.size())
    throw EErrorSocket(std::string("Socket Error # ") + std::to_string(e) + " " + std::strerror(e));
}

TNotificador::TNotificador(TEmisorDatagramas& emisor, std::string difusion,
                           std::vector<std::string> monitores, TPautaEventos pauta)
    : emisor_(emisor), difusion_(std::move(difusion)), monitores_(std::move(monitores)), pauta_(pauta) {
  // A burst of 0 would make the modulus in EnviarEventos divide by zero, so it is raised to 1.
  if (pauta_.rafaga == 0) pauta_.rafaga = 1;
}

void TRegistroMonitores::Anotar(const std::string& ip, uint16_t puerto, TInstante ahora) {
  std::lock_guard<std::mutex> l(cerrojo_);
  const auto clave = std::make_pair(ip, puerto);
  // Only a new key on a full record causes eviction: expired entries go first, then, if the record
  // is still full, the entry with the oldest last-seen instant; a known key is only refreshed.
  if (!vistos_.count(clave) && vistos_.size() >= max_) {
    for (auto it = vistos_.begin(); it != vistos_.end();)
      it = Vigente(it->second, ahora) ? std::next(it) : vistos_.erase(it);
    if (vistos_.size() >= max_) {
      auto viejo = vistos_.begin();
      for (auto it = vistos_.begin(); it != vistos_.end(); ++it)
        if (it->second < viejo->second) viejo = it;
      vistos_.erase(viejo);
    }
  }
  vistos_[clave] = ahora;
}

std::vector<std::pair<std::string, uint16_t>> TRegistroMonitores::Vigentes(TInstante ahora) {
  std::lock_guard<std::mutex> l(cerrojo_);
  std::vector<std::pair<std::string, uint16_t>> r;
  // Reading also prunes, so expired monitors leave the record here as well as in Anotar.
  for (auto it = vistos_.begin(); it != vistos_.end();) {
    if (Vigente(it->second, ahora)) {
      r.push_back(it->first);
      ++it;
    } else {
      it = vistos_.erase(it);
    }
  }
  return r;
}

void TNotificador::FijarClave(const TClaveOrdenes& clave, TReloj& reloj) {
  firmante_ = std::make_unique<TFirmante>(clave, TSentidoFirma::aviso);
  // Preparar reads reloj_ whenever firmante_ is set, so the key and the clock are always set
  // together.
  reloj_ = &reloj;
}

std::string TNotificador::Preparar(const std::string& texto) {
  if (!firmante_) return texto;
  // Signed as it will travel: the sender's encoding leaves it as it is.
  const int64_t segundos =
      std::chrono::duration_cast<std::chrono::seconds>(reloj_->Ahora().time_since_epoch()).count();
  return firmante_->Firmar(Utf8AAscii7(texto), segundos);
}

void TNotificador::NotificarClientes(const std::string& codigo, const std::string& clave,
                                     const std::string& valor) {
  // An empty value sends nothing, not even to the broadcast address.
  if (valor.empty()) return;
  const std::string texto = Preparar(codigo + "|" + clave + "|" + valor);
  // A broadcast reaches the registered monitors of the network too: they
  // get no second copy, which they would refuse as played again.
  std::vector<std::pair<std::string, uint16_t>> destinos;
  for (const std::string& m : monitores_) destinos.emplace_back(m, kPuertoMonitor);
  // The broadcast address is used only when no fixed monitor is listed; otherwise registered
  // monitors are added after the fixed ones, skipping any ip and port already present, so fixed A
  // plus registered A and B yields A and B.
  if (monitores_.empty() && !difusion_.empty()) destinos.emplace_back(difusion_, kPuertoMonitor);
  else if (registro_ && reloj_) {
    for (auto& d : registro_->Vigentes(reloj_->Ahora()))
      if (std::find(destinos.begin(), destinos.end(), d) == destinos.end()) destinos.push_back(std::move(d));
  }
  // Every monitor gets its copy even when one address fails; the first
  // failure is raised afterwards, as a failed broadcast would be.
  std::string error;
  for (const auto& [ip, puerto] : destinos) {
    try {
      emisor_.Enviar(ip, puerto, texto);
    } catch (const EErrorSocket& e) {
      if (error.empty()) error = e.what();
    }
  }
  if (!error.empty()) throw EErrorSocket(error);
}

void TNotificador::EnviarEventos(const std::string& fichero, const std::string& ip, uint16_t puerto,
                                 TReloj& reloj, const std::atomic<bool>* cancelada) {
  if (fichero.empty()) return;
  // With no file name or an unreadable file, the replay sends nothing and reports nothing.
  std::ifstream f(fichero, std::ios::binary);
  if (!f) return;
  std::stringstream texto;
  texto << f.rdbuf();
  std::deque<std::string> ultimas;
  for (std::string& linea : PartirLineas(texto.str())) {
    if (linea.empty()) continue;
    ultimas.push_back(std::move(linea));
    // The deque keeps only the last max_lineas non-empty lines: with 3 as the limit and 5 lines,
    // the last 3 are sent.
    if (ultimas.size() > pauta_.max_lineas) ultimas.pop_front();
  }
  size_t enviadas = 0;
  for (const std::string& linea : ultimas) {
    if (cancelada && *cancelada) return;
    // Sleeps before each burst but the first: with a burst of 2 and 5 lines, it pauses before the
    // 3rd and the 5th; an exception from a send ends the replay.
    if (enviadas > 0 && enviadas % pauta_.rafaga == 0) reloj.Dormir(pauta_.pausa);
    NotificarCliente(ip, puerto, kCodEvento, "eventos", linea);
    ++enviadas;
  }
}

void TNotificador::NotificarCliente(const std::string& ip, uint16_t puerto,
                                    const std::string& codigo, const std::string& clave,
                                    const std::string& valor) {
  if (valor.empty()) return;
  // One datagram to the given client alone, signed as Preparar decides.
  emisor_.Enviar(ip, puerto, Preparar(codigo + "|" + clave + "|" + valor));
}
