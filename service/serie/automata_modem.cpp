/*
 * Pure functions of the modem automaton with no state of their own, so callers may use them in any
 * order. PasoModem turns the modem's situation and an event into the step to run, handing ticks
 * and RINGs to two helpers. EstadoTras gives the state after each happening, using `vuelta` as the
 * return point of calls and message readings. IntervaloModem picks the pause before the next tick,
 * and VigilaLinea says when a RING is taken between ticks.
 */
#include "service/serie/automata_modem.h"

#include <algorithm>

// Every enumerator has a case; "?" comes back only for an int cast to TEstadoModem that names none
// of them.
const char* NombreEstado(TEstadoModem e) {
  switch (e) {
    case TEstadoModem::incompatible: return "incompatible";
    case TEstadoModem::arranque: return "arranque";
    case TEstadoModem::configuracion: return "configuracion";
    case TEstadoModem::en_espera: return "en_espera";
    case TEstadoModem::en_llamada: return "en_llamada";
    case TEstadoModem::cobertura_baja: return "cobertura_baja";
    case TEstadoModem::leyendo_mensajes: return "leyendo_mensajes";
    case TEstadoModem::reseteando: return "reseteando";
    case TEstadoModem::esperando_sim: return "esperando_sim";
  }
  return "?";
}

namespace {

// While stopping, any other state still gets upkeep. For example, parando in en_espera gives
// mantenimiento, so the stop keeps running ticks until state 0 or incompatible is reached.
TPasoModem PasoDePasada(const TSituacionModem& s) {
  // A stopped modem back in state 0 (or refused) does nothing more; the
  // end of the tick says so.
  const bool quieto = s.estado == TEstadoModem::arranque || s.estado == TEstadoModem::incompatible;
  return s.parando && quieto ? TPasoModem::ninguno : TPasoModem::mantenimiento;
}

// A stop discards every RING before the state is looked at. In state 2, a RING marked while
// configuring is first checked with AT+CPAS. In state 0, only the wait for the network checks it.
TPasoModem PasoDeRing(const TSituacionModem& s) {
  if (s.parando) return TPasoModem::descartar_ring;
  switch (s.estado) {
    case TEstadoModem::en_espera:
      return s.ring_de_arranque ? TPasoModem::comprobar_llamada : TPasoModem::atender_llamada;
    case TEstadoModem::arranque:
      return s.esperando_red ? TPasoModem::comprobar_llamada : TPasoModem::descartar_ring;
    // A call's own RINGs, and those of states that take no call: a call
    // still ringing when the modem gets to waiting is found by AT+CPAS.
    case TEstadoModem::en_llamada:
    case TEstadoModem::configuracion:
    case TEstadoModem::cobertura_baja:
    case TEstadoModem::leyendo_mensajes:
    case TEstadoModem::reseteando:
    case TEstadoModem::esperando_sim:
    case TEstadoModem::incompatible:
      break;
  }
  return TPasoModem::descartar_ring;
}

}  // namespace

TPasoModem PasoModem(const TSituacionModem& s, TEventoModem e) {
  switch (e) {
    case TEventoModem::pasada: return PasoDePasada(s);
    case TEventoModem::fin_de_pasada:
      // Only a stop that has reached state 0 closes the port; a stopped incompatible modem gets
      // ninguno and stays open.
      return s.parando && s.estado == TEstadoModem::arranque ? TPasoModem::cerrar_parado : TPasoModem::ninguno;
    case TEventoModem::ring: return PasoDeRing(s);
  }
  return TPasoModem::ninguno;
}

TEstadoModem EstadoTras(TEstadoModem actual, TSucesoModem suceso, TEstadoModem vuelta) {
  using E = TEstadoModem;
  switch (suceso) {
    case TSucesoModem::linea_caida:
    case TSucesoModem::reinicio: return E::arranque;
    // DCD counts only in the command-mode states 0, 1, 2 and 100. During a call, low signal, a
    // reading, a reset or incompatible, the state is kept.
    case TSucesoModem::portadora:
      return actual == E::arranque || actual == E::configuracion || actual == E::en_espera ||
                     actual == E::esperando_sim
                 ? E::arranque
                 : actual;
    // Reading messages and a reset put the modem back themselves.
    case TSucesoModem::parada:
      return actual == E::leyendo_mensajes || actual == E::reseteando ? actual : E::arranque;
    case TSucesoModem::incompatible: return E::incompatible;
    case TSucesoModem::esperar_sim: return E::esperando_sim;
    case TSucesoModem::red_lista: return E::configuracion;
    case TSucesoModem::configurado:
    case TSucesoModem::cobertura_normal: return E::en_espera;
    case TSucesoModem::reset: return E::reseteando;
    case TSucesoModem::cobertura_baja: return E::cobertura_baja;
    case TSucesoModem::llamada: return E::en_llamada;
    // A line that failed during the call has already sent the modem to
    // state 0: it stays there.
    case TSucesoModem::fin_llamada: return actual == E::en_llamada ? vuelta : actual;
    case TSucesoModem::lectura_mensajes: return E::leyendo_mensajes;
    case TSucesoModem::fin_lectura: return vuelta;
  }
  return actual;
}

int IntervaloModem(TEstadoModem e, int intervalo_aut, bool parando, bool solo_eventos) {
  // The default is 1000 ms. For example, en_espera with intervalo_aut 200 gives max(200, 600) =
  // 600. With solo_eventos, 750 becomes 5000, while a longer 8000 stays 8000.
  int iv = 1000;
  switch (e) {
    case TEstadoModem::incompatible:
    case TEstadoModem::cobertura_baja:
      iv = 5000;
      break;
    case TEstadoModem::en_espera:
      iv = std::max(intervalo_aut, 600);
      if (solo_eventos) iv = std::max(iv, kIntervaloSoloEventos);
      break;
    case TEstadoModem::en_llamada:
      iv = std::max(intervalo_aut, 600);
      break;
    case TEstadoModem::arranque:
    case TEstadoModem::configuracion:
    case TEstadoModem::leyendo_mensajes:
    case TEstadoModem::reseteando:
    case TEstadoModem::esperando_sim:
      break;
  }
  // Halving uses integer division, so 750 while stopping gives 375.
  return parando ? iv / 2 : iv;
}

// The line is watched exactly where PasoDeRing can return something other than descartar_ring:
// state 2, or state 0 waiting for the network, and never while stopping.
bool VigilaLinea(const TSituacionModem& s) {
  if (s.parando) return false;
  return s.estado == TEstadoModem::en_espera || (s.estado == TEstadoModem::arranque && s.esperando_red);
}
