#include "service/serie/modem.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "common/protocolo.h"
#include "common/texto.h"
#include "service/metricas/metricas.h"

// ---------------------------------------------------------------------------
// Creation, start, stop, destruction

TModem::TModem(int numero, std::string puerto, TContexto& ctx, TBaseDatos& bd,
               std::function<TConfigModem()> config_modem, std::unique_ptr<TPuertoSerie> linea)
    : indice_(numero),
      puerto_(std::move(puerto)),
      ctx_(ctx),
      bd_(bd),
      config_modem_(std::move(config_modem)),
      flog_(puerto_, ctx.carpeta, ctx.reloj),
      canal_(std::move(linea), ctx.reloj,
             TCanalAT::TEnlace{
                 [this](const std::string& t) { EscribirLog(t); },
                 [this](TNoSolicitada u) { AlNoSolicitada(u); },
                 [this](TFalloLinea f) { AlFalloLinea(f); },
                 [this] { return ModoLinea(); },
                 [this] { return timer_.Terminando(); },
             }),
      timer_(
          ctx.reloj, [this] { TimerAutoTimer(); },
          // Read without the line lock: the state and the wait's flag are
          // atomic or only change on this same thread.
          [this] { return VigilaLinea(Situacion()) ? canal_.DescriptorEntrada() : -1; },
          [this] { AtenderEntrada(); }) {
  LeerAjustes();
  EscribirLog("");
  EscribirLog("Creado modem " + std::to_string(indice_) + " para " + puerto_);
}

TModem::~TModem() {
  // The thread stops first: a tick can last seconds, and it must never find
  // the port closed and released under it.
  timer_.Terminar();
  timer_.Esperar();
  {
    std::lock_guard<std::mutex> l(cerrojo_peticiones_);
    peticiones_al_hilo_ = false;
  }
  {
    std::lock_guard<std::mutex> l(cerrojo_linea_);
    AtenderPeticiones();  // handed over while the thread was ending: each gets its answer
    CerrarPuerto();       // handles its own failures
  }
  Metricas().QuitarPuerto(puerto_);
  EscribirLog("HILO TERMINADO");
  EscribirLog("HILO DESTRUIDO");
  Notificar(kCodTerminal, puerto_, "DESTROY");
}

void TModem::ArrancarModem() {
  {
    std::lock_guard<std::mutex> l(cerrojo_linea_);
    hora_inicio_ = ctx_.reloj.Ahora();
  }
  timer_.FInterval = 500;
  parando_ = false;
  {
    std::lock_guard<std::mutex> l(cerrojo_peticiones_);
    peticiones_al_hilo_ = true;
  }
  timer_.Arrancar();
  EscribirLog("Iniciado hilo de " + puerto_ + ".");
}

void TModem::PararModem() {
  if (parando_.exchange(true)) return;
  EscribirLog("RECIBIDA ORDEN DE PARO");
  // A modem waiting on its line winds down at its next tick; the wake-up
  // makes sure that the wait is not a whole interval.
  timer_.Despertar();
}

std::string TModem::MensajeEstado() const {
  std::lock_guard<std::mutex> l(cerrojo_texto_);
  return mensaje_estado_;
}

bool TModem::FabricanteCompatible(const std::string& fabricante, bool depuracion) {
  const TPerfilFabricante* p = PerfilDeNombre(fabricante);
  return p != nullptr && FabricanteAdmitido(*p, depuracion);
}

// ---------------------------------------------------------------------------
// Log, state text, notifications, pauses

void TModem::LeerAjustes() {
  cfg_ = config_modem_();
  canal_.Ajustar(cfg_.debug, cfg_.retardo_at);
}

void TModem::EscribirLog(const std::string& texto) {
  try {
    flog_.Add("[" + std::to_string(static_cast<int>(estado_.load())) + "] " +
              EscaparControl(MayusculasTexto(texto)));
  } catch (...) {
    // A log that cannot be written must not stop the modem.
  }
}

