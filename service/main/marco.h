#pragma once
// What stands in for the service framework on Linux: the main thread runs a
// queue of work (the service object's creation and destruction and every
// datagram), a service thread runs start, execute and stop, and SIGTERM or
// SIGINT is the stop request.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

class TOrbServNimbo;

class TColaPrincipal {
 public:
  // From another thread: runs f on the main thread and returns when it has run.
  void Ejecutar(std::function<void()> f);
  // Runs queued work on the calling (main) thread until Salir.
  void Bucle();
  void Salir();

 private:
  struct TTarea {
    std::function<void()> f;
    bool hecha = false;
  };
  std::mutex cerrojo_;  // guards cola_ and salir_
  std::condition_variable cv_;
  std::deque<TTarea*> cola_;
  bool salir_ = false;
};

// Runs the service in the foreground until a stop signal; returns the exit status.
int EjecutarServicio(TOrbServNimbo& servicio, TColaPrincipal& cola);

// Notices to systemd for a unit of Type=notify (sd_notify): nothing happens
// when the service was not started by systemd (no NOTIFY_SOCKET).
void AvisarListo();     // READY=1: the start-up is done
void AvisarParando();   // STOPPING=1
// WATCHDOG=1, only when the unit has a watchdog; the control loop calls it
// at every wake-up, so a loop that hangs gets the service restarted.
void AvisarVigilante();
// STATUS=: the line `systemctl status` shows under the unit.
void AvisarEstado(const std::string& linea);

// The journal's priorities (syslog's levels) of the lines the service
// leaves there.
enum class TPrioridadDiario : int { error = 3, aviso = 4, nota = 5, info = 6 };
// A line for the system journal as systemd reads a service's stderr: the
// priority as "<N>" in front, control characters as blanks, one line.
std::string LineaDiarioSistema(TPrioridadDiario prioridad, const std::string& texto);
// Writes it to stderr when stderr is the journal's stream (JOURNAL_STREAM,
// set by systemd, names it); a copy run by hand writes nothing there (its
// logs say it all).
void AnotarDiarioSistema(TPrioridadDiario prioridad, const std::string& texto);

// Text of the unit that --install writes for the executable at ruta_exe.
std::string TextoUnidad(const std::string& ruta_exe);

// Writes and enables the systemd unit (--install), or disables and removes it
// (--uninstall). Returns the exit status.
// The service's own system account, which the unit runs it as.
constexpr const char* kUsuarioServicio = "orbservnimbo";
// Writes and enables the unit; makes the account (in the group dialout) when
// missing, hands it the folder, and gives despliegue.ini a command key
// ([red] clave) when it has none.
int InstalarServicio(const std::string& ruta_exe);
int DesinstalarServicio();
