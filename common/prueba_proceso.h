#pragma once
// Test kit: a child process that a test starts and is sure to end.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// One child process, ended (SIGTERM, then SIGKILL) with the object.
class TProcesoPrueba {
 public:
  TProcesoPrueba() = default;
  TProcesoPrueba(const TProcesoPrueba&) = delete;
  TProcesoPrueba& operator=(const TProcesoPrueba&) = delete;
  ~TProcesoPrueba() { Terminar(); }

  // Starts it; with `salida`, its standard output is a pipe read there;
  // `en_hijo` runs in the child just before exec (its environment, say).
  void Lanzar(const std::vector<std::string>& args, int* salida = nullptr,
              const std::function<void()>& en_hijo = {}) {
    int tubo[2] = {-1, -1};
    if (salida && pipe(tubo) != 0) throw std::runtime_error("pipe");
    // Made before the fork: the test's other threads may hold locks the
    // child would wait for.
    std::vector<char*> v;
    for (const auto& a : args) v.push_back(const_cast<char*>(a.c_str()));
    v.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      if (salida) {
        dup2(tubo[1], 1);
        ::close(tubo[0]);
        ::close(tubo[1]);
      }
      if (en_hijo) en_hijo();
      execv(v[0], v.data());
      _exit(127);
    }
    if (salida) {
      ::close(tubo[1]);
      *salida = tubo[0];
    }
  }
  // Exit status after SIGTERM; -1 when it had to be killed or never ran.
  int Terminar(std::chrono::milliseconds plazo = std::chrono::milliseconds(5000)) {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    const auto fin = std::chrono::steady_clock::now() + plazo;
    int st = 0;
    while (std::chrono::steady_clock::now() < fin) {
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Matar();
    return -1;
  }
  // kill -9, and the child reaped.
  void Matar() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  bool Vivo() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};
