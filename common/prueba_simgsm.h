#pragma once
// Test kit: the GSM modem simulator (tools/simgsm, the program the tests name
// in SIMGSM) as a child process, for every test and benchmark that puts real
// modems on pseudo-terminals in front of the driver, the service or the
// monitor; and the reader of its event log, one line per event,
// "2024-05-01T10:00:00.123456Z COM3 RING 1".
//
// It knows the program only by its command line, its control socket (one
// order a line, one reply a line) and its event log, so it sits below every
// layer that uses it.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/prueba_proceso.h"

namespace prueba_simgsm {

using Reloj = std::chrono::system_clock;

struct TEvento {
  Reloj::time_point t;
  std::string puerto, evento;
};

// The events of a log, in order; lines that are not events are skipped.
std::vector<TEvento> LeerEventos(const std::string& fichero);

// One simulator in a folder: its serial-port map (serialcomm), its control
// socket (simgsm.sock) and its event log (eventos.log). Stopped with the
// object.
class TSimuladorGsm {
 public:
  // ejecutable: the simgsm program. carpeta: where its files go, made when
  // missing; empty, a scratch folder of its own, removed with the object.
  explicit TSimuladorGsm(std::string ejecutable, std::filesystem::path carpeta = {});
  TSimuladorGsm(const TSimuladorGsm&) = delete;
  TSimuladorGsm& operator=(const TSimuladorGsm&) = delete;
  ~TSimuladorGsm();

  // Starts it with `opciones` after its files' ("--modems", "3" or
  // "--perfiles", "COM3=SIMCOM,COM4=WAVECOM" ...) and waits until it says
  // "listo", its ports mapped and its control socket open. False when it
  // ended or stayed silent within `plazo`. `en_hijo` runs in the child
  // before exec (its environment, say).
  bool Arrancar(const std::vector<std::string>& opciones,
                std::chrono::milliseconds plazo = std::chrono::milliseconds(30000),
                const std::function<void()>& en_hijo = {});
  // Its exit status after SIGTERM, as TProcesoPrueba::Terminar.
  int Parar(std::chrono::milliseconds plazo = std::chrono::milliseconds(5000));
  void Matar() { proceso_.Matar(); }
  bool Vivo() const { return proceso_.Vivo(); }
  pid_t pid() const { return proceso_.pid(); }

  // One order of the control interface ("llamar COM3 600111222") and its
  // reply line ("OK", "ERROR ..."); empty when nothing answered. Orders of
  // several threads go one at a time over one connection.
  std::string Orden(const std::string& orden);
  bool OrdenOk(const std::string& orden) { return Orden(orden).rfind("OK", 0) == 0; }
  // A field of "estado COMn": abierto, comandos, llamada ...; empty when missing.
  std::string Campo(const std::string& puerto, const std::string& clave);

  // The event log: whole, as events (of one port, when given), how many of
  // one text, and the time of the first one at or after `desde` (zero when none).
  std::string TextoEventos() const;
  std::vector<TEvento> Eventos(const std::string& puerto = "") const;
  size_t Cuenta(const std::string& evento, const std::string& puerto = "") const;
  Reloj::time_point Primero(const std::string& puerto, const std::string& evento,
                            Reloj::time_point desde = {}) const;

  const std::filesystem::path& carpeta() const { return carpeta_; }
  std::string Mapa() const { return (carpeta_ / "serialcomm").string(); }
  std::string Enlace(const std::string& puerto) const { return (carpeta_ / "serialcomm" / puerto).string(); }
  std::string Control() const { return (carpeta_ / "simgsm.sock").string(); }
  std::string Registro() const { return (carpeta_ / "eventos.log").string(); }

 private:
  void Desconectar();  // cerrojo_ held

  std::string ejecutable_;
  std::filesystem::path carpeta_;
  bool carpeta_propia_ = false;
  TProcesoPrueba proceso_;
  std::mutex cerrojo_;  // guards control_, the connection every order goes over
  int control_ = -1;
};

}  // namespace prueba_simgsm
