#include "service/hilo_control/hilo_control.h"

#include <cstdlib>

#include "common/datos_red.h"
#include "common/fechas.h"
#include "common/protocolo.h"
#include "common/texto.h"
#include "service/WebServiceM2M/WebServiceM2M.h"
#include "service/funciones/funciones.h"

using namespace std::chrono;

namespace {
int64_t MinutosEntre(TInstante a, TInstante b) {
  return std::abs(duration_cast<minutes>(a - b).count());
}
}  // namespace

THiloControl::THiloControl(TDependenciasControl deps)
    : deps_(std::move(deps)),
      ctx_(deps_.ctx),
      identidad_propia_(deps_.identidad ? nullptr : std::make_unique<TIdentidad>()),
      identidad_(deps_.identidad ? *deps_.identidad : *identidad_propia_),
      ruta_datos_(deps_.bd.RutaDatos()) {
  if (deps_.crear_pool) pool_ = deps_.crear_pool([this] { return config_modem(); });
}

THiloControl::~THiloControl() {
  Terminate();
  WaitFor();
  std::unique_ptr<THiloEnvioBase> envio;
  {
    std::lock_guard<std::mutex> l(cerrojo_envio_);
    envio = std::move(hilo_envio_);
  }
  if (envio) {
    // Released exactly once, after it has ended.
    envio->Terminate();
    envio->WaitFor();
  }
}

void THiloControl::Start() {
  if (hilo_.joinable()) return;
  hilo_ = std::thread([this] {
    try {
      Execute();
    } catch (const std::exception& e) {
      // The termination hook below still stops the modems and the upload thread.
      LogSeguro(std::string("Error en THiloControl.Execute: ") + e.what());
    }
    DoTerminate();
  });
}

void THiloControl::Terminate() { terminado_ = true; }

void THiloControl::WaitFor() {
  if (hilo_.joinable() && hilo_.get_id() != std::this_thread::get_id()) hilo_.join();
}

void THiloControl::Log(const std::string& msg) { ctx_.flog.Add(msg); }

void THiloControl::LogSeguro(const std::string& msg) noexcept { ctx_.flog.AddSeguro(msg); }

void THiloControl::ResetearHoraControl() {
  std::lock_guard<std::mutex> l(cerrojo_horas_);
  hora_control_ = TInstante{};
  fh_identidad_ = TInstante{};
  ++peticiones_identidad_;
}

TConfigModem THiloControl::config_modem() {
  std::lock_guard<std::mutex> l(cerrojo_valores_);
  return config_modem_;
}

THiloEnvioBase* THiloControl::hilo_envio() {
  std::lock_guard<std::mutex> l(cerrojo_envio_);
  return hilo_envio_.get();
}

std::string THiloControl::FicheroEnvios() {
  std::lock_guard<std::mutex> l(cerrojo_envio_);
  return hilo_envio_ ? hilo_envio_->flog().FicheroActual() : std::string();
}

void THiloControl::Execute() {
  while (!terminado_) Despertar();
  // Thread body end. The modems go on answering calls: they are the last
  // thing the service stops (PararModems), so a call that rings while the
  // rest of the stop waits on the platform or the mail server is still
  // hung up and stored.
  parando_ = true;
  TerminarHiloEnvio();
}

void THiloControl::DoTerminate() {
  parando_ = true;
  // A loop ended by an error, not by a stop: nothing else looks after the
  // modems any more.
  if (!terminado_) DesconectarModems();
  TerminarHiloEnvio();
}

void THiloControl::TerminarHiloEnvio() {
  std::lock_guard<std::mutex> l(cerrojo_envio_);
  if (hilo_envio_) hilo_envio_->Terminate();
}

bool THiloControl::Despertar() {
  ctx_.reloj.Dormir(milliseconds(1000));
  if (terminado_) return false;
  if (deps_.latido) deps_.latido();
  const TInstante ahora = ctx_.reloj.Ahora();
  {
    std::lock_guard<std::mutex> l(cerrojo_horas_);
    if (ahora < hora_control_) {
      // The clock was set back: count the ten seconds from now rather than
      // leave the supervisor idle for as long as the clock went back.
      hora_control_ = ahora;
      return false;
    }
    if (!(ahora > hora_control_ + seconds(10))) return false;
  }
  Pase();
  return true;
}

