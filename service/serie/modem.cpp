#include "service/serie/modem.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <utility>

#include "common/texto.h"
#include "service/funciones/funciones.h"
#include "service/funciones_datos/base_datos.h"
#include "service/serie/respuestas_at.h"
#include "service/serie/vigilancia_cobertura.h"

namespace {

bool Empieza(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }
bool Contiene(const std::string& s, const std::string& p) {
  return s.find(p) != std::string::npos;
}

// Dialling digits of 27.007 (0-9, +, *, #): anything else in a number sent
// from a monitor could end the AT command line and start another.
bool NumeroMarcable(const std::string& n) {
  if (n.empty() || n.size() > 40) return false;
  return std::all_of(n.begin(), n.end(), [](char c) {
    return (c >= '0' && c <= '9') || c == '+' || c == '*' || c == '#';
  });
}

}  // namespace

// ---------------------------------------------------------------------------
// Thread

TTimerThread::TTimerThread(TReloj& reloj, std::function<void()> on_timer,
                           std::function<int()> entrada, std::function<void()> on_entrada)
    : reloj_(reloj),
      on_timer_(std::move(on_timer)),
      entrada_(std::move(entrada)),
      on_entrada_(std::move(on_entrada)) {
  if (entrada_ && on_entrada_) {
    aviso_fin_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    aviso_despertar_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
}

TTimerThread::~TTimerThread() {
  Terminar();
  Esperar();
  if (aviso_fin_ >= 0) ::close(aviso_fin_);
  if (aviso_despertar_ >= 0) ::close(aviso_despertar_);
}

void TTimerThread::Arrancar() {
  if (hilo_.joinable()) return;
  terminar_ = false;
  for (const int fd : {aviso_fin_, aviso_despertar_}) {
    eventfd_t v = 0;
    if (fd >= 0) ::eventfd_read(fd, &v);  // what an earlier run was told is spent
  }
  hilo_ = std::jthread([this](std::stop_token parada) { Execute(parada); });
}

void TTimerThread::Despertar() {
  if (aviso_despertar_ >= 0) ::eventfd_write(aviso_despertar_, 1);
}

void TTimerThread::Terminar() {
  terminar_ = true;
  hilo_.request_stop();
}

void TTimerThread::Esperar() {
  if (hilo_.joinable() && hilo_.get_id() != std::this_thread::get_id()) hilo_.join();
}

bool TTimerThread::DormirVigilando(const std::stop_token& parada,
                                   std::chrono::steady_clock::time_point fin) {
  while (!parada.stop_requested()) {
    const int fd = entrada_();
    if (fd < 0) return false;
    const auto resto =
        std::chrono::duration_cast<milliseconds>(fin - std::chrono::steady_clock::now()).count();
    if (resto <= 0) return true;
    pollfd p[3] = {{fd, POLLIN, 0}, {aviso_fin_, POLLIN, 0}, {aviso_despertar_, POLLIN, 0}};
    const int r = ::poll(p, 3, static_cast<int>(resto));
    if (r < 0 && errno != EINTR) return false;
    if (r <= 0 || parada.stop_requested()) continue;
    // A device gone away keeps reporting it; the next tick deals with it.
    if (p[0].revents & (POLLHUP | POLLERR | POLLNVAL)) return false;
    bool despertado = false;
    if (p[2].revents & POLLIN) {
      eventfd_t v = 0;
      ::eventfd_read(aviso_despertar_, &v);
      despertado = true;
    }
    if (despertado || (p[0].revents & POLLIN)) on_entrada_();  // logs its own failures
  }
  return true;
}

void TTimerThread::Dormir(const std::stop_token& parada, int ms) {
  // The system clock sleeps on a wait that the stop token wakes at once; a
  // test clock is advanced in small steps so that a stop is still seen
  // quickly.
  if (dynamic_cast<TRelojSistema*>(&reloj_) != nullptr) {
    const auto fin = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    if (aviso_fin_ >= 0 && DormirVigilando(parada, fin)) return;
    std::unique_lock<std::mutex> l(cerrojo_espera_);
    despertar_.wait_until(l, parada, fin, [] { return false; });
    return;
  }
  for (int resto = ms; resto > 0 && !parada.stop_requested(); resto -= 50) {
    reloj_.Dormir(milliseconds(std::min(resto, 50)));
  }
}

void TTimerThread::Execute(const std::stop_token& parada) {
  id_hilo_ = std::this_thread::get_id();
  // The poll of DormirVigilando does not see the stop token: the eventfd
  // tells it.
  const std::stop_callback avisar(parada, [this] {
    if (aviso_fin_ >= 0) ::eventfd_write(aviso_fin_, 1);
  });
  while (!parada.stop_requested()) {
    Dormir(parada, FInterval.load());
    if (parada.stop_requested()) break;
    try {
      if (on_timer_) on_timer_();
    } catch (...) {
      // The thread never dies from a tick's error; the tick logs those it
      // knows (std::exception) itself, and has no other way to say more.
    }
  }
}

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
          // Only a modem waiting for calls is woken by its line: during
          // start-up every byte belongs to the tick's own exchanges.
          [this] { return estado_ == TEstadoModem::en_espera && !parando_ ? canal_.DescriptorEntrada() : -1; },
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
    std::lock_guard<std::timed_mutex> l(cerrojo_linea_);
    CerrarPuerto();  // handles its own failures
  }
  EscribirLog("HILO TERMINADO");
  EscribirLog("HILO DESTRUIDO");
  Notificar("1", puerto_, "DESTROY");
}

