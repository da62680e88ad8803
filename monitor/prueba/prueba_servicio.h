#pragma once
// Test kit of the monitor against the real service: the service program in a
// scratch installation folder of its own, started and stopped on request, on
// the embedded engine or on the tests' Firebird server; and the bridge that
// makes that server answer where the monitor's call list looks for it.
// Everything here binds the protocol's ports or broadcasts: network
// namespace only (scripts/test).
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/prueba_espera.h"
#include "common/prueba_proceso.h"

namespace prueba_servicio {

// The [firebird] section of a service on the embedded engine.
inline const char* const kFirebirdEmbebido = "[firebird]\npassword=masterkey\nacceso=embebido\n";

// The [firebird] section of a service on the tests' server (127.0.0.1:puerto).
inline std::string FirebirdServidor(const std::string& password, int puerto) {
  return "[firebird]\npassword=" + password + "\nacceso=servidor\npuerto=" + std::to_string(puerto) + "\n";
}

// The service program in a folder of its own, started and stopped on request.
// Its serial-port map is the folder's serialcomm: a modem simulator made in
// the same folder puts its modems there.
class TServicio {
 public:
  TServicio(const std::filesystem::path& dir, const std::string& firebird = kFirebirdEmbebido) : dir_(dir) {
    namespace fs = std::filesystem;
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    exe_ = (dir_ / "_OrbServNimbo").string();
    fs::copy_file(NIMBO_EXE, exe_);
    std::ofstream(dir_ / "_OrbServNimbo.ini") << "[general]\nnserie=ab12\n";
    const fs::path despliegue = dir_ / "despliegue.ini";
    std::ofstream(despliegue) << firebird << "[red]\ndifusion=255.255.255.255\nmonitores=\n";
    // The service refuses a deployment file that others may read.
    fs::permissions(despliegue, fs::perms::owner_read | fs::perms::owner_write);
  }
  ~TServicio() { Detener(); }
  TServicio(const TServicio&) = delete;
  TServicio& operator=(const TServicio&) = delete;

  void Arrancar() { proceso_.Lanzar({exe_}); }
  // SIGTERM and the wait for the process's end (its last broadcasts
  // included); a service that has not ended in a minute is killed.
  void Detener() { proceso_.Terminar(std::chrono::seconds(60)); }
  const std::filesystem::path& carpeta() const { return dir_; }

 private:
  std::filesystem::path dir_;
  std::string exe_;
  TProcesoPrueba proceso_;
};

// True when something accepts TCP connections on 127.0.0.1:puerto.
inline bool Escucha(int puerto) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(puerto));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool si = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return si;
}

// The monitor opens the call list on "<server>:<path>", Firebird's usual
// port (3050), as an installation does; the tests' server listens on a free
// port of its own. Inside the network namespace 3050 is free: socat passes
// it on to that server for as long as the object lives.
class TPuenteFirebird {
 public:
  static constexpr int kPuertoFirebird = 3050;
  explicit TPuenteFirebird(int puerto_servidor) {
    proceso_.Lanzar({"/usr/bin/socat", "TCP-LISTEN:" + std::to_string(kPuertoFirebird) + ",bind=127.0.0.1,reuseaddr,fork",
                     "TCP:127.0.0.1:" + std::to_string(puerto_servidor)});
  }
  // False when socat did not come to listen.
  bool Esperar() {
    return EsperarHasta([] { return Escucha(kPuertoFirebird); }, std::chrono::seconds(10));
  }

 private:
  TProcesoPrueba proceso_;
};

}  // namespace prueba_servicio
