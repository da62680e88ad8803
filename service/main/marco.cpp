#include "service/main/marco.h"

#include <pwd.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "common/autenticacion.h"
#include "service/config/fichero_ini.h"

#include <signal.h>
#include <systemd/sd-daemon.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include "service/main/servicio.h"

void TColaPrincipal::Ejecutar(std::function<void()> f) {
  TTarea t{std::move(f)};
  std::unique_lock<std::mutex> l(cerrojo_);
  if (salir_) return;  // the main thread no longer takes work
  cola_.push_back(&t);
  cv_.notify_all();
  cv_.wait(l, [&] { return t.hecha; });
}

void TColaPrincipal::Bucle() {
  std::unique_lock<std::mutex> l(cerrojo_);
  for (;;) {
    cv_.wait(l, [&] { return salir_ || !cola_.empty(); });
    if (cola_.empty()) return;
    TTarea* t = cola_.front();
    cola_.pop_front();
    l.unlock();
    try {
      t->f();
    } catch (...) {
      // Tasks log their own errors (the datagram handler does); whatever still
      // escapes one must neither stop the main thread nor leave its caller waiting.
    }
    l.lock();
    t->hecha = true;
    cv_.notify_all();
  }
}

void TColaPrincipal::Salir() {
  std::lock_guard<std::mutex> l(cerrojo_);
  salir_ = true;
  // Work still queued is released unrun.
  for (TTarea* t : cola_) t->hecha = true;
  cola_.clear();
  cv_.notify_all();
}

int EjecutarServicio(TOrbServNimbo& servicio, TColaPrincipal& cola) {
  // The stop signals are taken by one thread with sigwait; every other
  // thread has them blocked (the caller blocked them before creating any).
  sigset_t senales;
  sigemptyset(&senales);
  sigaddset(&senales, SIGTERM);
  sigaddset(&senales, SIGINT);
  pthread_sigmask(SIG_BLOCK, &senales, nullptr);

  int estado = 0;
  std::thread senal([&] {
    int s = 0;
    sigwait(&senales, &s);
    servicio.PedirParada();
  });
  std::thread hilo_servicio([&] {
    try {
      if (servicio.ServiceStart()) {
        AvisarListo();
        servicio.ServiceExecute();
        AvisarParando();
        servicio.ServiceStop();
      } else {
        estado = 1;
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "Error en el hilo del servicio: %s\n", e.what());
      estado = 1;
    }
    cola.Salir();
  });
  cola.Bucle();
  hilo_servicio.join();
  // Wake the signal thread if the service ended on its own.
  pthread_kill(senal.native_handle(), SIGTERM);
  senal.join();
  return estado;
}

namespace {
std::string CarpetaUnidades() {
  const char* d = std::getenv("NIMBO_SYSTEMD_DIR");
  return d && *d ? d : "/etc/systemd/system";
}

int Systemctl(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string programa = "systemctl";
  argv.push_back(programa.data());
  std::vector<std::string> copia = args;
  for (auto& a : copia) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    execvp("systemctl", argv.data());
    _exit(127);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}
}  // namespace

void AvisarListo() { sd_notify(0, "READY=1"); }
void AvisarParando() { sd_notify(0, "STOPPING=1"); }
void AvisarVigilante() {
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) > 0) sd_notify(0, "WATCHDOG=1");
}
void AvisarEstado(const std::string& linea) { sd_notify(0, ("STATUS=" + linea).c_str()); }

std::string LineaDiarioSistema(TPrioridadDiario prioridad, const std::string& texto) {
  std::string r = "<" + std::to_string(static_cast<int>(prioridad)) + ">";
  for (const char c : texto) r += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? ' ' : c;
  return r + "\n";
}

void AnotarDiarioSistema(TPrioridadDiario prioridad, const std::string& texto) {
  // systemd names the journal's stream as "device:inode"; stderr must be it.
  const char* flujo = std::getenv("JOURNAL_STREAM");
  struct stat st {};
  if (!flujo || ::fstat(STDERR_FILENO, &st) != 0) return;
  if (std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) != flujo) return;
  const std::string l = LineaDiarioSistema(prioridad, texto);
  // One write: lines of several threads never mix.
  [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, l.data(), l.size());
}

