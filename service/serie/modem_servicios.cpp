// The SIM, network and message services of a connected modem: state 2's
// periodic checks, state 6 (low coverage), the own number, the operator,
// the message centre, forwarding, coverage and received messages.
#include <algorithm>
#include <functional>
#include <stdexcept>

#include "common/protocolo.h"
#include "common/texto.h"
#include "service/funciones/funciones.h"
#include "service/serie/modem.h"

namespace {

// rfind starting at 0 can match only at position 0, so this is a prefix test.
bool Empieza(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

// Dialling digits of 27.007 (0-9, +, *, #): anything else in a number sent
// from a monitor could end the AT command line and start another.
bool NumeroMarcable(const std::string& n) {
  // Empty or longer than 40 fails. Example: +34600555666 passes; 1\r\nATD112; fails on the CR.
  if (n.empty() || n.size() > 40) return false;
  return std::all_of(n.begin(), n.end(), [](char c) {
    return (c >= '0' && c <= '9') || c == '+' || c == '*' || c == '#';
  });
}

}  // namespace

// ---------------------------------------------------------------------------
// State 2: waiting for calls

void TModem::PasoEnEspera() {
  // Unsolicited lines already on the port are parsed first; a raised ring line is marked on ring_
  // with the current state, and AtenderTimbres takes any call before the periodic checks.
  canal_.Drenar();  // unsolicited lines are assembled: a RING is taken first
  if (lineas_.ring) ring_.Marcar(estado_);
  AtenderTimbres();
  // If a call left the modem out of en_espera, this tick ends here.
  if (estado_ != TEstadoModem::en_espera) return;
  MostrarConectado();
  ComprobacionesPeriodicas();
}

void TModem::MostrarConectado() {
  SetMensajeEstado("Terminal conectado. " + numero_sim_ + " " + operador_ + (roaming_ ? " - ROAMING !" : ""));
}

void TModem::ComprobacionesPeriodicas() {
  // The periods are counted in ticks of the current interval.
  const unsigned intervalo = static_cast<unsigned>(std::max(1, timer_.FInterval.load()));
  // Milliseconds to ticks, negatives as 0. Example: 180 s at 750 ms is 240 ticks.
  const auto pasadas = [&](int ms) { return static_cast<unsigned>(std::max(0, ms)) / intervalo; };
  const std::function<void()> comprobaciones[] = {
      [&] {
        if (!cfg_.check_sim) return;
        // Pre-incremented and compared with <=: with 240, ticks 1 to 240 return and the 241st
        // checks.
        if (++frec_sim_ <= pasadas(cfg_.segundos_sim * 1000)) return;
        const bool bien = HaySIM() && ActividadNormal();
        // Reset before the outcome test, so a failed check also restarts the count.
        frec_sim_ = 0;
        if (bien) return;
        Aplicar(TSucesoModem::esperar_sim);
        // When HaySIM failed, its OlvidarSIM left pin_ at desconocido; this overwrites it.
        pin_ = TEstadoPIN::sin_sim;
        hora_inicio_ = ctx_.reloj.Ahora();
      },
      [&] {
        // Counted even with coverage control off, where cobertura_ is held at 0. With it on, 60 s
        // at 750 ms is 80, so the 81st tick measures.
        ++frec_cobertura_;
        if (!cfg_.check_control_cobertura) {
          cobertura_ = 0;
        } else if (frec_cobertura_ > pasadas(60000)) {
          MedirCobertura();
          frec_cobertura_ = 0;
        }
      },
      [&] {
        // Each failed read adds one, so after six failures this stops until OlvidarSIM clears the
        // counter; the operator check below works the same way.
        if (numero_sim_.empty() && intentos_numero_sim_ <= 5) LeerNumeroSIM();
      },
      [&] {
        if (operador_.empty() && intentos_operador_ <= 5) LeerOperador();
      },
      [&] {
        // The counter runs even while message reading is off, so turning it on reads at once. 50 s
        // at 750 ms is 66, so the 67th tick reads.
        if (++frec_rxsms_ <= pasadas(50000) || !cfg_.Check_rx_mensajes) return;
        LeerMensajes();
        frec_rxsms_ = 0;
      },
  };
  // Each check has its own try: a throw is logged and the rest still run. parando_ or a state
  // change ends the pass, and AtenderTimbres between checks takes a call that rang during one.
  for (const auto& comprobar : comprobaciones) {
    if (parando_ || estado_ != TEstadoModem::en_espera) return;
    try {
      comprobar();
    } catch (const std::exception& e) {
      EscribirLog(std::string("Error en Estado2: ") + e.what());
    }
    AtenderTimbres();  // a call that rang during the check goes first
  }
}

// ---------------------------------------------------------------------------
// State 6: low coverage

void TModem::PasoCoberturaBaja() {
  // With coverage control off, state 6 is left at once.
  if (!cfg_.check_control_cobertura) {
    Aplicar(TSucesoModem::cobertura_normal);
    return;
  }
  ++frec_cobertura_;
  const int intervalo = std::max(1, timer_.FInterval.load());
  // 30 s at 750 ms is 40, so the 41st tick measures, never while stopping.
  if (!parando_ && frec_cobertura_ > static_cast<unsigned>(30000 / intervalo)) {
    MedirCobertura();
    frec_cobertura_ = 0;
  }
  // MedirCobertura may already have left state 6; the SIM is checked only while still low.
  if (estado_ == TEstadoModem::cobertura_baja) {
    const bool bien = HaySIM() && ActividadNormal();
    if (!bien) {
      Aplicar(TSucesoModem::reinicio);
      pin_ = TEstadoPIN::sin_sim;
      hora_inicio_ = ctx_.reloj.Ahora();
    }
    // Zeroed so the SIM count in state 2 starts afresh once coverage recovers.
    frec_sim_ = 0;
  }
}

// ---------------------------------------------------------------------------
// SIM, own number, operator, network and messages

bool TModem::HaySIM() {
  bool hay = false;
  // Without a maker profile the SIM counts as absent and its data is forgotten.
  if (perfil_) {
    const TPresenciaSim forma = perfil_->presencia_sim;
    // Command and expected final come from one presence form, and SimPresente reads the answer in
    // that same form.
    const TRespuestaAT r = EnviaComandoAT(std::string(ComandoPresenciaSim(forma)),
                                          std::string(EsperadoPresenciaSim(forma)));
    hay = r && SimPresente(forma, r.final, r.info);
  }
  if (!hay) OlvidarSIM();
  return hay;
}

// What the modem knew of its SIM, forgotten when the card may have changed.
void TModem::OlvidarSIM() {
  numero_sim_.clear();
  operador_.clear();
  numero_desvios_.clear();
  iccid_.clear();
  centro_sms_.clear();
  intentos_numero_sim_ = 0;
  intentos_operador_ = 0;
  pin_ = TEstadoPIN::desconocido;
  usa_pin_ = false;
  roaming_ = false;
  // Only numero_publico_ is read by LeerNumeroSIM_Public outside the modem's requests, so only it
  // takes cerrojo_texto_.
  std::lock_guard<std::mutex> l(cerrojo_texto_);
  numero_publico_.clear();
}



void TModem::LeerNumeroSIM() {
  try {
    // Selects the own-number book before reading its entry 1.
    EnviaComandoAT("AT+CPBS=\"ON\"", "OK");
    std::string n = Consultar("AT+CPBR=1", NumeroDeCPBR);
    // AT+CNUM is asked only when entry 1 is empty and no number is known.
    if (n.empty() && numero_sim_.empty()) n = Consultar("AT+CNUM", NumeroDeCNUM);
    if (!n.empty()) {
      numero_sim_ = n;
      intentos_numero_sim_ = 0;
    }
  } catch (const std::exception& e) {
    EscribirLog(std::string("Error en LeerNumeroSIM: ") + e.what());
  }
  // A success sets 0 first, so after a read the counter is 1.
  ++intentos_numero_sim_;
  {
    std::lock_guard<std::mutex> l(cerrojo_texto_);
    numero_publico_ = numero_sim_;
  }
  if (!numero_sim_.empty()) Notificar(kCodTerminal, puerto_, "=" + numero_sim_);
}

std::string TModem::LeerNumeroSIM_Public() {
  {
    std::lock_guard<std::mutex> l(cerrojo_texto_);
    // A known number is served from the copy with no line traffic; otherwise the read goes to the
    // modem thread through Pedir.
    if (!numero_publico_.empty()) return numero_publico_;
  }
  auto numero = Pedir([this] {
    if (numero_sim_.empty()) LeerNumeroSIM();
    return numero_sim_;
  });
  // A monitor's state request must not wait for a whole start-up tick:
  // when the modem is busy for longer, the number is simply not known yet
  // (the modem still reads it when its thread gets to the request).
  if (numero.wait_for(std::chrono::seconds(2)) != std::future_status::ready) return "";
  return numero.get();
}

bool TModem::CambiarNumPropio(const std::string& numero) {
  // Runs the change on the modem thread through Pedir and waits for its result.
  return Pedir([this, numero] { return CambiarNumPropioDentro(numero); }).get();
}

bool TModem::CambiarNumPropioDentro(const std::string& numero) {
  bool r = false;
  try {
    // A refused number throws before any command is sent; the catch logs it and returns false.
    if (!NumeroMarcable(numero)) throw std::invalid_argument("número no válido: " + numero);
    EnviaComandoAT("AT+CPBS=\"ON\"", "OK");
    // Entry 1 of the own-number phone book, type 129 (27.007 8.14).
    if (EnviaComandoAT("AT+CPBW=1,\"" + numero + "\",129,\"NUM. PROPIO\"", "OK")) {
      // Taken as the own number only when the write answered OK.
      numero_sim_ = numero;
      {
        std::lock_guard<std::mutex> t(cerrojo_texto_);
        numero_publico_ = numero_sim_;
      }
      r = true;
    }
    // Reset even when the write fails, so idle ticks try reading the number again.
    intentos_numero_sim_ = 0;
  } catch (const std::exception& e) {
    EscribirLog(std::string("Error en CambiarNumPropio:") + e.what());
    r = false;
  }
  return r;
}

void TModem::LeerOperador() {
  operador_.clear();
  // An empty CSPN result falls through to COPS.
  if (perfil_ && perfil_->operador_cspn) operador_ = Consultar("AT+CSPN?", OperadorDeCSPN);
  if (operador_.empty()) {
    EnviaComandoAT("AT+COPS=3,0", "OK");  // long alphanumeric name
    // Info of 9 characters or fewer is not read. Example: +COPS: 0 is 8 and leaves the operator
    // unknown.
    if (const TRespuestaAT r = EnviaComandoAT("AT+COPS?", "OK"); r && r.info.size() > 9) {
      operador_ = OperadorDeCOPS(r.info);
      intentos_operador_ = 0;
    }
  }
  ++intentos_operador_;
  if (!operador_.empty()) {
    operador_ = NormalizarOperador(operador_);
    intentos_operador_ = 0;
  }
}

void TModem::LeerCentroSMS() {
  centro_sms_.clear();
  // Up to three tries 100 ms apart, stopping at the first non-empty centre; no sleep after the
  // last.
  for (int i = 0; i < 3 && centro_sms_.empty(); ++i) {
    if (const TRespuestaAT r = EnviaComandoAT("AT+CSCA?", "OK")) {
      centro_sms_ = CentroDeCSCA(r.final, r.info);
      if (!centro_sms_.empty()) break;
    }
    if (i < 2) Dormir(100);
  }
}

void TModem::LeerDesvios() {
  TRespuestaAT r;
  for (int i = 0; i < 3; ++i) {
    r = EnviaComandoAT("AT+CCFC=2,2", "*");  // forwarding on no reply
    if (r) break;
    if (i < 2) Dormir(100);
  }
  {
    const std::string& a = r.info;
    // Example: +CCFC: 1,1,"+34600777888",145 sets that number. When not forwarded on no reply but
    // a busy forward has a number, "*" is appended, giving "*" when nothing was known.
    if (Empieza(a, "+CCFC: 1,1")) {
      const std::string n = NumeroDeCCFC(a);
      if (!n.empty()) numero_desvios_ = n;
    } else if (Empieza(a, "+CCFC: 0,1")) {
      // Not forwarded on no reply: then on busy (reason 1)?
      if (!Consultar("AT+CCFC=1,2", NumeroDeCCFC).empty()) numero_desvios_ += "*";
    }
  }
}

void TModem::MedirCobertura() {
  try {
    int s = 0;
    // check_no_creg skips AT+CREG? and takes the modem as registered.
    if (cfg_.check_no_creg) {
      s = 1;
    } else if (const TRespuestaAT r = EnviaComandoAT("AT+CREG?", "OK")) {
      s = RegistroDeCREG(r.info);
    }
    // 1 and 5 are the 27.007 +CREG registered states, home and roaming.
    if (s == 1 || s == 5) {
      roaming_ = s == 5;
      const TRespuestaAT csq = EnviaComandoAT("AT+CSQ", "*");
      const auto q = csq ? CalidadDeCSQ(csq.info) : std::nullopt;
      if (q) {
        if (*q == 99) return;  // 27.007 8.5: not known or not detectable
        cobertura_ = PorcentajeCobertura(*q);
      } else if (estado_ != TEstadoModem::cobertura_baja) {
        Aplicar(TSucesoModem::cobertura_baja);
        frec_sim_ = 999;
        return;
      }
      // The verdict and the one-time notice come from vigilancia_cobertura_, fed this reading, the
      // threshold, the minutes and the time; a normal verdict applies cobertura_normal at every
      // measurement.
      const auto r = vigilancia_cobertura_.Lectura(cobertura_, cfg_.mincobertura,
                                                   cfg_.check_control_cobertura,
                                                   std::chrono::minutes(cfg_.minutos_cobertura),
                                                   ctx_.reloj.Ahora());
      using TVigilancia = TVigilanciaCobertura;
      if (r.veredicto == TVigilancia::TVeredicto::normal) {
        Aplicar(TSucesoModem::cobertura_normal);
        if (r.aviso == TVigilancia::TAviso::recuperada) {
          const std::string t = "Recuperado nivel normal de cobertura en terminal " + puerto_ +
                                " (" + numero_sim_ + ")";
          EscribirLog(t);
          ctx_.alertas.AlertaCliente(t);
        }
      } else if (r.veredicto == TVigilancia::TVeredicto::baja) {
        Aplicar(TSucesoModem::cobertura_baja);
        SetMensajeEstado("Cobertura muy baja: " + std::to_string(cobertura_) + "%");
        if (r.aviso == TVigilancia::TAviso::baja) {
          const std::string t = "Alerta cobertura muy baja durante mas de " +
                                std::to_string(cfg_.minutos_cobertura) + " minutos en terminal " +
                                puerto_ + " (" + numero_sim_ + ")";
          ctx_.alertas.AlertaCliente(t);
          EscribirLog(t);
        }
      }
      return;
    }
    // Not registered: roaming, coverage and operator are dropped, so idle ticks read the operator
    // again.
    roaming_ = false;
    cobertura_ = 0;
    operador_.clear();
    switch (s) {
      case 0: SetMensajeEstado("Fuera de red."); break;
      case 2: SetMensajeEstado("Buscando red GSM ..."); break;
      case 3: SetMensajeEstado("Registrando en la red GSM ..."); break;
      // Other codes leave the state text as it was.
      default: break;
    }
  } catch (const std::exception& e) {
    EscribirLog(std::string("Error en MedirCobertura:") + e.what());
  }
}

void TModem::LeerMensajes() {
  // Kept so fin_lectura returns to the state the poll started in.
  const TEstadoModem previo = estado_;
  Aplicar(TSucesoModem::lectura_mensajes);
  try {
    EnviaComandoAT("AT+CMGF=1", "OK");
    const TRespuestaAT r = EnviaComandoAT("AT+CMGL=\"REC UNREAD\"", "OK");
    if (r && Empieza(r.info, "+CMGL: ")) {
      // The listing starts with +CMGL: (checked above), so AnalizarCMGL
      // cannot refuse it; a header without the fields leaves them empty.
      const TMensajeSMS m = AnalizarCMGL(r.info);
      EscribirLog("Recibido SMS desde " + m.remitente + ": " + m.texto);
      // AnalizarCMGL gives one message, so one index at most is deleted per poll.
      int indice = 0;
      // A non-numeric index leaves the message for the next poll.
      if (LeerEntero(m.indice, indice)) EnviaComandoAT("AT+CMGD=" + std::to_string(indice), "OK");
    }
  } catch (const std::exception& e) {
    EscribirLog(std::string("Error en LeerMensajes: ") + e.what());
  }
  // Applied after any exception too, so the reading state never outlasts the poll.
  Aplicar(TSucesoModem::fin_lectura, previo);
}


TModem::TFicha TModem::Ficha() {
  // Every field is copied under cerrojo_linea_ into one TFicha returned by value.
  std::lock_guard<std::mutex> l(cerrojo_linea_);
  TFicha f;
  f.fabricante = fabricante_;
  f.modelo = modelo_;
  f.firmware = firmware_;
  f.imei = imei_;
  f.iccid = iccid_;
  f.numero_sim = numero_sim_;
  f.operador = operador_;
  f.centro_sms = centro_sms_;
  f.desvios = numero_desvios_;
  f.cobertura = cobertura_;
  f.pin = pin_;
  f.usa_pin = usa_pin_;
  f.roaming = roaming_;
  return f;
}
