/*
 * Runs the simulated modems and their control socket from one poll loop. Iniciar makes each
 * modem's pty and its link in the map directory, then the control socket and a signalfd. Ejecutar
 * repeats one pass: AtenderVencidos emits what is due and yields the next deadline, poll waits,
 * and ready descriptors are served. Bytes from a client go through the modem model, and its echo
 * and answers reach the master through Escribir, or wait in diferidas when retardo is set. Control
 * lines are dispatched by name through BuscarOrden to one Orden member each, which returns an OK
 * or ERROR line.
 */
#include "simulador.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <sstream>

namespace simgsm {

namespace {

namespace fs = std::filesystem;

// This is the cap on bytes queued for one master. A write that would pass it is dropped whole and
// counted in descartados.
constexpr size_t max_pendiente = 64 * 1024;

// Splits on any whitespace, so repeated blanks give no empty words.
std::vector<std::string> Palabras(const std::string& linea) {
  std::istringstream in(linea);
  std::vector<std::string> r;
  for (std::string p; in >> p;) r.push_back(p);
  return r;
}

// The text after the first `n` words, as typed.
std::string RestoTras(const std::string& linea, size_t n) {
  size_t i = 0;
  // Each round skips the blanks before a word, then the word itself. If the line ends first, the
  // rest is empty. For example, "sms COM3 600 hola mundo" with n=3 gives "hola mundo".
  for (size_t k = 0; k < n; ++k) {
    i = linea.find_first_not_of(" \t", i);
    if (i == std::string::npos) return {};
    i = linea.find_first_of(" \t", i);
    if (i == std::string::npos) return {};
  }
  i = linea.find_first_not_of(" \t", i);
  return i == std::string::npos ? std::string() : linea.substr(i);
}

bool Entero(const std::string& s, int minimo, int maximo, int& v) {
  // Only plain digits, at most nine of them, are accepted, so std::stoi cannot overflow int; the
  // range is checked afterwards. "07" gives 7, while "-1" or "+5" fail.
  if (s.empty() || s.size() > 9 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  v = std::stoi(s);
  return v >= minimo && v <= maximo;
}

bool NumeroTelefonoValido(const std::string& s) {
  // Allows one optional leading '+', then digits, '*' or '#', up to 32 characters in all.
  if (s.empty() || s.size() > 32) return false;
  return std::all_of(s.begin() + (s[0] == '+' ? 1 : 0), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || c == '*' || c == '#'; });
}

const char* NombreSim(TEstadoSim e) {
  switch (e) {
    case TEstadoSim::ausente: return "ausente";
    // The lista state is shown as "presente", the same word the sim order takes to set it.
    case TEstadoSim::lista: return "presente";
    case TEstadoSim::espera_pin: return "pin";
    case TEstadoSim::espera_puk: return "puk";
    case TEstadoSim::bloqueada: return "bloqueada";
  }
  return "?";
}

const char* NombreLlamada(TEstadoLlamada e) {
  switch (e) {
    case TEstadoLlamada::ninguna: return "ninguna";
    case TEstadoLlamada::sonando: return "sonando";
    case TEstadoLlamada::activa: return "activa";
  }
  return "?";
}


}  // namespace

TSimulador::TSimulador(TOpciones opciones) : opciones_(std::move(opciones)) {}

TSimulador::~TSimulador() { Limpiar(); }

bool TSimulador::Iniciar(std::string& error) {
  std::error_code ec;
  // Steps run in this order: map directory, event log, inotify, modems, control socket, signal
  // mask. A failure returns false with error set; anything already opened is released later by
  // Limpiar from the destructor.
  fs::create_directories(opciones_.mapa, ec);
  if (ec) {
    error = opciones_.mapa + ": " + ec.message();
    return false;
  }
  if (!opciones_.registro.empty() && !registro_.Abrir(opciones_.registro, error)) return false;

  // Open and close of the slave by a client are seen through inotify; where
  // devpts gives no such events the ports simply count as always open.
  inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);

