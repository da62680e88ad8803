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
