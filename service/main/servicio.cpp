#include "service/main/servicio.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include "common/fechas.h"
#include "common/protocolo.h"
#include "common/rutas.h"
#include "common/texto.h"
#include "common/version_fichero.h"
#include "service/funciones/funciones.h"
#include "service/metricas/metricas.h"

namespace {

// The modems' share of the stop: one tick, or the end of a call one of them
// is handling. With the upload's grace and the stop e-mail's bound the whole
// stop stays well inside the unit's TimeoutStopSec.
constexpr milliseconds kPlazoParadaModems{4000};

// Alerts go nowhere until a mail sender is configured.
class TAlertasNulas final : public TAlertas {
 public:
  void EnviarAlerta(const std::string&, const std::string&, const std::string&) override {}
  void AlertaCliente(const std::string&) override {}
  void AlertaSoporte(const std::string&) override {}
};

// Stands in for the call store until one is configured: never reachable.
class TBaseDatosAusente final : public TBaseDatos {
 public:
  explicit TBaseDatosAusente(std::string ruta) : ruta_(std::move(ruta)) {}
  std::string RutaDatos() const override { return ruta_; }
  bool CompruebaConexion() override { return false; }
  bool CrearBD() override { return false; }
  void CompruebaTablas() override {}
  int VolcarPendientes() override { return 0; }
  bool GrabarLecturaApuntada(const TLlamada&, TFLog&) override { return false; }

 private:
  std::string ruta_;
};

std::string Carpeta(const std::string& ruta_exe) {
  const size_t p = ruta_exe.rfind('/');
  return p == std::string::npos ? std::string("./") : ruta_exe.substr(0, p + 1);
}

}  // namespace

TOrbServNimbo::TOrbServNimbo(TEntornoServicio entorno) : entorno_(std::move(entorno)) {
  if (entorno_.ruta_exe.empty()) entorno_.ruta_exe = RutaEjecutable();
  if (!entorno_.reloj) entorno_.reloj = &RelojSistema();
  carpeta_ = Carpeta(entorno_.ruta_exe);
  ServiceCreate();
  config_ = std::make_unique<TAlmacenConfig>(CambiarExtension(entorno_.ruta_exe, ".ini"),
                                             flog_.get(), [this] { return version(); });
  despliegue_ = std::make_unique<TDespliegue>(carpeta_ + "despliegue.ini", flog_.get());
  static TEmisorUDP emisor_udp;
  TEmisorDatagramas& emisor = entorno_.emisor ? *entorno_.emisor : emisor_udp;
  std::vector<std::string> monitores;
  for (const std::string& m : Partir(despliegue_->Obtener("red", "difusion_monitores", "", true), ','))
    if (!Recortar(m).empty()) monitores.push_back(Recortar(m));
  TPautaEventos pauta;
  const int max_lineas = despliegue_->ObtenerEntero("red", "max_lineas_eventos", 2000, true);
  pauta.max_lineas = max_lineas > 0 ? static_cast<size_t>(max_lineas) : 2000;
  // Broadcast only where the deployment names an address for it: the
  // notices carry callers' numbers.
  notificador_ = std::make_unique<TNotificador>(emisor, Recortar(despliegue_->Obtener("red", "difusion", "", true)),
                                                std::move(monitores), pauta);
  notificador_->FijarRegistro(&registro_monitores_, *entorno_.reloj);
  if (const auto clave = LeerClaveOrdenes(despliegue_->Obtener("red", "clave", "", true)))
    notificador_->FijarClave(*clave, *entorno_.reloj);
  alertas_ = std::make_unique<TAlertasNulas>();
  ctx_ = std::make_unique<TContexto>(TContexto{*entorno_.reloj, *flog_, *config_, *despliegue_,
                                               *notificador_, *alertas_, carpeta_,
                                               carpeta_ + "serialcomm",
                                               ModoDepuracion(entorno_.ruta_exe)});
  if (entorno_.crear_alertas) {
    auto a = entorno_.crear_alertas(*ctx_, *this);
    if (a) {
      alertas_ = std::move(a);
      ctx_ = std::make_unique<TContexto>(TContexto{*entorno_.reloj, *flog_, *config_, *despliegue_,
                                                   *notificador_, *alertas_, carpeta_,
                                                   carpeta_ + "serialcomm",
                                                   ModoDepuracion(entorno_.ruta_exe)});
    }
  }
  if (entorno_.crear_bd) bd_ = entorno_.crear_bd(*ctx_);
  if (!bd_) bd_ = std::make_unique<TBaseDatosAusente>(carpeta_ + "data.fdb");
  if (entorno_.crear_servidor_udp) udp_ = entorno_.crear_servidor_udp(*this);
}