void TModem::EscribirLogRepetible(const std::string& texto) {
  for (const auto& l : plegado_.Repetible(texto, ctx_.reloj.Ahora())) EscribirLog(l);
}

void TModem::CortarRepeticiones() {
  for (const auto& l : plegado_.Cortar()) EscribirLog(l);
}

namespace {
// State texts of the retry cycle of a port that cannot be used.
bool TextoDeReintento(const std::string& t) {
  return t == "Puerto no existe" || t == "Ocupado por otro proceso." ||
         t == "Error de comunicación" || t == "Buscando terminal ..." || t == "Reseteando..." ||
         t == "Sin conexión." || t == "Conectando ..." || t == "Conectando..." ||
         t == "No hay tarjeta SIM.";
}
}  // namespace

void TModem::Notificar(const std::string& codigo, const std::string& clave,
                       const std::string& valor) {
  try {
    ctx_.notificador.NotificarClientes(codigo, clave, valor);
  } catch (const std::exception& e) {
    // A monitor that cannot be told must not stop the modem (nor its
    // destructor, which notifies too).
    EscribirLog(std::string("Error en Notificar: ") + e.what());
  }
}

void TModem::SetMensajeEstado(const std::string& valor) {
  {
    std::lock_guard<std::mutex> l(cerrojo_texto_);
    if (valor == mensaje_estado_) return;
    mensaje_estado_ = valor;
  }
  try {
    if (TextoDeReintento(valor)) {
      // A terminal that never answers cycles through these texts every few
      // seconds (Check_reconex resets it each time): they are announced and
      // logged as the retry lines are, folded, while MensajeEstado always
      // holds the current one for the monitors' state requests.
      const auto lineas = plegado_.Repetible(valor, ctx_.reloj.Ahora());
      if (lineas.empty()) return;
      ctx_.notificador.NotificarClientes(kCodTerminal, puerto_, valor);
      for (const auto& l : lineas) EscribirLog(l);
    } else {
      ctx_.notificador.NotificarClientes(kCodTerminal, puerto_, valor);
      EscribirLog(valor);
    }
  } catch (const std::exception& e) {
    EscribirLog(std::string("Error en SetMensajeEstado:") + e.what());
  }
}

void TModem::Dormir(int ms) { ctx_.reloj.Dormir(milliseconds(ms)); }

void TModem::Pausa(int ms) {
  const TInstante fin = ctx_.reloj.Ahora() + milliseconds(ms);
  while (!timer_.Terminando()) {
    // Rounded up: the pause is never shorter than asked.
    const auto resto = std::chrono::ceil<milliseconds>(fin - ctx_.reloj.Ahora());
    if (resto.count() <= 0) break;
    ctx_.reloj.Dormir(std::min(resto, milliseconds(100)));
  }
}

// ---------------------------------------------------------------------------
// Serial line

bool TModem::PuertoAbierto() {
  std::lock_guard<std::mutex> l(cerrojo_linea_);
  return canal_.Abierto();
}

bool TModem::AbrirPuerto(int baudios) {
  const bool ok = canal_.Abrir(puerto_, baudios);
  const std::string aviso = canal_.AvisoApertura();
  if (!aviso.empty()) EscribirLogRepetible(aviso);
  // Another process on the line is the installer's to deal with: the main
  // log says it too, once.
  if (const std::string otros = canal_.OtrosEnElPuerto(); !otros.empty()) ctx_.flog.Add(otros);
  Dormir(500);
  // Like a failed CreateFile handle, a failed open is closed and logged.
  if (!ok) EscribirLogRepetible("PUERTO CERRADO");
  return ok;
}

void TModem::CerrarPuerto() {
  esperando_red_ = false;  // a port opened again is a terminal found anew
  if (!canal_.Abierto()) return;
  try {
    canal_.Cerrar();
  } catch (const std::exception& e) {
    // The port counts as closed all the same: nothing is left to undo.
    EscribirLog(std::string("Error en CerrarPuerto: ") + e.what());
  }
  EscribirLogRepetible("PUERTO CERRADO");
}

