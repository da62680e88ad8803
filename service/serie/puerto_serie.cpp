#include "service/serie/puerto_serie.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <vector>

#include "common/texto.h"
#include "service/funciones/funciones.h"
#include "service/serie/velocidad_serie.h"

namespace {

bool SinLineasModem(int err) { return err == ENOTTY || err == EINVAL || err == ENOTSUP; }

}  // namespace

TPuertoTermios::TPuertoTermios(std::string carpeta_mapa) : carpeta_mapa_(std::move(carpeta_mapa)) {
  if (!carpeta_mapa_.empty() && carpeta_mapa_.back() != '/') carpeta_mapa_ += '/';
}

TPuertoTermios::~TPuertoTermios() { Cerrar(); }

bool TPuertoTermios::Existe(const std::string& nombre) {
  // Stray entries of the map (COM9.bak, Device0, a link to /dev/null) are
  // the pool's to report; they must not hide this port.
  std::vector<std::string> lista, no_validos;
  ListaPuertosSerie(lista, carpeta_mapa_, &no_validos);
  const std::string n = MayusculasAZ(nombre);
  return std::any_of(lista.begin(), lista.end(),
                     [&](const std::string& p) { return MayusculasAZ(p) == n; });
}

std::string TPuertoTermios::Dispositivo(const std::string& nombre) const {
  // The port is looked up as the list names it: an entry written com3 or
  // COM03 is COM3.
  std::string entrada = nombre;
  std::error_code ec;
  if (!std::filesystem::is_symlink(carpeta_mapa_ + nombre, ec)) {
    const std::string buscado = NombrePuertoDeEntrada(nombre);
    entrada.clear();
    for (const auto& e : std::filesystem::directory_iterator(carpeta_mapa_, ec)) {
      const std::string n = e.path().filename().string();
      if (!buscado.empty() && NombrePuertoDeEntrada(n) == buscado) {
        entrada = n;
        break;
      }
    }
    if (entrada.empty()) return "";
  }
  const auto ruta = std::filesystem::canonical(carpeta_mapa_ + entrada, ec);
  return ec ? "" : ruta.string();
}

namespace {
// The exclusive mode belongs to the line, not to the descriptor: closed with
// it still set, it outlives us while anyone else holds the line open (a
// simulator, or whatever keeps a USB adapter), and every later open without
// root's privilege fails with EBUSY, ours after a restart included.
void CerrarExclusivo(int fd) {
  ::ioctl(fd, TIOCNXCL);
  ::close(fd);  // also releases the flock
}
}  // namespace

bool TPuertoTermios::Abrir(const std::string& nombre, int baudios) {
  Cerrar();
  aviso_.clear();
  otros_.clear();
  const std::string disp = Dispositivo(nombre);
  if (disp.empty()) return false;
  if (baudios <= 0) {
    aviso_ = AvisoVelocidad(baudios, EINVAL, 0);
    return false;
  }
  const speed_t tabla = VelocidadDeTabla(baudios);
  // A rate outside the table is set afterwards through termios2.
  const speed_t v = tabla != 0 ? tabla : B38400;
  // O_NONBLOCK: a real port without CLOCAL would otherwise wait for carrier.
  const int fd = ::open(disp.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // A line left exclusive (TIOCEXCL) by whoever had it last, while another
    // process still holds it open: tried again at every pass, said in one
    // line (the modem's log folds its repeats).
    if (errno == EBUSY)
      aviso_ = "Puerto " + nombre + " (" + disp + ") ocupado: abierto en exclusiva por otro proceso (EBUSY); se reintenta";
    return false;
  }
  // Another process on the same line (ModemManager above all, which opens
  // every USB modem it sees and sends it its own commands) is said once per
  // process: its answers would mix with the modem's.
  std::string otros;
  for (const auto& o : OtrosProcesos(disp))
    if (otros_avisados_.insert(o).second) otros += (otros.empty() ? "" : ", ") + o;
  if (!otros.empty()) otros = "Puerto " + nombre + " (" + disp + ") abierto también por: " + otros;
  otros_ = otros;
  const auto avisar = [&] {
    if (!otros.empty()) aviso_ = aviso_.empty() ? otros : aviso_ + ". " + otros;
  };
  // Exclusive as CreateFile without sharing: TIOCEXCL keeps other opens out
  // (except root's), the advisory lock keeps out every cooperating process.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    aviso_ = "Puerto " + nombre + " (" + disp + ") ocupado: bloqueado por otro proceso; se reintenta";
    avisar();
    return false;
  }
  if (::ioctl(fd, TIOCEXCL) != 0) {
    ::close(fd);
    avisar();
    return false;
  }
  termios t{};
  if (::tcgetattr(fd, &t) != 0) {
    CerrarExclusivo(fd);
    return false;
  }
  ::cfmakeraw(&t);
  // 8N1, receiver on, modem-control lines not used to gate the link (CLOCAL),
  // no output flow control by CTS: the automaton reads CTS itself to know
  // whether the modem is on, which a gated write would hide.
  t.c_cflag &= ~static_cast<tcflag_t>(PARENB | CSTOPB | CSIZE | CRTSCTS | HUPCL);
  t.c_cflag |= CS8 | CREAD | CLOCAL;
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  if (::cfsetispeed(&t, v) != 0 || ::cfsetospeed(&t, v) != 0 || ::tcsetattr(fd, TCSANOW, &t) != 0) {
    CerrarExclusivo(fd);
    return false;
  }
  if (tabla == 0) {
    int obtenida = 0;
    const int error = FijarVelocidadLibre(fd, baudios, obtenida);
    aviso_ = AvisoVelocidad(baudios, error, obtenida);
    if (error != 0) {
      CerrarExclusivo(fd);
      return false;
    }
  }
  avisar();
  fd_ = fd;
  perdido_ = false;
  hay_contadores_ = true;
  hay_lineas_ = true;
  errores_previos_ = 0;
  serial_icounter_struct c{};
  if (::ioctl(fd_, TIOCGICOUNT, &c) == 0) {
    errores_previos_ = static_cast<uint32_t>(c.frame + c.overrun + c.parity + c.brk + c.buf_overrun);
  } else {
    hay_contadores_ = false;
  }
  FijarDTR(true);
  return true;
}