TOrbServNimbo::~TOrbServNimbo() {
  // Streams in flight are cut short: they read the logs and the control
  // thread that go now.
  transferencias_->Detener();
  ServiceDestroy();
  // The datagram server goes with the service object, after ServiceDestroy.
  udp_.reset();
}

void TOrbServNimbo::Log(const std::string& msg) { flog_->Add(msg); }

void TOrbServNimbo::DiarioSistema(int prioridad, const std::string& texto) noexcept {
  try {
    if (entorno_.diario_sistema) entorno_.diario_sistema(prioridad, texto);
  } catch (const std::exception&) {
    // The journal is a copy of the log's lines: the service goes on.
  }
}

void TOrbServNimbo::Latido() {
  if (entorno_.latido) entorno_.latido();
  if (!publicador_) return;
  publicador_->Latido();
  // A file that cannot be written is told once, and once when it works again.
  if (publicador_->error() != error_metricas_) {
    error_metricas_ = publicador_->error();
    LogSeguro(error_metricas_.empty() ? "Métricas: fichero " + publicador_->fichero() + " escrito de nuevo"
                                      : "Métricas: " + error_metricas_);
  }
}

void TOrbServNimbo::LogSeguro(const std::string& msg) noexcept { flog_->AddSeguro(msg); }

void TOrbServNimbo::ServiceCreate() {
  flog_ = std::make_unique<TFLog>("MAIN", carpeta_, *entorno_.reloj);
  LogSeguro("");
  LogSeguro("SERVICIO CREADO");
}

void TOrbServNimbo::ServiceAfterInstall() {
  LogSeguro("SERVICIO INSTALADO");
}

std::string TOrbServNimbo::version() const {
  std::lock_guard<std::mutex> l(cerrojo_identidad_);
  return version_;
}
TDatosRed TOrbServNimbo::datos_red() const {
  std::lock_guard<std::mutex> l(cerrojo_identidad_);
  return datos_red_;
}

std::shared_ptr<THiloControl> TOrbServNimbo::control() {
  std::lock_guard<std::mutex> l(cerrojo_control_);
  return control_;
}

