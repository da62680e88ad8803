#pragma once
// The service object: root of the process. It owns the main log, the
// datagram server and the control thread, and runs the service's handlers
// (create, start, execute, stop, shutdown, destroy).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/datos_red.h"
#include "service/hilo_control/hilo_control.h"
#include "service/main/transferencias.h"
#include "service/metricas/publicador.h"
#include "service/nucleo/contexto.h"

class TOrbServNimbo;

// The datagram server: listens from its creation until its destruction.
class TServidorDatagramas {
 public:
  virtual ~TServidorDatagramas() = default;
};

// Everything the service object builds on, so that tests can replace the
// side effects (clock, datagrams, e-mail, database, modems, name lookup).
struct TEntornoServicio {
  std::string ruta_exe;  // the running executable; everything else lies beside it
  TReloj* reloj = nullptr;
  TEmisorDatagramas* emisor = nullptr;
  std::function<TDatosRed()> leer_datos_red;        // empty: LeerDatosRed
  std::function<std::string()> codigo_instalacion;  // empty: CodigoInstalacion
  // Builders of the parts that need the context.
  // The alert sender also reads the service's host name and serial.
  std::function<std::unique_ptr<TAlertas>(TContexto&, TOrbServNimbo&)> crear_alertas;
  std::function<std::unique_ptr<TBaseDatos>(TContexto&)> crear_bd;
  std::function<std::unique_ptr<TPoolBase>(TContexto&, TBaseDatos&, std::function<TConfigModem()>)>
      crear_pool;
  std::function<std::unique_ptr<THiloEnvioBase>(TContexto&, TBaseDatos&, THiloControl&)>
      crear_hilo_envio;
  TResolutor resolver;
  // Fed by the control loop at every wake-up (the systemd watchdog).
  std::function<void()> latido;
  // The unit's status line (sd_notify STATUS=); empty: none is sent.
  std::function<void(const std::string&)> estado_sistema;
  // A start, stop or alert line for the system journal; empty: none.
  std::function<void(int prioridad, const std::string&)> diario_sistema;
  // Builds the datagram server (empty: no server, as in unit tests).
  std::function<std::unique_ptr<TServidorDatagramas>(TOrbServNimbo&)> crear_servidor_udp;
};

class TOrbServNimbo {
 public:
  // ServiceCreate runs here; the datagram server starts listening.
  explicit TOrbServNimbo(TEntornoServicio entorno);
  // ServiceDestroy runs here.
  ~TOrbServNimbo();
  TOrbServNimbo(const TOrbServNimbo&) = delete;
  TOrbServNimbo& operator=(const TOrbServNimbo&) = delete;

  // Handlers, each on the thread the service framework gives it.
  void ServiceAfterInstall();
  bool ServiceStart();  // false: the start failed and the service ends stopped
  void ServiceExecute();  // returns once a stop was requested
  void ServiceStop();
  void ServiceShutdown();

  // Stop request from the framework (SIGTERM, SIGINT); wakes ServiceExecute.
  void PedirParada();

  // One received datagram (main thread).
  void UDPUDPRead(const std::string& ip, uint16_t puerto, const std::string& datos);
  void NotificarEventosMain(const std::string& ip, uint16_t puerto);
  void NotificarEventosEnvio(const std::string& ip, uint16_t puerto);
  void NotificarConfigClientes();
  // Waits until the event streams in flight have been sent.
  void EsperarTransferencias() { transferencias_->Esperar(); }

  // The main thread's hand-off: the datagram server calls this from its
  // listener threads; the function runs on the main thread and the call
  // returns when it has run.
  void FijarEjecutorPrincipal(std::function<void(std::function<void()>)> ejecutor);
  std::function<void(std::function<void()>)>& ejecutor_principal() { return ejecutor_; }