void TModem::ArrancarModem() {
  {
    std::lock_guard<std::timed_mutex> l(cerrojo_linea_);
    hora_inicio_ = ctx_.reloj.Ahora();
  }
  timer_.FInterval = 500;
  parando_ = false;
  timer_.Arrancar();
  EscribirLog("Iniciado hilo de " + puerto_ + ".");
}

void TModem::PararModem() {
  if (parando_.exchange(true)) return;
  EscribirLog("RECIBIDA ORDEN DE PARO");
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
    flog_.Add("[" + std::to_string(static_cast<int>(estado_.load())) + "] " + EscaparControl(MayusculasTexto(texto)));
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
      ctx_.notificador.NotificarClientes("1", puerto_, valor);
      for (const auto& l : lineas) EscribirLog(l);
    } else {
      ctx_.notificador.NotificarClientes("1", puerto_, valor);
      EscribirLog(valor);
    }
  } catch (const std::exception& e) {
    EscribirLog(std::string("Error en SetMensajeEstado:") + e.what());
  }
}

void TModem::Dormir(int ms) { ctx_.reloj.Dormir(milliseconds(ms)); }

template <class F>
void TModem::FueraDelCerrojo(F f) {
  const bool soltar = bloqueo_tick_ != nullptr && bloqueo_tick_->owns_lock();
  if (soltar) bloqueo_tick_->unlock();
  try {
    f();
  } catch (...) {
    // Not handled here: the tick's hold is taken back and the error goes on.
    if (soltar) bloqueo_tick_->lock();
    throw;
  }
  if (soltar) bloqueo_tick_->lock();
}

void TModem::PausaLarga(int ms) {
  FueraDelCerrojo([&] {
    const TInstante fin = ctx_.reloj.Ahora() + milliseconds(ms);
    while (!timer_.Terminando()) {
      const auto resto = std::chrono::duration_cast<milliseconds>(fin - ctx_.reloj.Ahora());
      if (resto.count() <= 0) break;
      ctx_.reloj.Dormir(std::min(resto, milliseconds(100)));
    }
  });
}

// ---------------------------------------------------------------------------
// Serial line

bool TModem::PuertoAbierto() {
  std::lock_guard<std::timed_mutex> l(cerrojo_linea_);
  return canal_.Abierto();
}

bool TModem::AbrirPuerto(int baudios) {
  const bool ok = canal_.Abrir(puerto_, baudios);
  const std::string aviso = canal_.AvisoApertura();
  if (!aviso.empty()) EscribirLogRepetible(aviso);
  Dormir(500);
  // Like a failed CreateFile handle, a failed open is closed and logged.
  if (!ok) EscribirLogRepetible("PUERTO CERRADO");
  return ok;
}

void TModem::CerrarPuerto() {
  reanudar_arranque_ = false;  // a port opened again is a terminal found anew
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
  std::lock_guard<std::timed_mutex> l(cerrojo_linea_);
  LeerAjustes();
  return AbrirPuertoModemDentro();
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

bool TModem::RingEnLinea() {
  canal_.Drenar();
  return std::exchange(ring_pendiente_, false);
}

bool TModem::RIActivo() {
  TLineasModem l;
  bool sin_soporte = false;
  return canal_.Abierto() && canal_.LeerLineas(l, sin_soporte) && l.ring;
}

bool TModem::AtenderRingPendiente() {
  if (!ring_pendiente_ || estado_ != TEstadoModem::en_espera) return false;
  AtenderLlamada();
  return true;
}

TRespuestaAT TModem::EnviarComando(const std::string& comando, const std::string& esperado) {
  std::lock_guard<std::timed_mutex> l(cerrojo_linea_);
  LeerAjustes();
  return EnviaComandoAT(comando, esperado);
}

bool TModem::ConsultarModem() {
  if (!canal_.Abierto()) {
    EscribirLog("Error en ConsultarModem: Puerto no abierto");
    CTS_ = RING_ = RLSD_ = false;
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
    if (sin_soporte && !avisado_sin_lineas_) {
      avisado_sin_lineas_ = true;
      EscribirLog("Puerto sin líneas de módem: CTS se toma activo, RI y DCD inactivos");
    }
  } catch (const std::exception& e) {
    EscribirLog(std::string("Error en ConsultarModem: ") + e.what());
    l = TLineasModem{false, false, false};
  }
  CTS_ = l.cts;
  RING_ = l.ring;
  RLSD_ = l.dcd;
  if (!CTS_) estado_ = TEstadoModem::arranque;
  return true;
}

void TModem::ResetearDTR(bool manual) {
  std::lock_guard<std::timed_mutex> l(cerrojo_linea_);
  LeerAjustes();
  ResetearDTRDentro(manual);
}

void TModem::ResetearDTRDentro(bool manual) {
  estado_ = TEstadoModem::reseteando;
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
    } while (CTS_ && canal_.Abierto() && ctx_.reloj.Ahora() - bajada <= milliseconds(1000));
    canal_.FijarDTR(true);
  } catch (const std::exception& e) {
    // The port is closed and opened again below whatever failed here.
    EscribirLog(std::string("Error en ResetearDTR: ") + e.what());
  }
  Dormir(1000);
  CerrarPuerto();
  hora_inicio_ = ctx_.reloj.Ahora();
  estado_ = TEstadoModem::arranque;
}

