// The modem's start-up: state 0 (the terminal looked for, identified, its
// SIM and PIN checked, then the wait for the network), state 1 (the SIM's
// facts and the start-up commands), state 100 (waiting for a card, its PIN
// or the network) and the DTR reset that starts it over.
#include <functional>
#include <utility>

#include "common/protocolo.h"
#include "service/serie/modem.h"

namespace {
constexpr milliseconds kPrimeraConsultaRed{5000};
constexpr milliseconds kUltimaConsultaRed{9000};
constexpr milliseconds kEsperaSim{5000};
}  // namespace

// ---------------------------------------------------------------------------
// State 0

void TModem::PasoArranque() {
  if (esperando_red_ && lineas_.cts) {
    PasoEsperaRed();
    return;
  }
  esperando_red_ = false;
  if (!ComprobarTerminal()) return;
  EscribirLog("PIN: OK");
  if (perfil_) EnviarComandosFabricante(perfil_->tras_pin, false);
  if (parando_) return;
  EmpezarEsperaRed();
  // A call that rang before the service started (restarted during a call)
  // is taken at once, not after the waits.
  if (const TRespuestaAT actividad = EnviaComandoAT("AT+CPAS", "OK");
      actividad && SuenaAlArrancar(actividad.info)) {
    AtenderLlamada(TEstadoModem::arranque);
  }
}

void TModem::TerminalSinRespuesta() {
  hora_inicio_ = ctx_.reloj.Ahora();
  SetMensajeEstado("Buscando terminal ...");
  if (cfg_.Check_reconex) {
    intentos_CTS_ = 0;
    ResetearDTRDentro(false);
  } else if (intentos_CTS_ >= 5) {
    PararModem();
  } else {
    ++intentos_CTS_;
  }
}

bool TModem::AdmitirTerminal() {
  CortarRepeticiones();
  SetMensajeEstado("Conectando...");
  EnviaComandoAT("ATE0", "OK");
  IdentificarModem();
  EscribirLog("Fabricante: " + fabricante_);
  EscribirLog("Modelo: " + modelo_);
  EscribirLog("FirmWare: " + firmware_);
  EscribirLog("IMEI: " + imei_);
  if (FabricanteCompatible(fabricante_, ctx_.depuracion)) return true;
  parando_ = true;
  Aplicar(TSucesoModem::incompatible);
  SetMensajeEstado("Terminal no compatible");
  EscribirLog("Terminal no compatible en " + puerto_ + ". Sin conexión.");
  return false;
}

bool TModem::ComprobarTerminal() {
  fabricante_.clear();
  perfil_ = nullptr;
  modelo_.clear();
  firmware_.clear();
  imei_.clear();
  cobertura_ = 0;
  OlvidarSIM();

  if (!(lineas_.cts && EnviaComandoAT("AT", "OK"))) {
    TerminalSinRespuesta();
    return false;
  }
  if (!AdmitirTerminal()) return false;
  ++intentos_conexion_;
  if (lineas_.dcd) {
    // A call or data connection is up: end it before setting the modem up.
    Colgar();
    EnviaComandoAT("ATZ", "*");
    Dormir(1000);
    ConsultarModem();
    if (lineas_.dcd) {
      ResetearDTRDentro(false);
      return false;
    }
  }
  if (parando_) return false;
  if (HaySIM()) {
    EscribirLog("SIM: OK");
    AveriguaUsaPin();
    if (usa_pin_) {
      LeerEstadoPIN();
    } else {
      pin_ = TEstadoPIN::lista;
    }
  }
  if (parando_) return false;
  if (pin_ != TEstadoPIN::lista) {
    Aplicar(TSucesoModem::esperar_sim);
    pin_ = TEstadoPIN::sin_sim;
    return false;
  }
  return true;
}

void TModem::EmpezarEsperaRed() {
  // The modem needs a few seconds after the PIN before it takes calls. The
  // waits count from the PIN, so a call taken meanwhile does not lengthen
  // them.
  esperando_red_ = true;
  pin_listo_ = ctx_.reloj.Ahora();
  red_hasta_ = pin_listo_ + kPrimeraConsultaRed;
}

