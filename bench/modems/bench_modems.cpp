// Ring to hang-up, ring to stored record and ring to accepted by the web
// platform, measured from outside the real service against the GSM modem
// simulator, plus the service's CPU and memory with every modem idle, and the
// drain of a backlog of pending records. The service broadcasts: run it under
// netns-run.
//
//   bench_modems [--modems 1,32,128] [--rondas 1=20,32=4,128=2] [--reposo 60]
//                [--acceso embebido|servidor] [--puente SOCKET]
//                [--llamante numero|oculto] [--plataforma 0|1]
//                [--retardo-ms 0,150] [--envios-simultaneos N]
//                [--esperar-aceptadas 0|1] [--pendientes 1000,300] [--plazo 300]
//                [--servicio PATH] [--detalle 0|1]
//
// --servicio: the service program to time (default: this build's), so that
//   an earlier build is measured by the same benchmark.
// --detalle 1: each call's steps on stderr, from its ring: committed, its
//   request read by the platform (on a new connection or not), accepted.
// --acceso servidor: the call store through a Firebird server outside the
//   namespace, the tests' own (scripts/firebird-pruebas, its port in
//   NIMBO_FB_PUERTO), which the namespace reaches through SOCKET, a Unix
//   socket bridged to that port of the host's 127.0.0.1; inside, the bridge
//   listens on the same port (bench/modems/con_servidor.sh starts both
//   ends).
// --llamante oculto: withheld callers; such calls are stored but never
//   uploaded, so every "2||refresco" is a modem's commit.
// --plataforma 1: dnsmasq and the platform simulator (FRESNO) in the
//   namespace; ring to accepted is "RING 1" to the moment the simulator
//   accepted the reading (the "hora" of its record, which it writes just
//   before the answer leaves).
// --retardo-ms: the platform's round trip, one run of every scenario per
//   value. The simulator holds each request that long and each new
//   connection twice that long (TCP's and TLS's round trips).
// --envios-simultaneos N: written to the service's [envio]
//   envios_simultaneos (uploads in flight); left out, the service's default.
// --esperar-aceptadas 1: each round of calls waits until its readings are
//   accepted (or --plazo), then 0 to 6 s more (varied by round), before the
//   next, so that every call is a lone one.
// --pendientes: per value, a backlog of that many records with callers'
//   numbers, inserted into CONTACTOS before the service starts; measured from
//   the service's start until every one is accepted, or --plazo seconds.
// --plazo: seconds allowed for the readings after the last round of calls,
//   and for a backlog from the service's start.
// --modems 0: no calls (only the backlogs).
//
// Per modem count: a scratch folder with the service, the simulator with N
// SIMCOM modems, the service started and waited for until every modem has
// broadcast "Terminal conectado."; with the largest count, the idle cost is
// sampled first; then rounds of calls, one per modem at once in each round.
//   ring to hang-up: "RING 1" to the next "ATH" of the port, both from the
//     simulator's event log (microseconds).
//   ring to stored: "RING 1" to the reception of the "2||refresco" broadcast
//     that the modem sends once GrabarLectura has returned (row committed).
//     The broadcast names no port: within a round the k-th broadcast is
//     paired with the k-th RING 1 (the rings of a round lie within a few ms).
//   ring to FH: "RING 1" to the row's FH, read from CONTACTOS after the stop
//     (the moment the call was written down to the journal, before the
//     hang-up).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>


#include "common/fechas.h"
#include "common/prueba_espera.h"
#include "common/prueba_simgsm.h"
#include "service/funciones_datos/base_datos_firebird.h"
#include "service/funciones_datos/conexion_fb.h"
#include "service/funciones_datos/esquema.h"
#include "service/funciones_datos/prueba_firebird.h"
#include "service/log/tflog.h"
#include "service/main/prueba_servicio.h"
#include "tools/simplataforma/prueba_plataforma.h"

namespace fs = std::filesystem;
using namespace std::chrono;
using Instante = system_clock::time_point;

