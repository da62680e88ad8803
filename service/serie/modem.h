#pragma once
// One GSM modem on one serial port: the automaton that brings the modem up,
// waits for calls, identifies each caller with AT+CLCC, hangs up and records
// the call, and the modem's own thread that runs it.
//
// The road of a call: the AT channel (canal_at.h) reads a RING and hands it
// over; the modem's thread (hilo_modem.h), which waits on the line, gets it
// at once; the automaton's table (automata_modem.h) says what the RING
// means in the modem's state; the call is then identified, made durable,
// hung up and recorded (modem_llamada.cpp, the call store). The start-up
// states are in modem_arranque.cpp, the SIM, network and message services
// in modem_servicios.cpp.
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "common/reloj.h"
#include "service/config/config.h"
#include "service/funciones_datos/base_datos.h"
#include "service/log/tflog.h"
#include "service/nucleo/contexto.h"
#include "service/serie/automata_modem.h"
#include "service/serie/canal_at.h"
#include "service/serie/hilo_modem.h"
#include "service/serie/perfiles_fabricante.h"
#include "service/serie/plegado_log.h"
#include "service/serie/puerto_serie.h"
#include "service/serie/respuestas_at.h"
#include "service/serie/vigilancia_cobertura.h"

// What the modem pool uses of a modem; the pool's tests put fakes behind it.
class TModemBase {
 public:
  virtual ~TModemBase() = default;  // stops the modem's thread, closes the port
  virtual void ArrancarModem() = 0;
  virtual void PararModem() = 0;
  virtual bool parando() const = 0;
  virtual int EstadoModem() const = 0;
  virtual const std::string& puerto() const = 0;
  virtual std::string MensajeEstado() const = 0;
  virtual std::string LeerNumeroSIM_Public() = 0;
  virtual void ResetearDTR(bool manual) = 0;
  virtual bool CambiarNumPropio(const std::string& numero) = 0;
  virtual std::string FicheroActual() = 0;
};

class TModem final : public TModemBase {
 public:
  // numero: the pool's index. puerto: the port name (COM3). config_modem
  // returns a whole copy of the control thread's current modem settings.
  // linea: the transport (termios over the port map, or a fake).
  TModem(int numero, std::string puerto, TContexto& ctx, TBaseDatos& bd,
         std::function<TConfigModem()> config_modem, std::unique_ptr<TPuertoSerie> linea);
  ~TModem() override;

  void ArrancarModem() override;
  void PararModem() override;
  bool parando() const override { return parando_.load(); }
  int EstadoModem() const override { return static_cast<int>(estado_.load()); }
  TEstadoModem Estado() const { return estado_.load(); }
  const std::string& puerto() const override { return puerto_; }
  std::string MensajeEstado() const override;
  std::string LeerNumeroSIM_Public() override;
  void ResetearDTR(bool manual) override;
  bool CambiarNumPropio(const std::string& numero) override;
  std::string FicheroActual() override { return flog_.FicheroActual(); }

  bool PuertoAbierto();
  // -2 no such port, 0 open and answering, 1 open without answer, 2 busy.
  int AbrirPuertoModem();

  // One tick as the modem's thread runs it; tests drive ticks through it.
  void TimerAutoTimer();
  // Input arrived between ticks (or a RING was read by another thread's
  // exchange): a ring while waiting for calls is taken at once. No tick is
  // counted.
  void AtenderEntrada();
  // Pause before the next tick, as the last tick set it.
  int Intervalo() const { return timer_.FInterval.load(); }

  // What the modem knows of itself (for tests and diagnostics).
  struct TFicha {
    std::string fabricante, modelo, firmware, imei, iccid;
    std::string numero_sim, operador, centro_sms, desvios;
    int cobertura = 0;
    TEstadoPIN pin = TEstadoPIN::sin_sim;
    bool usa_pin = false;
    bool roaming = false;
  };
  TFicha Ficha();

  // One exchange, run by the modem's thread (tests and tools).
  TRespuestaAT EnviarComando(const std::string& comando, const std::string& esperado);

  // Compatibility as the maker profile table says it.
  static bool FabricanteCompatible(const std::string& fabricante, bool depuracion);

 private:
  // Everything below runs with cerrojo_linea_ held.
  void LeerAjustes();  // a whole copy of the settings, handed on to the channel
  void EscribirLog(const std::string& texto);
  // Lines of the retry cycle of an unusable port: folded (TPlegadoLog).
  void EscribirLogRepetible(const std::string& texto);
  // The port works again: the pending counts of folded lines are written.
  void CortarRepeticiones();
  // The device went away under the open port (unplugged).
  void PuertoPerdido();
  // What the channel reports: an unsolicited line, trouble with the line,
  // and which assembler the automaton's state needs.
  void AlNoSolicitada(TNoSolicitada u);
  void AlFalloLinea(TFalloLinea f);
  TModoLinea ModoLinea() const;
  void SetMensajeEstado(const std::string& valor);
  void Notificar(const std::string& codigo, const std::string& clave, const std::string& valor);
  void Dormir(int ms);  // a short pause inside an exchange or routine
  // A pause of the call's road (answer, delay before the hang-up): the line
  // stays the call's; a stop ends it early.
  void Pausa(int ms);