void TModem::PasoEsperaRed() {
  if (parando_ || ctx_.reloj.Ahora() < red_hasta_) return;
  const TRespuestaAT actividad = EnviaComandoAT("AT+CPAS", "OK");
  if (SuenaAlArrancar(actividad.info)) {
    AtenderLlamada(TEstadoModem::arranque);  // the wait goes on afterwards
    return;
  }
  if (actividad && actividad.info == "+CPAS: 0") {
    esperando_red_ = false;
    Aplicar(TSucesoModem::red_lista);
    intentos_CTS_ = 0;
    return;
  }
  const TInstante ultima = pin_listo_ + kUltimaConsultaRed;
  if (red_hasta_ < ultima && ctx_.reloj.Ahora() < ultima) {
    red_hasta_ = ultima;
    return;
  }
  esperando_red_ = false;
  Aplicar(TSucesoModem::esperar_sim);
}

bool TModem::SuenaAlArrancar(const std::string& actividad) const {
  // 27.007 8.1: activity status 3 is "ringing".
  return actividad == "+CPAS: 3" || lineas_.ring;
}

bool TModem::ActividadNormal() {
  // 27.007 8.1: 0 ready, 3 ringing; anything else (or no answer) is not.
  const TRespuestaAT r = EnviaComandoAT("AT+CPAS", "OK");
  return r && (r.info == "+CPAS: 0" || r.info == "+CPAS: 3");
}

// ---------------------------------------------------------------------------
// State 1

void TModem::PasoConfiguracion() {
  EscribirLog("MODEM LISTO");
  // The start-up sequence, one step after another; a stop ends it between
  // two steps.
  const std::pair<bool, std::function<void()>> pasos[] = {
      {true, [&] { ComprobarVelocidad(); }},
      {true, [&] { roaming_ = false; vigilancia_cobertura_.Reiniciar(); }},
      {true, [&] {
         LeerCCID();
         if (iccid_.empty()) {
           Dormir(500);
           LeerCCID();
         }
         EscribirLog("CCID: " + iccid_);
       }},
      {true, [&] {
         LeerNumeroSIM();
         if (numero_sim_.empty()) {
           Dormir(500);
           LeerNumeroSIM();
         }
       }},
      {true, [&] { LeerOperador(); }},
      {true, [&] { LeerCentroSMS(); }},
      {true, [&] { EnviaComandoAT("AT+COLP=1", "OK"); }},
      {true, [&] {
         EnviaComandoAT("ATX1", "OK");
         if (perfil_) EnviarComandosFabricante(perfil_->tras_atx1, true);
       }},
      {true, [&] { EnviaComandoAT("ATS0=0", "OK"); }},    // never answer by itself (V.250 S0)
      {true, [&] { EnviaComandoAT("AT+CCWA=0", "OK"); }},  // no call waiting: one call at a time
      {true, [&] {
         EnviaComandoAT("AT+IFC=2,2", "OK");
         EnviaComandoAT("AT&C1", "OK");
         if (perfil_) EnviarComandosFabricante(perfil_->tras_ac1, false);
       }},
      {true, [&] {
         EnviaComandoAT("AT+CMGF=1", "*");
         EnviaComandoAT("AT+CPMS=\"SM\"", "*");
         EnviaComandoAT("AT+CSCS=\"8859-1\"", "OK");
       }},
      {!cfg_.check_nodesvios, [&] { LeerDesvios(); }},
  };
  for (const auto& [hacer, paso] : pasos) {
    if (parando_) return;
    if (hacer) paso();
  }
  if (parando_) return;
  intentos_conexion_ = 1;
  avisado_no_conexion_ = false;
  MedirCobertura();
  Notificar(kCodTerminal, puerto_, "cobertura=" + std::to_string(cobertura_));
  EscribirLog("Cobertura: " + std::to_string(cobertura_));
  Dormir(500);
  Aplicar(TSucesoModem::configurado);
  SetMensajeEstado("Terminal conectado. " + numero_sim_ + " " + operador_);
  // A RING read by the commands above is a call that started meanwhile: the
  // automaton's table has it checked (AT+CPAS) at the end of this tick.
}

// ---------------------------------------------------------------------------
// State 100

