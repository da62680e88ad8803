#pragma once
// The modem's automaton as a table: for the modem's state and an event (the
// tick, a RING, the end of a tick), which step comes next. Pure code: no
// port, no clock, no lock; the modem (modem.h) runs the step it is given.
//
// Every call starts here: a RING line read by any exchange, or the ring
// indicator line, becomes one `ring` event, and PasoModem alone says
// whether it is a call to take, a call to check first (AT+CPAS) or nothing.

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

// The state's name as the code spells it (tests and diagnostics).
const char* NombreEstado(TEstadoModem e);

enum class TEventoModem {
  pasada,          // the state's interval ran out: one tick
  fin_de_pasada,   // the tick's step is done
  ring,            // a RING line was read, or the ring indicator is on
};

enum class TPasoModem {
  ninguno,
  mantenimiento,     // port upkeep, then the state's own step (FuncionControl)
  cerrar_parado,     // a stop reached state 0: "MODEM PARADO", port closed
  atender_llamada,   // identify, make durable, hang up, record
  // The RING may be stale (read during start-up, or the start-up's wait for
  // the network): AT+CPAS (27.007 8.1) says whether the call still rings.
  comprobar_llamada,
  descartar_ring,    // no call is taken in this state: start-up finds a ringing call by AT+CPAS
};

// What happened to the modem, as a step tells the automaton; EstadoTras says
// which state follows. The modem writes its state nowhere else.
enum class TSucesoModem {
  // The port and its lines.
  linea_caida,       // port (re)opened, closed, lost, status unreadable or CTS off: start over
  portadora,         // DCD on while in command mode (states 0, 1, 2, 100): start over
  parada,            // a stop's tick: back to state 0, except a routine that ends by itself
  // Start-up.
  incompatible,      // a maker not accepted
  esperar_sim,       // the card, its PIN or the network is not ready: state 100
  red_lista,         // +CPAS: 0 with the PIN ready: configuration
  configurado,       // the start-up commands are done: waiting for calls
  reinicio,          // start-up again from state 0 (a card inserted, a reset done, no card in state 6)
  reset,             // a DTR reset begins
  // Waiting.
  cobertura_baja,    // signal under the minimum, or not readable
  cobertura_normal,  // signal back (or not watched): waiting for calls
  // Routines that go back where they began (`vuelta`).
  llamada,           // a call is taken
  fin_llamada,       // the call is handled: back, unless something moved the modem meanwhile
  lectura_mensajes,  // received messages are read
  fin_lectura,       // the reading is over: back
};

// The state that follows `actual` when `suceso` happens; `vuelta` is where a
// routine (a call, the reading of messages) goes back to when it ends.
TEstadoModem EstadoTras(TEstadoModem actual, TSucesoModem suceso,
                        TEstadoModem vuelta = TEstadoModem::arranque);

// RINGs read and not yet handed to the automaton's table: marked where a RING
// is read (an exchange's unsolicited line, the ring indicator), taken by the
// table, dropped by a hang-up (they were the call's own) and at the end of a
// tick (a state that takes no call).
class TMarcaRing {
 public:
  // One was read with the modem in `estado`; read while configuring it is
  // checked before it counts as a call.
  void Marcar(TEstadoModem estado) {
    pendiente_ = true;
    if (estado == TEstadoModem::configuracion) de_arranque_ = true;
  }
  bool Pendiente() const { return pendiente_; }
  bool DeArranque() const { return de_arranque_; }
  void Olvidar() { pendiente_ = de_arranque_ = false; }

 private:
  bool pendiente_ = false;
  bool de_arranque_ = false;  // one of them was read while configuring
};

// What PasoModem needs to know of the modem.
struct TSituacionModem {
  TEstadoModem estado = TEstadoModem::arranque;
  bool parando = false;
  // State 0 has found the PIN ready and waits for the network: a call may
  // ring meanwhile and is taken without starting over.
  bool esperando_red = false;
  // The RING was read while the modem was still configuring (state 1).
  bool ring_de_arranque = false;
};

TPasoModem PasoModem(const TSituacionModem& s, TEventoModem e);

// Pause before the next tick (ms): by state, halved while stopping.
// solo_eventos: the modem waits for calls on a watched line that has no
// status lines to poll (CTS, RI, DCD): a RING is an event, and the tick is
// left only the periodic checks, whose periods are counted in time.
int IntervaloModem(TEstadoModem e, int intervalo_aut, bool parando, bool solo_eventos = false);

// The idle tick of a modem that only waits for events.
constexpr int kIntervaloSoloEventos = 5000;

// The line is watched between ticks (a RING is taken at once) in these
// situations; otherwise every byte belongs to the tick's own exchanges.
bool VigilaLinea(const TSituacionModem& s);
