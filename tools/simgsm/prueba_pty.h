#pragma once
// Test helpers: start the real simgsm program in a scratch folder and talk to
// its modems through the pseudo-terminals, as the service does.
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
#include "simulador.h"

namespace simgsm::prueba {

namespace fs = std::filesystem;

class TSimgsmEnMarcha {
 public:
  explicit TSimgsmEnMarcha(std::vector<std::string> args) {
    char plantilla[] = "/tmp/simgsm_prueba_XXXXXX";
    carpeta_ = mkdtemp(plantilla);
    mapa_ = carpeta_ + "/serialcomm";
    control_ = carpeta_ + "/control";
    registro_ = carpeta_ + "/eventos.log";
    std::vector<std::string> todo = {SIMGSM_EJECUTABLE, "--mapa", mapa_, "--control", control_, "--registro", registro_};
    todo.insert(todo.end(), args.begin(), args.end());
    pid_ = fork();
    if (pid_ == 0) {
      std::vector<char*> argv;
      for (auto& a : todo) argv.push_back(a.data());
      argv.push_back(nullptr);
      int nulo = open("/dev/null", O_WRONLY);
      dup2(nulo, 1);
      execv(argv[0], argv.data());
      _exit(127);
    }
    // Ready when the control socket answers.
    for (int i = 0; i < 1000; ++i) {
      if (Orden("puertos").rfind("OK", 0) == 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~TSimgsmEnMarcha() {
    Parar();
    std::error_code ec;
    fs::remove_all(carpeta_, ec);
  }
  int Parar() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    int estado = 0;
    waitpid(pid_, &estado, 0);
    pid_ = -1;
    return estado;
  }
  std::string Orden(const std::string& orden) const { return EnviarOrden(control_, orden); }
  std::string Enlace(const std::string& puerto) const { return mapa_ + "/" + puerto; }
  std::string Eventos() const { return LeerTodo(registro_); }
  pid_t Pid() const { return pid_; }
  const std::string& Mapa() const { return mapa_; }
  const std::string& Control() const { return control_; }

 private:
  std::string carpeta_, mapa_, control_, registro_;
  pid_t pid_ = -1;
};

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