void THiloControl::Pase() {
  // 1. Identity refresh at the first pass of each day. It counts as done only
  // once the instance is resolved: a refresh that failed half-way is tried
  // again at the next pass, not the next day.
  try {
    bool refrescar;
    uint64_t peticion;
    {
      std::lock_guard<std::mutex> l(cerrojo_horas_);
      refrescar = fh_identidad_ == TInstante{} ||
                  NumeroDia(fh_identidad_) != NumeroDia(ctx_.reloj.Ahora());
      peticion = peticiones_identidad_;
    }
    if (refrescar) {
      LogSeguro("");
      ResolverInstancia();
      {
        std::lock_guard<std::mutex> l(cerrojo_horas_);
        // A monitor that asked for a refresh meanwhile gets one more.
        if (peticion == peticiones_identidad_) fh_identidad_ = ctx_.reloj.Ahora();
      }
      if (deps_.notificar_config) deps_.notificar_config();
    }
  } catch (const std::exception& e) {
    // A failed broadcast must not end the loop: that would stop every modem
    // while the service still counts as running.
    LogSeguro(std::string("Error en THiloControl.Execute -> ProcesoControl: ") + e.what());
  }

  // 2. Guarded section.
  try {
    const TComprobacionBD comprobacion = ComprobarAccesoBD();
    bool disponible = comprobacion.acceso == TAccesoBD::disponible;
    // The file is there (or the server is down): creating it again would
    // fail, and the revision and version flags wait for the database.
    const bool inalcanzable = comprobacion.acceso == TAccesoBD::inalcanzable;
    AnotarAccesoBD(comprobacion);
    const bool revisar = !inalcanzable && ctx_.config.LeerRevisarBBDD();
    const std::string anterior = inalcanzable ? deps_.version : ctx_.config.LeerVersionAnterior();
    const bool cambio_version = deps_.version != anterior;
    if (!inalcanzable && (!disponible || revisar || cambio_version)) {
      if (!disponible) {
        Log("No existe la base de datos -> Se intenta crear...");
        deps_.bd.CrearBD();
        disponible = deps_.bd.CompruebaConexion();
        if (disponible) Log("Base de datos creada.");
      } else if (cambio_version) {
        Log("Cambio de versión -> Revisión de la base de datos...");
      } else {
        Log("Revisión de la base de datos...");
      }
      deps_.bd.CompruebaTablas();
    }
    if (disponible) {
      // Calls kept aside must not cost the modems their upkeep if this fails.
      try {
        if (deps_.bd.VolcarPendientes() > 0)
          ctx_.notificador.NotificarClientes(kCodRefresco, "", "refresco");
      } catch (const std::exception& e) {
        Log(std::string("Error en THiloControl.Execute -> VolcarPendientes: ") + e.what());
      }
      RecargarConfigModem();
      ProcesoControl();
    } else if (inalcanzable) {
      // The journal exists for this: the modems keep taking calls into it,
      // while the upload waits for the database.
      RecargarConfigModem();
      ProcesoControl(false);
    }
    if (!disponible && !inalcanzable && !fallo_ddbb_) {
      fallo_ddbb_ = true;
      Log("Error: No existe la base de datos -> Proceso abortado");
    }
    bd_disponible_ = disponible;
  } catch (const std::exception& e) {
    LogSeguro(std::string("Error en THiloControl.Execute -> ProcesoControl: ") + e.what());
  }

  // 3. End of pass.
  try {
    VigilarEnvios();
  } catch (const std::exception& e) {
    LogSeguro(std::string("Error en THiloControl.Execute -> ProcesoControl: ") + e.what());
  }
  std::lock_guard<std::mutex> l(cerrojo_horas_);
  hora_control_ = ctx_.reloj.Ahora();
}