void TPuertoTermios::Cerrar() {
  if (fd_ >= 0) {
    CerrarExclusivo(fd_);
    fd_ = -1;
  }
}

bool TPuertoTermios::EstadoCola(uint32_t& errores, int& en_cola) {
  errores = 0;
  en_cola = 0;
  if (fd_ < 0) return false;
  if (hay_contadores_) {
    serial_icounter_struct c{};
    if (::ioctl(fd_, TIOCGICOUNT, &c) == 0) {
      const auto total = static_cast<uint32_t>(c.frame + c.overrun + c.parity + c.brk + c.buf_overrun);
      if (total != errores_previos_) errores = total - errores_previos_;
      errores_previos_ = total;
    } else {
      hay_contadores_ = false;
    }
  }
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, 0) < 0) return false;
  if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) {
    errores |= kErrorColgado;
    perdido_ = true;
  }
  // Every modem asks at every tick; an empty line (the usual answer) costs
  // no second system call.
  if (!(p.revents & POLLIN)) return true;
  int n = 0;
  if (::ioctl(fd_, FIONREAD, &n) != 0) return false;
  en_cola = n;
  return true;
}

int TPuertoTermios::Leer(unsigned char* buf, int max) {
  if (fd_ < 0) return -1;
  const ssize_t n = ::read(fd_, buf, static_cast<size_t>(max));
  if (n < 0) {
    if (errno == EAGAIN || errno == EINTR) return 0;
    if (errno == EIO || errno == ENODEV) perdido_ = true;
    return -1;
  }
  return static_cast<int>(n);
}

void TPuertoTermios::EsperarEntrada(TReloj& reloj, milliseconds max) {
  const int fd = fd_.load();
  if (fd < 0 || dynamic_cast<TRelojSistema*>(&reloj) == nullptr) {
    reloj.Dormir(max);
    return;
  }
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(max.count())) < 0 && errno != EINTR) reloj.Dormir(max);
}

int TPuertoTermios::Escribir(const unsigned char* buf, int n) {
  if (fd_ < 0) return -1;
  int hecho = 0;
  for (int intento = 0; hecho < n && intento < 3; ++intento) {
    const ssize_t w = ::write(fd_, buf + hecho, static_cast<size_t>(n - hecho));
    if (w > 0) {
      hecho += static_cast<int>(w);
      intento = -1;
      continue;
    }
    if (w < 0 && errno != EAGAIN && errno != EINTR) {
      if (errno == EIO || errno == ENODEV) perdido_ = true;
      return hecho > 0 ? hecho : -1;
    }
    // Output buffer full: a stuck device must not block the modem thread.
    pollfd p{fd_, POLLOUT, 0};
    ::poll(&p, 1, 200);
  }
  return hecho;
}

bool TPuertoTermios::LeerLineas(TLineasModem& l, bool& sin_soporte) {
  sin_soporte = false;
  if (fd_ < 0) return false;
  int bits = 0;
  // A device without modem lines does not grow them while open: it is asked
  // once, not at every tick.
  if (!hay_lineas_ || ::ioctl(fd_, TIOCMGET, &bits) != 0) {
    if (hay_lineas_ && !SinLineasModem(errno)) return false;
    hay_lineas_ = false;
    sin_soporte = true;
    l = TLineasModem{true, false, false};
    return true;
  }
  l.cts = (bits & TIOCM_CTS) != 0;
  l.ring = (bits & TIOCM_RI) != 0;
  l.dcd = (bits & TIOCM_CD) != 0;
  return true;
}

bool TPuertoTermios::FijarDTR(bool activo) {
  if (fd_ < 0) return false;
  int bit = TIOCM_DTR;
  return ::ioctl(fd_, activo ? TIOCMBIS : TIOCMBIC, &bit) == 0;
}

std::vector<std::string> TPuertoTermios::OtrosProcesos(const std::string& dispositivo,
                                                       const std::string& raiz_proc) {
  std::vector<std::string> r;
  struct stat buscado{};
  if (::stat(dispositivo.c_str(), &buscado) != 0 || !S_ISCHR(buscado.st_mode)) return r;
  const std::string propio = std::to_string(::getpid());
  std::error_code ec;
  for (const auto& p : std::filesystem::directory_iterator(raiz_proc, ec)) {
    const std::string pid = p.path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos || pid == propio) continue;
    std::error_code ec_fd;  // a process that ended, or one we may not look into: skipped
    for (const auto& f : std::filesystem::directory_iterator(p.path() / "fd", ec_fd)) {
      struct stat st{};
      if (::stat(f.path().c_str(), &st) != 0 || !S_ISCHR(st.st_mode) || st.st_rdev != buscado.st_rdev) continue;
      std::string nombre;
      std::ifstream(p.path() / "comm") >> nombre;
      r.push_back(pid + " (" + nombre + ")");
      break;
    }
  }
  std::sort(r.begin(), r.end());
  return r;
}
