// The probe against real sockets: a stand-in service on UDP 6337 of the
// private network namespace.
#include "monitor/funciones/sonda.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono;

namespace {

// Answers every "ACK?" on 127.0.0.1:6337 with `respuesta` (nothing when empty)
// to the probe's own address and port.
class TServicioFalso {
 public:
  explicit TServicioFalso(std::string respuesta) : respuesta_(std::move(respuesta)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int si = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &si, sizeof si);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(6337);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    enlazado_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    // The 50 ms poll lets the thread notice parar_ soon after destruction begins.
    hilo_ = std::thread([this] {
      while (!parar_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) != 1) continue;
        char b[100];
        sockaddr_in de{};
        socklen_t l = sizeof de;
        const ssize_t n = ::recvfrom(fd_, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&de), &l);
        if (n <= 0) continue;
        // Every datagram is counted, whatever its content.
        recibidos_++;
        // The sender's port is recorded so the test can tell which socket the probe used.
        puerto_sonda_ = ntohs(de.sin_port);
        // An empty reply text makes the fake service stay silent.
        if (!respuesta_.empty())
          ::sendto(fd_, respuesta_.data(), respuesta_.size(), 0, reinterpret_cast<sockaddr*>(&de), l);
      }
    });
  }
  ~TServicioFalso() {
    parar_ = true;
    // The thread is joined before the descriptor is closed, so it never polls a closed descriptor.
    hilo_.join();
    ::close(fd_);
  }
  bool enlazado_ = false;
  std::atomic<int> recibidos_{0};
  std::atomic<int> puerto_sonda_{0};

 private:
  std::string respuesta_;
  int fd_ = -1;
  std::atomic<bool> parar_{false};
  std::thread hilo_;
};

// Tests that need real networking run only when NIMBO_NETNS is set.
bool EnEspacioDeRed() { return std::getenv("NIMBO_NETNS") != nullptr; }

}  // namespace

TEST(Sonda, PingDeLaPropiaMaquinaYDeUnaDireccionMuda) {
  if (!EnEspacioDeRed()) GTEST_SKIP() << "needs scripts/test (network namespace)";
  EXPECT_TRUE(HacerPing("127.0.0.1"));
  EXPECT_TRUE(HacerPing("LOCALHOST"));
  const auto t0 = steady_clock::now();
  EXPECT_FALSE(HacerPing("10.255.255.1", milliseconds(300)));  // routed into lo, answered by nobody
  // The call must have waited out nearly the full 300 ms, with 10 ms of slack.
  EXPECT_GE(steady_clock::now() - t0, milliseconds(290));
  // A name that cannot be resolved fails without sending anything.
  EXPECT_FALSE(HacerPing("nombre.que.no.existe.invalid", milliseconds(300)));
}

TEST(Sonda, ServicioRespondeSoloConAckExacto) {
  if (!EnEspacioDeRed()) GTEST_SKIP() << "needs scripts/test (network namespace)";
  struct {
    const char* respuesta;
    bool responde;
  } casos[] = {{"ACK", true}, {"ACK ", false}, {"NACK", false}, {"ack", false}, {"", false}};
  for (const auto& c : casos) {
    TServicioFalso servicio(c.respuesta);
    ASSERT_TRUE(servicio.enlazado_);
    // Silence costs the full wait: one server name is enough for it.
    const std::vector<const char*> servidores =
        *c.respuesta ? std::vector<const char*>{"localhost", "LOCALHOST", "127.0.0.1"}
                     : std::vector<const char*>{"LOCALHOST"};
    for (const char* servidor : servidores) {
      int motivo = -1;
      EXPECT_EQ(ServicioResponde(servidor, motivo), c.responde) << c.respuesta << " " << servidor;
      // A wrong or missing reply still leaves motivo as kSondaSinMotivo, because only a silent
      // ping or a socket failure sets a reason.
      EXPECT_EQ(motivo, kSondaSinMotivo);
      EXPECT_NE(servicio.puerto_sonda_.load(), 6336) << "the probe uses a socket of its own";
    }
    // Each server name produces exactly one probe datagram.
    EXPECT_EQ(servicio.recibidos_.load(), static_cast<int>(servidores.size()));
  }
}

TEST(Sonda, ServidorMudoEsMotivoUno) {
  if (!EnEspacioDeRed()) GTEST_SKIP() << "needs scripts/test (network namespace)";
  int motivo = -1;
  // The ping goes unanswered, so the call returns kSondaServidorMudo before any datagram is sent.
  EXPECT_FALSE(ServicioResponde("10.255.255.1", motivo));
  EXPECT_EQ(motivo, kSondaServidorMudo);
}