  for (const auto& pedido : opciones_.modems) {
    auto m = std::make_unique<TModemSimulado>();
    m->numero_puerto = pedido.numero_puerto;
    m->puerto = "COM" + std::to_string(pedido.numero_puerto);
    // Seeding from the port number makes the ruido bytes repeatable for a given port and number of
    // ruido orders.
    m->semilla_ruido = static_cast<unsigned>(pedido.numero_puerto);
    m->modelo = std::make_unique<TModeloModem>(PerfilDe(pedido.fabricante), pedido.numero_puerto);
    m->modelo->FijarIntervaloRing(std::chrono::milliseconds(opciones_.intervalo_ring_ms));
    m->modelo->FijarTimbresMaximos(opciones_.timbres_max);
    TModemSimulado* p = m.get();
    // The raw pointer stays valid because each modem is a heap object owned by a unique_ptr, and
    // it keeps its address when modems_ grows.
    m->modelo->al_evento = [this, p](const std::string& evento) { registro_.Anotar(p->puerto, evento); };
    // A modem that fails to open is not kept. Modems opened before it stay in modems_, so Limpiar
    // can undo them.
    if (!AbrirModem(*m, error)) return false;
    modems_.push_back(std::move(m));
  }

  if (!opciones_.control.empty()) {
    sockaddr_un dir{};
    dir.sun_family = AF_UNIX;
    if (opciones_.control.size() >= sizeof dir.sun_path) {
      error = "ruta de control demasiado larga: " + opciones_.control;
      return false;
    }
    // The length check above leaves room for the terminating NUL.
    std::strcpy(dir.sun_path, opciones_.control.c_str());
    // A socket left behind by a run that was killed would make bind fail.
    struct stat st {};
    if (lstat(dir.sun_path, &st) == 0 && S_ISSOCK(st.st_mode)) unlink(dir.sun_path);
    control_ = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // The socket is nonblocking, so AtenderControl can accept connections until accept4 fails.
    if (control_ < 0 || bind(control_, reinterpret_cast<sockaddr*>(&dir), sizeof dir) != 0 || listen(control_, 16) != 0) {
      error = "socket de control " + opciones_.control + ": " + std::strerror(errno);
      return false;
    }
  }

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // SIGTERM and SIGINT are blocked so they arrive only through the signalfd that poll watches.
  // SIGPIPE is ignored, so writing to a vanished peer returns an error instead of ending the
  // process.
  sigprocmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
  senales_ = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  return true;
}

bool TSimulador::AbrirModem(TModemSimulado& m, std::string& error) {
  // This is used at start and by reaparecer, so on success it also resets the open count, the
  // pending output and the held answers.
  if (!m.pty.Abrir(error)) return false;
  // Watched before the link exists, so that no client can open it unseen.
  m.aperturas = 0;
  // The watch is -1 when inotify is missing or the watch cannot be added. With -1, Escribir and
  // LeerMaestro treat the port as always open.
  m.vigilancia = inotify_ >= 0 ? inotify_add_watch(inotify_, m.pty.RutaEsclavo().c_str(), IN_OPEN | IN_CLOSE) : -1;
  const fs::path enlace = fs::path(opciones_.mapa) / m.puerto;
  std::error_code ec;
  // Replace only a link (a leftover of an earlier run), never a real file.
  if (fs::is_symlink(fs::symlink_status(enlace, ec))) fs::remove(enlace, ec);
  // If a real file sits at the link path, this fails and the steps already taken are undone below.
  fs::create_symlink(m.pty.RutaEsclavo(), enlace, ec);
  if (ec) {
    error = enlace.string() + ": " + ec.message();
    if (m.vigilancia >= 0) inotify_rm_watch(inotify_, m.vigilancia);
    m.vigilancia = -1;
    m.pty.Cerrar();
    return false;
  }
  m.presente = true;
  m.por_escribir.clear();
  m.diferidas.clear();
  return true;
}

