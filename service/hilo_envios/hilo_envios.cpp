#include "service/hilo_envios/hilo_envios.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "common/protocolo.h"
#include "common/rutas.h"
#include "common/texto.h"
#include "service/WebServiceM2M/WebServiceM2M.h"
#include "service/metricas/metricas.h"

using namespace std::chrono;

namespace {
constexpr size_t kFilasLote = 10;  // the statement's "first 10"
}  // namespace

// What one batch found; its counters are written by the uploads that run
// side by side.
struct THiloEnvio::TLote {
  std::vector<TContactoPendiente> filas;
  std::atomic<size_t> siguiente{0};
  std::atomic<int> procesados{0}, fallidos{0}, aceptados{0};
  // Accepted records waiting for their mark (ID, IDWEB); guarded by
  // cerrojo_marcas. cerrojo_escritura is held by the upload that writes them.
  std::mutex cerrojo_marcas, cerrojo_escritura;
  std::vector<std::pair<int64_t, int64_t>> marcas;
};

THiloEnvio::THiloEnvio(TContexto& ctx, TBaseDatosEnvios& bd, TEnviadorLecturas& enviador)
    : ctx_(ctx), bd_(bd), enviador_(enviador), flog_("ENVÍOS", TCarpetaLogs{ctx.CarpetaLogs()}, ctx.reloj) {
  Anotar("Creado hilo envíos");
}

THiloEnvio::THiloEnvio(TContexto& ctx, TBaseDatosEnvios& bd,
                       std::unique_ptr<TEnviadorLecturas> enviador)
    : ctx_(ctx),
      bd_(bd),
      enviador_propio_(std::move(enviador)),
      enviador_(*enviador_propio_),
      flog_("ENVÍOS", TCarpetaLogs{ctx.CarpetaLogs()}, ctx.reloj) {
  Anotar("Creado hilo envíos");
}

THiloEnvio::~THiloEnvio() {
  Anotar("THiloEnvio.Destroy");
  Terminate();
  WaitFor();
}

void THiloEnvio::Anotar(const std::string& msg) {
  try {
    flog_.Add(msg);
  } catch (const std::exception&) {
    // A full disk must not stop the uploads; the main log has its own lines.
  }
}

void THiloEnvio::Start() {
  if (iniciado_.exchange(true)) return;
  hilo_ = std::thread([this] {
    Execute();
    DoTerminate();
  });
}

void THiloEnvio::Terminate() {
  if (terminado_.exchange(true)) return;
  enviador_.CortarEnCurso(steady_clock::now() + kGraciaParada);
  bd_.AvisoNuevos().Tocar();  // out of its wait at once
}

void THiloEnvio::WaitFor() {
  if (hilo_.joinable() && hilo_.get_id() != std::this_thread::get_id()) hilo_.join();
}

TInstante THiloEnvio::HoraEnvio() { return TInstante(TInstante::duration(hora_envio_.load())); }

milliseconds THiloEnvio::Pausa() const {
  milliseconds p = kPausaLotes;
  for (int i = 1; i < lotes_fallidos_ && p < kPausaMaxima; ++i) p *= 2;
  return std::min<milliseconds>(p, kPausaMaxima);
}

void THiloEnvio::Execute() {
  while (!terminado_) {
    try {
      Despertar();
    } catch (const std::exception& e) {
      // Outside the guarded steps of a batch (the settings file cannot be
      // read, say): the thread must outlive it. The next try comes after a
      // pause, and the control loop's watchdog sees that no batch ends.
      Anotar(std::string("Error en THiloEnvio.Execute: ") + e.what());
      proximo_lote_ = ctx_.reloj.Ahora() + Pausa();
      lleno_ = vacio_ = false;
    }
  }
}

void THiloEnvio::DoTerminate() {
  parando_ = true;
  Anotar("THiloEnvio.DoTerminate");
}

bool THiloEnvio::Despertar() {
  const bool avisado = bd_.AvisoNuevos().Esperar(ctx_.reloj, milliseconds(1000));
  if (terminado_) return false;
  try {
    // Our own attachments let go of the file: what the engine writes after
    // it is ours, and nobody else could write while we held it. The next
    // idle turn comes once that is over.
    if (bd_.SoltarInactivas()) {
      asentar_ = ctx_.reloj.Ahora() + kAsiento;
      proximo_lote_ = std::max(proximo_lote_, *asentar_);
    }
  } catch (const std::exception& e) {
    Anotar(std::string("Error en THiloEnvio.Execute -> SoltarInactivas: ") + e.what());
  }
  return Turno(avisado);
}