  // What the automaton's table is told of the modem.
  TSituacionModem Situacion() const;
  // Every RING read so far (and the ring indicator, when on) is handed to
  // the automaton's table, which says what it is; this is the one place
  // where a RING becomes a call.
  void AtenderTimbres();
  // A RING that may be stale: AT+CPAS says whether a call still rings.
  void ComprobarLlamada();
  // The tick's last word: a stopped modem in state 0 says "MODEM PARADO".
  void CerrarParado();

  bool AbrirPuerto(int baudios);
  void CerrarPuerto();
  int AbrirPuertoModemDentro();
  // One exchange on the channel: writes the command, waits for `esperado`
  // ("*": any answer) and returns what the modem answered.
  TRespuestaAT EnviaComandoAT(const std::string& comando, const std::string& esperado,
                              bool vaciar = true) {
    return canal_.Intercambio(comando, esperado, vaciar);
  }
  // A query whose information lines `leer` turns into a value; the value's
  // empty form when the modem gave no valid answer.
  template <class F>
  auto Consultar(const std::string& comando, F leer) {
    const TRespuestaAT r = EnviaComandoAT(comando, "OK");
    return r ? leer(r.info) : decltype(leer(r.info)){};
  }
  // Reads the status lines into lineas_; false when the port is closed.
  bool ConsultarModem();
  void ResetearDTRDentro(bool manual);
  bool CambiarNumPropioDentro(const std::string& numero);

  // A request of another thread (the pool, for a monitor or the control
  // thread): handed to the modem's thread, which runs it between two of its
  // events, so that only that thread ever uses the line. Before the thread
  // is started and once it has ended, the caller runs it under the line's
  // lock. Either way it runs on a fresh copy of the settings. The answer (or
  // the request's exception) comes through the future.
  template <class F>
  std::future<std::invoke_result_t<F&>> Pedir(F f);
  // The modem's thread runs the requests queued so far (line lock held).
  void AtenderPeticiones();

  void FuncionControl();
  void AbrirYAnunciar();
  void AutomataModem();
  void FijarIntervalo();

  // Start-up (modem_arranque.cpp).
  void PasoArranque();
  // State 0 up to the PIN: the terminal identified, its SIM and PIN looked
  // at. False when the step ends there.
  bool ComprobarTerminal();
  // State 0 once the PIN is ready: the network is asked 5 s and 9 s after
  // the PIN (27.007 8.1, +CPAS: 0); the waits are the thread's, so a call
  // that rings meanwhile is an event like any other.
  void EmpezarEsperaRed();
  void PasoEsperaRed();
  void PasoConfiguracion();
  void PasoEsperandoSim();
  // State 100 without a ready PIN: the card and its PIN looked at again and
  // shown, the port reopened. False when the step ends there.
  bool RevisarSimYPin();
  void MostrarEstadoPIN();
  // A call rings while the modem is starting up: `actividad` is the answer
  // of AT+CPAS (27.007 8.1: 3 ringing), or the RI line is on.
  bool SuenaAlArrancar(const std::string& actividad) const;
  // AT+CPAS says ready or ringing: the card and the network are usable.
  bool ActividadNormal();
  void IdentificarModem();
  void LeerCCID();
  void ComprobarVelocidad();
  void AveriguaUsaPin();
  // Sends a maker's own commands of one step of the start-up sequence.
  void EnviarComandosFabricante(std::span<const TComandoFabricante> comandos, bool comprobar_paro);
  bool LeerEstadoPIN();

  // The call's road (modem_llamada.cpp).
  // Identifies, writes down, hangs up and records one call; the modem then
  // goes on in `estado_tras` (waiting for calls, or the start-up state in
  // which a ringing call was found).
  void AtenderLlamada(TEstadoModem estado_tras = TEstadoModem::en_espera);
  // The caller's number from the list of current calls; empty when withheld
  // or unknown.
  std::string IdentificarLlamante();
  TLlamada ApuntarLlamada(const TLlamada& llamada);
  void EsperarAntesDeColgar();
  void ColgarLlamada();
  bool GrabarLlamada(const TLlamada& llamada);  // true: stored
  void Descolgar();
  void Colgar();

