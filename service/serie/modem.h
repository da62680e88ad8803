#pragma once
// One GSM modem on one serial port: the automaton that brings the modem up,
// waits for calls, identifies each caller with AT+CLCC, hangs up and records
// the call, and the modem's own thread that runs it. The line itself is the
// AT channel's (canal_at.h); the road of a call is RING -> channel ->
// automaton -> call store -> notice.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <stop_token>
#include <thread>

#include "common/reloj.h"
#include "service/config/config.h"
#include "service/log/tflog.h"
#include "service/nucleo/contexto.h"
#include "service/serie/canal_at.h"
#include "service/serie/perfiles_fabricante.h"
#include "service/serie/plegado_log.h"
#include "service/serie/puerto_serie.h"
#include "service/serie/respuestas_at.h"
#include "service/serie/vigilancia_cobertura.h"

class TBaseDatos;

// The automaton's states. Their values travel in the datagrams the monitors
// read (TModemBase::EstadoModem) and head every line of the modem's log.
enum class TEstadoModem : int {
  incompatible = -1,      // a maker not accepted: the modem stops for good
  arranque = 0,           // looking for the terminal, identifying it, SIM and PIN
  configuracion = 1,      // ready: reading the SIM's facts, the start-up commands
  en_espera = 2,          // waiting for calls, periodic checks
  en_llamada = 3,         // a call is being identified, hung up and recorded
  cobertura_baja = 6,     // signal under the minimum
  leyendo_mensajes = 7,   // reading received short messages
  reseteando = 99,        // DTR reset under way
  esperando_sim = 100,    // waiting for a card or its PIN
};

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

// The modem's own thread: runs the tick handler, then sleeps the interval
// that the tick has just set. Stopping is the thread's stop token (which
// wakes its sleep at once), then join. While it sleeps
// it may watch a descriptor (`entrada` says which, or -1): input on it, or
// a Despertar from another thread, runs `on_entrada` at once, and the sleep
// then goes on to the tick that was due, so such a wake-up is no tick.
class TTimerThread {
 public:
  TTimerThread(TReloj& reloj, std::function<void()> on_timer,
               std::function<int()> entrada = {}, std::function<void()> on_entrada = {});
  ~TTimerThread();
  TTimerThread(const TTimerThread&) = delete;
  TTimerThread& operator=(const TTimerThread&) = delete;

  void Arrancar();  // created suspended; this starts it
  void Terminar();  // asks it to end (its stop token) and wakes it
  void Esperar();   // joins
  bool Terminando() const { return terminar_.load(); }
  // Runs `on_entrada` as input would, if the thread sleeps watching its
  // descriptor; otherwise nothing (the next tick sees the same).
  void Despertar();
  bool EnHiloPropio() const { return id_hilo_.load() == std::this_thread::get_id(); }

  std::atomic<int> FInterval{500};

 private:
  void Execute(const std::stop_token& parada);
  void Dormir(const std::stop_token& parada, int ms);

  // Sleeps until `fin` on the descriptor and the stop's eventfd; false when
  // there is nothing to watch and the plain sleep must be used.
  bool DormirVigilando(const std::stop_token& parada, std::chrono::steady_clock::time_point fin);

  TReloj& reloj_;
  std::function<void()> on_timer_;
  std::function<int()> entrada_;
  std::function<void()> on_entrada_;
  int aviso_fin_ = -1;  // eventfd written when the stop is asked (poll of DormirVigilando)
  int aviso_despertar_ = -1;  // eventfd written by Despertar (poll of DormirVigilando)
  // A stop was asked: the modem's exchanges read it from any thread, also
  // before the thread runs, so it does not go through hilo_.
  std::atomic<bool> terminar_{false};
  std::atomic<std::thread::id> id_hilo_{};  // set by the thread itself: read from any thread
  std::mutex cerrojo_espera_;  // the lock of the clock wait of Dormir (guards no data)
  std::condition_variable_any despertar_;  // woken by the stop token
  std::jthread hilo_;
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

  // One exchange under the modem's lock (tests and tools).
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
  void Dormir(int ms);       // a short pause inside an exchange or routine
  void PausaLarga(int ms);   // a long wait of the automaton: other threads may use the modem
  template <class F>
  void FueraDelCerrojo(F f);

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
  // Reads what the line holds between exchanges: true when a RING (V.250
  // 6.3.4) of an incoming call was read, now or by an exchange since the
  // last look. The ring is taken: it is the caller's to handle.
  bool RingEnLinea();
  // The ring indicator (RI) line is on: a call rings as surely as a RING line.
  bool RIActivo();
  // A RING read by one of the automaton's own exchanges is handled right
  // after it, in the same tick; true when a call was handled.
  bool AtenderRingPendiente();
  bool ConsultarModem();
  void ResetearDTRDentro(bool manual);

