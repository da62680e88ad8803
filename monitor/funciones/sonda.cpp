/*
 * Resolves host names to IPv4, sends one ICMP echo and waits for its reply, and probes the
 * monitored service over UDP. ResolverIPv4 serves both HacerPing and ServicioResponde.
 * ServicioResponde pings first, except for a lower-case "localhost", then sends "ACK?" to
 * kPuertoServicio and reads a single datagram. Each socket is held by TDescriptor, so it is closed
 * on every return. Both waits poll against a deadline fixed once on the steady clock, so retries
 * and discarded packets never lengthen them.
 */
#include "monitor/funciones/sonda.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>

#include <cerrno>
#include <cstring>
#include <thread>

#include "common/protocolo.h"

using namespace std::chrono;

// Only the first result is used. The AF_INET hint makes ai_addr a sockaddr_in, and the SOCK_DGRAM
// hint avoids one entry per socket type.
bool ResolverIPv4(const QString& host, in_addr& direccion) {
  addrinfo pista{};
  pista.ai_family = AF_INET;
  pista.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.toUtf8().constData(), nullptr, &pista, &res) != 0 || res == nullptr) return false;
  direccion = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
  freeaddrinfo(res);
  return true;
}

namespace {

// Closes a descriptor on every way out.
class TDescriptor {
 public:
  explicit TDescriptor(int fd) : fd_(fd) {}
  ~TDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  TDescriptor(const TDescriptor&) = delete;
  TDescriptor& operator=(const TDescriptor&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Computes the Internet checksum: big-endian 16-bit words are summed, an odd last byte is padded
// with a zero low byte, carries are folded back in and the sum is complemented. For example, bytes
// 01 02 03 sum to 0x0102 + 0x0300 = 0x0402, which gives 0xFBFD.
uint16_t SumaComprobacion(const unsigned char* p, size_t n) {
  uint32_t s = 0;
  for (size_t i = 0; i + 1 < n; i += 2) s += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  if (n % 2) s += static_cast<uint32_t>(p[n - 1] << 8);
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<uint16_t>(~s);
}

}  // namespace

bool HacerPing(const QString& host, milliseconds espera) {
  in_addr destino{};
  if (!ResolverIPv4(host, destino)) return false;
  // The datagram kind needs net.ipv4.ping_group_range to cover our group; the
  // raw kind needs CAP_NET_RAW. Either does.
  bool crudo = false;
  // The unprivileged datagram kind is tried first, and the raw kind only when that fails.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) {
    fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    crudo = true;
  }
  if (fd < 0) return false;
  TDescriptor s(fd);

  // The counter persists across calls, so a late reply to an earlier ping carries an older
  // sequence number and is skipped. It wraps after 65535.
  static uint16_t secuencia = 0;
  const uint16_t id = static_cast<uint16_t>(::getpid());
  const uint16_t seq = ++secuencia;
  unsigned char paquete[16] = {};
  icmphdr* cab = reinterpret_cast<icmphdr*>(paquete);
  cab->type = ICMP_ECHO;
  cab->un.echo.id = htons(id);  // the datagram kind replaces it with its own port
  cab->un.echo.sequence = htons(seq);
  std::memcpy(paquete + sizeof(icmphdr), "NIMBO\0\0", 8);
  // The sum is taken while the checksum field is still zero from the initialiser. It is computed
  // as a big-endian value, hence the htons.
  const uint16_t suma = SumaComprobacion(paquete, sizeof paquete);
  cab->checksum = htons(suma);

  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr = destino;
  if (::sendto(s.fd(), paquete, sizeof paquete, 0, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0)
    return false;

  const auto limite = steady_clock::now() + espera;
  while (true) {
    // The remaining time is recomputed on each pass, so a skipped datagram or an EINTR leaves the
    // deadline unchanged.
    const auto queda = duration_cast<milliseconds>(limite - steady_clock::now()).count();
    if (queda <= 0) return false;
    pollfd p{s.fd(), POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(queda));
    if (r < 0 && errno == EINTR) continue;
    // A timeout (r == 0) and any error other than EINTR both count as no reply.
    if (r <= 0) return false;
    unsigned char b[1500];
    sockaddr_in de{};
    socklen_t l = sizeof de;
    const ssize_t n = ::recvfrom(s.fd(), b, sizeof b, 0, reinterpret_cast<sockaddr*>(&de), &l);
    if (n <= 0) continue;
    size_t desde = 0;
    if (crudo) {
      // A raw socket hands over the IP header too, and every ICMP message
      // that reaches this computer.
      desde = static_cast<size_t>((b[0] & 0x0f) * 4);
    }
    if (static_cast<size_t>(n) < desde + sizeof(icmphdr)) continue;
    const icmphdr* resp = reinterpret_cast<const icmphdr*>(b + desde);
    // Only an echo reply from the pinged address is accepted. Any other ICMP message is read and
    // ignored.
    if (resp->type != ICMP_ECHOREPLY || de.sin_addr.s_addr != destino.s_addr) continue;
    if (ntohs(resp->un.echo.sequence) != seq) continue;
    // The identifier is checked only on a raw socket, because the datagram kind replaces it.
    if (crudo && ntohs(resp->un.echo.id) != id) continue;
    return true;
  }
}

bool ServicioResponde(const QString& servidor, int& motivo) {
  motivo = kSondaSinMotivo;
  // Only the exact lower-case "localhost" skips the ping. "LOCALHOST" and addresses are pinged,
  // and a failed ping means kSondaServidorMudo.
  if (servidor != "localhost" && !HacerPing(servidor)) {
    motivo = kSondaServidorMudo;
    return false;
  }
  in_addr destino{};
  if (!ResolverIPv4(servidor, destino)) {
    motivo = kSondaErrorSocket;
    return false;
  }
  // A new socket gets an ephemeral source port of its own, and the service answers to that port.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    motivo = kSondaErrorSocket;
    return false;
  }
  TDescriptor s(fd);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kPuertoServicio);
  a.sin_addr = destino;
  static const char kSonda[] = "ACK?";
  // The four bytes are sent without the terminator.
  if (::sendto(s.fd(), kSonda, 4, 0, reinterpret_cast<sockaddr*>(&a), sizeof a) != 4) {
    motivo = kSondaErrorSocket;
    return false;
  }
  // The 2000 ms reply window starts only after this pause and one round of pending window events.
  std::this_thread::sleep_for(milliseconds(100));
  QCoreApplication::processEvents();

  const auto limite = steady_clock::now() + milliseconds(2000);
  while (true) {
    const auto queda = duration_cast<milliseconds>(limite - steady_clock::now()).count();
    // A timeout returns false and leaves motivo as kSondaSinMotivo.
    if (queda <= 0) return false;
    pollfd p{s.fd(), POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(queda));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      motivo = kSondaErrorSocket;
      return false;
    }
    if (r == 0) return false;
    char b[kTamMaxDatagrama];
    const ssize_t n = ::recv(s.fd(), b, sizeof b, 0);
    // One datagram is read, whatever it says; a refused port (ICMP
    // unreachable) shows as an error on this socket and counts as silence.
    if (n < 0) return false;
    // Only the first datagram counts, and it must be exactly the three bytes "ACK". "ACK " or
    // "ack" give false.
    return QByteArray(b, static_cast<int>(n)) == "ACK";
  }
}
