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

#include "service/funciones_datos/conexion_fb.h"
#include "service/funciones_datos/diario.h"
#include "service/main/prueba_servicio.h"
#include "tools/simgsm/registro_prueba.h"
#include "tools/simplataforma/prueba_plataforma.h"

namespace prueba_fallos {

namespace fs = std::filesystem;
using namespace std::chrono;
using prueba_simgsm::TEvento;

inline bool Largos() { return std::getenv("NIMBO_FALLOS_LARGOS") != nullptr; }

inline std::string Puerto(int i) { return "COM" + std::to_string(3 + i); }

inline std::string LeerTodo(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

template <class F>
bool Esperar(F condicion, milliseconds plazo) {
  const auto fin = steady_clock::now() + plazo;
  while (steady_clock::now() < fin) {
    if (condicion()) return true;
    std::this_thread::sleep_for(milliseconds(100));
  }
  return condicion();
}

// The service's broadcasts on UDP 6336, in arrival order.
class TOyente {
 public:
  TOyente() {
    s_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int si = 1;
    setsockopt(s_, SOL_SOCKET, SO_REUSEADDR, &si, sizeof si);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(6336);
    if (bind(s_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind 6336");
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
    return {avisos_.begin() + static_cast<long>(std::min(desde, avisos_.size())), avisos_.end()};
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
      if (n <= 0) continue;
      std::lock_guard<std::mutex> l(cerrojo_);
      avisos_.emplace_back(b, static_cast<size_t>(n));
    }
  }
  int s_ = -1;
  std::atomic<bool> fin_{false};
  std::mutex cerrojo_;  // guards avisos_
  std::vector<std::string> avisos_;
  std::thread hilo_;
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
    if (control_ >= 0) ::close(control_);
    servicio_.Terminar(std::chrono::milliseconds(30000));
    simulador_.Terminar();
    if (!::testing::Test::HasFailure()) fs::remove_all(dir_);
  }
  TInstalacion(const TInstalacion&) = delete;
  TInstalacion& operator=(const TInstalacion&) = delete;

  const fs::path& dir() const { return dir_; }
  fs::path eventos() const { return dir_ / "eventos.log"; }

  void Despliegue(const std::string& texto) {
    std::ofstream(dir_ / "despliegue.ini") << texto;
    chmod((dir_ / "despliegue.ini").c_str(), 0600);
  }
  void Ajustes(const std::string& texto) { std::ofstream(dir_ / "_OrbServNimbo.ini") << texto; }

  // n modems COM3.. of one profile; each with its own number, 91000000+i.
  void Simulador(int n, const std::string& perfil = "SIMCOM") {
    int salida = -1;
    simulador_.Lanzar({SIMGSM, "--mapa", (dir_ / "serialcomm").string(), "--modems", std::to_string(n),
                       "--perfil", perfil, "--control", (dir_ / "simgsm.sock").string(), "--registro",
                       eventos().string()},
                      &salida);
    FILE* f = fdopen(salida, "r");
    std::vector<char> linea(1 << 16);
    bool listo = false;
    while (!listo && fgets(linea.data(), static_cast<int>(linea.size()), f))
      listo = std::string(linea.data()).rfind("listo", 0) == 0;
    fclose(f);
    if (!listo) throw std::runtime_error("simgsm did not start");
    for (int i = 0; i < n; ++i) Orden("numero " + Puerto(i) + " 91" + std::to_string(1000000 + i));
    modems_ = n;
  }
  int modems() const { return modems_; }

  // One control command of the simulator; its reply line.
  std::string Orden(const std::string& orden) {
    if (control_ < 0) {
      control_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::snprintf(a.sun_path, sizeof a.sun_path, "%s", (dir_ / "simgsm.sock").c_str());
      if (connect(control_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        throw std::runtime_error("simgsm control socket");
    }
    const std::string l = orden + "\n";
    if (write(control_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) return "";
    std::string r;
    char c;
    while (read(control_, &c, 1) == 1 && c != '\n') r += c;
    return r;
  }

  void ArrancarServicio() { servicio_.Lanzar({exe_}); }
  // kill -9, and the child reaped.
  void MatarServicio() {
    kill(servicio_.pid(), SIGKILL);
    servicio_.Terminar();
  }
  int PararServicio() { return servicio_.Terminar(std::chrono::milliseconds(60000)); }
  bool ServicioVivo() const { return servicio_.Vivo(); }

  // Every modem has announced "Terminal conectado." since aviso number desde.
  bool EsperarConectados(TOyente& oyente, size_t desde, seconds plazo) {
    return Esperar([&] { return static_cast<int>(oyente.PuertosCon("Terminal conectado.", desde).size()) >= modems_; },
                   plazo);
  }

  std::vector<TEvento> Eventos() const { return prueba_simgsm::LeerEventos(eventos().string()); }
  size_t Cuenta(const std::string& evento, const std::string& puerto = "") const {
    size_t n = 0;
    for (const auto& e : Eventos()) n += e.evento == evento && (puerto.empty() || e.puerto == puerto);
    return n;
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

  // Rows of CONTACTOS (through `acceso`) and the journal's entries; read
  // with the service stopped when the embedded engine holds the file.
  std::vector<TLlamadaGuardada> Guardadas(TModoAccesoFB modo, const std::string& password) const {
    std::vector<TLlamadaGuardada> r;
    if (fs::exists(dir_ / "data.fdb")) {
      TAccesoFB acceso;
      acceso.ruta = (dir_ / "data.fdb").string();
      acceso.password = password;
      acceso.modo = modo;
      TConexionFB c(acceso);
      for (const auto& f : c.Consultar("select puerto, tel from contactos order by id", {}, true))
        r.push_back({f[0].texto, f[1].texto, false});
    }
    TDiarioContactos diario((dir_ / "contactos_pendientes.txt").string());
    if (fs::exists(diario.ruta()))
      for (const auto& c : diario.Leer()) r.push_back({c.puerto, c.tel, true});
    return r;
  }

  // The main log's lines of today, without time stamps.
  std::string LogMain() const {
    std::string r;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_ / "logs", ec))
      if (e.path().filename().string().find("_MAIN_log.txt") != std::string::npos) r += LeerTodo(e.path());
    return r;
  }
  std::string LogPuerto(const std::string& puerto) const {
    std::string r;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_ / "logs", ec))
      if (e.path().filename().string().find("_" + puerto + "_log.txt") != std::string::npos)
        r += LeerTodo(e.path());
    return r;
  }

 private:
  fs::path dir_;
  std::string exe_;
  TProcesoPrueba simulador_;
  TProcesoPrueba servicio_;
  int control_ = -1;
  int modems_ = 0;
};

}  // namespace prueba_fallos
