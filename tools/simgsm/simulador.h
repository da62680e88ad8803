#pragma once
// The simulator process: N modem models, each on its pseudo-terminal and
// entered in the serialcomm map, plus the control socket, all served by one
// poll() loop. Idle, the loop sleeps in poll with no timeout, so 128 quiet
// modems cost nothing.
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "modelo.h"
#include "opciones.h"
#include "pty.h"
#include "registro_eventos.h"

namespace simgsm {

struct TModemSimulado {
  std::string puerto;  // COM3
  int numero_puerto = 0;
  std::unique_ptr<TModeloModem> modelo;
  TPuertoPty pty;
  bool presente = false;  // false between desaparecer and reaparecer
  int retardo_ms = 0;
  std::deque<std::pair<TInstante, std::string>> diferidas;  // answers held back by `retardo`
  std::string por_escribir;                                 // what the master did not take yet
  int aperturas = 0;       // opens of the slave by clients, as inotify reports them
  int vigilancia = -1;     // inotify watch of the slave
  unsigned long descartados = 0;
  unsigned semilla_ruido = 1;
};

class TSimulador {
 public:
  explicit TSimulador(TOpciones opciones);
  ~TSimulador();

  bool Iniciar(std::string& error);
  // Serves until SIGTERM or SIGINT; then removes the links and the socket.
  int Ejecutar();
  // One control command, one reply line without the newline.
  std::string ProcesarOrden(const std::string& linea);

 private:
  struct TCliente {
    int fd;
    std::string entrada, salida;
  };

  bool AbrirModem(TModemSimulado& m, std::string& error);
  void CerrarModem(TModemSimulado& m);
  void Escribir(TModemSimulado& m, const std::string& bytes);
  // Says what is due at `ahora` (rings, unsolicited lines, held-back
  // answers); returns when the next thing is due.
  std::optional<TInstante> AtenderVencidos(TInstante ahora);
  void VaciarSalida(TModemSimulado& m);
  void LeerMaestro(TModemSimulado& m);
  void TratarInotify();
  void AtenderControl();
  void LeerCliente(TCliente& c);
  TModemSimulado* Buscar(const std::string& puerto);
  std::string Estado(const TModemSimulado& m) const;
  void Limpiar();

  // Control orders on one modem ("llamar COM3 600111222"): one member each,
  // found by name in the table of simulador.cpp.
  struct TOrden {
    const std::vector<std::string>& p;  // the order's words
    const std::string& linea;           // the whole line, for texts with spaces
    TModemSimulado& m;
    // The i-th word, empty when missing.
    const std::string& Argumento(size_t i) const;
  };
  using TAtencionOrden = std::string (TSimulador::*)(const TOrden&);
  static TAtencionOrden BuscarOrden(const std::string& nombre);
  std::string OrdenLlamar(const TOrden& o);
  std::string OrdenColgar(const TOrden& o);
  std::string OrdenSim(const TOrden& o);
  std::string OrdenPin(const TOrden& o);
  std::string OrdenCobertura(const TOrden& o);
  std::string OrdenRegistro(const TOrden& o);
  std::string OrdenSms(const TOrden& o);
  std::string OrdenRetardo(const TOrden& o);
  std::string OrdenSilencio(const TOrden& o);
  std::string OrdenRuido(const TOrden& o);
  std::string OrdenCallReady(const TOrden& o);
  std::string OrdenDesaparecer(const TOrden& o);
  std::string OrdenReaparecer(const TOrden& o);
  std::string OrdenNumero(const TOrden& o);
  std::string OrdenOperador(const TOrden& o);
  std::string OrdenEstado(const TOrden& o);
  std::string OrdenMensajes(const TOrden& o);
  std::string OrdenComandos(const TOrden& o);

  TOpciones opciones_;
  std::vector<std::unique_ptr<TModemSimulado>> modems_;
  TRegistroEventos registro_;
  int control_ = -1;
  int inotify_ = -1;
  int senales_ = -1;
  std::vector<TCliente> clientes_;
};

// Client side of the control socket: sends one command, returns the reply
// line (or "ERROR <reason>" when the simulator cannot be reached).
std::string EnviarOrden(const std::string& socket, const std::string& orden);

}  // namespace simgsm
