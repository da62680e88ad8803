// The road of one call once the automaton's table has taken its RING: the
// caller identified (AT+CLCC), the call made durable, the line answered or
// waited on as the settings say, the hang-up (ATH), the record stored and
// the monitors told.
#include <stdexcept>

#include "common/protocolo.h"
#include "service/metricas/metricas.h"
#include "service/serie/modem.h"

namespace {
double SegundosDesde(TInstante desde, TInstante ahora) {
  return std::chrono::duration<double>(ahora - desde).count();
}
}  // namespace

void TModem::AtenderLlamada(TEstadoModem estado_tras) {
  // Once the modem is in state 3 a failure must not leave it there (state 3
  // does nothing): the call is still hung up, the modem goes back to
  // waiting, and the call is recorded with what is known of it.
  const TInstante ring = ctx_.reloj.Ahora();
  frec_cobertura_ = 0;
  estado_ = TEstadoModem::en_llamada;
  // What is known of the call; the caller stays empty while unknown or
  // withheld.
  TLlamada llamada{.puerto = puerto_, .terminal = numero_sim_};
  bool colgado = false;
  try {
    llamada.telefono = IdentificarLlamante();
    SetMensajeEstado(llamada.telefono.empty() ? "Contacto desde teléfono desconocido"
                                              : "Contacto desde teléfono " + llamada.telefono);
    // Found ringing during start-up: the own number is not read yet.
    if (estado_tras != TEstadoModem::en_espera && numero_sim_.empty()) LeerNumeroSIM();
    llamada.terminal = numero_sim_;
    llamada = ApuntarLlamada(llamada);
    EsperarAntesDeColgar();
    colgado = true;
    ColgarLlamada();
    Metricas().Colgada(SegundosDesde(ring, ctx_.reloj.Ahora()));
  } catch (const std::exception& ex) {
    EscribirLog("Error en AutomataModem " + puerto_ + ". Estado 2: " + ex.what());
    if (!colgado) {
      try {
        ColgarLlamada();  // tried once; the call is still recorded below
      } catch (const std::exception& e2) {
        EscribirLog(std::string("Error en Colgar: ") + e2.what());
      }
    }
  }
  if (estado_ == TEstadoModem::en_llamada) estado_ = estado_tras;
  Metricas().LlamadaRecibida(puerto_, llamada.terminal, ring);
  if (GrabarLlamada(llamada)) Metricas().Guardada(SegundosDesde(ring, ctx_.reloj.Ahora()));
  // Back to waiting: the monitors see it now, not at the next tick.
  if (estado_ == TEstadoModem::en_espera) MostrarConectado();
}

std::string TModem::IdentificarLlamante() {
  for (int i = 0; i < 3; ++i) {
    // 27.007 7.18: the list of current calls gives the number even where
    // the network sends no +CLIP with the RING.
    const TRespuestaAT r = EnviaComandoAT("AT+CLCC", "OK");
    if (r && r.info.find("+CLCC: ") != std::string::npos) return ExtraerNumeroCLCC(r.info);
    if (i < 2) Dormir(100);
  }
  return "";
}

TLlamada TModem::ApuntarLlamada(const TLlamada& llamada) {
  // The call is made durable before the hang-up: once the caller hears the
  // line drop, a crash of the service must not lose it.
  try {
    return bd_.ApuntarLectura(llamada, flog_);
  } catch (const std::exception& e) {
    EscribirLog(std::string("Error en GrabarLectura -> Diario: ") + e.what());
    return llamada;
  }
}

void TModem::EsperarAntesDeColgar() {
  if (cfg_.Check_descolgar) {
    EscribirLog("Descolgando...");
    Descolgar();
    SetMensajeEstado("Descolgando ...");
    Pausa(2000);
  } else if (cfg_.retardo_colgar > 0) {
    EscribirLog("Retardo de " + std::to_string(cfg_.retardo_colgar) + " miliseg...");
    Pausa(cfg_.retardo_colgar);
  }
}

void TModem::ColgarLlamada() {
  // The RINGs already on the line are this call's; one read once ATH is on
  // its way is the next call's, and the automaton's table takes it after
  // this call.
  canal_.Drenar();
  ring_pendiente_ = ring_de_arranque_ = false;
  Colgar();
}

bool TModem::GrabarLlamada(const TLlamada& llamada) {
  bool ok = false;
  try {
    ok = bd_.GrabarLecturaApuntada(llamada, flog_);
  } catch (const std::exception& e) {
    EscribirLog(std::string("Error en GrabarLectura: ") + e.what());
  }
  if (ok) {
    Notificar(kCodRefresco, "", "refresco");
  } else {
    EscribirLog("Error al insertar registro en BBDD");
  }
  return ok;
}

void TModem::Descolgar() { EnviaComandoAT("ATA", ""); }

void TModem::Colgar() {
  ConsultarModem();
  EnviaComandoAT("ATH", "*");
}