// ---------------------------------------------------------------------------
// Tick and port upkeep

void TModem::TimerAutoTimer() {
  std::unique_lock<std::timed_mutex> bloqueo(cerrojo_linea_);
  bloqueo_tick_ = &bloqueo;
  try {
    LeerAjustes();
    if (!parando_ || (estado_ != TEstadoModem::arranque && estado_ != TEstadoModem::incompatible)) {
      try {
        FuncionControl();
      } catch (const std::exception& e) {
        EscribirLog(std::string("Excepcion en TimerAutoTimer -> FuncionControl: ") + e.what());
      }
    }
    if (parando_ && estado_ == TEstadoModem::arranque) {
      SetMensajeEstado("MODEM PARADO");
      CerrarPuerto();  // handles its own failures
    }
  } catch (const std::exception& e) {
    EscribirLog(std::string("Excepcion en TimerAutoTimer: ") + e.what());
  }
  // A RING read while the modem was not waiting for calls is no call of its
  // own: start-up finds a ringing call through AT+CPAS and RI.
  // A start-up cut short by a call keeps the next call's RING for its wait.
  if (estado_ != TEstadoModem::en_espera && !reanudar_arranque_) ring_pendiente_ = false;
  FijarIntervalo();
  bloqueo_tick_ = nullptr;
}

void TModem::AtenderEntrada() {
  std::unique_lock<std::timed_mutex> bloqueo(cerrojo_linea_);
  if (estado_ != TEstadoModem::en_espera || parando_) return;
  bloqueo_tick_ = &bloqueo;
  try {
    if ((RingEnLinea() || RIActivo()) && estado_ == TEstadoModem::en_espera) AtenderLlamada();
    AtenderRingPendiente();  // the next call's RING, read while the last one was hung up
  } catch (const std::exception& e) {
    EscribirLog(std::string("Excepcion en TimerAutoTimer -> FuncionControl: ") + e.what());
  } catch (...) {
    // The sleeping thread must survive whatever the call's road throws; the
    // next tick reads the line again.
    EscribirLog("Excepcion en TimerAutoTimer -> FuncionControl");
  }
  FijarIntervalo();
  bloqueo_tick_ = nullptr;
}

void TModem::FijarIntervalo() {
  int iv = 1000;
  switch (estado_.load()) {
    case TEstadoModem::incompatible:
    case TEstadoModem::cobertura_baja:
      iv = 5000;
      break;
    case TEstadoModem::arranque:
    case TEstadoModem::configuracion:
    case TEstadoModem::leyendo_mensajes:
    case TEstadoModem::reseteando:
    case TEstadoModem::esperando_sim:
      iv = 1000;
      break;
    case TEstadoModem::en_espera:
    case TEstadoModem::en_llamada:
      iv = std::max(cfg_.intervalo_aut, 600);
      break;
  }
  if (parando_) iv /= 2;
  // A start-up cut short by a call goes on at once: its line is not watched
  // between ticks.
  if (reanudar_arranque_) iv = 50;
  timer_.FInterval = iv;
}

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
    if (!canal_.Abierto()) {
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
    if (canal_.Abierto()) {
      if (ConsultarModem()) {
        AutomataModem();  // logs what its states throw
      } else {
        estado_ = TEstadoModem::arranque;
        if (!puerto_perdido_) SetMensajeEstado("Sin conexión.");
      }
    }
  } catch (const std::exception& e) {
    EscribirLog(std::string("Error en FuncionControl: ") + e.what());
  }
}

