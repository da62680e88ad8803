#pragma once
// Test helpers of the simulator's own tests: talk to its modems through the
// pseudo-terminals, as the service does. The program itself runs under the
// tests' kit (TSimuladorGsm, common/prueba_simgsm.h).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/prueba_ficheros.h"
#include "common/prueba_simgsm.h"

namespace simgsm::prueba {

namespace fs = std::filesystem;
using prueba_simgsm::TSimuladorGsm;

// A DTE on the slave side, raw 8N1, opened exclusively as the service does.
class TTerminal {
 public:
  explicit TTerminal(const std::string& ruta) {
    fd_ = open(ruta.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) return;
    ioctl(fd_, TIOCEXCL);
    termios t{};
    tcgetattr(fd_, &t);
    cfmakeraw(&t);
    cfsetispeed(&t, B115200);
    cfsetospeed(&t, B115200);
    tcsetattr(fd_, TCSANOW, &t);
  }
  ~TTerminal() {
    if (fd_ >= 0) close(fd_);
  }
  bool Abierto() const { return fd_ >= 0; }
  void Enviar(const std::string& s) const {
    if (write(fd_, s.data(), s.size()) != static_cast<ssize_t>(s.size())) ADD_FAILURE() << "write";
  }
  // Reads until `hasta` shows up in what was read, or the time is out.
  std::string LeerHasta(const std::string& hasta, int ms = 2000) {
    const auto fin = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      size_t p = recibido_.find(hasta);
      if (!hasta.empty() && p != std::string::npos) {
        std::string r = recibido_.substr(0, p + hasta.size());
        recibido_.erase(0, p + hasta.size());
        return r;
      }
      auto quedan = std::chrono::duration_cast<std::chrono::milliseconds>(fin - std::chrono::steady_clock::now()).count();
      if (quedan <= 0) break;
      pollfd pf{fd_, POLLIN, 0};
      if (poll(&pf, 1, static_cast<int>(quedan)) <= 0) continue;
      char b[512];
      ssize_t n = read(fd_, b, sizeof b);
      if (n <= 0) {
        error_lectura_ = true;
        break;
      }
      recibido_.append(b, static_cast<size_t>(n));
    }
    std::string r;
    r.swap(recibido_);
    return r;
  }
  // Whatever arrives within `ms`.
  std::string LeerDurante(int ms) { return LeerHasta("", ms); }
  std::string Comando(const std::string& at, int ms = 2000) {
    Enviar(at + "\r");
    std::string r = LeerHasta("OK\r\n", ms);
    return r;
  }
  bool ErrorLectura() const { return error_lectura_; }

 private:
  int fd_ = -1;
  std::string recibido_;
  bool error_lectura_ = false;
};

}  // namespace simgsm::prueba