void TSimulador::CerrarModem(TModemSimulado& m) {
  // Undoes AbrirModem in reverse order: watch, pty, then link. The model is left as it is.
  if (m.vigilancia >= 0) inotify_rm_watch(inotify_, m.vigilancia);
  m.vigilancia = -1;
  m.pty.Cerrar();
  std::error_code ec;
  const fs::path enlace = fs::path(opciones_.mapa) / m.puerto;
  if (fs::is_symlink(fs::symlink_status(enlace, ec))) fs::remove(enlace, ec);
  m.presente = false;
  m.aperturas = 0;
}

void TSimulador::Limpiar() {
  // This runs on a signal from Ejecutar and again from the destructor. Every descriptor becomes -1
  // and presente is cleared, so the second call finds nothing more to close.
  for (auto& m : modems_)
    if (m->presente) CerrarModem(*m);
  for (auto& c : clientes_) close(c.fd);
  clientes_.clear();
  if (control_ >= 0) {
    close(control_);
    unlink(opciones_.control.c_str());
    control_ = -1;
  }
  if (inotify_ >= 0) close(inotify_);
  if (senales_ >= 0) close(senales_);
  inotify_ = senales_ = -1;
}

void TSimulador::Escribir(TModemSimulado& m, const std::string& bytes) {
  if (!m.presente || bytes.empty()) return;
  // A real serial port that nobody holds open drops what the modem sends.
  if (m.vigilancia >= 0 && m.aperturas == 0) {
    m.descartados += bytes.size();
    return;
  }
  // For example, with 64 000 bytes pending, a 2 000-byte write would pass 65 536 and is dropped
  // whole, never split.
  if (m.por_escribir.size() + bytes.size() > max_pendiente) {
    m.descartados += bytes.size();
    return;
  }
  m.por_escribir += bytes;
  // Writes at once. Whatever the master does not take stays queued until poll reports POLLOUT.
  VaciarSalida(m);
}