void TModem::PuertoPerdido() {
  EscribirLog("Puerto perdido: el terminal se ha desconectado");
  estado_ = TEstadoModem::arranque;
  CerrarPuerto();
  puerto_perdido_ = true;
  SetMensajeEstado("Puerto perdido: terminal desconectado.");
}

void TModem::AlNoSolicitada(TNoSolicitada u) {
  switch (u) {
    case TNoSolicitada::ring:
      ring_pendiente_ = true;
      if (estado_ == TEstadoModem::configuracion) ring_de_arranque_ = true;
      // Read by another thread's exchange (a monitor's request): the
      // modem's own thread takes the call now, not at its next tick.
      if (!timer_.EnHiloPropio()) timer_.Despertar();
      break;
    case TNoSolicitada::call_ready:
      // SIMCOM's notice that it has (re)started; AT+CIURC=0 silences it
      // and a restarted modem is found by the automaton's own checks.
    case TNoSolicitada::prompt:
      // The prompt is the answer of the command that asked for it (it also
      // stands in that answer); nothing here sends message text.
    case TNoSolicitada::ninguna:
      break;
  }
}

void TModem::AlFalloLinea(TFalloLinea f) {
  if (f == TFalloLinea::puerto_perdido) {
    PuertoPerdido();
    return;
  }
  estado_ = TEstadoModem::arranque;
  CerrarPuerto();
}

TModoLinea TModem::ModoLinea() const {
  switch (estado_.load()) {
    case TEstadoModem::incompatible: return TModoLinea::descartar;
    case TEstadoModem::leyendo_mensajes: return TModoLinea::listado;
    default: return TModoLinea::respuestas;
  }
}

int TModem::AbrirPuertoModem() {
  return Pedir([this] { return AbrirPuertoModemDentro(); }).get();
}

int TModem::AbrirPuertoModemDentro() {
  if (!canal_.Existe(puerto_)) {
    EscribirLogRepetible("NO EXISTE PUERTO");
    return -2;
  }
  if (canal_.Abierto() || parando_) return 2;
  baudios_ = cfg_.comm_baudios;
  if (!AbrirPuerto(baudios_)) return 2;
  EscribirLogRepetible("PUERTO ABIERTO A " + std::to_string(baudios_) + " BAUD.");
  Dormir(1000);
  for (int i = 0; i < 6 && !timer_.Terminando(); ++i) {
    if (canal_.Sondear(milliseconds(1000))) {
      CortarRepeticiones();
      return 0;
    }
  }
  return 1;
}

TRespuestaAT TModem::EnviarComando(const std::string& comando, const std::string& esperado) {
  return Pedir([this, comando, esperado] { return EnviaComandoAT(comando, esperado); }).get();
}

bool TModem::ConsultarModem() {
  if (!canal_.Abierto()) {
    EscribirLog("Error en ConsultarModem: Puerto no abierto");
    lineas_ = TLineasModem{false, false, false};
    return false;
  }
  TLineasModem l{false, false, false};
  try {
    uint32_t errores = 0;
    int en_cola = 0;
    if (!canal_.EstadoCola(errores, en_cola) || errores != 0) {
      if (canal_.Perdido()) {
        PuertoPerdido();
        return false;
      }
      throw std::runtime_error("COMM ERROR: " + std::to_string(errores));
    }
    bool sin_soporte = false;
    if (!canal_.LeerLineas(l, sin_soporte)) throw std::runtime_error("MODEM STATUS ERROR");
    sin_lineas_ = sin_soporte;
    if (sin_soporte && !avisado_sin_lineas_) {
      avisado_sin_lineas_ = true;
      EscribirLog("Puerto sin líneas de módem: CTS se toma activo, RI y DCD inactivos");
    }
  } catch (const std::exception& e) {
    EscribirLog(std::string("Error en ConsultarModem: ") + e.what());
    l = TLineasModem{false, false, false};
  }
  lineas_ = l;
  if (!lineas_.cts) estado_ = TEstadoModem::arranque;
  return true;
}

// ---------------------------------------------------------------------------
// Events: the tick, input on the line, a RING