namespace {

constexpr const char* kPassword = "BancoNimbo1";

struct TOpciones {
  bool servidor = false;  // the call store through the local server (else embedded)
  bool oculto = false;    // withheld callers
  bool plataforma = false;
  int envios_simultaneos = 0;  // 0: not written
  bool esperar_aceptadas = false;
  int plazo_s = 300;
  std::string servicio = NIMBO_EXE;
  bool detalle = false;  // each call's steps to stderr
};
TOpciones opciones;

// The digits a call of a round and modem comes from: unique per call, so the
// platform's reading finds its ring.
std::string Numero(int ronda, int i) { return "6" + std::to_string(10000000 + ronda * 1000 + i); }
// The caller of the i-th record of a backlog; its last eight digits differ
// from every call's.
std::string NumeroPendiente(int i) { return "7" + std::to_string(20000000 + i); }

// What the platform simulator's record says of one reading: when it was
// accepted ("hora"), when its request had been read ("llegada"), and when its
// connection was accepted, if the request was that connection's first
// ("conexion").
struct TVista {
  Instante hora, llegada;
  std::optional<Instante> conexion;
};

// The platform simulator's record of accepted readings, polled: each
// caller's reading (the moment it was seen stands for a time the record
// lacks).
class TVigiaLecturas {
 public:
  explicit TVigiaLecturas(std::string fichero) : fichero_(std::move(fichero)) {
    hilo_ = std::thread([this] {
      while (!fin_) {
        Leer();
        std::this_thread::sleep_for(milliseconds(20));
      }
    });
  }
  ~TVigiaLecturas() {
    fin_ = true;
    hilo_.join();
  }
  std::map<std::string, TVista> Vistas() {
    std::lock_guard<std::mutex> l(cerrojo_);
    return vistas_;
  }
  size_t Cuantas() {
    std::lock_guard<std::mutex> l(cerrojo_);
    return vistas_.size();
  }

 private:
  static std::optional<Instante> Hora(const std::string& l, const std::string& clave) {
    const std::string c = "\"" + clave + "\": ";
    const auto h = l.find(c);
    if (h == std::string::npos) return std::nullopt;
    return Instante(duration_cast<system_clock::duration>(
        duration<double>(std::strtod(l.c_str() + h + c.size(), nullptr))));
  }
  void Leer() {
    std::ifstream f(fichero_);
    if (!f) return;
    f.seekg(static_cast<std::streamoff>(leido_));
    const Instante t = system_clock::now();
    for (std::string l; std::getline(f, l);) {
      if (f.eof()) break;  // a line still being written: read it next time
      leido_ += l.size() + 1;
      const std::string clave = "\"telefonoLLamante\": \"";
      const auto p = l.find(clave);
      if (p == std::string::npos) continue;
      const auto q = l.find('"', p + clave.size());
      TVista v;
      v.hora = Hora(l, "hora").value_or(t);
      v.llegada = Hora(l, "llegada").value_or(v.hora);
      v.conexion = Hora(l, "conexion");
      std::lock_guard<std::mutex> g(cerrojo_);
      vistas_.emplace(l.substr(p + clave.size(), q - p - clave.size()), v);
    }
  }
  std::string fichero_;
  size_t leido_ = 0;
  std::atomic<bool> fin_{false};
  std::mutex cerrojo_;  // guards vistas_
  std::map<std::string, TVista> vistas_;
  std::thread hilo_;
};

std::vector<std::string> Partir(const std::string& s, char sep) {
  std::vector<std::string> r;
  std::stringstream in(s);
  for (std::string p; std::getline(in, p, sep);)
    if (!p.empty()) r.push_back(p);
  return r;
}

std::string Puerto(int i) { return "COM" + std::to_string(3 + i); }

using prueba_simgsm::TEvento;
using prueba_simgsm::TSimuladorGsm;

pid_t Lanzar(const std::vector<std::string>& args, int* salida) {
  int tubo[2];
  if (salida && pipe(tubo) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    if (salida) {
      dup2(tubo[1], 1);
      close(tubo[0]);
      close(tubo[1]);
    }
    std::vector<char*> v;
    for (const auto& a : args) v.push_back(const_cast<char*>(a.c_str()));
    v.push_back(nullptr);
    execv(v[0], v.data());
    _exit(127);
  }
  if (salida) {
    close(tubo[1]);
    *salida = tubo[0];
  }
  return pid;
}

int Terminar(pid_t pid, seconds plazo) {
  kill(pid, SIGTERM);
  const auto fin = steady_clock::now() + plazo;
  int st = 0;
  while (steady_clock::now() < fin) {
    if (waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    std::this_thread::sleep_for(milliseconds(50));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

struct TProc {
  long long ticks = 0;  // utime + stime
  long rss_kb = 0;
  int hilos = 0;
};

TProc LeerProc(pid_t pid) {
  TProc r;
  {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s;
    std::getline(f, s);
    const auto p = s.rfind(')');
    if (p != std::string::npos) {
      std::istringstream in(s.substr(p + 2));
      std::vector<std::string> c;
      for (std::string x; in >> x;) c.push_back(x);
      // Fields 14 and 15 of stat; c[0] is field 3.
      if (c.size() > 12) r.ticks = std::stoll(c[11]) + std::stoll(c[12]);
    }
  }
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string l; std::getline(f, l);) {
    if (l.rfind("VmRSS:", 0) == 0) r.rss_kb = std::stol(l.substr(6));
    if (l.rfind("Threads:", 0) == 0) r.hilos = std::stoi(l.substr(8));
  }
  return r;
}

double Percentil(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size()))) - 1;
  return v[std::min(i, v.size() - 1)];
}