bool TOrbServNimbo::ServiceStart() {
  try {
    Log("INICIANDO SERVICIO ...");
    DifundirArranque("servicio", "iniciado");
    if (ctx_->depuracion) entorno_.reloj->Dormir(milliseconds(8000));
    const std::string ini = config_->ruta();
    const std::string antiguo = carpeta_ + "_OrbServTelaviso.ini";
    if (!ExisteFichero(ini) && ExisteFichero(antiguo)) std::rename(antiguo.c_str(), ini.c_str());
    const std::string version = VersionFichero(entorno_.ruta_exe);
    {
      std::lock_guard<std::mutex> l(cerrojo_identidad_);
      version_ = version;
    }
    DifundirArranque("version", version);
    const std::string nserie = config_->LeerNSerie();
    const std::string codinst =
        entorno_.codigo_instalacion ? entorno_.codigo_instalacion() : CodigoInstalacion();
    identidad_.FijarInicio(nserie, codinst);
  } catch (const std::exception& e) {
    // The framework records the failure and the service ends up stopped.
    LogSeguro(std::string("Error en ServiceStart: ") + e.what());
    std::fprintf(stderr, "Error en ServiceStart: %s\n", e.what());
    return false;
  }

  try {
    TDatosRed red;
    for (int intento = 0; red.IP.empty() && intento < 5; ++intento)
      red = entorno_.leer_datos_red ? entorno_.leer_datos_red() : LeerDatosRed();
    {
      std::lock_guard<std::mutex> l(cerrojo_identidad_);
      datos_red_ = red;
    }
    TReloj& reloj = *entorno_.reloj;
    const auto linea_gmt = [&] {
      return "H. GMT: " + FormatearFechaUTC("dd/mm/yyyy HH:nn:ss", AhoraUTC(reloj));
    };
    const auto linea_local = [&] {
      const TInstante ahora = reloj.Ahora();
      return "H. LOCAL: " + FormatearFecha("dd/mm/yyyy HH:nn:ss", ahora) +
             " / UTC: " + std::to_string(DiferenciaUTC(ahora));
    };
    const std::string equipo = "EQUIPO: " + datos_red_.nombre + " / IP: " + datos_red_.IP;
    Log(equipo);
    Log("VERSION: " + version_);
    Log("TIMESTAMP: " + FormatearFecha("yyyy.mm.dd.HHnn", FechaFichero(entorno_.ruta_exe)));
    Log(linea_gmt());
    Log(linea_local());
    const std::string nserie = identidad_.nserie_minusculas();
    const std::string codinst = identidad_.codinst();
    Log("NUM. SERIE: " + nserie);
    Log("COD. INSTALACIÓN: " + codinst);

    Metricas().Iniciar(reloj.Ahora(), version_);
    // Off unless the installation asks for it (the package does).
    // A relative path lies in the installation folder, which the unit may write.
    std::string fichero_metricas = Recortar(despliegue_->Obtener("metricas", "fichero", "", true));
    if (!fichero_metricas.empty() && fichero_metricas[0] != '/') fichero_metricas = carpeta_ + fichero_metricas;
    if (!publicador_ && (!fichero_metricas.empty() || entorno_.estado_sistema)) {
      publicador_ = std::make_unique<TPublicadorMetricas>(Metricas(), reloj, fichero_metricas,
                                                          entorno_.estado_sistema);
      if (!fichero_metricas.empty()) Log("MÉTRICAS: " + fichero_metricas);
    }

    std::shared_ptr<THiloControl> hc = control();
    if (!hc) {
      TDependenciasControl d{*ctx_, *bd_, version_, {}, {}, entorno_.resolver, {}, [this] { Latido(); }};
      if (entorno_.crear_pool)
        d.crear_pool = [this](std::function<TConfigModem()> c) {
          return entorno_.crear_pool(*ctx_, *bd_, std::move(c));
        };
      d.notificar_config = [this] { NotificarConfigClientes(); };
      d.identidad = &identidad_;
      d.codigo_instalacion = entorno_.codigo_instalacion;
      if (entorno_.crear_hilo_envio)
        d.crear_hilo_envio = [this](THiloControl& h) {
          return entorno_.crear_hilo_envio(*ctx_, *bd_, h);
        };
      hc = std::make_shared<THiloControl>(std::move(d));
      std::lock_guard<std::mutex> l(cerrojo_control_);
      control_ = hc;
    }
    const std::string cuerpo = equipo + "\r\nVERSION: " + version_ + "\r\n" + linea_gmt() + "\r\n" +
                               linea_local() + "\r\nNUM. SERIE: " + nserie +
                               "\r\nCOD. INSTALACIÓN: " + codinst;
    hc->Start();
    Log("SERVICIO INICIADO");
    DiarioSistema(5, "SERVICIO INICIADO: versión " + version_ + ", equipo " + datos_red_.nombre);
    if (!ctx_->depuracion) ctx_->alertas.EnviarAlerta("SERVICIO INICIADO", cuerpo);
    DifundirArranque("ip", datos_red_.IP);
    DifundirArranque("ruta_datos", hc->ruta_datos());
  } catch (const std::exception& e) {
    // Whatever failed here, the service still counts as started.
    LogSeguro(std::string("Error en ServiceStart: ") + e.what());
  }
  return true;
}

void TOrbServNimbo::DifundirArranque(const std::string& clave, const std::string& valor) {
  try {
    notificador_->NotificarClientes(kCodServicio, clave, valor);
  } catch (const std::exception& e) {
    // At boot the network may not be up yet (no route to the broadcast
    // address): monitors learn the state from their next probe, while a
    // failed start would leave every call unanswered until someone restarts.
    LogSeguro("Error en ServiceStart -> NotificarClientes: " + std::string(e.what()));
  }
}

void TOrbServNimbo::PedirParada() {
  std::lock_guard<std::mutex> l(cerrojo_parada_);
  parada_pedida_ = true;
  cv_parada_.notify_all();
}

void TOrbServNimbo::ServiceExecute() {
  std::unique_lock<std::mutex> l(cerrojo_parada_);
  cv_parada_.wait(l, [this] { return parada_pedida_; });
}

void TOrbServNimbo::ServiceStop() {
  try {
    notificador_->NotificarClientes(kCodServicio, "servicio", "deteniendo");
  } catch (const std::exception& e) {
    // A notice that cannot be sent must not leave the modems and the upload
    // running behind a service that no longer answers for them.
    LogSeguro(std::string("Error en ServiceStop: ") + e.what());
  }
  LogSeguro("ServiceStop -> DETENIENDO SERVICIO CONTROL");
  if (std::shared_ptr<THiloControl> hc = control()) {
    hc->FijarParando();
    hc->Terminate();
    hc->WaitFor();
  }
}

void TOrbServNimbo::ServiceShutdown() {
  LogSeguro("ServiceShutdown -> DETENIENDO SERVICIO");
  ServiceStop();
}