bool THiloEnvio::Turno(bool avisado) {
  const TInstante ahora = ctx_.reloj.Ahora();
  // The clock was set back: the pause counts from now, not from a moment
  // that may lie hours ahead.
  if (proximo_lote_ > ahora + Pausa()) proximo_lote_ = ahora + Pausa();
  // A new call does not cut short the pause of a platform that keeps
  // failing: each call would cost the oldest records an attempt.
  const bool debido = ahora > proximo_lote_ || lleno_ || (avisado && lotes_fallidos_ == 0);
  if (!debido) return false;
  if (!avisado && !lleno_ && vacio_ && ahora >= ultimo_lote_ && ahora - ultimo_lote_ < kRepaso) {
    const std::string huella = Huella();
    // The engine writes to the file for a few seconds after an attachment
    // of ours has gone: the fingerprint is taken again once that is over.
    const bool asentar = asentar_ && ahora >= *asentar_;
    if (asentar && !huella.empty()) {
      huella_ = huella;
      asentar_.reset();
    }
    if (!huella.empty() && huella == huella_) {
      // Nothing was pending and nobody has written since: the thread is
      // alive and has nothing to do, which the watchdog must not mistake
      // for a stall.
      hora_envio_ = ahora.time_since_epoch().count();
      proximo_lote_ = ahora + Pausa();
      return false;
    }
  }
  bool alguno = false;
  do {
    max_intentos_ = ctx_.config.LeerMaxIntentos();
    simultaneos_ = ctx_.config.LeerEnviosSimultaneos();
    if (!ProcesoEnvio()) {
      // Tried again after the next one-second pause.
      proximo_lote_ = ctx_.reloj.Ahora();
      lleno_ = vacio_ = false;
      return alguno;
    }
    alguno = true;
    // Taken once the batch has let go of the database, and again once the
    // engine's own writes after it are over.
    huella_ = Huella();
    ultimo_lote_ = ctx_.reloj.Ahora();
    asentar_ = ultimo_lote_ + kAsiento;
    hora_envio_ = ctx_.reloj.Ahora().time_since_epoch().count();
    proximo_lote_ = ctx_.reloj.Ahora() + Pausa();
  } while (lleno_ && !terminado_);
  return alguno;
}

std::string THiloEnvio::Huella() {
  const std::string bd = bd_.Huella();
  const std::string ajustes = HuellaFichero(ctx_.config.ruta());
  if (bd.empty() || ajustes.empty()) return "";
  return bd + "|" + ajustes;
}

bool THiloEnvio::ProcesoEnvio() {
  TLote lote;
  try {
    lote.filas = bd_.LeerPendientes(max_intentos_);
  } catch (const std::exception& e) {
    Anotar(std::string("Error en ProcesoEnvio: ") + e.what() + "(SQL: \"" +
           bd_.TextoPendientes(max_intentos_) + "\r\n\")");
    try {
      bd_.TerminarLote();
    } catch (const std::exception& e2) {
      Anotar(std::string("Error en ProcesoEnvio -> TerminarLote: ") + e2.what());
    }
    return false;
  }
  if (!lote.filas.empty()) {
    std::vector<int64_t> ids;
    for (const TContactoPendiente& f : lote.filas) ids.push_back(f.id);
    try {
      // Counted before any upload: a stop or a crash in the middle of the
      // batch still leaves each record's attempt counted.
      bd_.SumarIntentos(ids);
    } catch (const std::exception&) {
      // Counting the attempt is best effort: the uploads go ahead.
    }
    const auto trabajar = [this, &lote] {
      for (;;) {
        // No upload starts once the thread is asked to end: the record keeps
        // its attempt and waits for the next start.
        if (terminado_) return;
        const size_t i = lote.siguiente++;
        if (i >= lote.filas.size()) return;
        SubirFila(lote.filas[i], lote);
      }
    };
    const size_t n = std::min(lote.filas.size(), static_cast<size_t>(std::max(simultaneos_, 1)));
    std::vector<std::thread> otros;
    for (size_t k = 1; k < n; ++k) otros.emplace_back(trabajar);
    trabajar();
    for (std::thread& t : otros) t.join();
  }
  // Counted on the batch's own attachment, before it is let go: attaching
  // the embedded engine again right after it went fails ("incompatible
  // engine instance") and would hold the file against the modems.
  ContarPendientes(lote);
  try {
    bd_.TerminarLote();
  } catch (const std::exception& e) {
    Anotar(std::string("Error en ProcesoEnvio -> TerminarLote: ") + e.what());
  }
  TrasLote(lote);
  return true;
}