void TSimulador::VaciarSalida(TModemSimulado& m) {
  while (!m.por_escribir.empty()) {
    ssize_t n = write(m.pty.Maestro(), m.por_escribir.data(), m.por_escribir.size());
    if (n > 0) {
      // A short write removes only the bytes taken, which keeps the byte order.
      m.por_escribir.erase(0, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // EAGAIN: the slave's input queue is full; POLLOUT resumes
  }
}

void TSimulador::LeerMaestro(TModemSimulado& m) {
  char b[4096];
  for (;;) {
    // Reads until read returns zero or less, passing each chunk to the model.
    ssize_t n = read(m.pty.Maestro(), b, sizeof b);
    if (n <= 0) return;
    // Bytes from the DTE prove the port open even if an inotify event was lost.
    if (m.vigilancia >= 0 && m.aperturas == 0) {
      m.aperturas = 1;
      registro_.Anotar(m.puerto, "ABIERTO");
    }
    TSalida s = m.modelo->RecibirBytes(std::string_view(b, static_cast<size_t>(n)));
    Escribir(m, s.eco);
    const auto ahora = std::chrono::steady_clock::now();
    for (auto& r : s.respuestas) {
      // Answers go out at once only when there is no delay and nothing is held. Otherwise each one
      // is queued no earlier than the last held one, so replies never overtake each other. For
      // example, after retardo drops to 0, a new answer still waits until the held one due at
      // t+500 ms.
      if (m.retardo_ms <= 0 && m.diferidas.empty()) {
        Escribir(m, r);
      } else {
        auto cuando = ahora + std::chrono::milliseconds(m.retardo_ms);
        if (!m.diferidas.empty()) cuando = std::max(cuando, m.diferidas.back().first);
        m.diferidas.emplace_back(cuando, std::move(r));
      }
    }
  }
}

void TSimulador::TratarInotify() {
  alignas(inotify_event) char b[4096];
  for (;;) {
    ssize_t n = read(inotify_, b, sizeof b);
    if (n <= 0) return;
    for (char* p = b; p < b + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      // Each record is the fixed header plus len bytes of name. p moves past the record before the
      // record is handled, so a continue cannot stall the loop.
      p += sizeof(inotify_event) + ev->len;
      if (ev->mask & IN_Q_OVERFLOW) {
        // Counts are lost: assume every port is held open.
        for (auto& m : modems_) m->aperturas = std::max(m->aperturas, 1);
        continue;
      }
      for (auto& m : modems_) {
        // Only the modem whose watch matches the event's wd is counted.
        if (m->vigilancia != ev->wd) continue;
        if (ev->mask & IN_OPEN) {
          if (m->aperturas++ == 0) registro_.Anotar(m->puerto, "ABIERTO");
        } else if (ev->mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) {
          // The guard keeps the count from going below zero when more closes arrive than opens
          // were seen.
          if (m->aperturas > 0 && --m->aperturas == 0) {
            registro_.Anotar(m->puerto, "CERRADO");
            m->pty.VaciarEntradaEsclavo();
          }
        }
      }
    }
  }
}

void TSimulador::AtenderControl() {
  for (;;) {
    // Accepts every waiting connection until accept4 fails. Each new client starts with empty
    // input and output.
    int fd = accept4(control_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    clientes_.push_back({fd, {}, {}});
  }
}

void TSimulador::LeerCliente(TCliente& c) {
  char b[4096];
  for (;;) {
    ssize_t n = read(c.fd, b, sizeof b);
    // End of stream or a real error closes the client. An fd of -1 marks it for removal in
    // Ejecutar.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
      close(c.fd);
      c.fd = -1;
      return;
    }
    if (n < 0) break;
    c.entrada.append(b, static_cast<size_t>(n));
    // When entrada passes 64 KiB it is emptied, along with any unanswered lines it held.
    if (c.entrada.size() > 64 * 1024) c.entrada.clear();
  }
  size_t fin;
  while ((fin = c.entrada.find('\n')) != std::string::npos) {
    std::string linea = c.entrada.substr(0, fin);
    c.entrada.erase(0, fin + 1);
    // CRLF line endings are accepted, and blank lines get no reply.
    if (!linea.empty() && linea.back() == '\r') linea.pop_back();
    if (linea.find_first_not_of(" \t") == std::string::npos) continue;
    // Replies pile up in salida and are sent by Ejecutar.
    c.salida += ProcesarOrden(linea) + "\n";
  }
}

std::optional<TInstante> TSimulador::AtenderVencidos(TInstante ahora) {
  // Due work first: rings and unsolicited lines, then held-back answers.
  std::optional<TInstante> proximo;
  for (auto& m : modems_) {
    if (!m->presente) continue;
    auto e = m->modelo->ProximoEvento();
    // Avanzar runs once per pass. If more is already due, the new ProximoEvento is not after
    // ahora, so poll gets a zero timeout and the next pass handles it.
    if (e && *e <= ahora) {
      Escribir(*m, m->modelo->Avanzar(ahora));
      e = m->modelo->ProximoEvento();
    }
    while (!m->diferidas.empty() && m->diferidas.front().first <= ahora) {
      Escribir(*m, m->diferidas.front().second);
      m->diferidas.pop_front();
    }
    // The modem's deadline is the earlier of its model's next event and its first held answer. For
    // example, a ring at t+2 s and an answer at t+300 ms give t+300 ms.
    if (!m->diferidas.empty()) e = e ? std::min(*e, m->diferidas.front().first) : m->diferidas.front().first;
    if (e) proximo = proximo ? std::min(*proximo, *e) : *e;
  }
  for (auto& m : modems_)
    if (!m->presente) {
      // The model keeps running while the port is gone (a ring still
      // counts down); nothing it says reaches anybody.
      auto e = m->modelo->ProximoEvento();
      if (e && *e <= ahora) m->modelo->Avanzar(ahora);
      if (e && *e > ahora) proximo = proximo ? std::min(*proximo, *e) : *e;
    }
  return proximo;
}

int TSimulador::Ejecutar() {
  // The poll set is rebuilt on every pass: fds[0] holds signals, fds[1] control, fds[2] inotify,
  // then clients from index 3, then modems from primer_modem. Negative descriptors, such as an
  // absent modem, are ignored by poll.
  std::vector<pollfd> fds;
  for (;;) {
    const auto ahora = std::chrono::steady_clock::now();
    const std::optional<TInstante> proximo = AtenderVencidos(ahora);

    fds.clear();
    fds.push_back({senales_, POLLIN, 0});
    fds.push_back({control_, POLLIN, 0});
    fds.push_back({inotify_, POLLIN, 0});
    // POLLOUT is asked for only while output is pending; with nothing to send, writability would
    // wake poll every time.
    for (auto& c : clientes_) fds.push_back({c.fd, static_cast<short>(POLLIN | (c.salida.empty() ? 0 : POLLOUT)), 0});
    const size_t primer_modem = fds.size();
    for (auto& m : modems_)
      fds.push_back({m->presente ? m->pty.Maestro() : -1,
                     static_cast<short>(POLLIN | (m->por_escribir.empty() ? 0 : POLLOUT)), 0});

    int espera = -1;
    if (proximo) {
      // Rounding up keeps the wait from ending just before the deadline, and the clamp keeps it
      // between 0 and 60 s. For example, 1.2 ms left gives 2 ms.
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(*proximo - ahora).count();
      espera = static_cast<int>(std::clamp<long long>(ms, 0, 60000));
    }
    int n = poll(fds.data(), fds.size(), espera);
    if (n < 0 && errno != EINTR) return 1;
    // On a timeout or EINTR the pass starts over, which runs AtenderVencidos again.
    if (n <= 0) continue;

    if (fds[0].revents & POLLIN) {
      signalfd_siginfo si;
      if (read(senales_, &si, sizeof si) > 0) {
        Limpiar();
        return 0;
      }
    }
    // Inotify is handled before the masters, so a client that just opened its port is counted
    // before Escribir decides whether to drop output.
    if (fds[2].revents & POLLIN) TratarInotify();
    for (size_t i = 0; i < modems_.size(); ++i) {
      auto& m = *modems_[i];
      const short ev = fds[primer_modem + i].revents;
      if (!m.presente || ev == 0) continue;
      if (ev & POLLIN) LeerMaestro(m);
      if (ev & POLLOUT) VaciarSalida(m);
    }
    for (size_t i = 0; i < clientes_.size(); ++i) {
      auto& c = clientes_[i];
      // fds[3 + i] matches clientes_[i] because clients are added only after this loop and removed
      // only by erase_if after it.
      const short ev = fds[3 + i].revents;
      if (ev & (POLLIN | POLLHUP | POLLERR)) LeerCliente(c);
      if (c.fd >= 0 && !c.salida.empty()) {
        ssize_t w = send(c.fd, c.salida.data(), c.salida.size(), MSG_NOSIGNAL);
        // A partial send removes only what was sent, and the rest waits for POLLOUT.
        if (w > 0) c.salida.erase(0, static_cast<size_t>(w));
        else if (w < 0 && errno != EAGAIN) {
          close(c.fd);
          c.fd = -1;
        }
      }
    }
    std::erase_if(clientes_, [](const TCliente& c) { return c.fd < 0; });
    // Accepted last, so that the client list matches the poll set above.
    if (fds[1].revents & POLLIN) AtenderControl();
  }
}

TModemSimulado* TSimulador::Buscar(const std::string& puerto) {
  for (auto& m : modems_)
    if (strcasecmp(m->puerto.c_str(), puerto.c_str()) == 0) return m.get();
  return nullptr;
}

std::string TSimulador::Estado(const TModemSimulado& m) const {
  const TModeloModem& mo = *m.modelo;
  std::ostringstream o;
  // Bools print as 0 or 1, abierto is -1 for a port with no watch, and empty numbers show as "-".
  o << "puerto=" << m.puerto << " perfil=" << mo.Perfil().nombre() << " pty=" << (m.presente ? m.pty.RutaEsclavo() : "-")
    << " presente=" << m.presente << " abierto=" << (m.vigilancia < 0 ? -1 : m.aperturas)
    << " sim=" << NombreSim(mo.EstadoSim()) << " registro=" << mo.RegistroEfectivo() << " cobertura=" << mo.Cobertura()
    << " eco=" << mo.Ajustes().eco << " cmee=" << mo.Ajustes().cmee << " cmgf=" << mo.Ajustes().cmgf
    << " llamada=" << NombreLlamada(mo.EstadoLlamada()) << " numero=" << (mo.NumeroLlamante().empty() ? "-" : mo.NumeroLlamante())
    << " timbres=" << mo.Timbres() << " llamadas=" << mo.LlamadasRecibidas() << " sms=" << mo.MensajesGuardados()
    << " propio=" << (mo.NumeroPropio().empty() ? "-" : mo.NumeroPropio()) << " imei=" << mo.Imei()
    << " retardo=" << m.retardo_ms << " silencio=" << mo.Silencio() << " descartados=" << m.descartados
    << " comandos=" << mo.UltimosComandos().size()
    << " ultimo=" << (mo.UltimosComandos().empty() ? "-" : mo.UltimosComandos().back());
  return o.str();
}

const std::string& TSimulador::TOrden::Argumento(size_t i) const {
  // The static empty string keeps the returned reference valid after the call.
  static const std::string vacio;
  return i < p.size() ? p[i] : vacio;
}

TSimulador::TAtencionOrden TSimulador::BuscarOrden(const std::string& nombre) {
  static const std::pair<const char*, TAtencionOrden> ordenes[] = {
      {"llamar", &TSimulador::OrdenLlamar},
      {"colgar", &TSimulador::OrdenColgar},
      {"sim", &TSimulador::OrdenSim},
      {"pin", &TSimulador::OrdenPin},
      {"cobertura", &TSimulador::OrdenCobertura},
      {"registro", &TSimulador::OrdenRegistro},
      {"sms", &TSimulador::OrdenSms},
      {"retardo", &TSimulador::OrdenRetardo},
      {"silencio", &TSimulador::OrdenSilencio},
      {"ruido", &TSimulador::OrdenRuido},
      {"callready", &TSimulador::OrdenCallReady},
      {"desaparecer", &TSimulador::OrdenDesaparecer},
      {"reaparecer", &TSimulador::OrdenReaparecer},
      {"numero", &TSimulador::OrdenNumero},
      {"operador", &TSimulador::OrdenOperador},
      {"estado", &TSimulador::OrdenEstado},
      {"mensajes", &TSimulador::OrdenMensajes},
      {"comandos", &TSimulador::OrdenComandos},
  };
  // Names must match exactly, case included. An unknown name gives nullptr.
  for (const auto& [n, atencion] : ordenes)
    if (nombre == n) return atencion;
  return nullptr;
}

std::string TSimulador::ProcesarOrden(const std::string& linea) {
  const auto p = Palabras(linea);
  if (p.empty()) return "ERROR orden vacía";
  const std::string& orden = p[0];
  // "puertos" is the only order with no port. Every other order must name a known port before its
  // own name is checked, so an unknown order on an unknown port reports the port.
  if (orden == "puertos") {
    std::string r = "OK";
    for (auto& m : modems_) r += " " + m->puerto + "=" + (m->presente ? m->pty.RutaEsclavo() : "-");
    return r;
  }
  if (p.size() < 2) return "ERROR falta el puerto";
  TModemSimulado* m = Buscar(p[1]);
  if (!m) return "ERROR puerto desconocido: " + p[1];
  const TAtencionOrden atencion = BuscarOrden(orden);
  if (!atencion) return "ERROR orden desconocida: " + orden;
  return (this->*atencion)(TOrden{p, linea, *m});
}

std::string TSimulador::OrdenLlamar(const TOrden& o) {
  const std::string& numero = o.Argumento(2);
  // The word oculto skips number validation and is passed on with the flag set. An empty motivo
  // from the model means the call was accepted.
  const bool oculto = numero == "oculto";
  if (!oculto && !NumeroTelefonoValido(numero)) return "ERROR número no válido: " + numero;
  std::string motivo = o.m.modelo->Llamar(numero, oculto, std::chrono::steady_clock::now());
  return motivo.empty() ? "OK" : "ERROR " + motivo;
}

std::string TSimulador::OrdenColgar(const TOrden& o) {
  return o.m.modelo->AbandonarLlamada() ? "OK" : "ERROR no hay llamada";
}

std::string TSimulador::OrdenSim(const TOrden& o) {
  static const std::map<std::string, TEstadoSim> estados = {{"presente", TEstadoSim::lista},
                                                             {"ausente", TEstadoSim::ausente},
                                                             {"pin", TEstadoSim::espera_pin},
                                                             {"puk", TEstadoSim::espera_puk},
                                                             {"bloqueada", TEstadoSim::bloqueada}};
  auto it = estados.find(o.Argumento(2));
  if (it == estados.end()) return "ERROR estado de SIM no válido: " + o.Argumento(2);
  o.m.modelo->FijarSim(it->second);
  return "OK";
}

std::string TSimulador::OrdenPin(const TOrden& o) {
  const std::string& pin = o.Argumento(2);
  // A PIN must be 4 to 8 digits.
  if (pin.size() < 4 || pin.size() > 8 || !std::all_of(pin.begin(), pin.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return "ERROR PIN no válido";
  o.m.modelo->FijarPin(pin);
  return "OK";
}

std::string TSimulador::OrdenCobertura(const TOrden& o) {
  int v = 0;
  // Only 0..31 and 99 are accepted. For example, 50 passes Entero but is rejected here.
  if (!Entero(o.Argumento(2), 0, 99, v) || (v > 31 && v != 99)) return "ERROR cobertura 0..31 o 99";
  o.m.modelo->FijarCobertura(v);
  return "OK";
}

std::string TSimulador::OrdenRegistro(const TOrden& o) {
  int v = 0;
  if (!Entero(o.Argumento(2), 0, 5, v)) return "ERROR registro 0..5";
  o.m.modelo->FijarRegistro(v);
  return "OK";
}

std::string TSimulador::OrdenSms(const TOrden& o) {
  // The text is everything after the third word as typed, spaces kept, and it may be empty.
  const std::string texto = RestoTras(o.linea, 3);
  if (!NumeroTelefonoValido(o.Argumento(2))) return "ERROR remitente no válido";
  return o.m.modelo->GuardarSms(o.Argumento(2), texto, std::chrono::system_clock::now()) ? "OK"
                                                                                          : "ERROR memoria de SMS llena";
}

std::string TSimulador::OrdenRetardo(const TOrden& o) {
  int v = 0;
  if (!Entero(o.Argumento(2), 0, 600000, v)) return "ERROR retardo en ms";
  o.m.retardo_ms = v;
  return "OK";
}

std::string TSimulador::OrdenSilencio(const TOrden& o) {
  if (o.Argumento(2) != "on" && o.Argumento(2) != "off") return "ERROR silencio on|off";
  o.m.modelo->FijarSilencio(o.Argumento(2) == "on");
  // Turning silence on also drops the answers already held, so none are sent later.
  if (o.Argumento(2) == "on") o.m.diferidas.clear();
  return "OK";
}

std::string TSimulador::OrdenRuido(const TOrden& o) {
  int v = 0;
  if (!Entero(o.Argumento(2), 1, 65536, v)) return "ERROR ruido 1..65536 bytes";
  // Line noise: any byte value, as a bad cable or a modem booting gives.
  std::mt19937 gen(o.m.semilla_ruido++);
  std::uniform_int_distribution<int> byte(0, 255);
  std::string ruido(static_cast<size_t>(v), '\0');
  for (auto& c : ruido) c = static_cast<char>(byte(gen));
  // The noise goes through Escribir, so it is dropped like any output when nobody holds the port
  // or the queue is full.
  Escribir(o.m, ruido);
  registro_.Anotar(o.m.puerto, "RUIDO " + std::to_string(v));
  return "OK";
}

std::string TSimulador::OrdenCallReady(const TOrden& o) {
  o.m.modelo->EmitirCallReady();
  return "OK";
}

std::string TSimulador::OrdenDesaparecer(const TOrden& o) {
  if (!o.m.presente) return "ERROR ya desaparecido";
  // The pty and link are closed before the model is reset. AtenderVencidos keeps advancing the
  // model while the port is absent.
  CerrarModem(o.m);
  o.m.modelo->Reiniciar();
  registro_.Anotar(o.m.puerto, "DESAPARECE");
  return "OK";
}

std::string TSimulador::OrdenReaparecer(const TOrden& o) {
  if (o.m.presente) return "ERROR el puerto está presente";
  std::string error;
  // AbrirModem opens a new pty, and the reply carries its slave path.
  if (!AbrirModem(o.m, error)) return "ERROR " + error;
  o.m.modelo->Reiniciar();
  registro_.Anotar(o.m.puerto, "REAPARECE " + o.m.pty.RutaEsclavo());
  return "OK " + o.m.pty.RutaEsclavo();
}

std::string TSimulador::OrdenNumero(const TOrden& o) {
  if (!NumeroTelefonoValido(o.Argumento(2))) return "ERROR número no válido";
  o.m.modelo->FijarNumeroPropio(o.Argumento(2));
  return "OK";
}

std::string TSimulador::OrdenOperador(const TOrden& o) {
  const std::string nombre = RestoTras(o.linea, 2);
  // The name is everything after the port as typed, and a name with a double quote is refused.
  if (nombre.empty() || nombre.find('"') != std::string::npos) return "ERROR nombre de operador no válido";
  o.m.modelo->FijarOperador(nombre);
  return "OK";
}

std::string TSimulador::OrdenEstado(const TOrden& o) { return "OK " + Estado(o.m); }

std::string TSimulador::OrdenMensajes(const TOrden& o) {
  return "OK " + std::to_string(o.m.modelo->MensajesGuardados());
}

std::string TSimulador::OrdenComandos(const TOrden& o) {
  std::string r = "OK ";
  bool primero = true;
  for (const auto& c : o.m.modelo->UltimosComandos()) {
    // The commands are joined by commas. With none, the reply is just "OK ".
    r += (primero ? "" : ",") + c;
    primero = false;
  }
  return r;
}

std::string EnviarOrden(const std::string& ruta, const std::string& orden) {
  // Uses one connection per order: connect, send the line, read byte by byte up to the first
  // newline, then close. SO_RCVTIMEO limits each read to 5 s, so a silent simulator ends with
  // "ERROR sin respuesta".
  sockaddr_un dir{};
  dir.sun_family = AF_UNIX;
  if (ruta.size() >= sizeof dir.sun_path) return "ERROR ruta de socket demasiado larga";
  std::strcpy(dir.sun_path, ruta.c_str());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("ERROR socket: ") + std::strerror(errno);
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<sockaddr*>(&dir), sizeof dir) != 0) {
    std::string e = std::string("ERROR conexión con ") + ruta + ": " + std::strerror(errno);
    close(fd);
    return e;
  }
  std::string linea = orden + "\n";
  // A short send also counts as a failure.
  if (send(fd, linea.data(), linea.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(linea.size())) {
    close(fd);
    return "ERROR envío";
  }
  std::string r;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') r += c;
  close(fd);
  return r.empty() ? "ERROR sin respuesta" : r;
}

}  // namespace simgsm
