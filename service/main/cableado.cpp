#include "service/main/cableado.h"

#include <atomic>
#include <cstdlib>

#include "service/funciones_datos/base_datos_firebird.h"
#include "service/hilo_envios/hilo_envios.h"
#include "service/funcionesred/alertas_cola.h"
#include "service/funcionesred/correo.h"
#include "service/funcionesred/correo_curl.h"
#include "service/main/marco.h"
#include "service/main/servidor_udp.h"
#include "service/metricas/metricas.h"
#include "service/hilo_control/pool_modems.h"

namespace {

// A message the mail server did not take leaves a line in the main log: an
// alert that never arrives must at least be seen by whoever reads the logs.
// The line names the server, never the account's password. Each message,
// taken or not, is counted in the service's figures and leaves a line in the
// system journal.
class TTransporteAnotado final : public TTransporteCorreo {
 public:
  TTransporteAnotado(TFLog& flog, std::unique_ptr<TTransporteCorreo> dentro)
      : flog_(flog), dentro_(std::move(dentro)) {}
  bool Enviar(const TCuentaCorreo& cuenta, const TMensajeCorreo& mensaje) override {
    if (dentro_->Enviar(cuenta, mensaje)) {
      Metricas().AlertaEnviada();
      AnotarDiarioSistema(TPrioridadDiario::aviso, "ALERTA: " + mensaje.asunto);
      return true;
    }
    Metricas().AlertaPerdida(TAlertaPerdida::rechazada);
    AnotarDiarioSistema(TPrioridadDiario::error, "ALERTA NO ENVIADA: " + mensaje.asunto);
    try {
      flog_.Add("No se pudo enviar el correo de alerta \"" + mensaje.asunto + "\" por el servidor " +
                cuenta.servidor + ":" + std::to_string(cuenta.puerto));
    } catch (const std::exception&) {
      // The log is out of reach too: the alert stays best effort.
    }
    return false;
  }

 private:
  TFLog& flog_;
  std::unique_ptr<TTransporteCorreo> dentro_;
};

}  // namespace

// The footer names the host found at start; support alerts carry the serial
// the control thread holds (the one read at start until its first pass).
// The messages leave from a thread of their own, so no modem waits on the
// mail server. Those callbacks read the service object: ServiceDestroy
// closes the queue (and joins its thread) before the control thread and the
// identity go. The queue's close cuts a message stalled on the server short
// through the transport's cancel flag.
std::unique_ptr<TAlertas> CrearAlertasCorreo(TContexto& ctx, TOrbServNimbo& s) {
  auto cancelado = std::make_shared<std::atomic<bool>>(false);
  auto correo = std::make_unique<TAlertasCorreo>(
      ctx.reloj, ctx.config, ctx.despliegue, [&s] { return s.datos_red().nombre; },
      [&s] {
        const std::shared_ptr<THiloControl> hc = s.control();
        const std::string ns = hc ? hc->nserie() : std::string();
        return ns.empty() ? s.nserie() : ns;
      },
      std::make_unique<TTransporteAnotado>(ctx.flog, std::make_unique<TTransporteCorreoCurl>(cancelado)));
  return std::make_unique<TAlertasEnCola>(std::move(correo), ctx.reloj, ctx.flog,
                                          [cancelado] { *cancelado = true; });
}

TEntornoServicio EntornoProduccion(const std::string& ruta_exe, TColaPrincipal& cola) {
  TEntornoServicio e;
  e.ruta_exe = ruta_exe;
  e.crear_alertas = CrearAlertasCorreo;
  e.latido = AvisarVigilante;
  // The status line only for systemd: a copy run by hand formats nothing.
  if (const char* s = std::getenv("NOTIFY_SOCKET"); s && *s) e.estado_sistema = AvisarEstado;
  e.diario_sistema = [](int prioridad, const std::string& texto) {
    AnotarDiarioSistema(static_cast<TPrioridadDiario>(prioridad), texto);
  };
  e.crear_bd = [](TContexto& ctx) -> std::unique_ptr<TBaseDatos> {
    return std::make_unique<TBaseDatosFirebird>(ctx);
  };
  e.crear_pool = [](TContexto& ctx, TBaseDatos& bd, std::function<TConfigModem()> config)
      -> std::unique_ptr<TPoolBase> {
    return std::make_unique<TPoolModems>(ctx, FabricaModemsSerie(ctx, bd, std::move(config)));
  };
  // The upload thread reads the installation's identity through the control
  // thread, which refreshes it, and uploads with its own platform client.
  e.crear_hilo_envio = [](TContexto& ctx, TBaseDatos& bd, THiloControl& hc)
      -> std::unique_ptr<THiloEnvioBase> {
    auto* envios = dynamic_cast<TBaseDatosEnvios*>(&bd);
    if (!envios) throw std::runtime_error("el almacén de llamadas no admite envíos");
    return std::make_unique<THiloEnvio>(ctx, *envios,
                                        std::make_unique<TClientePlataforma>(ctx, hc.identidad()));
  };
  // Every datagram is handled on the main thread, which runs the queue's
  // loop until the service thread ends.
  e.crear_servidor_udp = [&cola](TOrbServNimbo& s) {
    s.FijarEjecutorPrincipal([&cola](std::function<void()> f) { cola.Ejecutar(std::move(f)); });
    return CrearServidorUDP(s, s.ejecutor_principal());
  };
  return e;
}
