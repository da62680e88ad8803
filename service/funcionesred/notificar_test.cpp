#include "service/funcionesred/notificar.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

TEST(Notificar, FormaYValorVacio) {
  TEmisorMemoria m;
  TNotificador n(m);
  n.NotificarClientes("0", "servicio", "iniciado");
  n.NotificarClientes("0", "ip", "");  // never sent with an empty value
  n.NotificarClientes("2", "", "refresco");
  n.NotificarCliente("10.0.0.7", 6336, "4", "eventos", "[10:00:00] Cambio de versión");
  const auto e = m.Enviados();
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].ip, "255.255.255.255");
  EXPECT_EQ(e[0].puerto, 6336);
  EXPECT_EQ(e[0].texto, "0|servicio|iniciado");
  EXPECT_EQ(e[1].texto, "2||refresco");
  EXPECT_EQ(e[2].ip, "10.0.0.7");
  EXPECT_EQ(e[2].texto, "4|eventos|[10:00:00] Cambio de versi?n");
}

// A real datagram over loopback, encoded as 7-bit ASCII.
TEST(Notificar, EmisorUDPReal) {
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t l = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &l);
  TEmisorUDP emisor;
  emisor.Enviar("127.0.0.1", ntohs(a.sin_port), "1|COM3|Señal");
  pollfd p{s, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 2000), 1);
  char b[64];
  const ssize_t n = recv(s, b, sizeof b, 0);
  EXPECT_EQ(std::string(b, static_cast<size_t>(n)), "1|COM3|Se?al");
  close(s);
  EXPECT_THROW(emisor.Enviar("no-es-ip", 6336, "x"), EErrorSocket);
}
