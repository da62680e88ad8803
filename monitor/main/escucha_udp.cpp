/*
 * Listens on one UDP port and hands each datagram to the Qt thread, one at a time. Activar binds
 * an IPv4 socket (and an IPv6 one where the system allows it) and starts a thread that polls them
 * together with a wake-up eventfd. For each datagram, the thread stores the sender and bytes under
 * the mutex, signals a second eventfd that a QSocketNotifier turns into Atender on the object's
 * thread, and waits until Atender has emitted Recibido. Enviar needs Activar first and sends over
 * IPv4 only. The destructor sets parar_, wakes the thread and joins it before closing anything.
 */
#include "monitor/main/escucha_udp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QSocketNotifier>

#include <cerrno>
#include <cstring>

#include "common/protocolo.h"
#include "monitor/funciones/sonda.h"

TEscuchaUDP::TEscuchaUDP(uint16_t puerto, QObject* padre) : QObject(padre), puerto_(puerto) {}

// Order matters: parar_ with notify_all frees a thread waiting in Entregar, and the write to
// despertar_ ends its poll. The join comes before the descriptors are closed, and the notifier is
// deleted before its descriptor is closed.
TEscuchaUDP::~TEscuchaUDP() {
  {
    std::lock_guard<std::mutex> l(cerrojo_);
    parar_ = true;
  }
  cambio_.notify_all();
  if (despertar_ >= 0) {
    const uint64_t uno = 1;
    [[maybe_unused]] const ssize_t n = ::write(despertar_, &uno, sizeof uno);
  }
  if (hilo_.joinable()) hilo_.join();
  delete notificador_;
  for (int fd : {fd4_, fd6_, despertar_, aviso_})
    if (fd >= 0) ::close(fd);
}

// Nothing happens once the IPv4 socket is open. Its address is left zeroed, so it listens on every
// IPv4 address; any failure here is an error, unlike IPv6.
bool TEscuchaUDP::Activar(QString& error) {
  if (fd4_ >= 0) return true;
  const int s4 = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s4 < 0) {
    error = QString("Socket Error # %1 %2").arg(errno).arg(std::strerror(errno));
    return false;
  }
  const int si = 1;
  // Monitors of several users of one computer each hear the broadcasts.
  ::setsockopt(s4, SOL_SOCKET, SO_REUSEADDR, &si, sizeof si);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(puerto_);
  if (::bind(s4, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    error = QString("No se puede escuchar en el puerto UDP %1: %2").arg(puerto_).arg(std::strerror(errno));
    ::close(s4);
    return false;
  }
  fd4_ = s4;
  // IPv6 is a second listener where the system has it; its absence is not an error.
  const int s6 = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // IPV6_V6ONLY keeps this socket to IPv6 traffic, so it does not compete with the IPv4 socket
  // bound to the same port.
  if (s6 >= 0) {
    ::setsockopt(s6, IPPROTO_IPV6, IPV6_V6ONLY, &si, sizeof si);
    ::setsockopt(s6, SOL_SOCKET, SO_REUSEADDR, &si, sizeof si);
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    a6.sin6_port = htons(puerto_);
    a6.sin6_addr = in6addr_any;
    if (::bind(s6, reinterpret_cast<sockaddr*>(&a6), sizeof a6) == 0)
      fd6_ = s6;
    else
      ::close(s6);
  }
  // despertar_ blocks and is only polled; aviso_ does not block, so a read in Atender after its
  // counter was already taken returns at once. The thread starts last, once every descriptor
  // exists.
  despertar_ = ::eventfd(0, EFD_CLOEXEC);
  aviso_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  notificador_ = new QSocketNotifier(aviso_, QSocketNotifier::Read, this);
  connect(notificador_, &QSocketNotifier::activated, this, &TEscuchaUDP::Atender);
  hilo_ = std::thread([this] { Escuchar(); });
  return true;
}

