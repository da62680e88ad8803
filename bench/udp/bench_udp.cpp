// The control protocol under load, end to end over loopback: the service
// object with its real datagram server and sender, the main thread's queue,
// and a monitor socket on port 6336.
//   1. "dame_estado" with 128 terminals: time from the request to the last
//      of its 262 replies at the monitor.
//   2. "dame_eventos=main" of a 100,000-line main log: the stream is the
//      log's last [red] max_lineas_eventos lines (2000), paced; datagrams per
//      second sent, and how many the monitor socket actually received, with
//      the system's default receive buffer and with an 8 MB one.
// The installation has its key, and every command is signed with it, as the
// monitor signs them.
// It broadcasts and binds 6336/6337, so it refuses to run outside the
// private namespace:  scripts/netns-run env NIMBO_NETNS=1 bench_udp
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/autenticacion.h"
#include "common/protocolo.h"
#include "common/rutas.h"
#include "service/funcionesred/alertas_memoria.h"
#include "service/hilo_control/prueba_control.h"
#include "service/log/tflog.h"
#include "service/main/marco.h"
#include "service/main/servidor_udp.h"
#include "service/main/prueba_servicio.h"

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

// 128 terminals with their numbers, as a monitor's state request finds them.
std::vector<TTerminalPool> TerminalesBench() {
  std::vector<TTerminalPool> r;
  for (int i = 0; i < 128; ++i)
    r.push_back({"COM" + std::to_string(i + 2), "6001" + std::to_string(10000 + i), "Esperando llamadas"});
  return r;
}

int SocketMonitor(int rcvbuf) {
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  const int si = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &si, sizeof si);
  if (rcvbuf > 0) setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kPuertoMonitor);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("bind 6336");
    std::exit(1);
  }
  return s;
}

void Enviar(int s, const std::string& t) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kPuertoServicio);
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  sendto(s, t.data(), t.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

// Receives until `esperados` arrived or `silencio` passed without one;
// returns how many arrived and when the last one did.
size_t Recibir(int s, size_t esperados, milliseconds silencio, steady_clock::time_point& ultimo) {
  size_t n = 0;
  char b[9000];
  while (n < esperados) {
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(silencio.count())) != 1) break;
    if (recv(s, b, sizeof b, 0) >= 0) {
      ++n;
      ultimo = steady_clock::now();
    }
  }
  return n;
}

void Vaciar(int s) {
  steady_clock::time_point t;
  Recibir(s, SIZE_MAX, milliseconds(300), t);
}

