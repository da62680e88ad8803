#include "service/funcionesred/notificar.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "common/reloj_simulado.h"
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

// An event stream is the log's last lines only, in order, in bursts with a
// pause between them: one request can neither send the whole log nor fill
// the link in one go. A stream asked to stop sends no more.
TEST(Notificar, EventosAcotadosYPausados) {
  char plantilla[] = "/tmp/notificar_test_XXXXXX";
  ASSERT_NE(mkdtemp(plantilla), nullptr);
  const std::string carpeta = std::string(plantilla) + "/";
  const std::string fichero = carpeta + "log.txt";
  {
    std::ofstream f(fichero, std::ios::binary);
    for (int i = 1; i <= 500; ++i) f << "[10:00:00] linea " << i << (i % 2 ? "\r\n" : "\n") << (i == 250 ? "\r\n" : "");
  }
  TEmisorMemoria m;
  TPautaEventos pauta;
  pauta.max_lineas = 45;
  pauta.rafaga = 10;
  pauta.pausa = std::chrono::milliseconds(30);
  TNotificador n(m, "255.255.255.255", {}, pauta);
  TRelojSimulado reloj(TInstante{});
  n.EnviarEventos(fichero, "10.0.0.7", 40000, reloj);
  const auto e = m.Enviados();
  ASSERT_EQ(e.size(), 45u);
  for (size_t i = 0; i < e.size(); ++i) {
    EXPECT_EQ(e[i].ip, "10.0.0.7");
    EXPECT_EQ(e[i].puerto, 40000);
    EXPECT_EQ(e[i].texto, "4|eventos|[10:00:00] linea " + std::to_string(456 + i));
  }
  // 45 lines in bursts of 10: four pauses between five bursts.
  EXPECT_EQ(reloj.Dormido(), std::chrono::milliseconds(4 * 30));

  m.Vaciar();
  std::atomic<bool> cancelada{true};
  n.EnviarEventos(fichero, "10.0.0.7", 40000, reloj, &cancelada);
  EXPECT_TRUE(m.Enviados().empty());
  n.EnviarEventos(carpeta + "no_existe.txt", "10.0.0.7", 40000, reloj);
  EXPECT_TRUE(m.Enviados().empty());
  std::filesystem::remove_all(carpeta);
}

// With a list of monitors the notices go to each of them and to no
// broadcast address; the answers to one requester are not multiplied.
TEST(Notificar, SoloALosMonitoresDeLaLista) {
  TEmisorMemoria m;
  TNotificador n(m, "192.168.1.255", {"192.168.1.20", "192.168.1.21"});
  n.NotificarClientes("2", "", "refresco");
  n.NotificarCliente("192.168.1.20", 50123, "0", "codinst", "0A1B2C3D");
  const auto e = m.Enviados();
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].ip, "192.168.1.20");
  EXPECT_EQ(e[1].ip, "192.168.1.21");
  EXPECT_EQ(e[0].texto, "2||refresco");
  EXPECT_EQ(e[1].texto, "2||refresco");
  EXPECT_EQ(e[2].ip, "192.168.1.20");
  EXPECT_EQ(e[2].puerto, 50123);

  TEmisorMemoria sin_lista;
  TNotificador d(sin_lista, "192.168.1.255");
  d.NotificarClientes("2", "", "refresco");
  ASSERT_EQ(sin_lista.Enviados().size(), 1u);
  EXPECT_EQ(sin_lista.Enviados()[0].ip, "192.168.1.255");
}

namespace {
const TClaveOrdenes kClave = *LeerClaveOrdenes(std::string(64, 'c'));

int64_t Segundos(TInstante t) { return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count(); }
}  // namespace