bool TEscuchaUDP::Enviar(const QString& host, uint16_t puerto, const QByteArray& datos, QString& error) {
  if (fd4_ < 0) {
    error = "El socket UDP no está activo";
    return false;
  }
  in_addr destino{};
  if (!ResolverIPv4(host, destino)) {
    error = "No se puede resolver " + host;
    return false;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(puerto);
  a.sin_addr = destino;
  const ssize_t n = ::sendto(fd4_, datos.constData(), static_cast<size_t>(datos.size()), 0,
                             reinterpret_cast<sockaddr*>(&a), sizeof a);
  // A send that is partial or failed counts as an error.
  if (n != datos.size()) {
    error = QString("Socket Error # %1 %2").arg(errno).arg(std::strerror(errno));
    return false;
  }
  return true;
}

void TEscuchaUDP::Escuchar() {
  while (true) {
    pollfd p[3] = {{despertar_, POLLIN, 0}, {fd4_, POLLIN, 0}, {fd6_, POLLIN, 0}};
    const nfds_t n = fd6_ >= 0 ? 3 : 2;
    // No timeout. An interrupted poll is retried, and any other error ends the thread.
    if (::poll(p, n, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Any event on the wake-up descriptor ends the thread before the sockets are read.
    if (p[0].revents != 0) return;
    for (nfds_t i = 1; i < n; ++i) {
      if ((p[i].revents & POLLIN) == 0) continue;
      char b[kTamMaxDatagrama];
      sockaddr_storage de{};
      socklen_t l = sizeof de;
      // MSG_TRUNC gives the real length: a longer datagram is dropped unread.
      const ssize_t r = ::recvfrom(p[i].fd, b, sizeof b, MSG_TRUNC, reinterpret_cast<sockaddr*>(&de), &l);
      if (r < 0 || static_cast<size_t>(r) > sizeof b) continue;
      char texto[INET6_ADDRSTRLEN] = {};
      if (de.ss_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&de)->sin_addr, texto, sizeof texto);
      else
        ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&de)->sin6_addr, texto, sizeof texto);
      Entregar(QString::fromLatin1(texto), QByteArray(b, static_cast<int>(r)));
      // Checked after each delivery, since the destructor may have run while Entregar waited.
      std::lock_guard<std::mutex> g(cerrojo_);
      if (parar_) return;
    }
  }
}

void TEscuchaUDP::Entregar(const QString& remitente, const QByteArray& datos) {
  {
    std::lock_guard<std::mutex> l(cerrojo_);
    pendiente_remitente_ = remitente;
    pendiente_datos_ = datos;
    hay_pendiente_ = true;
    atendido_ = false;
  }
  // Only a wake-up crosses through the event loop; the datagram crosses under
  // our own lock.
  const uint64_t uno = 1;
  [[maybe_unused]] const ssize_t n = ::write(aviso_, &uno, sizeof uno);
  std::unique_lock<std::mutex> l(cerrojo_);
  // The thread stays here until the datagram has been handled, so one pending slot is enough: the
  // next datagram cannot overwrite it.
  cambio_.wait(l, [this] { return atendido_ || parar_; });
}

// Reading resets the eventfd counter. With nothing pending, it returns without emitting.
void TEscuchaUDP::Atender() {
  uint64_t cuenta = 0;
  [[maybe_unused]] const ssize_t n = ::read(aviso_, &cuenta, sizeof cuenta);
  QString de;
  QByteArray bytes;
  {
    std::lock_guard<std::mutex> l(cerrojo_);
    if (!hay_pendiente_) return;
    hay_pendiente_ = false;
    de = std::move(pendiente_remitente_);
    bytes = std::move(pendiente_datos_);
  }
  // Emitted with the lock released. atendido_ is set only after emit returns, so the listener
  // thread waits until the slots connected directly have handled the datagram.
  emit Recibido(de, bytes);
  {
    std::lock_guard<std::mutex> l(cerrojo_);
    atendido_ = true;
  }
  cambio_.notify_all();
}
