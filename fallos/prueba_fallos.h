#pragma once
// What the fault tests share: a scratch installation folder with the real
// service, the GSM modem simulator mapped as its COM ports, a listener of the
// service's broadcasts, and readers of what is left afterwards (the
// simulator's event log, the rows of CONTACTOS, the journal).
//
// NIMBO_EXE and SIMGSM name the two programs (see fallos/CMakeLists.txt).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/prueba_espera.h"
#include "common/prueba_ficheros.h"
#include "common/prueba_logs.h"
#include "common/prueba_simgsm.h"
#include "service/funciones_datos/conexion_fb.h"
#include "service/funciones_datos/diario.h"
#include "service/main/prueba_servicio.h"
#include "tools/simplataforma/prueba_plataforma.h"

namespace prueba_fallos {

namespace fs = std::filesystem;
using namespace std::chrono;
using prueba_simgsm::TEvento;

inline bool Largos() { return std::getenv("NIMBO_FALLOS_LARGOS") != nullptr; }

inline std::string Puerto(int i) { return "COM" + std::to_string(3 + i); }

// A TCP port on 127.0.0.1: listening but never accepting (the kernel
// completes the handshake, nobody answers), or bound and not listening (a
// connection is refused).
class TPuertoMudo {
 public:
  explicit TPuertoMudo(bool escucha) {
    s_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (s_ < 0 || bind(s_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        (escucha && listen(s_, 16) != 0) || getsockname(s_, reinterpret_cast<sockaddr*>(&a), &n) != 0)
      throw std::runtime_error("TPuertoMudo");
    puerto_ = ntohs(a.sin_port);
  }
  ~TPuertoMudo() { ::close(s_); }
  TPuertoMudo(const TPuertoMudo&) = delete;
  TPuertoMudo& operator=(const TPuertoMudo&) = delete;
  int puerto() const { return puerto_; }

 private:
  int s_ = -1;
  int puerto_ = 0;
};

// A call as the simulator saw it: who called which port, and whether the
// service hung it up (ATH or AT+CHUP while it rang) or the caller gave up.
struct TLlamadaVista {
  std::string puerto, numero;
  bool colgada = false;
};

// The calls of the event log, in order. A hang-up counts for the call that
// is ringing on that port; one without a call (start-up) counts for nothing.
inline std::vector<TLlamadaVista> LlamadasVistas(const std::vector<TEvento>& eventos) {
  std::vector<TLlamadaVista> r;
  std::map<std::string, size_t> sonando;
  for (const auto& e : eventos) {
    if (e.evento.rfind("LLAMADA ", 0) == 0) {
      sonando[e.puerto] = r.size();
      r.push_back({e.puerto, e.evento.substr(8), false});
    } else if (e.evento == "ATH" || e.evento == "CHUP") {
      const auto s = sonando.find(e.puerto);
      if (s != sonando.end()) {
        r[s->second].colgada = true;
        sonando.erase(s);
      }
    } else if (e.evento == "ABANDONO" || e.evento == "DESAPARECE") {
      sonando.erase(e.puerto);
    }
  }
  return r;
}

// A call kept by the service: a row of CONTACTOS or an entry of the journal.
struct TLlamadaGuardada {
  std::string puerto, tel;
  bool en_diario = false;
};

// The installation: the service copied into a scratch folder, the simulator
// with its modems mapped there, and the service's broadcasts.
class TInstalacion {
 public:
  explicit TInstalacion(const std::string& nombre)
      : dir_(fs::path(::testing::TempDir()) / (nombre + "_" + std::to_string(getpid()))) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    exe_ = (dir_ / "_OrbServNimbo").string();
    fs::copy_file(NIMBO_EXE, exe_);
    // The service inherits it (thread sanitizer builds).
    const char* tsan = std::getenv("TSAN_OPTIONS");
    if (tsan != nullptr && std::strstr(tsan, "detect_deadlocks") == nullptr) SinDetectorDeInterbloqueos();
  }
  ~TInstalacion() {
    servicio_.Terminar(std::chrono::milliseconds(30000));
    simulador_.Parar();
    if (!::testing::Test::HasFailure()) fs::remove_all(dir_);
  }
  TInstalacion(const TInstalacion&) = delete;
  TInstalacion& operator=(const TInstalacion&) = delete;

