// The datagram listener on UDP 6336 (network namespace only): every datagram
// reaches the GUI thread, in order, one at a time; commands leave from 6336.
#include "monitor/main/escucha_udp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QThread>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "monitor/prueba/prueba_visor.h"

namespace {

bool EnEspacioDeRed() { return std::getenv("NIMBO_NETNS") != nullptr; }

// A socket on 127.0.0.1:6337 standing for the service.
class TPuertoServicio {
 public:
  TPuertoServicio() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(6337);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    enlazado = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~TPuertoServicio() { ::close(fd_); }
  // Waits for one datagram; its text and the sender's port.
  bool Recibir(std::string& texto, int& puerto) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 2000) != 1) return false;
    char b[9000];
    sockaddr_in de{};
    socklen_t l = sizeof de;
    const ssize_t n = ::recvfrom(fd_, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&de), &l);
    if (n < 0) return false;
    texto.assign(b, static_cast<size_t>(n));
    puerto = ntohs(de.sin_port);
    return true;
  }
  // Sends to the monitor's port.
  void Enviar(const std::string& texto) {
    sockaddr_in d{};
    d.sin_family = AF_INET;
    d.sin_port = htons(6336);
    d.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd_, texto.data(), texto.size(), 0, reinterpret_cast<sockaddr*>(&d), sizeof d);
  }
  bool enlazado = false;

 private:
  int fd_ = -1;
};

}  // namespace

TEST(EscuchaUDP, EnOrdenUnoAUnoEnElHiloDeLaVentana) {
  if (!EnEspacioDeRed()) GTEST_SKIP() << "needs scripts/test (network namespace)";
  TPuertoServicio servicio;
  ASSERT_TRUE(servicio.enlazado);
  TEscuchaUDP escucha(6336);
  QString error;
  ASSERT_TRUE(escucha.Activar(error)) << error.toStdString();
  EXPECT_TRUE(escucha.Activar(error)) << "a second activation keeps the first";

  QStringList recibidos;
  QStringList remitentes;
  bool dentro = false;
  bool reentrada = false;
  bool fuera_de_hilo = false;
  QObject::connect(&escucha, &TEscuchaUDP::Recibido, [&](const QString& de, const QByteArray& datos) {
    reentrada |= dentro;
    fuera_de_hilo |= QThread::currentThread() != QCoreApplication::instance()->thread();
    dentro = true;
    // A handler that lets window messages run must not see the next datagram.
    QCoreApplication::processEvents();
    recibidos << QString::fromUtf8(datos);
    remitentes << de;
    dentro = false;
  });
  constexpr int kTotal = 200;
  std::thread emisor([&servicio] {
    for (int i = 0; i < kTotal; ++i) {
      servicio.Enviar(std::to_string(i));
      // Below the socket buffer: every datagram must arrive.
      if (i % 20 == 19) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    servicio.Enviar(std::string(9000, 'x'));  // longer than the protocol allows: dropped
    servicio.Enviar("fin");
  });
  EXPECT_TRUE(EsperarQue([&] { return recibidos.contains("fin"); }, 10000));
  emisor.join();
  ASSERT_EQ(recibidos.size(), kTotal + 1);
  for (int i = 0; i < kTotal; ++i) ASSERT_EQ(recibidos[i], QString::number(i));
  EXPECT_FALSE(reentrada);
  EXPECT_FALSE(fuera_de_hilo);
  EXPECT_EQ(remitentes.value(0), "127.0.0.1");

  // Commands leave from the listener's own port.
  ASSERT_TRUE(escucha.Enviar("LOCALHOST", 6337, "dame_estado", error)) << error.toStdString();
  std::string texto;
  int puerto = 0;
  ASSERT_TRUE(servicio.Recibir(texto, puerto));
  EXPECT_EQ(texto, "dame_estado");
  EXPECT_EQ(puerto, 6336);
  EXPECT_FALSE(escucha.Enviar("nombre.que.no.existe.invalid", 6337, "x", error));
}

TEST(EscuchaUDP, SeDestruyeConUnDatagramaPendiente) {
  if (!EnEspacioDeRed()) GTEST_SKIP() << "needs scripts/test (network namespace)";
  TPuertoServicio servicio;
  auto escucha = std::make_unique<TEscuchaUDP>(6336);
  QString error;
  ASSERT_TRUE(escucha->Activar(error));
  int atendidos = 0;
  QObject::connect(escucha.get(), &TEscuchaUDP::Recibido, escucha.get(), [&] { ++atendidos; });
  // The listener hands it over and waits; nobody runs the event loop.
  servicio.Enviar("0|servicio|iniciado");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  escucha.reset();  // must not hang
  QCoreApplication::processEvents();  // the pending hand-over is dropped with its receiver
  EXPECT_EQ(atendidos, 0);
}