void TOrbServNimbo::ServiceDestroy() {
  // Each step on its own: a failed notice still lets the stop e-mail go and
  // the threads be released.
  try {
    notificador_->NotificarClientes(kCodServicio, "servicio", "detenido");
  } catch (const std::exception& e) {
    LogSeguro(std::string("Error en ServiceDestroy: ") + e.what());
  }
  try {
    if (!ctx_->depuracion)
    {
      const TDatosRed red = datos_red();
      ctx_->alertas.EnviarAlerta("SERVICIO DETENIDO", "EQUIPO: " + red.nombre + " / IP: " + red.IP);
    }
  } catch (const std::exception& e) {
    // The threads are released below whether or not the e-mail went.
    LogSeguro(std::string("Error en ServiceDestroy -> EnviarAlerta: ") + e.what());
  }
  // The alert thread's messages read the host name, the serial and the
  // control thread: it ends here, before they go. Alerts raised from now on
  // (the control thread's release) are ignored.
  try {
    ctx_->alertas.Cerrar();
  } catch (const std::exception& e) {
    LogSeguro(std::string("Error en ServiceDestroy -> Cerrar: ") + e.what());
  }
  std::shared_ptr<THiloControl> hc;
  {
    std::lock_guard<std::mutex> l(cerrojo_control_);
    hc = std::move(control_);
  }
  // The modems answer calls up to here, while the rest of the stop waited
  // on the platform and the mail server; now each stops whole.
  if (hc) hc->PararModems(kPlazoParadaModems);
  LogSeguro("ServiceDestroy -> ADIOS");
  DiarioSistema(5, "SERVICIO DETENIDO");
  hc.reset();  // releases the control thread and with it the upload thread
}

void TOrbServNimbo::FijarEjecutorPrincipal(std::function<void(std::function<void()>)> ejecutor) {
  ejecutor_ = std::move(ejecutor);
}

void TOrbServNimbo::EnviarLineas(const std::string& fichero, const std::string& ip,
                                 uint16_t puerto, const std::atomic<bool>* cancelada) {
  notificador_->EnviarEventos(fichero, ip, puerto, *entorno_.reloj, cancelada);
}

void TOrbServNimbo::PedirEventos(const std::string& ip, const std::string& aviso,
                                 std::function<void(const std::atomic<bool>&)> envio) {
  const auto resultado = transferencias_->Encargar(
      ip, [this, aviso, envio = std::move(envio)](const std::atomic<bool>& cancelada) {
        try {
          Log(aviso);
          envio(cancelada);
        } catch (const std::exception& e) {
          LogSeguro(std::string("ERROR: ") + e.what());
        }
      });
  const char* motivo = nullptr;
  switch (resultado) {
    case TTransferencias::TResultado::aceptada: return;
    case TTransferencias::TResultado::en_curso: motivo = "ya se le están enviando"; break;
    case TTransferencias::TResultado::saturado: motivo = "demasiados envíos en curso"; break;
    case TTransferencias::TResultado::detenido: motivo = "el servicio se está deteniendo"; break;
  }
  const TPlegadoLineas::TDecision d = plegado_rechazos_.Decidir(ip, entorno_.reloj->Ahora());
  if (!d.escribir) return;
  if (d.omitidas > 0)
    Log("Peticiones de eventos de " + (d.compartida ? std::string("varios remitentes") : ip) +
        " rechazadas y no anotadas: " + std::to_string(d.omitidas));
  Log("Petición de eventos de " + ip + " rechazada: " + motivo);
}

void TOrbServNimbo::NotificarEventosMain(const std::string& ip, uint16_t puerto) {
  EnviarLineas(flog_->FicheroActual(), ip, puerto);
}

void TOrbServNimbo::NotificarEventosEnvio(const std::string& ip, uint16_t puerto) {
  std::shared_ptr<THiloControl> hc = control();
  if (!hc) return;
  EnviarLineas(hc->FicheroEnvios(), ip, puerto);
}

void TOrbServNimbo::NotificarConfigClientes() {
  // Each value is read when its turn comes, in the order of the broadcasts.
  notificador_->NotificarClientes(kCodConfig, "nserie", nserie());
  notificador_->NotificarClientes(kCodConfig, "email_alertas", config_->LeerEmailAlertas());
  std::vector<std::string> lista;
  config_->LeerPuertosExcluir(lista);
  notificador_->NotificarClientes(kCodConfig, "puertos_excluir", TAlmacenConfig::TextoListaComas(lista));
  notificador_->NotificarClientes(kCodConfig, "max_intentos", std::to_string(config_->LeerMaxIntentos()));
}