void TModem::PasoEsperandoSim() {
  if (parando_) {
    Aplicar(TSucesoModem::parada);
    espera_sim_hasta_ = {};
    return;
  }
  // The 5 s wait for the modem is the thread's own: it ticks again when the
  // wait ends, and other threads may use the modem meanwhile.
  if (espera_sim_hasta_ == TInstante{}) {
    EscribirLogRepetible("Esperando al modem ...");
    espera_sim_hasta_ = ctx_.reloj.Ahora() + kEsperaSim;
    return;
  }
  if (ctx_.reloj.Ahora() < espera_sim_hasta_) return;
  espera_sim_hasta_ = {};
  canal_.Drenar();
  if (pin_ != TEstadoPIN::lista) {
    try {
      if (!RevisarSimYPin()) return;
    } catch (const std::exception& e) {
      EscribirLog("Error misterioso en estado 100 para " + puerto_ + ": " + e.what());
    }
  }
  if (pin_ == TEstadoPIN::lista) {
    if (const TRespuestaAT actividad = EnviaComandoAT("AT+CPAS", "OK");
        actividad && actividad.info == "+CPAS: 0") {
      Aplicar(TSucesoModem::red_lista);
      intentos_CTS_ = 0;
    } else if (SuenaAlArrancar(actividad.info)) {
      AtenderLlamada(TEstadoModem::esperando_sim);
      return;
    }
  }
  const auto pasados =
      std::chrono::duration_cast<std::chrono::seconds>(ctx_.reloj.Ahora() - hora_inicio_).count();
  if (estado_ != TEstadoModem::configuracion && pasados > 50 && !parando_) ResetearDTRDentro(false);
}

bool TModem::RevisarSimYPin() {
  if (!HaySIM()) {
    // Closing the port and starting over does not bring a card: the
    // operator sees why the terminal waits, and the card is looked for
    // again at every tick; the DTR reset of the 50 s rule waits too.
    sim_ausente_ = true;
    pin_ = TEstadoPIN::sin_sim;
    MostrarEstadoPIN();
    hora_inicio_ = ctx_.reloj.Ahora();
    return false;
  }
  if (sim_ausente_) {
    // A card was inserted: the whole check of state 0 (PIN lock, PIN).
    sim_ausente_ = false;
    Aplicar(TSucesoModem::reinicio);
    return false;
  }
  if (usa_pin_) {
    try {
      LeerEstadoPIN();
    } catch (const std::exception& e) {
      EscribirLog("Error misterioso 1 en estado 100 para " + puerto_ + ": " + e.what());
    }
  } else {
    pin_ = TEstadoPIN::lista;
  }
  MostrarEstadoPIN();
  int r = 2;
  try {
    r = AbrirPuertoModemDentro();
  } catch (const std::exception& e) {
    EscribirLog("Error misterioso 3 en estado 100 para " + puerto_ + ": " + e.what());
  }
  try {
    if (r == 0 && HaySIM()) hora_inicio_ = ctx_.reloj.Ahora();
  } catch (const std::exception& e) {
    EscribirLog("Error misterioso 4 en estado 100 para " + puerto_ + ": " + e.what());
  }
  MostrarEstadoPIN();
  return true;
}

void TModem::MostrarEstadoPIN() {
  switch (pin_) {
    case TEstadoPIN::sin_sim:
    case TEstadoPIN::desconocido: SetMensajeEstado("No hay tarjeta SIM."); break;
    case TEstadoPIN::falta_pin: SetMensajeEstado("Falta PIN. (haga doble clic para introducirlo.)"); break;
    case TEstadoPIN::falta_puk:
      SetMensajeEstado("Necesario desbloqueo (PUK). (haga doble clic para introducirlo.)");
      break;
    case TEstadoPIN::bloqueada: SetMensajeEstado("SIM BLOQUEADA."); break;
    case TEstadoPIN::lista: break;
  }
}

// ---------------------------------------------------------------------------
// DTR reset: the terminal switched off and on again, the port reopened

void TModem::ResetearDTR(bool manual) {
  Pedir([this, manual] { ResetearDTRDentro(manual); }).get();
}