// Without a broadcast address the notices go to the monitors that signed a
// command lately, each at the address and port it came from, until their
// registration lapses; with a list, to the list and to them, once each.
TEST(Notificar, ALosMonitoresRegistrados) {
  TRelojSimulado reloj(std::chrono::system_clock::now());
  TRegistroMonitores registro(std::chrono::minutes(10), 3);
  struct {
    const char* nombre;
    std::string difusion;
    std::vector<std::string> lista;
    std::vector<std::string> destinos;  // "ip:puerto"
  } casos[] = {
      {"sin difusión", "", {}, {"10.0.0.7:6336", "10.0.0.8:40001"}},
      {"con lista", "", {"10.0.0.7", "10.0.0.9"}, {"10.0.0.7:6336", "10.0.0.9:6336", "10.0.0.8:40001"}},
      {"con difusión pedida", "10.0.0.255", {}, {"10.0.0.255:6336"}},
  };
  registro.Anotar("10.0.0.7", 6336, reloj.Ahora());
  registro.Anotar("10.0.0.8", 40001, reloj.Ahora());
  for (const auto& c : casos) {
    TEmisorMemoria m;
    TNotificador n(m, c.difusion, c.lista);
    n.FijarRegistro(&registro, reloj);
    n.NotificarClientes("1", "COM3", "Llamada de 600111222");
    std::vector<std::string> vistos;
    for (const auto& d : m.Enviados()) {
      vistos.push_back(d.ip + ":" + std::to_string(d.puerto));
      EXPECT_EQ(d.texto, "1|COM3|Llamada de 600111222") << c.nombre;
    }
    EXPECT_EQ(vistos, c.destinos) << c.nombre;
  }
  // Lapsed: nobody left, nothing sent.
  reloj.Avanzar(std::chrono::minutes(10));
  TEmisorMemoria m;
  TNotificador n(m, "");
  n.FijarRegistro(&registro, reloj);
  n.NotificarClientes("2", "", "refresco");
  EXPECT_TRUE(m.Enviados().empty());
  // Renewed: heard again. Past the cap the one heard longest ago goes.
  registro.Anotar("10.0.0.8", 40001, reloj.Ahora());
  reloj.Avanzar(std::chrono::seconds(1));
  for (const char* ip : {"10.0.1.1", "10.0.1.2", "10.0.1.3"}) registro.Anotar(ip, 6336, reloj.Ahora());
  const auto v = registro.Vigentes(reloj.Ahora());
  ASSERT_EQ(v.size(), 3u);
  for (const auto& [ip, puerto] : v) EXPECT_NE(ip, "10.0.0.8");
}

// With the key every datagram but the bare "ACK" carries the service's
// authenticator over the text as it travels (7-bit ASCII); a monitor's
// verifier takes each once, a verifier of commands none.
TEST(Notificar, ConClaveTodoVaFirmado) {
  TRelojSimulado reloj(std::chrono::system_clock::now());
  TEmisorMemoria m;
  TNotificador n(m, "", {"10.0.0.7"});
  n.FijarClave(kClave, reloj);
  n.NotificarClientes("3", "email_alertas", "alertas@cliente.es");
  n.NotificarCliente("10.0.0.7", 6336, "4", "eventos", "[10:00:00] Cambio de versión");
  n.NotificarCliente("10.0.0.7", 6336, "0", "nserie", "ab12");
  n.emisor().Enviar("10.0.0.7", 50000, "ACK");
  const auto e = m.Enviados();
  ASSERT_EQ(e.size(), 4u);
  const char* esperados[] = {"3|email_alertas|alertas@cliente.es", "4|eventos|[10:00:00] Cambio de versi?n",
                             "0|nserie|ab12"};
  TVerificadorOrdenes monitor(kClave, std::chrono::seconds(30), 65536, TSentidoFirma::aviso);
  TVerificadorOrdenes servicio(kClave);
  for (size_t i = 0; i < 3; ++i) {
    std::string texto;
    EXPECT_EQ(servicio.Verificar(e[i].texto, Segundos(reloj.Ahora()), texto), TVeredictoOrden::incorrecta);
    ASSERT_EQ(monitor.Verificar(e[i].texto, Segundos(reloj.Ahora()), texto), TVeredictoOrden::valida) << e[i].texto;
    EXPECT_EQ(texto, esperados[i]);
    EXPECT_EQ(monitor.Verificar(e[i].texto, Segundos(reloj.Ahora()), texto), TVeredictoOrden::repetida);
  }
  EXPECT_EQ(e[3].texto, "ACK");
  // Stamped with the service's clock.
  reloj.Avanzar(std::chrono::seconds(100));
  n.NotificarClientes("2", "", "refresco");
  std::string texto;
  EXPECT_EQ(monitor.Verificar(m.Enviados().back().texto, Segundos(reloj.Ahora()), texto), TVeredictoOrden::valida);
  EXPECT_EQ(monitor.Verificar(m.Enviados().back().texto, Segundos(reloj.Ahora()) + 31, texto),
            TVeredictoOrden::caducada);
}