TSituacionModem TModem::Situacion() const {
  return TSituacionModem{estado_.load(), parando_.load(), esperando_red_, ring_de_arranque_};
}

void TModem::AtenderPeticiones() {
  std::vector<std::function<void()>> peticiones;
  {
    std::lock_guard<std::mutex> l(cerrojo_peticiones_);
    peticiones.swap(peticiones_);
  }
  // In the order asked; one handed over meanwhile wakes the thread again.
  for (auto& p : peticiones) p();  // its failures reach its caller through the future
}

void TModem::TimerAutoTimer() {
  std::lock_guard<std::mutex> bloqueo(cerrojo_linea_);
  AtenderPeticiones();
  try {
    LeerAjustes();
    if (PasoModem(Situacion(), TEventoModem::pasada) == TPasoModem::mantenimiento) {
      try {
        FuncionControl();
        AtenderTimbres();  // RINGs read by the step's own exchanges
      } catch (const std::exception& e) {
        EscribirLog(std::string("Excepcion en TimerAutoTimer -> FuncionControl: ") + e.what());
      }
    }
    if (PasoModem(Situacion(), TEventoModem::fin_de_pasada) == TPasoModem::cerrar_parado) CerrarParado();
  } catch (const std::exception& e) {
    EscribirLog(std::string("Excepcion en TimerAutoTimer: ") + e.what());
  }
  // What was read and not taken (a state that takes no call) is dropped.
  ring_pendiente_ = ring_de_arranque_ = false;
  FijarIntervalo();
  // The port's figures as this tick left them (only a change counts).
  const int estado = EstadoModem();
  Metricas().Puerto(puerto_, {.estado = estado, .cobertura = cobertura_, .sim = static_cast<int>(pin_),
                              .conectado = EstadoConectado(estado)});
}

void TModem::AtenderEntrada() {
  // A stop asked while the thread waits is done now, not at the next tick.
  if (parando_) {
    TimerAutoTimer();
    return;
  }
  std::lock_guard<std::mutex> bloqueo(cerrojo_linea_);
  AtenderPeticiones();
  if (!VigilaLinea(Situacion())) return;
  try {
    canal_.Drenar();
    TLineasModem l;
    bool sin_soporte = false;
    if (canal_.Abierto() && canal_.LeerLineas(l, sin_soporte) && l.ring) ring_pendiente_ = true;
    AtenderTimbres();
  } catch (const std::exception& e) {
    EscribirLog(std::string("Excepcion en TimerAutoTimer -> FuncionControl: ") + e.what());
  } catch (...) {
    // The waiting thread must survive whatever the call's road throws; the
    // next tick reads the line again.
    EscribirLog("Excepcion en TimerAutoTimer -> FuncionControl");
  }
  FijarIntervalo();
}

void TModem::AtenderTimbres() {
  while (ring_pendiente_) {
    const TSituacionModem s = Situacion();
    ring_pendiente_ = ring_de_arranque_ = false;
    switch (PasoModem(s, TEventoModem::ring)) {
      case TPasoModem::atender_llamada: AtenderLlamada(); break;
      case TPasoModem::comprobar_llamada: ComprobarLlamada(); break;
      case TPasoModem::descartar_ring:
      case TPasoModem::ninguno:
      case TPasoModem::mantenimiento:
      case TPasoModem::cerrar_parado:
        break;
    }
  }
}

void TModem::ComprobarLlamada() {
  const TEstadoModem estado = estado_;
  const TRespuestaAT actividad = EnviaComandoAT("AT+CPAS", "OK");
  // A RING with no call ringing any more (the caller gave up) is nothing.
  if (!SuenaAlArrancar(actividad.info) || estado_ != estado) return;
  AtenderLlamada(estado);
}

void TModem::CerrarParado() {
  SetMensajeEstado("MODEM PARADO");
  CerrarPuerto();  // handles its own failures
}