  void FuncionControl();
  void AutomataModem();
  void Estado0();
  void Estado1();
  void Estado2();
  // Identifies, writes down, hangs up and records one call; the modem then
  // goes on in `estado_tras` (waiting for calls, or the start-up state in
  // which a ringing call was found).
  void AtenderLlamada(TEstadoModem estado_tras = TEstadoModem::en_espera);
  // A call rings while the modem is starting up: `actividad` is the answer
  // of AT+CPAS (27.007 8.1: 3 ringing), or the RI line is on.
  bool SuenaAlArrancar(const std::string& actividad) const;
  // A call found during start-up after the PIN: handled, and the start-up
  // marked to go on from the wait for the network.
  void AtenderLlamadaEnArranque();
  // State 0 from the PIN on: waits for the network to take calls, taking
  // the calls that ring meanwhile.
  void EsperarRed();
  // A long wait of the start-up that watches the line: true as soon as a
  // RING (or RI) says a call may ring, false at `hasta` or on a stop.
  bool PausaAtenta(TInstante hasta);
  // AT+CPAS says ready or ringing: the card and the network are usable.
  bool ActividadNormal();
  void Estado6();
  void Estado100();
  // State 100 without a ready PIN: the card and its PIN looked at again and
  // shown, the port reopened. False when the step ends there.
  bool RevisarSimYPin();
  void MostrarEstadoPIN();
  void FijarIntervalo();

  void IdentificarModem();
  // The caller's number from the list of current calls; empty when withheld
  // or unknown.
  std::string IdentificarLlamante();
  void Descolgar();
  void Colgar();
  void LeerCCID();
  void ComprobarVelocidad();

  bool HaySIM();
  void OlvidarSIM();
  void AveriguaUsaPin();
  // Sends a maker's own commands of one step of the start-up sequence.
  void EnviarComandosFabricante(std::span<const TComandoFabricante> comandos, bool comprobar_paro);
  bool LeerEstadoPIN();
  void LeerNumeroSIM();
  void LeerOperador();
  void LeerCentroSMS();
  void LeerDesvios();
  void MedirCobertura();
  void LeerMensajes();

  bool Ocupado() const { return parando_.load(); }

  const int indice_;
  const std::string puerto_;
  TContexto& ctx_;
  TBaseDatos& bd_;
  std::function<TConfigModem()> config_modem_;
  TFLog flog_;

  // cerrojo_linea_ guards the channel (the port and its line assembler), the
  // settings copy and every fact of the modem below. It is held for each whole tick (except
  // its long pauses), each opening and closing, each DTR reset and each call
  // from another thread, so exchanges never interleave on the line and the
  // port is never closed under a running exchange.
  std::timed_mutex cerrojo_linea_;
  std::unique_lock<std::timed_mutex>* bloqueo_tick_ = nullptr;  // the tick's hold, released by PausaLarga
  TCanalAT canal_;
  // A RING was read by an exchange and waits for the automaton: handled
  // after that exchange's routine in state 2, or at the next look at the
  // line; dropped when the modem is not waiting for calls. A call's
  // handling takes the RINGs read before its hang-up as its own.
  bool ring_pendiente_ = false;
  TConfigModem cfg_;
  bool avisado_sin_lineas_ = false;
  TPlegadoLog plegado_;
  bool puerto_perdido_ = false;  // the device went away; the state text says so until it is back
  bool sim_ausente_ = false;     // state 100 found no card
  int baudios_ = 0;
  bool CTS_ = false, RING_ = false, RLSD_ = false;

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
  TInstante pin_listo_{};           // start-up found the PIN ready: the network waits count from here
  bool reanudar_arranque_ = false;  // a call cut state 0 short after the PIN: it goes on from there
  int intentos_CTS_ = 0;
  int intentos_conexion_ = 0;
  bool avisado_no_conexion_ = false;
  unsigned frec_sim_ = 0, frec_cobertura_ = 0, frec_rxsms_ = 0;

  std::atomic<TEstadoModem> estado_{TEstadoModem::arranque};
  std::atomic<bool> parando_{false};

  mutable std::mutex cerrojo_texto_;  // guards mensaje_estado_ and numero_publico_
  std::string mensaje_estado_;
  std::string numero_publico_;  // copy of numero_sim_ for other threads

  TTimerThread timer_;
};