void TModem::ResetearDTRDentro(bool manual) {
  Aplicar(TSucesoModem::reset);
  espera_sim_hasta_ = {};
  if (!canal_.Abierto()) return;
  try {
    SetMensajeEstado("Reseteando...");
    if (manual) {
      EscribirLog("Reset ordenado por el usuario");
    } else if (intentos_conexion_ >= cfg_.max_intentos_conexion && !avisado_no_conexion_) {
      const std::string texto = "Alerta de conexión del terminal: Han fallado los últimos " +
                                std::to_string(cfg_.max_intentos_conexion) + " intentos";
      ctx_.alertas.AlertaCliente(puerto_ + ": " + texto);
      avisado_no_conexion_ = true;
      EscribirLog(texto);
    }
    canal_.Drenar();
    if (cfg_.debug) EscribirLog("TX(" + std::to_string(static_cast<int>(estado_.load())) + "): RESET DTR:1->0->1");
    Dormir(500);
    canal_.Drenar();
    // A modem turns itself off while DTR is low (V.250 &D); its CTS drop
    // says it took the reset. A pseudo-terminal has no DTR: the reset is then
    // the closing and reopening of the port.
    canal_.FijarDTR(false);
    const TInstante bajada = ctx_.reloj.Ahora();
    do {
      Dormir(100);
      ConsultarModem();  // logs its own failures
    } while (lineas_.cts && canal_.Abierto() && ctx_.reloj.Ahora() - bajada <= milliseconds(1000));
    canal_.FijarDTR(true);
  } catch (const std::exception& e) {
    // The port is closed and opened again below whatever failed here.
    EscribirLog(std::string("Error en ResetearDTR: ") + e.what());
  }
  Dormir(1000);
  CerrarPuerto();
  hora_inicio_ = ctx_.reloj.Ahora();
  Aplicar(TSucesoModem::reinicio);
}

// ---------------------------------------------------------------------------
// Identification and the start-up's own commands

void TModem::IdentificarModem() {
  for (int i = 0; i < 3 && fabricante_.empty(); ++i) {
    if (const TRespuestaAT r = EnviaComandoAT("AT+CGMI", "OK")) {
      fabricante_ = FabricanteDeCGMI(r.info);
      if (!fabricante_.empty()) break;
    }
    if (i < 2) Dormir(100);
  }
  if (fabricante_.empty()) return;
  perfil_ = PerfilDeNombre(fabricante_);
  if (const TRespuestaAT r = EnviaComandoAT("AT+CGMR", "OK")) {
    const TModeloFirmware mf = AnalizarCGMR(r.info);
    modelo_ = mf.modelo;
    firmware_ = mf.firmware;
  }
  if (modelo_.empty()) {
    if (const TRespuestaAT r = EnviaComandoAT("AT+CGMM", "OK")) modelo_ = r.info;
  }
  modelo_ = fabricante_ + " " + modelo_;
  if (const TRespuestaAT r = EnviaComandoAT("AT+CGSN", "OK")) imei_ = r.info;
}

void TModem::LeerCCID() {
  const TFormaIccid forma = perfil_ ? perfil_->forma_iccid : TFormaIccid::ccid_desnudo;
  const TRespuestaAT r = EnviaComandoAT(std::string(ComandoIccid(forma)), "OK");
  if (!r) return;
  const bool almohadilla = forma == TFormaIccid::almohadilla_ccid;
  if (const auto v = ExtraerICCID(r.info, almohadilla)) iccid_ = *v;
}

void TModem::ComprobarVelocidad() {
  // With AT+IPR=0 the modem follows whatever rate the port is set to.
  if (const TRespuestaAT r = EnviaComandoAT("AT+IPR?", "OK"); r && r.info != "+IPR: 0") {
    if (EnviaComandoAT("AT+IPR=0", "OK").final == "OK") EnviaComandoAT("AT&W", "*");
  }
}

void TModem::AveriguaUsaPin() {
  usa_pin_ = true;
  if (!perfil_) return;
  const std::string comando(ComandoBloqueoPin(perfil_->bloqueo_pin));
  for (int i = 0; i < 3 && !parando_; ++i) {
    if (const TRespuestaAT r = EnviaComandoAT(comando, "OK")) {
      usa_pin_ = UsaPinDeCLCK(perfil_->bloqueo_pin, r.info);
      return;
    }
    if (i < 2) Dormir(100);
  }
}

void TModem::EnviarComandosFabricante(std::span<const TComandoFabricante> comandos,
                                      bool comprobar_paro) {
  for (const auto& c : comandos) {
    if (comprobar_paro && parando_) return;
    EnviaComandoAT(std::string(c.comando), std::string(c.esperado));
  }
}

bool TModem::LeerEstadoPIN() {
  if (const TRespuestaAT r = EnviaComandoAT("AT+CPIN?", "*")) {
    pin_ = EstadoPINDeCPIN(r.final, r.info, pin_);
  }
  return pin_ == TEstadoPIN::lista;
}