void TModem::AutomataModem() {
  {
    const TEstadoModem e = estado_;
    if (RLSD_ && (e == TEstadoModem::arranque || e == TEstadoModem::configuracion ||
                  e == TEstadoModem::en_espera || e == TEstadoModem::esperando_sim)) {
      EscribirLog("RLSD = ON en estado " + std::to_string(static_cast<int>(e)));
      estado_ = TEstadoModem::arranque;
      reanudar_arranque_ = false;
    }
  }
  const TEstadoModem e = estado_;
  try {
    switch (e) {
      case TEstadoModem::arranque: Estado0(); break;
      case TEstadoModem::configuracion: Estado1(); break;
      case TEstadoModem::en_espera: Estado2(); break;
      case TEstadoModem::cobertura_baja: Estado6(); break;
      case TEstadoModem::esperando_sim: Estado100(); break;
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

// ---------------------------------------------------------------------------
// States

void TModem::Estado0() {
  // A call taken during start-up once the PIN was ready: the start-up goes
  // on from the wait for the network with what it knows of the terminal. On
  // a busy line, starting again from the top would meet the next call
  // before ever getting there.
  const bool reanudar = std::exchange(reanudar_arranque_, false);
  if (!reanudar) {
    fabricante_.clear();
    perfil_ = nullptr;
    modelo_.clear();
    firmware_.clear();
    imei_.clear();
    cobertura_ = 0;
    OlvidarSIM();
  }

  if (!(CTS_ && EnviaComandoAT("AT", "OK"))) {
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
    return;
  }
  CortarRepeticiones();
  SetMensajeEstado("Conectando...");
  if (reanudar) {
    EsperarRed();
    return;
  }
  EnviaComandoAT("ATE0", "OK");
  IdentificarModem();
  EscribirLog("Fabricante: " + fabricante_);
  EscribirLog("Modelo: " + modelo_);
  EscribirLog("FirmWare: " + firmware_);
  EscribirLog("IMEI: " + imei_);
  if (!FabricanteCompatible(fabricante_, ctx_.depuracion)) {
    parando_ = true;
    estado_ = TEstadoModem::incompatible;
    SetMensajeEstado("Terminal no compatible");
    EscribirLog("Terminal no compatible en " + puerto_ + ". Sin conexión.");
    return;
  }
  ++intentos_conexion_;
  if (RLSD_) {
    // A call or data connection is up: end it before setting the modem up.
    Colgar();
    EnviaComandoAT("ATZ", "*");
    Dormir(1000);
    ConsultarModem();
    if (RLSD_) {
      ResetearDTRDentro(false);
      return;
    }
  }
  if (Ocupado()) return;
  if (HaySIM()) {
    EscribirLog("SIM: OK");
    AveriguaUsaPin();
    if (usa_pin_) {
      LeerEstadoPIN();
    } else {
      pin_ = TEstadoPIN::lista;
    }
  }
  if (Ocupado()) return;
  if (pin_ != TEstadoPIN::lista) {
    estado_ = TEstadoModem::esperando_sim;
    pin_ = TEstadoPIN::sin_sim;
    return;
  }
  EscribirLog("PIN: OK");
  if (perfil_) EnviarComandosFabricante(perfil_->tras_pin, false);
  if (Ocupado()) return;
  pin_listo_ = ctx_.reloj.Ahora();
  // A call that rang before the service started (restarted during a call)
  // is taken at once, not after the waits below.
  if (const TRespuestaAT actividad = EnviaComandoAT("AT+CPAS", "OK");
      actividad && SuenaAlArrancar(actividad.info)) {
    AtenderLlamadaEnArranque();
    return;
  }
  EsperarRed();
}

void TModem::AtenderLlamadaEnArranque() {
  AtenderLlamada(TEstadoModem::arranque);
  reanudar_arranque_ = estado_ == TEstadoModem::arranque && canal_.Abierto() && !Ocupado();
}

void TModem::EsperarRed() {
  // The modem needs a few seconds after the PIN before it takes calls
  // (+CPAS: 0): it is asked 5 s and 9 s after the PIN. The waits count from
  // the PIN, so a call taken meanwhile does not lengthen them, and a call
  // that rings during them is taken at once.
  const TInstante ultima = pin_listo_ + milliseconds(9000);
  for (const TInstante hasta : {pin_listo_ + milliseconds(5000), ultima}) {
    if (hasta != ultima && ctx_.reloj.Ahora() >= ultima) continue;
    for (;;) {
      const bool ring = PausaAtenta(hasta);
      if (Ocupado() || !canal_.Abierto()) return;
      const TRespuestaAT actividad = EnviaComandoAT("AT+CPAS", "OK");
      if (SuenaAlArrancar(actividad.info)) {
        AtenderLlamadaEnArranque();
        return;
      }
      // A RING with no call ringing any more (the caller gave up): the
      // wait goes on.
      if (ring && ctx_.reloj.Ahora() < hasta) continue;
      if (actividad && actividad.info == "+CPAS: 0") {
        estado_ = TEstadoModem::configuracion;
        intentos_CTS_ = 0;
        return;
      }
      break;
    }
  }
  estado_ = TEstadoModem::esperando_sim;
}

bool TModem::PausaAtenta(TInstante hasta) {
  while (!timer_.Terminando() && !Ocupado() && canal_.Abierto()) {
    if (RingEnLinea() || RIActivo()) return true;
    const auto resto = std::chrono::duration_cast<milliseconds>(hasta - ctx_.reloj.Ahora());
    if (resto.count() <= 0) return false;
    // Short slices: a RING is seen within one of them, and other threads
    // may use the modem in between.
    FueraDelCerrojo([&] { ctx_.reloj.Dormir(std::min(resto, milliseconds(50))); });
  }
  return false;
}

void TModem::Estado1() {
  EscribirLog("MODEM LISTO");
  ComprobarVelocidad();
  if (Ocupado()) return;
  roaming_ = false;
  vigilancia_cobertura_.Reiniciar();
  if (Ocupado()) return;
  LeerCCID();
  if (iccid_.empty()) {
    Dormir(500);
    LeerCCID();
  }
  EscribirLog("CCID: " + iccid_);
  if (Ocupado()) return;
  LeerNumeroSIM();
  if (numero_sim_.empty()) {
    Dormir(500);
    LeerNumeroSIM();
  }
  if (Ocupado()) return;
  LeerOperador();
  if (Ocupado()) return;
  LeerCentroSMS();
  if (Ocupado()) return;
  EnviaComandoAT("AT+COLP=1", "OK");
  if (Ocupado()) return;
  EnviaComandoAT("ATX1", "OK");
  if (perfil_) EnviarComandosFabricante(perfil_->tras_atx1, true);
  if (Ocupado()) return;
  EnviaComandoAT("ATS0=0", "OK");  // never answer by itself (V.250 S0)
  if (Ocupado()) return;
  EnviaComandoAT("AT+CCWA=0", "OK");  // no call waiting: one call at a time
  if (Ocupado()) return;
  EnviaComandoAT("AT+IFC=2,2", "OK");
  EnviaComandoAT("AT&C1", "OK");
  if (perfil_) EnviarComandosFabricante(perfil_->tras_ac1, false);
  if (Ocupado()) return;
  EnviaComandoAT("AT+CMGF=1", "*");
  EnviaComandoAT("AT+CPMS=\"SM\"", "*");
  EnviaComandoAT("AT+CSCS=\"8859-1\"", "OK");
  if (!cfg_.check_nodesvios) {
    if (Ocupado()) return;
    LeerDesvios();
  }
  if (Ocupado()) return;
  intentos_conexion_ = 1;
  avisado_no_conexion_ = false;
  MedirCobertura();
  Notificar("1", puerto_, "cobertura=" + std::to_string(cobertura_));
  EscribirLog("Cobertura: " + std::to_string(cobertura_));
  Dormir(500);
  estado_ = TEstadoModem::en_espera;
  SetMensajeEstado("Terminal conectado. " + numero_sim_ + " " + operador_);
  // A RING read by the commands above is a call that started meanwhile, if
  // the modem still says it rings: taken now, not at its next RING.
  if (std::exchange(ring_pendiente_, false)) {
    if (const TRespuestaAT actividad = EnviaComandoAT("AT+CPAS", "OK"); SuenaAlArrancar(actividad.info)) {
      AtenderLlamada();
    }
  }
}

void TModem::Estado2() {
  if (RingEnLinea() || RING_) AtenderLlamada();
  AtenderRingPendiente();  // the next call's RING, read while the last one was hung up
  if (estado_ != TEstadoModem::en_espera) return;

  SetMensajeEstado("Terminal conectado. " + numero_sim_ + " " + operador_ +
                   (roaming_ ? " - ROAMING !" : ""));
  const int intervalo = std::max(1, timer_.FInterval.load());
  if (!Ocupado() && cfg_.check_sim) {
    ++frec_sim_;
    if (frec_sim_ > static_cast<unsigned>(std::max(0, cfg_.segundos_sim) * 1000 / intervalo)) {
      const bool bien = HaySIM() && ActividadNormal();
      frec_sim_ = 0;
      if (!bien) {
        estado_ = TEstadoModem::esperando_sim;
        pin_ = TEstadoPIN::sin_sim;
        hora_inicio_ = ctx_.reloj.Ahora();
        return;
      }
      AtenderRingPendiente();
    }
  }
  ++frec_cobertura_;
  if (!cfg_.check_control_cobertura) {
    cobertura_ = 0;
  } else if (!Ocupado() && frec_cobertura_ > static_cast<unsigned>(60000 / intervalo)) {
    MedirCobertura();
    frec_cobertura_ = 0;
    AtenderRingPendiente();
  }
  if (estado_ == TEstadoModem::en_espera && !Ocupado()) {
    try {
      if (numero_sim_.empty() && intentos_numero_sim_ <= 5) {
        LeerNumeroSIM();
        AtenderRingPendiente();
      }
      if (operador_.empty() && intentos_operador_ <= 5) {
        LeerOperador();
        AtenderRingPendiente();
      }
      ++frec_rxsms_;
      if (frec_rxsms_ > static_cast<unsigned>(50000 / intervalo) && cfg_.Check_rx_mensajes) {
        LeerMensajes();
        frec_rxsms_ = 0;
        AtenderRingPendiente();
      }
    } catch (const std::exception& e) {
      EscribirLog(std::string("Error en Estado2: ") + e.what());
    }
  }
}

bool TModem::SuenaAlArrancar(const std::string& actividad) const {
  // 27.007 8.1: activity status 3 is "ringing".
  return actividad == "+CPAS: 3" || RING_;
}

bool TModem::ActividadNormal() {
  // 27.007 8.1: 0 ready, 3 ringing; anything else (or no answer) is not.
  const TRespuestaAT r = EnviaComandoAT("AT+CPAS", "OK");
  return r && (r.info == "+CPAS: 0" || r.info == "+CPAS: 3");
}

void TModem::AtenderLlamada(TEstadoModem estado_tras) {
  // Once the modem is in state 3 a failure must not leave it there (state 3
  // does nothing): the call is still hung up, the modem goes back to
  // waiting, and the call is recorded with what is known of it.
  bool colgado = false;
  bool grabado = false;
  bool apuntado = false;
  TLlamada apunte;
  std::string telefono;  // the caller; empty while unknown or withheld
  // The call is made durable before the hang-up: once the caller hears the
  // line drop, a crash of the service must not lose it.
  auto apuntar = [&] {
    const TLlamada llamada{.puerto = puerto_, .telefono = telefono, .terminal = numero_sim_};
    FueraDelCerrojo([&] {
      try {
        apunte = bd_.ApuntarLectura(llamada, flog_);
      } catch (const std::exception& e) {
        apunte = llamada;
        EscribirLog(std::string("Error en GrabarLectura -> Diario: ") + e.what());
      }
    });
    apuntado = true;
  };
  auto grabar = [&] {
    if (!apuntado) apunte = TLlamada{.puerto = puerto_, .telefono = telefono, .terminal = numero_sim_};
    bool ok = false;
    FueraDelCerrojo([&] {
      try {
        ok = bd_.GrabarLecturaApuntada(apunte, flog_);
      } catch (const std::exception& e) {
        EscribirLog(std::string("Error en GrabarLectura: ") + e.what());
        ok = false;
      }
    });
    if (ok) {
      Notificar("2", "", "refresco");
    } else {
      EscribirLog("Error al insertar registro en BBDD");
    }
  };
  try {
    frec_cobertura_ = 0;
    estado_ = TEstadoModem::en_llamada;
    telefono = IdentificarLlamante();
    SetMensajeEstado(telefono.empty() ? "Contacto desde teléfono desconocido"
                                      : "Contacto desde teléfono " + telefono);
    // Found ringing during start-up: the own number is not read yet.
    if (estado_tras != TEstadoModem::en_espera && numero_sim_.empty()) LeerNumeroSIM();
    apuntar();
    if (cfg_.Check_descolgar) {
      EscribirLog("Descolgando...");
      Descolgar();
      SetMensajeEstado("Descolgando ...");
      PausaLarga(2000);
    } else if (cfg_.retardo_colgar > 0) {
      EscribirLog("Retardo de " + std::to_string(cfg_.retardo_colgar) + " miliseg...");
      PausaLarga(cfg_.retardo_colgar);
    }
    colgado = true;
    // RINGs read until now were this call's; one read from the hang-up on
    // is the next call's and stays pending.
    ring_pendiente_ = false;
    Colgar();
    estado_ = estado_tras;
    grabado = true;
    grabar();
    PausaLarga(500);
  } catch (const std::exception& ex) {
    EscribirLog("Error en AutomataModem " + puerto_ + ". Estado 2: " + ex.what());
    try {
      if (!colgado) {
        ring_pendiente_ = false;
        Colgar();  // tried once; the call is still recorded below
      }
    } catch (const std::exception& e2) {
      EscribirLog(std::string("Error en Colgar: ") + e2.what());
    }
    if (estado_ == TEstadoModem::en_llamada) estado_ = estado_tras;
    try {
      if (!grabado) grabar();
    } catch (const std::exception& e2) {
      EscribirLog(std::string("Error en GrabarLectura: ") + e2.what());
    }
  }
}

void TModem::Estado6() {
  if (!cfg_.check_control_cobertura) {
    estado_ = TEstadoModem::en_espera;
    return;
  }
  ++frec_cobertura_;
  const int intervalo = std::max(1, timer_.FInterval.load());
  if (!Ocupado() && frec_cobertura_ > static_cast<unsigned>(30000 / intervalo)) {
    MedirCobertura();
    frec_cobertura_ = 0;
  }
  if (estado_ == TEstadoModem::cobertura_baja) {
    const bool bien = HaySIM() && ActividadNormal();
    if (!bien) {
      estado_ = TEstadoModem::arranque;
      pin_ = TEstadoPIN::sin_sim;
      hora_inicio_ = ctx_.reloj.Ahora();
    }
    frec_sim_ = 0;
  }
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
    estado_ = TEstadoModem::arranque;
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

void TModem::Estado100() {
  if (Ocupado()) {
    estado_ = TEstadoModem::arranque;
    return;
  }
  EscribirLogRepetible("Esperando al modem ...");
  PausaLarga(5000);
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
      estado_ = TEstadoModem::configuracion;
      intentos_CTS_ = 0;
    } else if (SuenaAlArrancar(actividad.info)) {
      AtenderLlamada(TEstadoModem::esperando_sim);
      return;
    }
  }
  const auto pasados =
      std::chrono::duration_cast<std::chrono::seconds>(ctx_.reloj.Ahora() - hora_inicio_).count();
  if (estado_ != TEstadoModem::configuracion && pasados > 50 && !Ocupado()) ResetearDTRDentro(false);
}

// ---------------------------------------------------------------------------
// Identification, caller, answer and hang-up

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

std::string TModem::IdentificarLlamante() {
  for (int i = 0; i < 3; ++i) {
    // 27.007 7.18: the list of current calls gives the number even where
    // the network sends no +CLIP with the RING.
    const TRespuestaAT r = EnviaComandoAT("AT+CLCC", "OK");
    if (r && Contiene(r.info, "+CLCC: ")) return ExtraerNumeroCLCC(r.info);
    if (i < 2) Dormir(100);
  }
  return "";
}

void TModem::Descolgar() { EnviaComandoAT("ATA", ""); }

void TModem::Colgar() {
  ConsultarModem();
  EnviaComandoAT("ATH", "*");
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

// ---------------------------------------------------------------------------
// SIM, network and messages

bool TModem::HaySIM() {
  bool hay = false;
  if (perfil_) {
    const TPresenciaSim forma = perfil_->presencia_sim;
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
  std::lock_guard<std::mutex> l(cerrojo_texto_);
  numero_publico_.clear();
}

void TModem::AveriguaUsaPin() {
  usa_pin_ = true;
  if (!perfil_) return;
  const std::string comando(ComandoBloqueoPin(perfil_->bloqueo_pin));
  for (int i = 0; i < 3 && !Ocupado(); ++i) {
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
    if (comprobar_paro && Ocupado()) return;
    EnviaComandoAT(std::string(c.comando), std::string(c.esperado));
  }
}

bool TModem::LeerEstadoPIN() {
  if (const TRespuestaAT r = EnviaComandoAT("AT+CPIN?", "*")) {
    pin_ = EstadoPINDeCPIN(r.final, r.info, pin_);
  }
  return pin_ == TEstadoPIN::lista;
}

void TModem::LeerNumeroSIM() {
  try {
    EnviaComandoAT("AT+CPBS=\"ON\"", "OK");
    std::string n = Consultar("AT+CPBR=1", NumeroDeCPBR);
    if (n.empty() && numero_sim_.empty()) n = Consultar("AT+CNUM", NumeroDeCNUM);
    if (!n.empty()) {
      numero_sim_ = n;
      intentos_numero_sim_ = 0;
    }
  } catch (const std::exception& e) {
    EscribirLog(std::string("Error en LeerNumeroSIM: ") + e.what());
  }
  ++intentos_numero_sim_;
  {
    std::lock_guard<std::mutex> l(cerrojo_texto_);
    numero_publico_ = numero_sim_;
  }
  if (!numero_sim_.empty()) Notificar("1", puerto_, "=" + numero_sim_);
}

std::string TModem::LeerNumeroSIM_Public() {
  {
    std::lock_guard<std::mutex> l(cerrojo_texto_);
    if (!numero_publico_.empty()) return numero_publico_;
  }
  // A monitor's state request must not wait for a whole start-up tick:
  // when the modem is busy for longer, the number is simply not known yet.
  // Polled try_lock rather than try_lock_for: the timed wait goes through
  // pthread_mutex_clocklock, which the thread sanitizer of our toolchain
  // does not see, and it then reports every unlock as wrong.
  std::unique_lock<std::timed_mutex> l(cerrojo_linea_, std::defer_lock);
  const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!l.try_lock()) {
    if (std::chrono::steady_clock::now() >= limite) return "";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  LeerAjustes();
  if (numero_sim_.empty()) LeerNumeroSIM();
  return numero_sim_;
}

bool TModem::CambiarNumPropio(const std::string& numero) {
  std::lock_guard<std::timed_mutex> l(cerrojo_linea_);
  LeerAjustes();
  bool r = false;
  try {
    if (!NumeroMarcable(numero)) throw std::invalid_argument("número no válido: " + numero);
    EnviaComandoAT("AT+CPBS=\"ON\"", "OK");
    // Entry 1 of the own-number phone book, type 129 (27.007 8.14).
    if (EnviaComandoAT("AT+CPBW=1,\"" + numero + "\",129,\"NUM. PROPIO\"", "OK")) {
      numero_sim_ = numero;
      {
        std::lock_guard<std::mutex> t(cerrojo_texto_);
        numero_publico_ = numero_sim_;
      }
      r = true;
    }
    intentos_numero_sim_ = 0;
  } catch (const std::exception& e) {
    EscribirLog(std::string("Error en CambiarNumPropio:") + e.what());
    r = false;
  }
  return r;
}

void TModem::LeerOperador() {
  operador_.clear();
  if (perfil_ && perfil_->operador_cspn) operador_ = Consultar("AT+CSPN?", OperadorDeCSPN);
  if (operador_.empty()) {
    EnviaComandoAT("AT+COPS=3,0", "OK");  // long alphanumeric name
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
    if (cfg_.check_no_creg) {
      s = 1;
    } else if (const TRespuestaAT r = EnviaComandoAT("AT+CREG?", "OK")) {
      s = RegistroDeCREG(r.info);
    }
    if (s == 1 || s == 5) {
      roaming_ = s == 5;
      const TRespuestaAT csq = EnviaComandoAT("AT+CSQ", "*");
      const auto q = csq ? CalidadDeCSQ(csq.info) : std::nullopt;
      if (q) {
        if (*q == 99) return;  // 27.007 8.5: not known or not detectable
        cobertura_ = PorcentajeCobertura(*q);
      } else if (estado_ != TEstadoModem::cobertura_baja) {
        estado_ = TEstadoModem::cobertura_baja;
        frec_sim_ = 999;
        return;
      }
      const auto r = vigilancia_cobertura_.Lectura(cobertura_, cfg_.mincobertura,
                                                   cfg_.check_control_cobertura,
                                                   std::chrono::minutes(cfg_.minutos_cobertura),
                                                   ctx_.reloj.Ahora());
      using TVigilancia = TVigilanciaCobertura;
      if (r.veredicto == TVigilancia::TVeredicto::normal) {
        estado_ = TEstadoModem::en_espera;
        if (r.aviso == TVigilancia::TAviso::recuperada) {
          const std::string t = "Recuperado nivel normal de cobertura en terminal " + puerto_ +
                                " (" + numero_sim_ + ")";
          EscribirLog(t);
          ctx_.alertas.AlertaCliente(t);
        }
      } else if (r.veredicto == TVigilancia::TVeredicto::baja) {
        estado_ = TEstadoModem::cobertura_baja;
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
    roaming_ = false;
    cobertura_ = 0;
    operador_.clear();
    switch (s) {
      case 0: SetMensajeEstado("Fuera de red."); break;
      case 2: SetMensajeEstado("Buscando red GSM ..."); break;
      case 3: SetMensajeEstado("Registrando en la red GSM ..."); break;
      default: break;
    }
  } catch (const std::exception& e) {
    EscribirLog(std::string("Error en MedirCobertura:") + e.what());
  }
}

void TModem::LeerMensajes() {
  const TEstadoModem previo = estado_;
  estado_ = TEstadoModem::leyendo_mensajes;
  try {
    EnviaComandoAT("AT+CMGF=1", "OK");
    const TRespuestaAT r = EnviaComandoAT("AT+CMGL=\"REC UNREAD\"", "OK");
    if (r && Empieza(r.info, "+CMGL: ")) {
      // The listing starts with +CMGL: (checked above), so AnalizarCMGL
      // cannot refuse it; a header without the fields leaves them empty.
      const TMensajeSMS m = AnalizarCMGL(r.info);
      EscribirLog("Recibido SMS desde " + m.remitente + ": " + m.texto);
      int indice = 0;
      // A non-numeric index leaves the message for the next poll.
      if (LeerEntero(m.indice, indice)) EnviaComandoAT("AT+CMGD=" + std::to_string(indice), "OK");
    }
  } catch (const std::exception& e) {
    EscribirLog(std::string("Error en LeerMensajes: ") + e.what());
  }
  estado_ = previo;
}

TModem::TFicha TModem::Ficha() {
  std::lock_guard<std::timed_mutex> l(cerrojo_linea_);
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