  // SIM, network and messages (modem_servicios.cpp).
  void PasoEnEspera();
  // The idle text, "Terminal conectado." with the own number and operator;
  // shown again as soon as a call has been handled.
  void MostrarConectado();
  // The periodic checks of an idle modem; each stops early for a RING.
  void ComprobacionesPeriodicas();
  void PasoCoberturaBaja();
  bool HaySIM();
  void OlvidarSIM();
  void LeerNumeroSIM();
  void LeerOperador();
  void LeerCentroSMS();
  void LeerDesvios();
  void MedirCobertura();
  void LeerMensajes();

  const int indice_;
  const std::string puerto_;
  TContexto& ctx_;
  TBaseDatos& bd_;
  std::function<TConfigModem()> config_modem_;
  TFLog flog_;

  // cerrojo_linea_ guards the channel (the port and its line assembler), the
  // settings copy and every fact of the modem below. The modem's thread holds
  // it for each whole event (a tick, a RING, a call, a request handed over by
  // Pedir), never letting go in the middle. Other threads take it only to
  // read what the modem knows (Ficha, PuertoAbierto), or to run a request
  // themselves while the thread is not running.
  std::mutex cerrojo_linea_;
  TCanalAT canal_;
  // RINGs read by an exchange and not yet handed to the automaton's table.
  bool ring_pendiente_ = false;
  bool ring_de_arranque_ = false;  // one of them was read while configuring
  TConfigModem cfg_;
  bool avisado_sin_lineas_ = false;
  bool sin_lineas_ = false;  // the port has no status lines (a pseudo-terminal): nothing to poll
  TPlegadoLog plegado_;
  bool puerto_perdido_ = false;  // the device went away; the state text says so until it is back
  bool sim_ausente_ = false;     // state 100 found no card
  int baudios_ = 0;
  TLineasModem lineas_{false, false, false};  // status lines at the last ConsultarModem

  std::string fabricante_, modelo_, firmware_, imei_, iccid_;
  const TPerfilFabricante* perfil_ = nullptr;  // of fabricante_; null while unknown
  std::string numero_sim_, operador_, centro_sms_, numero_desvios_;
  int intentos_numero_sim_ = 0;
  int intentos_operador_ = 0;
  TEstadoPIN pin_ = TEstadoPIN::sin_sim;
  bool usa_pin_ = false;
  bool roaming_ = false;
  int cobertura_ = 0;
  TVigilanciaCobertura vigilancia_cobertura_;
  TInstante hora_inicio_{};
  // State 0 waits for the network after the PIN (found ready at pin_listo_),
  // next asking it at red_hasta_. A call taken meanwhile leaves the wait as
  // it was: on a busy line, starting over would meet the next call before
  // ever getting there.
  bool esperando_red_ = false;
  TInstante pin_listo_{};
  TInstante red_hasta_{};
  // State 100 waits 5 s for the modem before it looks again; the wait is the
  // thread's, so other threads may use the modem meanwhile. Zero: no wait.
  TInstante espera_sim_hasta_{};
  int intentos_CTS_ = 0;
  int intentos_conexion_ = 0;
  bool avisado_no_conexion_ = false;
  unsigned frec_sim_ = 0, frec_cobertura_ = 0, frec_rxsms_ = 0;

  // Requests waiting for the modem's thread; al_hilo_ says whether that
  // thread takes them (it runs) or the caller must.
  std::mutex cerrojo_peticiones_;
  std::vector<std::function<void()>> peticiones_;
  bool peticiones_al_hilo_ = false;

  std::atomic<TEstadoModem> estado_{TEstadoModem::arranque};
  std::atomic<bool> parando_{false};

  mutable std::mutex cerrojo_texto_;  // guards mensaje_estado_ and numero_publico_
  std::string mensaje_estado_;
  std::string numero_publico_;  // copy of numero_sim_ for other threads

  TTimerThread timer_;
};

template <class F>
std::future<std::invoke_result_t<F&>> TModem::Pedir(F f) {
  using R = std::invoke_result_t<F&>;
  auto tarea = std::make_shared<std::packaged_task<R()>>([this, f = std::move(f)]() mutable {
    LeerAjustes();
    return f();
  });
  std::future<R> r = tarea->get_future();
  {
    std::lock_guard<std::mutex> l(cerrojo_peticiones_);
    if (peticiones_al_hilo_ && !timer_.EnHiloPropio()) {
      peticiones_.push_back([tarea] { (*tarea)(); });
      timer_.Despertar();
      return r;
    }
  }
  if (timer_.EnHiloPropio()) {
    (*tarea)();  // inside one of the thread's own events: the line is already held
  } else {
    std::lock_guard<std::mutex> l(cerrojo_linea_);
    (*tarea)();
  }
  return r;
}