double Ms(Instante a, Instante b) { return duration<double, std::milli>(b - a).count(); }

struct TResultado {
  int retardo_ms = 0;
  int modems = 0, llamadas = 0, colgadas = 0, grabadas = 0, filas = 0;
  double arranque_s = 0;
  std::vector<double> colgar, grabar, fh, aceptar;
  // Ring to hang-up in its two halves: "RING 1" to the service's AT+CLCC
  // (waking and asking), and AT+CLCC to ATH (the answer, the journal's
  // append and flush, the hang-up written).
  std::vector<double> pedir, resolver;
  // Ring to accepted in its steps, per call: the hang-up (ATH) to the row
  // committed (the modem's "Terminal conectado." again, which it broadcasts
  // once GrabarLectura has returned); committed to the request read by the
  // platform (the upload thread's wake-up, its batch's query and attempt,
  // the connection when a new one was needed, the request); the request to
  // its acceptance. For the readings that came on a new connection, that
  // connection's accept to its request (TLS handshake and request).
  std::vector<double> ath_grabada, grabada_llegada, llegada_aceptada, conexion_llegada;
  int aceptadas = 0;
  int conexiones = -1;  // connections the platform accepted; -1: no platform
};

struct TResultadoPendientes {
  int retardo_ms = 0;
  int pendientes = 0, aceptadas = 0;
  int enviadas = -1, intentos = -1;  // from CONTACTOS after the stop; -1: not read
  int conexiones = -1;  // connections the platform accepted
  double primera_s = 0, ultima_s = 0;  // from the service's start
};

struct TReposo {
  double cpu_pct = 0, cpu_sim_pct = 0;
  long rss_min = 0, rss_max = 0;
  int hilos = 0;
  int segundos = 0;
};

// The moment the reading of this call was accepted, if it was. The number
// reaches the platform as the modem gave it, which may differ in its first
// digit; the rest is unique per call.
std::optional<TVista> Aceptada(const std::map<std::string, TVista>& vistas, const std::string& numero) {
  const std::string cola = numero.substr(1);
  for (const auto& [tel, t] : vistas)
    if (tel.size() >= cola.size() && tel.compare(tel.size() - cola.size(), std::string::npos, cola) == 0)
      return t;
  return std::nullopt;
}

// A scratch installation of the service: its folder, settings and deployment
// file and, with --plataforma 1, the platform simulator playing FRESNO at the
// given round trip, with its record watched. Removed at the end, simulator
// first.
struct TInstalacionBench {
  // Connections the platform has accepted (-1 without one): one per upload
  // shows a client that keeps none.
  int Conexiones() const {
    try {
      return plataforma ? plataforma->Conexiones() : -1;
    } catch (const std::exception& e) {
      std::cerr << "platform simulator: " << e.what() << "\n";
      return -1;
    }
  }

  TInstalacionBench(const std::string& nombre, int retardo_ms) {
    dir = fs::temp_directory_path() / nombre;
    fs::remove_all(dir);
    fs::create_directories(dir);
    exe = (dir / "_OrbServNimbo").string();
    fs::copy_file(opciones.servicio, exe);
    std::ofstream ini(dir / "_OrbServNimbo.ini");
    if (opciones.plataforma) {
      plataforma = std::make_unique<TSimPlataforma>(
          (dir / "sim").string(),
          std::vector<TSimPlataforma::TInstancia>{
              {"FRESNO", "127.0.0.12", "fresno.plataforma.prueba", "fresno.plataforma.prueba"}},
          std::vector<std::string>{}, (dir / "lecturas.jsonl").string());
      plataforma->FijarRetardo(retardo_ms, 2 * retardo_ms);
      vigia = std::make_unique<TVigiaLecturas>((dir / "lecturas.jsonl").string());
      ini << "[general]\nnserie=ab12\n";
    }
    if (opciones.envios_simultaneos > 0) ini << "[envio]\nenvios_simultaneos=" << opciones.envios_simultaneos << "\n";
    ini.close();
    password = opciones.servidor ? PasswordPruebas() : std::string(kPassword);
    {
      std::ofstream d(dir / "despliegue.ini");
      d << "[red]\ndifusion=255.255.255.255\n[firebird]\npassword=" << password << "\nacceso=" << (opciones.servidor ? "servidor" : "embebido")
        << "\n";
      if (opciones.servidor) d << "puerto=" << PuertoPruebas() << "\n";
      if (plataforma) d << plataforma->Despliegue("plataforma.prueba");
    }
    chmod((dir / "despliegue.ini").c_str(), 0600);
  }
  ~TInstalacionBench() {
    vigia.reset();
    plataforma.reset();
    fs::remove_all(dir);
  }
  TInstalacionBench(const TInstalacionBench&) = delete;
  TInstalacionBench& operator=(const TInstalacionBench&) = delete;

