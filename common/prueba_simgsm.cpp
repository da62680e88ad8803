/*
 * Runs the GSM simulator as a child process in its own folder, talks to it over a Unix control
 * socket and reads its event log. Arrancar launches it with its map, control and log paths and
 * waits on its standard output for "listo". Orden sends one line and reads one reply line over a
 * connection kept open between calls and guarded by cerrojo_. Parar closes that connection and
 * then ends the process. Each event query reads and parses the whole log again through
 * LeerEventos.
 */
#include "common/prueba_simgsm.h"

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <stdexcept>

#include "common/prueba_ficheros.h"

namespace prueba_simgsm {

namespace fs = std::filesystem;

std::vector<TEvento> LeerEventos(const std::string& fichero) {
  std::vector<TEvento> r;
  std::ifstream f(fichero);
  std::string l;
  while (std::getline(f, l)) {
    std::tm tm{};
    int us = 0;
    char puerto[16] = {};
    int n = 0;
    // All eight fields must convert, or the line is skipped; %n adds no count and records the
    // offset after the port and the spaces behind it, so "2024-05-01T10:00:00.123456Z COM3 RING 1"
    // gives port "COM3" and event "RING 1".
    if (std::sscanf(l.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%6dZ %15s %n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                    &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &us, puerto, &n) < 8)
      continue;
    // std::tm counts years from 1900 and months from 0; timegm reads the fields as UTC, as the
    // trailing Z says.
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    r.push_back({Reloj::from_time_t(timegm(&tm)) + std::chrono::microseconds(us), puerto,
                 l.substr(static_cast<size_t>(n))});
  }
  return r;
}

TSimuladorGsm::TSimuladorGsm(std::string ejecutable, fs::path carpeta)
    : ejecutable_(std::move(ejecutable)), carpeta_(std::move(carpeta)) {
  // With no folder given, mkdtemp makes a fresh uniquely named one, and carpeta_propia_ marks it
  // for removal by the destructor.
  if (carpeta_.empty()) {
    std::string plantilla = (fs::temp_directory_path() / "simgsm_XXXXXX").string();
    if (mkdtemp(plantilla.data()) == nullptr) throw std::runtime_error("mkdtemp");
    carpeta_ = plantilla;
    carpeta_propia_ = true;
  }
  fs::create_directories(carpeta_);
}

// The process is stopped and the socket closed before a folder of its own is removed.
TSimuladorGsm::~TSimuladorGsm() {
  Parar();
  if (carpeta_propia_) {
    std::error_code ec;
    fs::remove_all(carpeta_, ec);
  }
}

bool TSimuladorGsm::Arrancar(const std::vector<std::string>& opciones, std::chrono::milliseconds plazo,
                             const std::function<void()>& en_hijo) {
  // The control socket's path has to fit in sockaddr_un.
  if (Control().size() >= sizeof(sockaddr_un::sun_path)) return false;
  // The kit's file options come first, the caller's after them.
  std::vector<std::string> args = {ejecutable_, "--mapa", Mapa(), "--control", Control(), "--registro", Registro()};
  args.insert(args.end(), opciones.begin(), opciones.end());
  int salida = -1;
  proceso_.Lanzar(args, &salida, en_hijo);
  // One line per port, then "listo"; it writes nothing after it.
  const auto limite = std::chrono::steady_clock::now() + plazo;
  std::string leido;
  bool listo = false;
  while (!listo) {
    const auto quedan =
        std::chrono::duration_cast<std::chrono::milliseconds>(limite - std::chrono::steady_clock::now()).count();
    pollfd p{salida, POLLIN, 0};
    // The time left is worked out again on each pass, so all reads together stay within plazo; a
    // poll timeout or error ends the wait with listo false.
    if (quedan <= 0 || poll(&p, 1, static_cast<int>(quedan)) <= 0) break;
    char b[4096];
    const ssize_t n = read(salida, b, sizeof b);
    if (n <= 0) break;  // it ended before it was ready
    leido.append(b, static_cast<size_t>(n));
    // Each read rescans all that was read so far. A line counts only once its newline has arrived,
    // and any line that begins with "listo" counts. A partial last line waits for the next read.
    for (size_t ini = 0, fin; (fin = leido.find('\n', ini)) != std::string::npos; ini = fin + 1)
      listo = listo || leido.compare(ini, 5, "listo") == 0;
  }
  ::close(salida);
  return listo;
}

int TSimuladorGsm::Parar(std::chrono::milliseconds plazo) {
  {
    // Taken so the socket is not closed under an Orden of another thread, and released before
    // Terminar, which may wait up to plazo.
    std::lock_guard<std::mutex> l(cerrojo_);
    Desconectar();
  }
  return proceso_.Terminar(plazo);
}

void TSimuladorGsm::Desconectar() {
  if (control_ >= 0) ::close(control_);
  control_ = -1;
}

std::string TSimuladorGsm::Orden(const std::string& orden) {
  std::lock_guard<std::mutex> l(cerrojo_);
  // A connection the simulator dropped is opened again, once (a Unix
  // socket refuses the send at once: the order never reached it).
  for (int intento = 0; intento < 2; ++intento) {
    // Opened only when needed, then kept for later orders.
    if (control_ < 0) {
      control_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::snprintf(a.sun_path, sizeof a.sun_path, "%s", Control().c_str());
      // Replies come at once; a silent simulator is a fault of the test.
      const timeval espera{10, 0};
      // After 10 seconds with no reply, the read below fails, and the connection is dropped.
      setsockopt(control_, SOL_SOCKET, SO_RCVTIMEO, &espera, sizeof espera);
      // A failed socket call is caught here, after setsockopt; Desconectar closes whatever was
      // opened.
      if (control_ < 0 || connect(control_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        Desconectar();
        return "";
      }
    }
    const std::string linea = orden + "\n";
    // MSG_NOSIGNAL makes a send to a closed peer fail instead of raising SIGPIPE in the test
    // process. A short or failed send drops the connection and tries once more on a new one; a
    // second failure returns empty below.
    if (send(control_, linea.data(), linea.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(linea.size())) {
      Desconectar();
      continue;
    }
    // Delivered: never sent twice, whatever comes back.
    std::string r;
    char c;
    ssize_t n;
    while ((n = read(control_, &c, 1)) == 1 && c != '\n') r += c;
    // End of stream, an error or the receive timeout drop the connection, so the next order
    // reconnects; the partial reply is still returned.
    if (n != 1) Desconectar();
    return r;
  }
  return "";
}

std::string TSimuladorGsm::Campo(const std::string& puerto, const std::string& clave) {
  // The spaces let a key match at either end: reply "abierto=1 llamada=no" and clave "llamada"
  // give " llamada=" at p, ini = p + 9, and the text up to the next space, "no".
  const std::string e = " " + Orden("estado " + puerto) + " ";
  const auto p = e.find(" " + clave + "=");
  if (p == std::string::npos) return "";
  const auto ini = p + clave.size() + 2;
  return e.substr(ini, e.find(' ', ini) - ini);
}

std::string TSimuladorGsm::TextoEventos() const { return LeerTodo(Registro()); }

std::vector<TEvento> TSimuladorGsm::Eventos(const std::string& puerto) const {
  std::vector<TEvento> r;
  // An empty port keeps the events of every port.
  for (auto& e : LeerEventos(Registro()))
    if (puerto.empty() || e.puerto == puerto) r.push_back(std::move(e));
  return r;
}

size_t TSimuladorGsm::Cuenta(const std::string& evento, const std::string& puerto) const {
  size_t n = 0;
  for (const auto& e : Eventos(puerto)) n += e.evento == evento;
  return n;
}

Reloj::time_point TSimuladorGsm::Primero(const std::string& puerto, const std::string& evento,
                                          Reloj::time_point desde) const {
  // The first match in log order is returned; a default time_point means there is none.
  for (const auto& e : Eventos(puerto))
    if (e.evento == evento && e.t >= desde) return e.t;
  return {};
}

}  // namespace prueba_simgsm