TComprobacionBD THiloControl::ComprobarAccesoBD() {
  const TInstante ahora = ctx_.reloj.Ahora();
  // Empty while calls wait to go in, or when the file is not there.
  const bool sin_pendientes = !deps_.bd.Huella().empty();
  if (sin_pendientes && bd_disponible_ && ahora >= fh_comprobacion_bd_ && ahora - fh_comprobacion_bd_ < kRepasoBD)
    return {TAccesoBD::disponible, {}};
  bd_disponible_ = false;
  fh_comprobacion_bd_ = ahora;
  return deps_.bd.ComprobarAcceso();
}

void THiloControl::AnotarAccesoBD(const TComprobacionBD& comprobacion) {
  const bool inalcanzable = comprobacion.acceso == TAccesoBD::inalcanzable;
  if (inalcanzable == bd_inalcanzable_) return;
  bd_inalcanzable_ = inalcanzable;
  Log(inalcanzable ? "No se puede acceder a la base de datos -> Los contactos se guardan en "
                     "contactos_pendientes.txt: " + comprobacion.motivo
                   : std::string("Base de datos accesible de nuevo"));
}

void THiloControl::RecargarConfigModem() {
  TConfigModem nueva;
  ctx_.config.LeerConfigModem(nueva);
  bool debug_antes;
  {
    std::lock_guard<std::mutex> l(cerrojo_valores_);
    debug_antes = config_modem_.debug;
    config_modem_ = nueva;
  }
  if (nueva.debug != debug_antes)
    Log(nueva.debug ? "* MODO DEBUG ACTIVADO" : "* MODO DEBUG DESACTIVADO");
}

void THiloControl::Difundir(const std::string& clave, const std::string& valor) {
  try {
    ctx_.notificador.NotificarClientes(kCodServicio, clave, valor);
  } catch (const std::exception& e) {
    // No broadcast route (at boot, or a wrong [red] difusion): monitors learn
    // the value from their next "dame_config"; the resolution goes on.
    LogSeguro("Error en THiloControl.Execute -> NotificarClientes: " + std::string(e.what()));
  }
}

void THiloControl::ResolverInstancia() {
  // Its notices and lines are best effort: what uploads need is the instance.
  const std::string ns = MayusculasAZ(ctx_.config.LeerNSerie());
  identidad_.FijarNSerie(ns);
  Difundir("nserie", ns);
  LogSeguro("NSERIE: " + ns);

  const std::string ci =
      deps_.codigo_instalacion ? deps_.codigo_instalacion() : CodigoInstalacion();
  identidad_.FijarCodInst(ci);
  Difundir("codinst", ci);
  LogSeguro("COD. INST: " + ci);
  identidad_.FijarServidor("¿?");

  const std::string dominio = ctx_.despliegue.Obtener("plataforma", "dominio");
  std::string ip = "0.0.0.0";
  if (!ns.empty() && !dominio.empty()) {
    const std::string host = ns + "." + dominio;
    ip = deps_.resolver ? deps_.resolver(host) : ResolverIP(host);
  }
  std::string servidor = "¿?";
  // The platform's instances, in the order their addresses are compared.
  for (const TInstanciaM2M& instancia : kInstanciasM2M) {
    const std::string direccion = Recortar(ctx_.despliegue.Obtener(instancia.nombre, "direccion"));
    if (!direccion.empty() && direccion == ip) {
      servidor = instancia.nombre;
      break;
    }
  }
  identidad_.FijarServidor(servidor);
  LogSeguro("SERVIDOR WEB: " + ip + " (" + servidor + ")");
}

void THiloControl::ProcesoControl(bool supervisar_envios) {
  // 1. Modem pool upkeep.
  if (pool_) {
    if (pool_->Vacio()) {
      const TInstante ahora = ctx_.reloj.Ahora();
      // Whole seconds between the two times, either way round: a clock set
      // back must not hold the next search off.
      if (!parando_ && (fh_refresco_modems_ == TInstante{} ||
                        std::abs(duration_cast<seconds>(ahora - fh_refresco_modems_).count()) > 30)) {
        fh_refresco_modems_ = ahora;
        Log("Buscando modems...");
        ConectarModems();
      }
    }
    // While the service stops the modems are left running: see PararModems.
  }

  // 2. Upload thread supervision.
  if (!supervisar_envios || !deps_.crear_hilo_envio) return;
  THiloEnvioBase* envio = hilo_envio();
  if (envio == nullptr && !parando_) {
    Log("Creando hilo de envío...");
    auto nuevo = deps_.crear_hilo_envio(*this);
    THiloEnvioBase* h = nuevo.get();
    {
      std::lock_guard<std::mutex> l(cerrojo_envio_);
      hilo_envio_ = std::move(nuevo);
    }
    Log("Iniciando hilo de envío...");
    h->Start();
  } else if (envio != nullptr && parando_) {
    Log("PARANDO -> Terminando hilo de envío...");
    envio->Terminate();
    envio->WaitFor();
    Log("Hilo de envío correctamente terminado");
  } else if (envio != nullptr && envio->Suspendido()) {
    Log("Iniciando hilo de envío...");
    envio->Start();
  }
}