  TAccesoFB Acceso() const {
    TAccesoFB a;
    a.ruta = (dir / "data.fdb").string();
    a.password = password;
    a.modo = opciones.servidor ? TModoAccesoFB::servidor : TModoAccesoFB::embebido;
    a.puerto = opciones.servidor ? PuertoPruebas() : 0;
    return a;
  }

  fs::path dir;
  std::string exe, password;
  std::unique_ptr<TSimPlataforma> plataforma;
  std::unique_ptr<TVigiaLecturas> vigia;
};

TResultado Medir(int n, int rondas, int reposo_s, TReposo* reposo, int retardo_ms) {
  TResultado r;
  r.modems = n;
  r.retardo_ms = retardo_ms;
  TInstalacionBench inst("bench_modems_" + std::to_string(n), retardo_ms);
  const fs::path& dir = inst.dir;
  TSimuladorGsm sim(SIMGSM, dir);
  if (!sim.Arrancar({"--modems", std::to_string(n), "--perfil", "SIMCOM"}))
    throw std::runtime_error("simgsm did not start");
  for (int i = 0; i < n; ++i) sim.Orden("numero " + Puerto(i) + " 91" + std::to_string(1000000 + i));

  TOyente oyente;
  const auto t0 = steady_clock::now();
  const pid_t srv = Lanzar({inst.exe}, nullptr);
  // Up: every port has broadcast "Terminal conectado.".
  std::set<std::string> arriba;
  EsperarHasta(
      [&] {
        arriba = oyente.PuertosCon("Terminal conectado.");
        return static_cast<int>(arriba.size()) >= n;
      },
      t0 + seconds(300), milliseconds(500));
  r.arranque_s = duration<double>(steady_clock::now() - t0).count();
  std::cerr << n << " modems, round trip " << retardo_ms << " ms: " << arriba.size() << " up after "
            << r.arranque_s << " s\n";

  if (reposo) {
    std::this_thread::sleep_for(seconds(10));  // the last start-up ticks
    const TProc a = LeerProc(srv), as = LeerProc(sim.pid());
    reposo->rss_min = reposo->rss_max = a.rss_kb;
    const auto inicio = steady_clock::now();
    for (int s = 0; s < reposo_s; s += 5) {
      std::this_thread::sleep_for(seconds(5));
      const TProc m = LeerProc(srv);
      reposo->rss_min = std::min(reposo->rss_min, m.rss_kb);
      reposo->rss_max = std::max(reposo->rss_max, m.rss_kb);
      reposo->hilos = m.hilos;
    }
    const double seg = duration<double>(steady_clock::now() - inicio).count();
    const TProc b = LeerProc(srv), bs = LeerProc(sim.pid());
    const double tck = static_cast<double>(sysconf(_SC_CLK_TCK));
    reposo->cpu_pct = 100.0 * static_cast<double>(b.ticks - a.ticks) / tck / seg;
    reposo->cpu_sim_pct = 100.0 * static_cast<double>(bs.ticks - as.ticks) / tck / seg;
    reposo->segundos = static_cast<int>(seg);
  }

  const bool con_lecturas = inst.vigia && !opciones.oculto;
  // Every call of the round accepted, or the deadline.
  const auto esperar_lecturas = [&](int desde_ronda, int hasta_ronda) {
    EsperarHasta(
        [&] {
          const auto vistas = inst.vigia->Vistas();
          bool todas = true;
          for (int k = desde_ronda; k < hasta_ronda && todas; ++k)
            for (int i = 0; i < n && todas; ++i) todas = Aceptada(vistas, Numero(k, i)).has_value();
          return todas;
        },
        seconds(opciones.plazo_s));
  };
  std::vector<std::vector<TEvento>> rings_ronda;
  std::vector<std::map<std::string, Instante>> grabadas_ronda;
  size_t refrescos_previos = 0;
  for (int ronda = 0; ronda < rondas; ++ronda) {
    const Instante inicio_ronda = system_clock::now();
    for (int i = 0; i < n; ++i)
      sim.Orden("llamar " + Puerto(i) + " " + (opciones.oculto ? std::string("oculto") : Numero(ronda, i)));
    r.llamadas += n;
    // Done when every port of the round has hung up and stored, or 60 s.
    std::vector<TEvento> rings;
    EsperarHasta(
        [&] {
          int colgadas = 0;
          for (const auto& e : sim.Eventos())
            if (e.t >= inicio_ronda && e.evento == "ATH") ++colgadas;
          size_t refrescos = 0;
          for (const auto& [t, a] : oyente.AvisosConHora()) refrescos += a == "2||refresco";
          return colgadas >= n && refrescos - refrescos_previos >= static_cast<size_t>(n);
        },
        seconds(60), milliseconds(250));
    std::this_thread::sleep_for(seconds(2));  // back to waiting
    for (int i = 0; i < n; ++i) sim.Orden("colgar " + Puerto(i));  // a missed call ends here
    if (con_lecturas && opciones.esperar_aceptadas) {
      esperar_lecturas(ronda, ronda + 1);
      // A call placed as soon as the last one is accepted would always come
      // just after an upload batch; a pause of 0 to 6 s, varied by round,
      // spreads the calls over a periodic upload's cycle.
      std::this_thread::sleep_for(seconds(ronda % 7));
    }
    std::map<std::string, Instante> ring, clcc, ath;
    for (const auto& e : sim.Eventos()) {
      if (e.t < inicio_ronda) continue;
      if (e.evento == "RING 1") {
        ring[e.puerto] = e.t;
        clcc.erase(e.puerto);
        rings.push_back(e);
      } else if (e.evento == "CLCC" && ring.count(e.puerto) && !clcc.count(e.puerto)) {
        clcc[e.puerto] = e.t;
        r.pedir.push_back(Ms(ring[e.puerto], e.t));
      } else if (e.evento == "ATH" && ring.count(e.puerto)) {
        ath[e.puerto] = e.t;
        r.colgar.push_back(Ms(ring[e.puerto], e.t));
        if (clcc.count(e.puerto)) r.resolver.push_back(Ms(clcc[e.puerto], e.t));
        ++r.colgadas;
        ring.erase(e.puerto);
      }
    }
    // Committed: the port's first "Terminal conectado." after its hang-up.
    std::map<std::string, Instante> grabada;
    for (const auto& [puerto, t_ath] : ath) {
      const std::string prefijo = "1|" + puerto + "|Terminal conectado";
      for (const auto& [t, a] : oyente.AvisosConHora())
        if (t >= t_ath && a.rfind(prefijo, 0) == 0) {
          grabada[puerto] = t;
          r.ath_grabada.push_back(Ms(t_ath, t));
          break;
        }
    }
    grabadas_ronda.push_back(grabada);
    std::vector<Instante> refrescos;
    size_t k = 0;
    for (const auto& [t, a] : oyente.AvisosConHora())
      if (a == "2||refresco" && k++ >= refrescos_previos) refrescos.push_back(t);
    refrescos_previos += refrescos.size();
    std::vector<Instante> tr;
    for (const auto& e : rings) tr.push_back(e.t);
    std::sort(tr.begin(), tr.end());
    std::sort(refrescos.begin(), refrescos.end());
    for (size_t j = 0; j < std::min(tr.size(), refrescos.size()); ++j) r.grabar.push_back(Ms(tr[j], refrescos[j]));
    r.grabadas += static_cast<int>(refrescos.size());
    if (!tr.empty())
      std::cerr << "  round " << ronda + 1 << ": rings within " << Ms(tr.front(), tr.back()) << " ms, "
                << refrescos.size() << "/" << n << " stored\n";
    rings_ronda.push_back(rings);
  }
  if (con_lecturas) {
    // Every reading accepted, or the deadline: today's upload thread drains
    // a burst at 10 records per batch.
    esperar_lecturas(0, rondas);
    const auto vistas = inst.vigia->Vistas();
    for (size_t ronda = 0; ronda < rings_ronda.size(); ++ronda) {
      for (const auto& e : rings_ronda[ronda]) {
        const int i = std::stoi(e.puerto.substr(3)) - 3;
        if (const auto v = Aceptada(vistas, Numero(static_cast<int>(ronda), i))) {
          r.aceptar.push_back(Ms(e.t, v->hora));
          ++r.aceptadas;
          r.llegada_aceptada.push_back(Ms(v->llegada, v->hora));
          if (v->conexion) r.conexion_llegada.push_back(Ms(*v->conexion, v->llegada));
          const auto g = grabadas_ronda[ronda].find(e.puerto);
          if (g != grabadas_ronda[ronda].end()) r.grabada_llegada.push_back(Ms(g->second, v->llegada));
          if (opciones.detalle)
            std::cerr << "  round " << ronda + 1 << " " << e.puerto << ": committed "
                      << (g != grabadas_ronda[ronda].end() ? Ms(e.t, g->second) : -1) << " ms, request "
                      << Ms(e.t, v->llegada) << " ms" << (v->conexion ? " (new connection)" : "")
                      << ", accepted " << Ms(e.t, v->hora) << " ms after its ring\n";
        }
      }
    }
  }
  const int fin_srv = Terminar(srv, seconds(60));
  sim.Parar(seconds(5));
  if (fin_srv != 0) std::cerr << "service ended with " << fin_srv << "\n";
  r.conexiones = inst.Conexiones();

  // FH of each row against the RING 1 of the same port and round.
  try {
    TConexionFB c(inst.Acceso());
    const auto filas = c.Consultar("select puerto, fh from contactos order by id", {}, true);
    r.filas = static_cast<int>(filas.size());
    std::map<std::string, std::vector<Instante>> rings_puerto;
    for (const auto& rs : rings_ronda)
      for (const auto& e : rs) rings_puerto[e.puerto].push_back(e.t);
    std::map<std::string, size_t> usados;
    for (const auto& f : filas) {
      auto& v = rings_puerto[f[0].texto];
      size_t& u = usados[f[0].texto];
      // The ring of this row: the last one before its FH. FH keeps whole
      // milliseconds (cut, not rounded) and a call can now be written down
      // within the millisecond of its ring: a ring up to 1 ms after FH is
      // still the row's own.
      while (u + 1 < v.size() && v[u + 1] <= f[1].instante + std::chrono::milliseconds(1)) ++u;
      if (u < v.size()) r.fh.push_back(Ms(v[u], f[1].instante));
    }
  } catch (const std::exception& e) {
    std::cerr << "CONTACTOS: " << e.what() << "\n";
  }
  return r;
}