  TFLog* flog() { return flog_.get(); }
  TContexto& ctx() { return *ctx_; }
  // The monitors that signed a command lately: the datagram server fills it,
  // the notices go to it.
  TRegistroMonitores& registro_monitores() { return registro_monitores_; }
  // Version and network data found at start; read by the main and control
  // threads while the service thread may still be writing them.
  std::string version() const;
  // The installation's identity (serial, code, platform instance): found at
  // start, refreshed by the control loop, read by the command handler and
  // the upload thread.
  TIdentidad& identidad() { return identidad_; }
  // The serial in the settings' lower case, as the replies to monitors and
  // the start-up banner carry it.
  std::string nserie() const { return identidad_.nserie_minusculas(); }
  std::string codinst() const { return identidad_.codinst(); }
  TDatosRed datos_red() const;
  std::shared_ptr<THiloControl> control();

 private:
  void ServiceCreate();
  void ServiceDestroy();
  void Log(const std::string& msg);
  // Log from an error path: a line that cannot be written is dropped.
  void LogSeguro(const std::string& msg) noexcept;
  // The control loop's heartbeat: the systemd watchdog, then the figures.
  void Latido();
  void DiarioSistema(int prioridad, const std::string& texto) noexcept;
  // A start-up notice; one that cannot be sent is logged and the start goes on.
  void DifundirArranque(const std::string& clave, const std::string& valor);
  void EnviarLineas(const std::string& fichero, const std::string& ip, uint16_t puerto,
                    const std::atomic<bool>* cancelada = nullptr);
  // "dame_eventos=": the stream goes beside the command path (see
  // TTransferencias); `aviso` is logged just before it is read.
  void PedirEventos(const std::string& ip, const std::string& aviso,
                    std::function<void(const std::atomic<bool>&)> envio);
  // "RX COMANDO: " line, folded for a flood of datagrams that are no command
  // and for repeats of the same command; control characters escaped.
  void AnotarRecibido(const std::string& texto, const std::string& ip, bool conocido);

  TEntornoServicio entorno_;
  std::string carpeta_;
  std::unique_ptr<TFLog> flog_;
  std::unique_ptr<TAlmacenConfig> config_;
  std::unique_ptr<TDespliegue> despliegue_;
  TRegistroMonitores registro_monitores_;
  std::unique_ptr<TNotificador> notificador_;
  // Its thread reads identidad_, datos_red_ and control_, declared after it
  // and so destroyed before it: ServiceDestroy closes it first.
  std::unique_ptr<TAlertas> alertas_;
  std::unique_ptr<TContexto> ctx_;
  std::unique_ptr<TBaseDatos> bd_;
  std::unique_ptr<TServidorDatagramas> udp_;

  TIdentidad identidad_;
  mutable std::mutex cerrojo_identidad_;  // guards version_, datos_red_
  std::string version_;
  TDatosRed datos_red_;

  std::mutex cerrojo_control_;  // guards control_ (service thread writes, main thread reads)
  std::shared_ptr<THiloControl> control_;

  std::mutex cerrojo_parada_;  // guards parada_pedida_
  std::condition_variable cv_parada_;
  bool parada_pedida_ = false;

  std::function<void(std::function<void()>)> ejecutor_;

  // Made at start when [metricas] fichero is set or systemd listens; only
  // the control thread's heartbeat uses it, and it outlives that thread.
  std::unique_ptr<TPublicadorMetricas> publicador_;
  std::string error_metricas_;  // the last failure told in the log

  // Per sender, a minute's worth of lines: the first 20 unknown datagrams,
  // one refused event request.
  TPlegadoLineas plegado_desconocidos_{20, std::chrono::seconds(60)};
  TPlegadoLineas plegado_rechazos_{1, std::chrono::seconds(60)};
  // Per sender and text, the first few repeats of a command a minute: a
  // monitor that probes, or a flood of one command, writes a count instead.
  TPlegadoLineas plegado_ordenes_{5, std::chrono::seconds(60)};
  TInstante ultima_revision_plegado_{};  // the datagram handler's (one datagram at a time)
  // Last member: its streams use the others, so it goes first.
  std::unique_ptr<TTransferencias> transferencias_ = std::make_unique<TTransferencias>();
};