void TModem::FijarIntervalo() {
  const bool solo_eventos = sin_lineas_ && VigilaLinea(Situacion()) && canal_.DescriptorEntrada() >= 0;
  int iv = IntervaloModem(estado_.load(), cfg_.intervalo_aut, parando_.load(), solo_eventos);
  // The start-up's timed waits end on time, not at the tick after.
  for (const TInstante hasta : {esperando_red_ ? red_hasta_ : TInstante{}, espera_sim_hasta_}) {
    if (hasta == TInstante{}) continue;
    const auto resto = std::chrono::duration_cast<milliseconds>(hasta - ctx_.reloj.Ahora()).count();
    iv = static_cast<int>(std::clamp<long long>(resto, 1, iv));
  }
  timer_.FInterval = iv;
}

// ---------------------------------------------------------------------------
// Port upkeep and the state machine

void TModem::FuncionControl() {
  if (parando_) {
    try {
      if (!canal_.Abierto() || !ConsultarModem()) {
        estado_ = TEstadoModem::arranque;
        SetMensajeEstado("Sin conexión.");
      } else {
        AutomataModem();
        if (estado_ != TEstadoModem::leyendo_mensajes && estado_ != TEstadoModem::reseteando) {
          estado_ = TEstadoModem::arranque;
        }
      }
    } catch (const std::exception& e) {
      EscribirLog(std::string("Error en FuncionControl: ") + e.what());
    }
    return;
  }
  try {
    if (!canal_.Abierto()) AbrirYAnunciar();
    if (!canal_.Abierto()) return;
    if (ConsultarModem()) {
      AutomataModem();  // logs what its states throw
    } else {
      estado_ = TEstadoModem::arranque;
      if (!puerto_perdido_) SetMensajeEstado("Sin conexión.");
    }
  } catch (const std::exception& e) {
    EscribirLog(std::string("Error en FuncionControl: ") + e.what());
  }
}

void TModem::AbrirYAnunciar() {
  EscribirLogRepetible("ABRIENDO PUERTO ...");
  estado_ = TEstadoModem::arranque;
  int r = 0;
  try {
    r = AbrirPuertoModemDentro();
  } catch (const std::exception& e) {
    EscribirLog(std::string("Error en AbrirPuertoModem: ") + e.what());
    r = 0;
  }
  switch (r) {
    case 0: SetMensajeEstado("Conectando ..."); break;
    case 1: SetMensajeEstado("Error de comunicación"); break;
    case 2: SetMensajeEstado("Ocupado por otro proceso."); break;
    case -2:
      // An unplugged modem keeps saying so until its device is back.
      if (!puerto_perdido_) SetMensajeEstado("Puerto no existe");
      break;
    default: break;
  }
  if (r != -2) puerto_perdido_ = false;
}

void TModem::AutomataModem() {
  {
    const TEstadoModem e = estado_;
    if (lineas_.dcd && (e == TEstadoModem::arranque || e == TEstadoModem::configuracion ||
                        e == TEstadoModem::en_espera || e == TEstadoModem::esperando_sim)) {
      EscribirLog("RLSD = ON en estado " + std::to_string(static_cast<int>(e)));
      estado_ = TEstadoModem::arranque;
      esperando_red_ = false;
    }
  }
  const TEstadoModem e = estado_;
  try {
    switch (e) {
      case TEstadoModem::arranque: PasoArranque(); break;
      case TEstadoModem::configuracion: PasoConfiguracion(); break;
      case TEstadoModem::en_espera: PasoEnEspera(); break;
      case TEstadoModem::cobertura_baja: PasoCoberturaBaja(); break;
      case TEstadoModem::esperando_sim: PasoEsperandoSim(); break;
      // These belong to a routine still running, or to a modem refused.
      case TEstadoModem::en_llamada:
      case TEstadoModem::leyendo_mensajes:
      case TEstadoModem::reseteando:
      case TEstadoModem::incompatible: break;
    }
  } catch (const std::exception& ex) {
    EscribirLog("Error en AutomataModem " + puerto_ + ". Estado " +
                std::to_string(static_cast<int>(e)) + ": " +
                ex.what());
  }
}
