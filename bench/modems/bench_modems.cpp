// Ring to hang-up, ring to stored record and ring to accepted by the web
// platform, measured from outside the real service against the GSM modem
// simulator, plus the service's CPU and memory with every modem idle. The
// service broadcasts: run it under netns-run.
//
//   bench_modems [--modems 1,32,128] [--rondas 1=20,32=4,128=2] [--reposo 60]
//                [--acceso embebido|servidor] [--puente SOCKET]
//                [--llamante numero|oculto] [--plataforma 0|1]
//
// --acceso servidor: the call store through the local Firebird server, which
//   the namespace reaches through SOCKET, a Unix socket bridged to the host's
//   127.0.0.1:3050 (bench/modems/con_servidor.sh starts both ends).
// --llamante oculto: withheld callers; such calls are stored but never
//   uploaded, so every "2||refresco" is a modem's commit.
// --plataforma 1: dnsmasq and the platform simulator (FRESNO) in the
//   namespace; ring to accepted is "RING 1" to the moment the reading appears
//   in the simulator's record (polled every 20 ms).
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
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <grp.h>

#include "service/funciones_datos/conexion_fb.h"
#include "service/funciones_datos/prueba_firebird.h"
#include "service/main/prueba_servicio.h"
#include "tools/simplataforma/prueba_plataforma.h"
#include "tools/simgsm/registro_prueba.h"

namespace fs = std::filesystem;
using namespace std::chrono;
using Instante = system_clock::time_point;

namespace {

constexpr const char* kPassword = "BancoNimbo1";

struct TOpciones {
  bool servidor = false;  // the call store through the local server (else embedded)
  bool oculto = false;    // withheld callers
  bool plataforma = false;
};
TOpciones opciones;

// The digits a call of a round and modem comes from: unique per call, so the
// platform's reading finds its ring.
std::string Numero(int ronda, int i) { return "6" + std::to_string(10000000 + ronda * 1000 + i); }

// The platform simulator's record of accepted readings, polled: the first
// moment each caller's reading was seen.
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
  std::map<std::string, Instante> Vistas() {
    std::lock_guard<std::mutex> l(cerrojo_);
    return vistas_;
  }

 private:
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
      std::lock_guard<std::mutex> g(cerrojo_);
      vistas_.emplace(l.substr(p + clave.size(), q - p - clave.size()), t);
    }
  }
  std::string fichero_;
  size_t leido_ = 0;
  std::atomic<bool> fin_{false};
  std::mutex cerrojo_;  // guards vistas_
  std::map<std::string, Instante> vistas_;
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

using prueba_simgsm::LeerEventos;
using prueba_simgsm::TEvento;

