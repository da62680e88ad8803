#include "pty.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace simgsm {

bool TPuertoPty::Abrir(std::string& error) {
  Cerrar();
  maestro_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (maestro_ < 0) {
    error = std::string("posix_openpt: ") + std::strerror(errno);
    return false;
  }
  char ruta[128];
  if (grantpt(maestro_) != 0 || unlockpt(maestro_) != 0 || ptsname_r(maestro_, ruta, sizeof ruta) != 0) {
    error = std::string("grantpt/unlockpt/ptsname: ") + std::strerror(errno);
    Cerrar();
    return false;
  }
  ruta_esclavo_ = ruta;
  // Termios set through the master act on the pair. A fresh pty is in
  // canonical mode with ECHO, which would bounce every RING we write back to
  // us as if the DTE had typed it; a serial line is raw until the DTE says
  // otherwise.
  termios t{};
  if (tcgetattr(maestro_, &t) == 0) {
    cfmakeraw(&t);
    cfsetispeed(&t, B115200);
    cfsetospeed(&t, B115200);
    tcsetattr(maestro_, TCSANOW, &t);
  }
  esclavo_ = open(ruta, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (esclavo_ < 0) {
    error = std::string("open ") + ruta + ": " + std::strerror(errno);
    Cerrar();
    return false;
  }
  return true;
}

void TPuertoPty::Cerrar() {
  if (esclavo_ >= 0) close(esclavo_);
  if (maestro_ >= 0) close(maestro_);
  esclavo_ = maestro_ = -1;
}

void TPuertoPty::VaciarEntradaEsclavo() {
  if (esclavo_ >= 0) tcflush(esclavo_, TCIFLUSH);
}

}  // namespace simgsm
