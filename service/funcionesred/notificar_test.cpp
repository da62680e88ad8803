#include "service/funcionesred/notificar.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "service/funcionesred/emisor_memoria.h"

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

// A real datagram over loopback, encoded as 7-bit ASCII, in each family:
// the destination's text decides which.
TEST(Notificar, EmisorUDPReal) {
  const struct {
    int familia;
    const char* ip;
  } casos[] = {{AF_INET, "127.0.0.1"}, {AF_INET6, "::1"}};
  for (const auto& c : casos) {
    const int s = socket(c.familia, SOCK_DGRAM, 0);
    if (s < 0 && c.familia == AF_INET6) continue;  // a kernel without IPv6
    ASSERT_GE(s, 0);
    sockaddr_storage a{};
    socklen_t l;
    if (c.familia == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
      v4->sin_family = AF_INET;
      v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      l = sizeof *v4;
    } else {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
      v6->sin6_family = AF_INET6;
      v6->sin6_addr = in6addr_loopback;
      l = sizeof *v6;
    }
    if (bind(s, reinterpret_cast<sockaddr*>(&a), l) != 0 && c.familia == AF_INET6) {
      close(s);  // IPv6 present but without ::1
      continue;
    }
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &l);
    const uint16_t puerto = ntohs(c.familia == AF_INET ? reinterpret_cast<sockaddr_in*>(&a)->sin_port
                                                       : reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
    TEmisorUDP emisor;
    emisor.Enviar(c.ip, puerto, "1|COM3|Señal");
    pollfd p{s, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1) << c.ip;
    char b[64];
    const ssize_t n = recv(s, b, sizeof b, 0);
    EXPECT_EQ(std::string(b, static_cast<size_t>(n)), "1|COM3|Se?al") << c.ip;
    close(s);
  }
  TEmisorUDP emisor;
  for (const char* mala : {"no-es-ip", "", "10.0.0.300", "::g"})
    EXPECT_THROW(emisor.Enviar(mala, 6336, "x"), EErrorSocket) << mala;
}
