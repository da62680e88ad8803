#pragma once
// Test support of the service object's tests, benchmarks and fuzz target.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/rutas.h"
#include "service/funciones_datos/base_datos_memoria.h"

// A scratch installation folder for a service object of the tests, emptied
// first: the running test program copied in as its executable (it carries
// the version note) and a despliegue.ini that broadcasts to
// 255.255.255.255, followed by `despliegue` (more keys of [red] first, then
// other sections). Returns the executable's path.
// `difusion`: [red] difusion ("": the notices go to the registered monitors only).
inline std::string PrepararCarpetaServicio(const std::filesystem::path& dir, const std::string& despliegue = "",
                                           const std::string& difusion = "255.255.255.255") {
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string exe = (dir / "_OrbServNimbo").string();
  std::filesystem::copy_file(RutaEjecutable(), exe);
  std::ofstream(dir / "despliegue.ini") << "[red]\ndifusion=" << difusion << "\n" << despliegue;
  std::filesystem::permissions(dir / "despliegue.ini",
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  return exe;
}

// Under the thread sanitizer the real program runs Firebird's embedded engine,
// whose nested locks overflow the sanitizer's deadlock detector; races are
// still reported. Call it in the child, before exec.
inline void SinDetectorDeInterbloqueos() {
  if (const char* o = std::getenv("TSAN_OPTIONS")) {
    const std::string v = std::string(o) + ":detect_deadlocks=0";
    setenv("TSAN_OPTIONS", v.c_str(), 1);
  }
}

// The service's broadcasts on UDP 6336, in arrival order, each with its
// arrival time. Binding the port: tests that use it run in the network
// namespace (label netns).
class TOyente {
 public:
  TOyente() {
    s_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int si = 1;
    setsockopt(s_, SOL_SOCKET, SO_REUSEADDR, &si, sizeof si);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(6336);
    if (bind(s_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(s_);
      throw std::runtime_error("bind 6336");
    }
    hilo_ = std::thread([this] { Escuchar(); });
  }
  ~TOyente() {
    fin_ = true;
    hilo_.join();
    ::close(s_);
  }
  TOyente(const TOyente&) = delete;
  TOyente& operator=(const TOyente&) = delete;

  std::vector<std::string> Avisos(size_t desde = 0) {
    std::lock_guard<std::mutex> l(cerrojo_);
    std::vector<std::string> r;
    for (size_t i = desde; i < avisos_.size(); ++i) r.push_back(avisos_[i].second);
    return r;
  }
  std::vector<std::pair<std::chrono::system_clock::time_point, std::string>> AvisosConHora() {
    std::lock_guard<std::mutex> l(cerrojo_);
    return avisos_;
  }
  size_t Cuantos() {
    std::lock_guard<std::mutex> l(cerrojo_);
    return avisos_.size();
  }
  // The state texts ("1|COM3|Terminal conectado. ...") of a port, from desde.
  std::vector<std::string> Estados(const std::string& puerto, size_t desde = 0) {
    std::vector<std::string> r;
    const std::string prefijo = "1|" + puerto + "|";
    for (const auto& a : Avisos(desde))
      if (a.rfind(prefijo, 0) == 0) r.push_back(a.substr(prefijo.size()));
    return r;
  }
  // The ports that announced a text beginning with `texto` since desde.
  std::set<std::string> PuertosCon(const std::string& texto, size_t desde = 0) {
    std::set<std::string> r;
    for (const auto& a : Avisos(desde)) {
      const auto p = a.find('|', 2);
      if (a.rfind("1|", 0) == 0 && p != std::string::npos && a.compare(p + 1, texto.size(), texto) == 0)
        r.insert(a.substr(2, p - 2));
    }
    return r;
  }

 private:
  void Escuchar() {
    while (!fin_) {
      pollfd p{s_, POLLIN, 0};
      if (poll(&p, 1, 100) != 1) continue;
      char b[9000];
      const ssize_t n = recv(s_, b, sizeof b, 0);
      const auto t = std::chrono::system_clock::now();
      if (n <= 0) continue;
      std::lock_guard<std::mutex> l(cerrojo_);
      avisos_.emplace_back(t, std::string(b, static_cast<size_t>(n)));
    }
  }
  int s_ = -1;
  std::atomic<bool> fin_{false};
  std::mutex cerrojo_;  // guards avisos_
  std::vector<std::pair<std::chrono::system_clock::time_point, std::string>> avisos_;
  std::thread hilo_;
};