// A backlog: `pendientes` records with callers' numbers put into CONTACTOS
// (the database made as the service makes it, the rows in one transaction),
// then the service started with the platform up, and timed from its start
// until every record is accepted or the deadline. The service runs without
// modems: the upload thread is all there is to see.
TResultadoPendientes MedirPendientes(int pendientes, int retardo_ms) {
  TResultadoPendientes r;
  r.retardo_ms = retardo_ms;
  r.pendientes = pendientes;
  TInstalacionBench inst("bench_pendientes_" + std::to_string(pendientes), retardo_ms);
  fs::create_directories(inst.dir / "serialcomm");
  {
    // Its own log folder: the service writes the installation's.
    TFLog flog("BENCH", (inst.dir / "bench").string());
    const std::string password = inst.password;
    TBaseDatosFirebird bd((inst.dir / "data.fdb").string(), flog, [password] { return password; });
    const TModoAccesoFB modo = inst.Acceso().modo;
    bd.modo = [modo] { return modo; };
    if (!bd.CrearBD()) throw std::runtime_error("cannot create " + (inst.dir / "data.fdb").string());
    bd.CompruebaTablas();
    TConexionFB c(inst.Acceso());
    c.Iniciar();
    {
      TSentenciaFB insertar(c, kSqlInsertarContacto);
      const Instante base = system_clock::now() - milliseconds(10 * pendientes);
      time_t ahora = time(nullptr);
      tm local{};
      localtime_r(&ahora, &local);
      const int64_t utc = local.tm_gmtoff / 3600;
      for (int i = 0; i < pendientes; ++i)
        insertar.Ejecutar({std::string("COM3"), FormatearFecha("d.m.yyyy HH:nn:ss.zzz", base + milliseconds(10 * i)),
                           std::string("911000000"), NumeroPendiente(i), utc});
    }
    c.Confirmar();
  }

  const Instante t0 = system_clock::now();
  const pid_t srv = Lanzar({inst.exe}, nullptr);
  EsperarHasta([&] { return static_cast<int>(inst.vigia->Cuantas()) >= pendientes; }, seconds(opciones.plazo_s));
  const auto vistas = inst.vigia->Vistas();
  std::vector<double> tiempos;
  for (int i = 0; i < pendientes; ++i)
    if (const auto v = Aceptada(vistas, NumeroPendiente(i))) tiempos.push_back(Ms(t0, v->hora) / 1000.0);
  r.aceptadas = static_cast<int>(tiempos.size());
  if (!tiempos.empty()) {
    r.primera_s = *std::min_element(tiempos.begin(), tiempos.end());
    r.ultima_s = *std::max_element(tiempos.begin(), tiempos.end());
  }
  std::cerr << "backlog of " << pendientes << ", round trip " << retardo_ms << " ms: " << r.aceptadas
            << " accepted, the last " << r.ultima_s << " s after the start\n";
  const int fin_srv = Terminar(srv, seconds(60));
  if (fin_srv != 0) std::cerr << "service ended with " << fin_srv << "\n";
  r.conexiones = inst.Conexiones();
  try {
    TConexionFB c(inst.Acceso());
    const auto f = c.Consultar("select count(idweb), sum(intentos) from contactos", {}, true);
    r.enviadas = static_cast<int>(f.at(0).at(0).entero);
    r.intentos = static_cast<int>(f.at(0).at(1).entero);
  } catch (const std::exception& e) {
    std::cerr << "CONTACTOS: " << e.what() << "\n";
  }
  return r;
}