// One connection to the simulator's control socket.
class TControl {
 public:
  explicit TControl(const std::string& ruta) {
    s_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, ruta.c_str(), sizeof a.sun_path - 1);
    if (connect(s_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("control");
  }
  ~TControl() { close(s_); }
  std::string Orden(const std::string& o) {
    const std::string l = o + "\n";
    if (write(s_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) return "";
    std::string r;
    char c;
    while (read(s_, &c, 1) == 1 && c != '\n') r += c;
    return r;
  }

 private:
  int s_ = -1;
};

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
  int modems = 0, llamadas = 0, colgadas = 0, grabadas = 0, filas = 0;
  double arranque_s = 0;
  std::vector<double> colgar, grabar, fh, aceptar;
  int aceptadas = 0;
};

struct TReposo {
  double cpu_pct = 0, cpu_sim_pct = 0;
  long rss_min = 0, rss_max = 0;
  int hilos = 0;
  int segundos = 0;
};

TResultado Medir(int n, int rondas, int reposo_s, TReposo* reposo) {
  TResultado r;
  r.modems = n;
  const fs::path dir = fs::temp_directory_path() / ("bench_modems_" + std::to_string(n));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string exe = (dir / "_OrbServNimbo").string();
  fs::copy_file(NIMBO_EXE, exe);
  std::unique_ptr<TSimPlataforma> plataforma;
  std::unique_ptr<TVigiaLecturas> vigia;
  if (opciones.plataforma) {
    plataforma = std::make_unique<TSimPlataforma>(
        (dir / "sim").string(),
        std::vector<TSimPlataforma::TInstancia>{
            {"FRESNO", "127.0.0.12", "fresno.plataforma.prueba", "fresno.plataforma.prueba"}},
        std::vector<std::string>{}, (dir / "lecturas.jsonl").string());
    vigia = std::make_unique<TVigiaLecturas>((dir / "lecturas.jsonl").string());
    std::ofstream(dir / "_OrbServNimbo.ini") << "[general]\nnserie=ab12\n";
  }
  const std::string password = opciones.servidor ? PasswordPruebas() : std::string(kPassword);
  {
    std::ofstream d(dir / "despliegue.ini");
    d << "[firebird]\npassword=" << password << "\nacceso=" << (opciones.servidor ? "servidor" : "embebido")
      << "\n";
    if (plataforma) d << plataforma->Despliegue("plataforma.prueba");
  }
  chmod((dir / "despliegue.ini").c_str(), 0600);
  if (opciones.servidor) {
    // The server runs as "firebird" and creates data.fdb here.
    if (const group* g = getgrnam("firebird")) {
      if (chown(dir.c_str(), static_cast<uid_t>(-1), g->gr_gid) != 0) std::cerr << "chown " << dir << "\n";
    }
    chmod(dir.c_str(), 0775);
  }
  const std::string sock = (dir / "simgsm.sock").string();
  const fs::path eventos = dir / "eventos.log";

  int salida = -1;
  const pid_t sim = Lanzar({SIMGSM, "--mapa", (dir / "serialcomm").string(), "--modems",
                            std::to_string(n), "--perfil", "SIMCOM", "--control", sock,
                            "--registro", eventos.string()},
                           &salida);
  {
    FILE* f = fdopen(salida, "r");
    static char linea[65536];
    bool listo = false;
    while (!listo && fgets(linea, sizeof linea, f)) listo = std::string(linea).rfind("listo", 0) == 0;
    fclose(f);
    if (!listo) throw std::runtime_error("simgsm did not start");
  }
  TControl control(sock);
  for (int i = 0; i < n; ++i) control.Orden("numero " + Puerto(i) + " 91" + std::to_string(1000000 + i));

  TOyente oyente;
  const auto t0 = steady_clock::now();
  const pid_t srv = Lanzar({exe}, nullptr);
  // Up: every port has broadcast "Terminal conectado.".
  std::set<std::string> arriba;
  while (static_cast<int>(arriba.size()) < n && steady_clock::now() - t0 < seconds(300)) {
    std::this_thread::sleep_for(milliseconds(500));
    for (const auto& [t, a] : oyente.AvisosConHora()) {
      const auto p = a.find('|', 2);
      if (a.rfind("1|", 0) == 0 && p != std::string::npos &&
          a.compare(p + 1, 19, "Terminal conectado.") == 0)
        arriba.insert(a.substr(2, p - 2));
    }
  }
  r.arranque_s = duration<double>(steady_clock::now() - t0).count();
  std::cerr << n << " modems: " << arriba.size() << " up after " << r.arranque_s << " s\n";

  if (reposo) {
    std::this_thread::sleep_for(seconds(10));  // the last start-up ticks
    const TProc a = LeerProc(srv), as = LeerProc(sim);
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
    const TProc b = LeerProc(srv), bs = LeerProc(sim);
    const double tck = static_cast<double>(sysconf(_SC_CLK_TCK));
    reposo->cpu_pct = 100.0 * static_cast<double>(b.ticks - a.ticks) / tck / seg;
    reposo->cpu_sim_pct = 100.0 * static_cast<double>(bs.ticks - as.ticks) / tck / seg;
    reposo->segundos = static_cast<int>(seg);
  }

  std::vector<std::vector<TEvento>> rings_ronda;
  size_t refrescos_previos = 0;
  for (int ronda = 0; ronda < rondas; ++ronda) {
    const Instante inicio_ronda = system_clock::now();
    for (int i = 0; i < n; ++i)
      control.Orden("llamar " + Puerto(i) + " " + (opciones.oculto ? std::string("oculto") : Numero(ronda, i)));
    r.llamadas += n;
    // Done when every port of the round has hung up and stored, or 60 s.
    const auto limite = steady_clock::now() + seconds(60);
    std::vector<TEvento> rings;
    while (steady_clock::now() < limite) {
      std::this_thread::sleep_for(milliseconds(250));
      int colgadas = 0;
      for (const auto& e : LeerEventos(eventos))
        if (e.t >= inicio_ronda && e.evento == "ATH") ++colgadas;
      size_t refrescos = 0;
      for (const auto& [t, a] : oyente.AvisosConHora()) refrescos += a == "2||refresco";
      if (colgadas >= n && refrescos - refrescos_previos >= static_cast<size_t>(n)) break;
    }
    std::this_thread::sleep_for(seconds(2));  // back to waiting
    for (int i = 0; i < n; ++i) control.Orden("colgar " + Puerto(i));  // a missed call ends here
    std::map<std::string, Instante> ring;
    for (const auto& e : LeerEventos(eventos)) {
      if (e.t < inicio_ronda) continue;
      if (e.evento == "RING 1") {
        ring[e.puerto] = e.t;
        rings.push_back(e);
      } else if (e.evento == "ATH" && ring.count(e.puerto)) {
        r.colgar.push_back(Ms(ring[e.puerto], e.t));
        ++r.colgadas;
        ring.erase(e.puerto);
      }
    }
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
  if (vigia && !opciones.oculto) {
    // Every reading accepted, or 5 minutes: a backlog drains at 10 per batch.
    const auto limite = steady_clock::now() + seconds(300);
    while (static_cast<int>(vigia->Vistas().size()) < r.llamadas && steady_clock::now() < limite)
      std::this_thread::sleep_for(milliseconds(500));
    const auto vistas = vigia->Vistas();
    r.aceptadas = static_cast<int>(vistas.size());
    for (size_t ronda = 0; ronda < rings_ronda.size(); ++ronda) {
      for (const auto& e : rings_ronda[ronda]) {
        const int i = std::stoi(e.puerto.substr(3)) - 3;
        const std::string numero = Numero(static_cast<int>(ronda), i);
        for (const auto& [tel, t] : vistas)
          if (tel.size() >= numero.size() - 1 && numero.compare(1, std::string::npos, tel,
                                                                tel.size() - (numero.size() - 1)) == 0) {
            r.aceptar.push_back(Ms(e.t, t));
            break;
          }
      }
    }
  }
  const int fin_srv = Terminar(srv, seconds(60));
  Terminar(sim, seconds(5));
  if (fin_srv != 0) std::cerr << "service ended with " << fin_srv << "\n";

  // FH of each row against the RING 1 of the same port and round.
  try {
    TAccesoFB acceso;
    acceso.ruta = (dir / "data.fdb").string();
    acceso.password = password;
    acceso.modo = opciones.servidor ? TModoAccesoFB::servidor : TModoAccesoFB::embebido;
    TConexionFB c(acceso);
    const auto filas = c.Consultar("select puerto, fh from contactos order by id", {}, true);
    r.filas = static_cast<int>(filas.size());
    std::map<std::string, std::vector<Instante>> rings_puerto;
    for (const auto& rs : rings_ronda)
      for (const auto& e : rs) rings_puerto[e.puerto].push_back(e.t);
    std::map<std::string, size_t> usados;
    for (const auto& f : filas) {
      auto& v = rings_puerto[f[0].texto];
      size_t& u = usados[f[0].texto];
      // The ring of this row: the last one before its FH.
      while (u + 1 < v.size() && v[u + 1] <= f[1].instante) ++u;
      if (u < v.size()) r.fh.push_back(Ms(v[u], f[1].instante));
    }
  } catch (const std::exception& e) {
    std::cerr << "CONTACTOS: " << e.what() << "\n";
  }
  fs::remove_all(dir);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> modems = {1, 32, 128};
  std::map<int, int> rondas = {{1, 20}, {32, 4}, {128, 2}};
  int reposo_s = 60;
  std::string puente;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i], v = argv[i + 1];
    if (a == "--modems") {
      modems.clear();
      for (const auto& x : Partir(v, ',')) modems.push_back(std::stoi(x));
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
    } else {
      std::cerr << "usage: bench_modems [--modems 1,32,128] [--rondas 1=20,32=4,128=2] [--reposo 60]\n"
                   "                    [--acceso embebido|servidor] [--puente SOCKET]\n"
                   "                    [--llamante numero|oculto] [--plataforma 0|1]\n";
      return 2;
    }
  }
  // The local server, from inside the namespace: 127.0.0.1:3050 here is the
  // host's, through the Unix socket.
  pid_t socat = -1;
  if (opciones.servidor) {
    if (puente.empty()) {
      std::cerr << "--acceso servidor needs --puente (see bench/modems/con_servidor.sh)\n";
      return 2;
    }
    socat = Lanzar({"/usr/bin/socat", "TCP-LISTEN:3050,bind=127.0.0.1,reuseaddr,fork", "UNIX-CONNECT:" + puente},
                   nullptr);
    for (int i = 0; i < 50 && !ServidorEscuchando(); ++i) std::this_thread::sleep_for(milliseconds(100));
    const std::string no = ServidorEscuchando() ? ServidorNoDisponible() : "socat does not listen on 3050";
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
  const int mayor = *std::max_element(modems.begin(), modems.end());
  TReposo reposo;
  std::vector<TResultado> res;
  for (int n : modems) {
    const int k = rondas.count(n) ? rondas[n] : 2;
    res.push_back(Medir(n, k, reposo_s, n == mayor ? &reposo : nullptr));
  }
  std::printf("Call store: %s; callers: %s%s\n\n",
              opciones.servidor ? "local server (through the bridge)" : "embedded engine",
              opciones.oculto ? "withheld" : "numbers", opciones.plataforma ? "; platform simulator" : "");
  std::printf("| Modems | Calls | Hung up | Stored | Rows | Start-up s | Ring to hang-up p50 / p99 ms | "
              "Ring to stored p50 / p99 ms | Ring to FH p50 / p99 ms | Accepted | "
              "Ring to accepted p50 / p99 ms |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (const auto& r : res)
    std::printf("| %d | %d | %d | %d | %d | %.0f | %.0f / %.0f | %.0f / %.0f | %.0f / %.0f | %d | %.0f / %.0f |\n",
                r.modems, r.llamadas, r.colgadas, r.grabadas, r.filas, r.arranque_s, Percentil(r.colgar, 50),
                Percentil(r.colgar, 99), Percentil(r.grabar, 50), Percentil(r.grabar, 99),
                Percentil(r.fh, 50), Percentil(r.fh, 99), r.aceptadas, Percentil(r.aceptar, 50),
                Percentil(r.aceptar, 99));
  if (reposo.segundos > 0)
    std::printf("\nIdle, %d modems, %d s: service CPU %.2f %% of one core, VmRSS %ld..%ld kB, %d threads; "
                "simulator CPU %.2f %%\n",
                mayor, reposo.segundos, reposo.cpu_pct, reposo.rss_min, reposo.rss_max, reposo.hilos,
                reposo.cpu_sim_pct);
  if (socat > 0) Terminar(socat, seconds(5));
  return 0;
}
