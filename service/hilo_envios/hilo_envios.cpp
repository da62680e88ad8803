#include "service/hilo_envios/hilo_envios.h"

#include "common/protocolo.h"
#include "common/texto.h"

using namespace std::chrono;

THiloEnvio::THiloEnvio(TContexto& ctx, TBaseDatosEnvios& bd, TEnviadorLecturas& enviador)
    : ctx_(ctx), bd_(bd), enviador_(enviador), flog_("ENVÍOS", ctx.carpeta, ctx.reloj) {
  Anotar("Creado hilo envíos");
}

THiloEnvio::THiloEnvio(TContexto& ctx, TBaseDatosEnvios& bd,
                       std::unique_ptr<TEnviadorLecturas> enviador)
    : ctx_(ctx),
      bd_(bd),
      enviador_propio_(std::move(enviador)),
      enviador_(*enviador_propio_),
      flog_("ENVÍOS", ctx.carpeta, ctx.reloj) {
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
    try {
      Execute();
    } catch (const std::exception& e) {
      // Outside the guarded steps of a batch: the thread ends, and the
      // control loop's watchdog reports the stalled upload.
      Anotar(std::string("Error en THiloEnvio.Execute: ") + e.what());
    }
    DoTerminate();
  });
}

void THiloEnvio::Terminate() { terminado_ = true; }

void THiloEnvio::WaitFor() {
  if (hilo_.joinable() && hilo_.get_id() != std::this_thread::get_id()) hilo_.join();
}

TInstante THiloEnvio::HoraEnvio() { return TInstante(TInstante::duration(hora_envio_.load())); }

void THiloEnvio::Execute() {
  while (!terminado_) Despertar();
}

void THiloEnvio::DoTerminate() {
  parando_ = true;
  Anotar("THiloEnvio.DoTerminate");
}

bool THiloEnvio::Despertar() {
  ctx_.reloj.Dormir(milliseconds(1000));
  if (terminado_) return false;
  if (!(ctx_.reloj.Ahora() > HoraEnvio() + seconds(5))) return false;
  max_intentos_ = ctx_.config.LeerMaxIntentos();
  if (!ProcesoEnvio()) return false;
  hora_envio_ = ctx_.reloj.Ahora().time_since_epoch().count();
  return true;
}

bool THiloEnvio::ProcesoEnvio() {
  std::vector<TContactoPendiente> filas;
  try {
    filas = bd_.LeerPendientes(max_intentos_);
  } catch (const std::exception& e) {
    Anotar(std::string("Error en ProcesoEnvio: ") + e.what() + "(SQL: \"" +
           bd_.TextoPendientes(max_intentos_) + "\r\n\")");
    return false;
  }
  int procesados = 0, fallidos = 0;
  for (const TContactoPendiente& f : filas) {
    ++procesados;
    const std::string id = std::to_string(f.id);
    try {
      bd_.SumarIntento(f.id);
    } catch (const std::exception&) {
      // Counting the attempt is best effort: the upload goes ahead.
    }
    const std::string ter = Recortar(f.ter).empty() ? std::string("0") : f.ter;
    try {
      const int64_t r = enviador_.EnviarLectura(f.utc, f.tel, ter, f.fh);
      if (r > 0) {
        // A line that cannot be written must not leave the record pending:
        // the platform would receive it again.
        Anotar("Enviado registro con ID: " + id + " -> IDWEB: " + std::to_string(r));
        try {
          bd_.MarcarEnviado(f.id, r);
        } catch (const std::exception& e) {
          Anotar(std::string("Error en ProcesoEnvio -> datos.Execute: ") + e.what());
        }
      } else {
        ++fallidos;
        Anotar("Error en envío de lectura con ID: " + id + " -> Respuesta: " + std::to_string(r));
        // The query read INTENTOS before this attempt was counted.
        if (f.intentos + 1 >= max_intentos_)
          ctx_.alertas.AlertaCliente("Agotados intentos de envío para lectura con ID " + id);
      }
    } catch (const std::exception& e) {
      Anotar(std::string("Error en ProcesoEnvio -> EnviarLectura: ") + e.what());
    }
  }
  if (procesados > 0) {
    try {
      ctx_.notificador.NotificarClientes(kCodRefresco, "", "refresco");
    } catch (const std::exception& e) {
      // A notice that cannot be sent must not end the uploads.
      Anotar(std::string("Error en ProcesoEnvio -> NotificarClientes: ") + e.what());
    }
    if (fallidos == procesados && fallidos >= 2) {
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
  }
  return true;
}