std::vector<int> Enteros(const std::string& v) {
  std::vector<int> r;
  for (const auto& x : Partir(v, ',')) r.push_back(std::stoi(x));
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> modems = {1, 32, 128};
  std::map<int, int> rondas = {{1, 20}, {32, 4}, {128, 2}};
  std::vector<int> retardos = {0};
  std::vector<int> pendientes;
  int reposo_s = 60;
  std::string puente;
  bool con_retardo = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i], v = argv[i + 1];
    if (a == "--modems") {
      modems = Enteros(v);
    } else if (a == "--rondas") {
      for (const auto& x : Partir(v, ',')) {
        const auto p = x.find('=');
        if (p != std::string::npos) rondas[std::stoi(x.substr(0, p))] = std::stoi(x.substr(p + 1));
      }
    } else if (a == "--reposo") {
      reposo_s = std::stoi(v);
    } else if (a == "--acceso" && (v == "servidor" || v == "embebido")) {
      opciones.servidor = v == "servidor";
    } else if (a == "--puente") {
      puente = v;
    } else if (a == "--llamante" && (v == "numero" || v == "oculto")) {
      opciones.oculto = v == "oculto";
    } else if (a == "--plataforma") {
      opciones.plataforma = v == "1";
    } else if (a == "--retardo-ms") {
      retardos = Enteros(v);
      con_retardo = true;
    } else if (a == "--envios-simultaneos") {
      opciones.envios_simultaneos = std::stoi(v);
    } else if (a == "--esperar-aceptadas") {
      opciones.esperar_aceptadas = v == "1";
    } else if (a == "--pendientes") {
      pendientes = Enteros(v);
    } else if (a == "--plazo") {
      opciones.plazo_s = std::stoi(v);
    } else if (a == "--servicio") {
      opciones.servicio = v;
    } else if (a == "--detalle") {
      opciones.detalle = v == "1";
    } else {
      std::cerr << "usage: bench_modems [--modems 1,32,128] [--rondas 1=20,32=4,128=2] [--reposo 60]\n"
                   "                    [--acceso embebido|servidor] [--puente SOCKET]\n"
                   "                    [--llamante numero|oculto] [--plataforma 0|1]\n"
                   "                    [--retardo-ms 0,150] [--envios-simultaneos N]\n"
                   "                    [--esperar-aceptadas 0|1] [--pendientes 1000,300] [--plazo 300]\n"
                   "                    [--servicio PATH] [--detalle 0|1]\n";
      return 2;
    }
  }
  if ((con_retardo || !pendientes.empty()) && !opciones.plataforma) {
    std::cerr << "--retardo-ms and --pendientes need --plataforma 1\n";
    return 2;
  }
  if (std::any_of(retardos.begin(), retardos.end(), [](int x) { return x < 0; })) {
    std::cerr << "--retardo-ms: no negative round trips\n";
    return 2;
  }
  // The server outside, from inside the namespace: its port on 127.0.0.1
  // here is the host's, through the Unix socket.
  pid_t socat = -1;
  if (opciones.servidor) {
    if (puente.empty() || PuertoPruebas() == 0) {
      std::cerr << "--acceso servidor needs --puente and NIMBO_FB_PUERTO (see bench/modems/con_servidor.sh)\n";
      return 2;
    }
    const std::string escucha =
        "TCP-LISTEN:" + std::to_string(PuertoPruebas()) + ",bind=127.0.0.1,reuseaddr,fork";
    socat = Lanzar({"/usr/bin/socat", escucha, "UNIX-CONNECT:" + puente}, nullptr);
    EsperarHasta([] { return ServidorEscuchando(); }, seconds(5), milliseconds(100));
    const std::string no = ServidorEscuchando() ? ServidorNoDisponible()
                                                : "socat does not listen on " + std::to_string(PuertoPruebas());
    if (!no.empty()) {
      std::cerr << "local server: " << no << "\n";
      Terminar(socat, seconds(5));
      return 1;
    }
  }
  std::unique_ptr<TDnsPrueba> dns;
  if (opciones.plataforma)
    dns = std::make_unique<TDnsPrueba>(
        std::vector<std::pair<std::string, std::string>>{{"plataforma.prueba", "127.0.0.12"}});
  modems.erase(std::remove_if(modems.begin(), modems.end(), [](int n) { return n <= 0; }), modems.end());
  const int mayor = modems.empty() ? 0 : *std::max_element(modems.begin(), modems.end());
  TReposo reposo;
  std::vector<TResultado> res;
  std::vector<TResultadoPendientes> res_pendientes;
  for (int retardo : retardos) {
    for (int n : modems) {
      const int k = rondas.count(n) ? rondas[n] : 2;
      // The idle cost once, with the largest count and the first round trip.
      const bool medir_reposo = n == mayor && reposo_s > 0 && retardo == retardos.front();
      res.push_back(Medir(n, k, reposo_s, medir_reposo ? &reposo : nullptr, retardo));
    }
    for (int p : pendientes) res_pendientes.push_back(MedirPendientes(p, retardo));
  }
  std::printf("Call store: %s; callers: %s%s; uploads in flight: %s\n\n",
              opciones.servidor ? "local server (through the bridge)" : "embedded engine",
              opciones.oculto ? "withheld" : "numbers", opciones.plataforma ? "; platform simulator" : "",
              opciones.envios_simultaneos > 0
                  ? ("[envio] envios_simultaneos=" + std::to_string(opciones.envios_simultaneos)).c_str()
                  : "the service's default (not written)");
  if (!res.empty()) {
    std::printf("| Round trip ms | Modems | Calls | Hung up | Stored | Rows | Start-up s | Ring to hang-up p50 / p99 ms | "
                "Ring to stored p50 / p99 ms | Ring to FH p50 / p99 ms | Accepted | "
                "Ring to accepted p50 / p99 / max ms | Connections |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (const auto& r : res)
      std::printf("| %d | %d | %d | %d | %d | %d | %.0f | %.0f / %.0f | %.0f / %.0f | %.0f / %.0f | %d | %.0f / %.0f / %.0f | %d |\n",
                  r.retardo_ms, r.modems, r.llamadas, r.colgadas, r.grabadas, r.filas, r.arranque_s,
                  Percentil(r.colgar, 50), Percentil(r.colgar, 99), Percentil(r.grabar, 50), Percentil(r.grabar, 99),
                  Percentil(r.fh, 50), Percentil(r.fh, 99), r.aceptadas, Percentil(r.aceptar, 50),
                  Percentil(r.aceptar, 99), Percentil(r.aceptar, 100), r.conexiones);
    std::printf("\nRing to hang-up in two halves:\n\n"
                "| Round trip ms | Modems | Ring to AT+CLCC p50 / p99 ms | AT+CLCC to ATH p50 / p99 ms |\n"
                "|---|---|---|---|\n");
    for (const auto& r : res)
      std::printf("| %d | %d | %.1f / %.1f | %.1f / %.1f |\n", r.retardo_ms, r.modems, Percentil(r.pedir, 50),
                  Percentil(r.pedir, 99), Percentil(r.resolver, 50), Percentil(r.resolver, 99));
  }
  if (std::any_of(res.begin(), res.end(), [](const TResultado& r) { return !r.llegada_aceptada.empty(); })) {
    std::printf("\nRing to accepted in its steps, per call (p50 / p99 / max ms):\n\n"
                "| Round trip ms | Modems | Ring to hang-up | Hang-up to committed | Committed to request read "
                "by the platform | Request to accepted | Ring to accepted | On a new connection | "
                "New connection to its request |\n"
                "|---|---|---|---|---|---|---|---|---|\n");
    const auto tres = [](const std::vector<double>& v) {
      char b[64];
      std::snprintf(b, sizeof b, "%.0f / %.0f / %.0f", Percentil(v, 50), Percentil(v, 99), Percentil(v, 100));
      return std::string(b);
    };
    for (const auto& r : res)
      std::printf("| %d | %d | %s | %s | %s | %s | %s | %zu | %s |\n", r.retardo_ms, r.modems, tres(r.colgar).c_str(),
                  tres(r.ath_grabada).c_str(), tres(r.grabada_llegada).c_str(), tres(r.llegada_aceptada).c_str(),
                  tres(r.aceptar).c_str(), r.conexion_llegada.size(), tres(r.conexion_llegada).c_str());
  }
  if (!res_pendientes.empty()) {
    std::printf("\nBacklog, within %d s of the service's start:\n\n", opciones.plazo_s);
    std::printf("| Round trip ms | Pending | Accepted | Marked sent | Attempts | Start to first accepted s | "
                "Start to last accepted s | First to last s | Accepted/s | Connections |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
    for (const auto& r : res_pendientes) {
      const double tramo = r.ultima_s - r.primera_s;
      std::printf("| %d | %d | %d | %d | %d | %.1f | %.1f | %.1f | %.1f | %d |\n", r.retardo_ms, r.pendientes,
                  r.aceptadas, r.enviadas, r.intentos, r.primera_s, r.ultima_s, tramo,
                  tramo > 0 ? (r.aceptadas - 1) / tramo : 0.0, r.conexiones);
    }
  }
  if (reposo.segundos > 0)
    std::printf("\nIdle, %d modems, %d s: service CPU %.2f %% of one core, VmRSS %ld..%ld kB, %d threads; "
                "simulator CPU %.2f %%\n",
                mayor, reposo.segundos, reposo.cpu_pct, reposo.rss_min, reposo.rss_max, reposo.hilos,
                reposo.cpu_sim_pct);
  if (socat > 0) Terminar(socat, seconds(5));
  return 0;
}