void THiloEnvio::SubirFila(const TContactoPendiente& f, TLote& lote) {
  ++lote.procesados;
  const std::string id = std::to_string(f.id);
  const std::string ter = Recortar(f.ter).empty() ? std::string("0") : f.ter;
  try {
    const int64_t r = enviador_.EnviarLectura(f.utc, f.tel, ter, f.fh);
    if (r > 0) {
      ++lote.aceptados;
      const TInstante ahora = ctx_.reloj.Ahora();
      Metricas().Aceptada(duration<double>(ahora - f.fh).count(), ahora);
      // A line that cannot be written must not leave the record pending:
      // the platform would receive it again.
      Anotar("Enviado registro con ID: " + id + " -> IDWEB: " + std::to_string(r));
      Marcar(lote, f.id, r);
    } else {
      ++lote.fallidos;
      Metricas().FalloEnvio(TFalloPlataforma::rechazo, ctx_.reloj.Ahora());
      Anotar("Error en envío de lectura con ID: " + id + " -> Respuesta: " + std::to_string(r));
      // The query read INTENTOS before this attempt was counted.
      if (f.intentos + 1 >= max_intentos_) {
        Metricas().IntentosAgotados();
        ctx_.alertas.AlertaCliente("Agotados intentos de envío para lectura con ID " + id);
      }
    }
  } catch (const std::exception& e) {
    const bool respuesta = dynamic_cast<const EErrorSoap*>(&e) != nullptr;
    Metricas().FalloEnvio(respuesta ? TFalloPlataforma::respuesta : TFalloPlataforma::transporte,
                          ctx_.reloj.Ahora());
    Anotar(std::string("Error en ProcesoEnvio -> EnviarLectura: ") + e.what());
  }
}

void THiloEnvio::Marcar(TLote& lote, int64_t id, int64_t idweb) {
  {
    std::lock_guard<std::mutex> l(lote.cerrojo_marcas);
    lote.marcas.emplace_back(id, idweb);
  }
  // Marked at once, so that a crash can send it again only in the moment of
  // one commit; uploads accepted meanwhile share that commit.
  std::lock_guard<std::mutex> escritura(lote.cerrojo_escritura);
  std::vector<std::pair<int64_t, int64_t>> marcas;
  {
    std::lock_guard<std::mutex> l(lote.cerrojo_marcas);
    marcas.swap(lote.marcas);
  }
  if (marcas.empty()) return;  // another upload wrote this one with its own
  try {
    bd_.MarcarEnviados(marcas);
  } catch (const std::exception& e) {
    // They stay pending, and the platform will receive them again.
    for (size_t i = 0; i < marcas.size(); ++i)
      Anotar(std::string("Error en ProcesoEnvio -> datos.Execute: ") + e.what());
  }
}

void THiloEnvio::ContarPendientes(const TLote& lote) {
  // An empty batch: nothing waits (and an idle store is not asked again).
  if (lote.filas.empty()) {
    Metricas().Pendientes(0);
    return;
  }
  try {
    const int64_t n = bd_.ContarPendientes(max_intentos_);
    if (n >= 0) Metricas().Pendientes(n);
  } catch (const std::exception& e) {
    Anotar(std::string("Error en ProcesoEnvio -> ContarPendientes: ") + e.what());
  }
}

void THiloEnvio::TrasLote(const TLote& lote) {
  const int procesados = lote.procesados, fallidos = lote.fallidos, aceptados = lote.aceptados;
  lleno_ = lote.filas.size() >= kFilasLote && procesados == aceptados;
  vacio_ = lote.filas.empty();
  if (procesados == 0 || aceptados > 0) {
    lotes_fallidos_ = 0;
    if (aceptados > 0) caida_ = false;
  } else {
    ++lotes_fallidos_;
  }
  if (procesados == 0) return;
  try {
    ctx_.notificador.NotificarClientes(kCodRefresco, "", "refresco");
  } catch (const std::exception& e) {
    // A notice that cannot be sent must not end the uploads.
    Anotar(std::string("Error en ProcesoEnvio -> NotificarClientes: ") + e.what());
  }
  if (!(fallidos == procesados && fallidos >= 2)) return;
  const TInstante ahora = ctx_.reloj.Ahora();
  // Once when the failures start, then at most once an hour while they last:
  // the upload log keeps every failure meanwhile.
  const auto desde = ahora > fh_alerta_soporte_ ? ahora - fh_alerta_soporte_ : fh_alerta_soporte_ - ahora;
  if (caida_ && desde < kIntervaloAlertaSoporte) return;
  caida_ = true;
  fh_alerta_soporte_ = ahora;
  try {
    ctx_.flog.Add(
        "Han fallado todos los envíos al servidor de los registros de llamadas -> Alertando...");
  } catch (const std::exception&) {
    // The alert still goes.
  }
  try {
    ctx_.alertas.AlertaSoporte("Han fallado todos los envíos al servidor de los registros de llamadas");
  } catch (const std::exception& e) {
    Anotar(std::string("Error en ProcesoEnvio -> AlertaSoporte: ") + e.what());
  }
}