namespace {
// The unit's confinement, the same for the packaged unit: it writes only its
// own folder, reaches only serial devices (and pseudo-terminals, for
// simulated modems), keeps no capability and speaks IPv4, IPv6, local
// sockets (the Firebird server, systemd) and netlink (interface addresses).
std::string Confinamiento(const std::string& carpeta) {
  return R"(NoNewPrivileges=yes
ProtectSystem=strict
ReadWritePaths=)" + carpeta + R"(
ProtectHome=yes
PrivateTmp=yes
DevicePolicy=closed
DeviceAllow=char-ttyS rw
DeviceAllow=char-ttyUSB rw
DeviceAllow=char-ttyACM rw
DeviceAllow=char-pts rw
ProtectKernelTunables=yes
ProtectKernelModules=yes
ProtectKernelLogs=yes
ProtectControlGroups=yes
ProtectClock=yes
ProtectHostname=yes
ProtectProc=invisible
RestrictNamespaces=yes
RestrictRealtime=yes
RestrictSUIDSGID=yes
LockPersonality=yes
MemoryDenyWriteExecute=yes
RemoveIPC=yes
KeyringMode=private
CapabilityBoundingSet=
AmbientCapabilities=
RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX AF_NETLINK
SystemCallArchitectures=native
SystemCallFilter=@system-service
SystemCallFilter=~@privileged @resources
)";
}
}  // namespace

std::string TextoUnidad(const std::string& ruta_exe) {
  const std::string carpeta = ruta_exe.substr(0, ruta_exe.rfind('/'));
  // The service's job is to answer calls: it keeps being restarted however
  // often it fails (no start limit), with a pause so that a failing database
  // or port is not hammered. The watchdog is fed by the control loop, whose
  // longest pass (database time-outs, modem search) stays well under it.
  return "[Unit]\n"
         "Description=Orbanza Nimbo - Servicio de recepción y envío de contactos telefónicos a la web M2M.\n"
         "After=network-online.target firebird3.0.service\n"
         "Wants=network-online.target\n"
         "StartLimitIntervalSec=0\n\n"
         "[Service]\n"
         "Type=notify\n"
         "NotifyAccess=main\n"
         "ExecStart=" + ruta_exe + "\n"
         "WorkingDirectory=" + carpeta + "\n"
         "User=" + std::string(kUsuarioServicio) + "\n"
         "Group=" + std::string(kUsuarioServicio) + "\n"
         "SupplementaryGroups=dialout\n"
         "UMask=0007\n" +
         Confinamiento(carpeta) +
         "KillSignal=SIGTERM\n"
         "TimeoutStopSec=30\n"
         "WatchdogSec=120\n"
         "Restart=on-failure\n"
         "RestartSec=10\n\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

namespace {
int Ejecutar(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}
}  // namespace

int InstalarServicio(const std::string& ruta_exe) {
  const std::string unidad = CarpetaUnidades() + "/OrbServNimbo.service";
  std::ofstream f(unidad);
  f << TextoUnidad(ruta_exe);
  f.close();
  if (!f) {
    std::fprintf(stderr, "No se puede escribir %s\n", unidad.c_str());
    return 1;
  }
  const std::string carpeta = ruta_exe.substr(0, ruta_exe.rfind('/'));
  if (!getpwnam(kUsuarioServicio)) {
    if (Ejecutar({"useradd", "--system", "--user-group", "--no-create-home", "--home-dir", carpeta, "--shell",
                  "/usr/sbin/nologin", "--groups", "dialout", kUsuarioServicio}) != 0) {
      std::fprintf(stderr, "No se puede crear la cuenta %s\n", kUsuarioServicio);
      return 1;
    }
  }
  const std::string despliegue = carpeta + "/despliegue.ini";
  // Readable by its owner alone from its first byte: the key goes in next.
  const int fd = ::open(despliegue.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0 || ::fchmod(fd, 0600) != 0) {
    std::fprintf(stderr, "No se puede preparar %s: %s\n", despliegue.c_str(), std::strerror(errno));
    if (fd >= 0) ::close(fd);
    return 1;
  }
  ::close(fd);
  try {
    TFicheroIni ini(despliegue);
    if (!LeerClaveOrdenes(ini.Leer("red", "clave").value_or(""))) ini.Escribir("red", "clave", GenerarClaveOrdenes());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "No se puede escribir la clave en %s: %s\n", despliegue.c_str(), e.what());
    return 1;
  }
  // The folder and what is in it (settings, logs, despliegue.ini) belong to
  // the account; despliegue.ini stays readable by it alone.
  Ejecutar({"chown", "-R", std::string(kUsuarioServicio) + ":" + kUsuarioServicio, carpeta});
  ::chmod(despliegue.c_str(), 0600);
  if (Systemctl({"daemon-reload"}) != 0 || Systemctl({"enable", "OrbServNimbo.service"}) != 0) {
    std::fprintf(stderr, "Unidad escrita en %s, pero systemctl no pudo habilitarla\n", unidad.c_str());
    return 1;
  }
  return 0;
}

int DesinstalarServicio() {
  Systemctl({"disable", "--now", "OrbServNimbo.service"});
  const std::string unidad = CarpetaUnidades() + "/OrbServNimbo.service";
  if (std::remove(unidad.c_str()) != 0) {
    std::fprintf(stderr, "No se puede borrar %s\n", unidad.c_str());
    return 1;
  }
  Systemctl({"daemon-reload"});
  return 0;
}