void THiloControl::VigilarEnvios() {
  THiloEnvioBase* envio = hilo_envio();
  TInstante hora;
  {
    std::lock_guard<std::mutex> l(cerrojo_horas_);
    hora = hora_control_;
  }
  if (envio == nullptr || parando_ || hora == TInstante{}) return;
  const TInstante ahora = ctx_.reloj.Ahora();
  const TInstante hora_envio = envio->HoraEnvio();
  if (MinutosEntre(ahora, hora_envio) <= 10) return;
  const std::string msg =
      hora_envio != TInstante{}
          ? "El hilo de envíos no se ejecuta desde las " + FormatearFecha("dd/mm/yy hh:nn:ss", hora_envio)
          : std::string("El hilo de envíos no está en ejecución");
  Log(msg);
  if (MinutosEntre(ahora, fh_alerta_hilo_envios_) > 60) {
    ctx_.alertas.AlertaCliente(msg);
    ctx_.alertas.AlertaSoporte(msg);
    fh_alerta_hilo_envios_ = ahora;
  }
}

void THiloControl::ConectarModems() {
  if (!pool_) {
    parando_ = false;
    return;
  }
  try {
    pool_->ConectarModems();
  } catch (...) {
    // Not handled here: the pass is over either way, and the caller logs the error.
    parando_ = false;
    throw;
  }
  parando_ = false;
}

void THiloControl::DesconectarModems() {
  if (pool_) pool_->DesconectarModems();
}

void THiloControl::PararModems(milliseconds plazo) {
  if (!pool_) return;
  const TInstante fin = ctx_.reloj.Ahora() + plazo;
  for (;;) {
    // Each pass asks those not yet asked and destroys those that stopped;
    // a modem stops within a tick or at the end of the call it handles.
    pool_->DesconectarModems();
    if (pool_->Vacio()) return;
    if (ctx_.reloj.Ahora() >= fin) break;
    ctx_.reloj.Dormir(milliseconds(100));
  }
  LogSeguro("Modems sin parar tras " + std::to_string(plazo.count() / 1000) + " s: se destruyen");
}

void THiloControl::EsperarHiloEnvio() {
  THiloEnvioBase* envio = hilo_envio();
  if (envio == nullptr) return;
  // Released only with this object: the pointer stays valid.
  envio->Terminate();
  envio->WaitFor();
  LogSeguro("Hilo de envío correctamente terminado");
}

void THiloControl::ResetearModem(const std::string& puerto) {
  if (pool_) pool_->ResetearModem(puerto);
}

void THiloControl::GrabarNumeroSIM(const std::string& puerto, const std::string& numero) {
  if (pool_) pool_->GrabarNumeroSIM(puerto, numero);
}

void THiloControl::NotificarEstadoCliente(const std::string& ip, uint16_t puerto) {
  if (pool_) {
    pool_->NotificarEstadoCliente(ip, puerto, ruta_datos_, codinst());
    return;
  }
  ctx_.notificador.NotificarCliente(ip, puerto, kCodServicio, "ruta_datos", ruta_datos_);
  ctx_.notificador.NotificarCliente(ip, puerto, kCodServicio, "codinst", codinst());
}

void THiloControl::NotificarEventosModem(const std::string& ip, uint16_t puerto,
                                         const std::string& puertomodem) {
  if (pool_) pool_->NotificarEventosModem(ip, puerto, puertomodem);
}

bool THiloControl::PoolVacio() { return !pool_ || pool_->Vacio(); }