  const fs::path& dir() const { return dir_; }

  void Despliegue(const std::string& texto) {
    // The tests listen for the notices on the broadcast address: asked for.
    std::ofstream(dir_ / "despliegue.ini") << "[red]\ndifusion=255.255.255.255\n" << texto;
    chmod((dir_ / "despliegue.ini").c_str(), 0600);
  }
  void Ajustes(const std::string& texto) { std::ofstream(dir_ / "_OrbServNimbo.ini") << texto; }

  // n modems COM3.. of one profile, mapped in the installation's folder;
  // each with its own number, 91000000+i.
  void Simulador(int n, const std::string& perfil = "SIMCOM") {
    if (!simulador_.Arrancar({"--modems", std::to_string(n), "--perfil", perfil}))
      throw std::runtime_error("simgsm did not start");
    for (int i = 0; i < n; ++i) Orden("numero " + Puerto(i) + " 91" + std::to_string(1000000 + i));
    modems_ = n;
  }
  int modems() const { return modems_; }

  // One control command of the simulator; its reply line.
  std::string Orden(const std::string& orden) { return simulador_.Orden(orden); }

  void ArrancarServicio() { servicio_.Lanzar({exe_}); }
  // kill -9, and the child reaped.
  void MatarServicio() { servicio_.Matar(); }
  int PararServicio() { return servicio_.Terminar(std::chrono::milliseconds(60000)); }
  bool ServicioVivo() const { return servicio_.Vivo(); }

  // Every modem has announced "Terminal conectado." since aviso number desde.
  bool EsperarConectados(TOyente& oyente, size_t desde, seconds plazo) {
    return EsperarHasta(
        [&] { return static_cast<int>(oyente.PuertosCon("Terminal conectado.", desde).size()) >= modems_; }, plazo);
  }

  std::vector<TEvento> Eventos() const { return simulador_.Eventos(); }
  size_t Cuenta(const std::string& evento, const std::string& puerto = "") const {
    return simulador_.Cuenta(evento, puerto);
  }

  // Ring to hang-up of every call the service hung up, in ms: "RING 1" to
  // the next ATH of the port.
  std::vector<long long> RingAColgar() const {
    std::map<std::string, prueba_simgsm::Reloj::time_point> ring;
    std::vector<long long> r;
    for (const auto& e : Eventos()) {
      if (e.evento == "RING 1") ring[e.puerto] = e.t;
      if (e.evento == "ATH" && ring.count(e.puerto)) {
        r.push_back(duration_cast<milliseconds>(e.t - ring[e.puerto]).count());
        ring.erase(e.puerto);
      }
    }
    return r;
  }

  // Rows of CONTACTOS (through `modo`; a server on `puerto`, 0 for the
  // client's default) and the journal's entries; read with the service
  // stopped when the embedded engine holds the file.
  std::vector<TLlamadaGuardada> Guardadas(TModoAccesoFB modo, const std::string& password,
                                          int puerto = 0) const {
    std::vector<TLlamadaGuardada> r;
    if (fs::exists(dir_ / "data.fdb")) {
      TAccesoFB acceso;
      acceso.ruta = (dir_ / "data.fdb").string();
      acceso.password = password;
      acceso.modo = modo;
      acceso.puerto = puerto;
      TConexionFB c(acceso);
      for (const auto& f : c.Consultar("select puerto, tel from contactos order by id", {}, true))
        r.push_back({f[0].texto, f[1].texto, false});
    }
    TDiarioContactos diario((dir_ / "contactos_pendientes.txt").string());
    if (fs::exists(diario.ruta()))
      for (const auto& c : diario.Leer()) r.push_back({c.puerto, c.telefono, true});
    return r;
  }

  // The service's logs: the main one, a port's, the upload thread's (ENVÍOS).
  std::string LogMain() const { return LogDe(dir_, "MAIN"); }
  std::string LogPuerto(const std::string& flujo) const { return LogDe(dir_, flujo); }

 private:
  fs::path dir_;
  std::string exe_;
  prueba_simgsm::TSimuladorGsm simulador_{SIMGSM, dir_};
  TProcesoPrueba servicio_;
  int modems_ = 0;
};

}  // namespace prueba_fallos