double Percentil(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main() {
  if (!std::getenv("NIMBO_NETNS")) {
    std::fprintf(stderr, "Ejecútelo en el espacio de red privado: netns-run env NIMBO_NETNS=1 %s\n",
                 "bench_udp");
    return 2;
  }
  char plantilla[] = "/tmp/bench_udp_XXXXXX";
  const std::string dir = mkdtemp(plantilla);
  const std::string clave = GenerarClaveOrdenes();
  PrepararCarpetaServicio(dir, "clave=" + clave + "\n");
  const TClaveOrdenes clave_ordenes = *LeerClaveOrdenes(clave);
  const auto firmada = [&](const std::string& orden) { return FirmarOrden(orden, clave_ordenes); };
  std::ofstream(dir + "/_OrbServNimbo.ini") << "[general]\nnserie=AB12\n";

  TColaPrincipal cola;
  std::thread principal([&] { cola.Bucle(); });
  TEntornoServicio e;
  e.ruta_exe = dir + "/_OrbServNimbo";
  e.leer_datos_red = [] { return TDatosRed{"127.0.0.1", "bench"}; };
  e.codigo_instalacion = [] { return std::string("0A1B2C3D"); };
  e.crear_alertas = [](TContexto&, TOrbServNimbo&) { return std::make_unique<TAlertasMemoria>(); };
  e.crear_bd = [](TContexto&) { return std::make_unique<TBaseDatosMemoria>(); };
  e.crear_pool = [](TContexto& ctx, TBaseDatos&, std::function<TConfigModem()>) {
    return std::make_unique<TPoolMemoria>(nullptr, &ctx.notificador, TerminalesBench());
  };
  e.crear_servidor_udp = [&](TOrbServNimbo& s) {
    return CrearServidorUDP(s, [&](std::function<void()> f) { cola.Ejecutar(std::move(f)); });
  };
  auto servicio = std::make_unique<TOrbServNimbo>(std::move(e));
  servicio->ServiceStart();
  std::this_thread::sleep_for(milliseconds(1500));  // the control thread's first pass

  // 1. dame_estado, 128 terminals: 4 + 2 + 2 * 128 replies.
  {
    const int m = SocketMonitor(8 << 20);
    Vaciar(m);
    const size_t esperados = 4 + 2 + 2 * 128;
    std::vector<double> ms;
    size_t minimo = SIZE_MAX;
    int sin_respuesta = 0;
    for (int i = 0; i < 50; ++i) {
      // A monitor asks every few seconds; requests back to back would meet
      // the listener's limit per sender (and measure it instead).
      std::this_thread::sleep_for(milliseconds(100));
      const auto t0 = steady_clock::now();
      Enviar(m, firmada("dame_estado"));
      steady_clock::time_point ultimo = t0;
      const size_t n = Recibir(m, esperados, milliseconds(1000), ultimo);
      if (n == 0) {
        ++sin_respuesta;
        continue;
      }
      minimo = std::min(minimo, n);
      ms.push_back(duration<double, std::milli>(ultimo - t0).count());
    }
    if (ms.empty()) ms.push_back(0);
    std::printf("dame_estado, 128 terminales, 50 peticiones: p50 %.2f ms, p99 %.2f ms, max %.2f ms; "
                "respuestas recibidas (mínimo por petición contestada) %zu de %zu; peticiones sin respuesta %d\n",
                Percentil(ms, 0.5), Percentil(ms, 0.99), Percentil(ms, 1.0), minimo, esperados, sin_respuesta);
    close(m);
  }

  // 2. dame_eventos=main of a 100,000-line log.
  {
    const std::string fichero = servicio->flog()->FicheroActual();
    {
      std::ofstream f(fichero, std::ios::app | std::ios::binary);
      for (int i = 0; i < 100000; ++i)
        f << "[12:00:00] RX COMANDO: linea de prueba numero " << i << " desde 192.168.1.50\r\n";
    }
    for (int buffer : {0, 8 << 20}) {
      const int m = SocketMonitor(buffer);
      int real = 0;
      socklen_t l = sizeof real;
      getsockopt(m, SOL_SOCKET, SO_RCVBUF, &real, &l);
      Vaciar(m);
      size_t lineas = 0;
      {
        std::ifstream f(fichero, std::ios::binary);
        std::string x;
        while (std::getline(f, x)) lineas += !(x.empty() || x == "\r");
      }
      // The last 2000 lines (the default of [red] max_lineas_eventos), its own
      // "RX COMANDO: " and "Enviando ..." lines among them.
      const size_t enviados = std::min<size_t>(lineas + 2, 2000);
      const auto t0 = steady_clock::now();
      Enviar(m, firmada("dame_eventos=main"));
      steady_clock::time_point ultimo = t0;
      const size_t n = Recibir(m, enviados, milliseconds(1500), ultimo);
      const double s = duration<double>(ultimo - t0).count();
      std::printf("dame_eventos=main, %zu líneas, SO_RCVBUF %d bytes: %.2f s, %.0f datagramas/s, "
                  "recibidos %zu (%.1f %%)\n",
                  enviados, real, s, static_cast<double>(enviados) / s, n,
                  100.0 * static_cast<double>(n) / static_cast<double>(enviados));
      close(m);
    }
  }
  servicio->ServiceStop();
  servicio.reset();
  cola.Salir();
  principal.join();
  fs::remove_all(dir);
  return 0;
}
