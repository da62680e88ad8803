#pragma once
// The service's supervisor. About every ten seconds a control pass refreshes
// the installation identity (first pass of each day), makes sure the
// database exists with the current schema, re-reads the modem settings,
// keeps the modem pool populated and supervises the upload thread.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "service/config/config.h"
#include "service/funciones_datos/base_datos.h"
#include "service/nucleo/contexto.h"
#include "service/nucleo/identidad.h"

// The modem pool as the control thread drives it.
class TPoolBase {
 public:
  virtual ~TPoolBase() = default;
  virtual bool Vacio() = 0;
  virtual void ConectarModems() = 0;
  virtual void DesconectarModems() = 0;
  virtual void ResetearModem(const std::string& puerto) = 0;
  virtual void GrabarNumeroSIM(const std::string& puerto, const std::string& numero) = 0;
  virtual void NotificarEstadoCliente(const std::string& ip, uint16_t puerto,
                                      const std::string& ruta_datos, const std::string& codinst) = 0;
  virtual void NotificarEventosModem(const std::string& ip, uint16_t puerto,
                                     const std::string& puertomodem) = 0;
};

// The upload thread as the control thread supervises it.
class THiloEnvioBase {
 public:
  virtual ~THiloEnvioBase() = default;
  virtual void Start() = 0;
  virtual void Terminate() = 0;  // asks the thread to end; returns at once
  virtual void WaitFor() = 0;    // waits until it has ended
  virtual bool Suspendido() = 0;
  // When its last batch pass could read the database; zero before the first.
  virtual TInstante HoraEnvio() = 0;
  virtual TFLog& flog() = 0;
};

class THiloControl;

// How the platform instance is found: the first IPv4 address of a host.
using TResolutor = std::function<std::string(const std::string& host)>;

struct TDependenciasControl {
  TContexto& ctx;
  TBaseDatos& bd;
  std::string version;  // the running service's version text
  // Builds the pool; it receives a reader of the current modem settings.
  std::function<std::unique_ptr<TPoolBase>(std::function<TConfigModem()>)> crear_pool;
  // Builds the upload thread (created suspended); empty: no upload thread.
  std::function<std::unique_ptr<THiloEnvioBase>(THiloControl&)> crear_hilo_envio;
  TResolutor resolver;  // empty: the system resolver
  // Broadcasts the configuration to monitors (the service object's
  // NotificarConfigClientes).
  std::function<void()> notificar_config;
  // Called at every wake-up of the loop: the service manager's watchdog
  // (empty: nobody watches).
  std::function<void()> latido;
  // The installation's identity that the service object owns; empty: the
  // control thread keeps one of its own (tests of the loop alone).
  TIdentidad* identidad = nullptr;
  std::function<std::string()> codigo_instalacion{};  // empty: CodigoInstalacion
};

class THiloControl {
 public:
  // The longest an idle service goes without testing the database.
  static constexpr std::chrono::minutes kRepasoBD{5};

  explicit THiloControl(TDependenciasControl deps);  // created suspended
  ~THiloControl();
  THiloControl(const THiloControl&) = delete;
  THiloControl& operator=(const THiloControl&) = delete;

  void Start();
  void Terminate();  // asks the loop to end
  void WaitFor();    // waits for the thread (body and termination hook)
  bool Terminated() const { return terminado_; }

  // Next wake-up runs a pass that begins with an identity refresh.
  void ResetearHoraControl();

  // One wake-up of the loop: sleep one second, then a pass when more than
  // ten seconds have gone by since the last one. True when a pass ran.
  bool Despertar();
  // One control pass.
  void Pase();

  // Pool operations for the datagram handler (safe from any thread).
  void ConectarModems();
  void DesconectarModems();
  // The service's stop, last step: every modem asked to stop and each
  // destroyed once its automaton has stopped ("MODEM PARADO"), within
  // `plazo`; a modem still busy then is destroyed all the same, and the log
  // says how many were.
  void PararModems(milliseconds plazo);
  // The service's stop, before the modems: the upload thread (asked to end
  // when the loop ended, its uploads in flight cut after their grace) is
  // waited for, and the main log says it has ended.
  void EsperarHiloEnvio();
  void ResetearModem(const std::string& puerto);
  void GrabarNumeroSIM(const std::string& puerto, const std::string& numero);
  void NotificarEstadoCliente(const std::string& ip, uint16_t puerto);
  void NotificarEventosModem(const std::string& ip, uint16_t puerto, const std::string& puertomodem);
  bool PoolVacio();

  // Values other threads read, each as a whole.
  TConfigModem config_modem();
  std::string nserie() { return identidad_.nserie(); }
  std::string codinst() { return identidad_.codinst(); }
  std::string servidor() { return identidad_.servidor(); }
  TIdentidad& identidad() { return identidad_; }
  const std::string& ruta_datos() const { return ruta_datos_; }
  bool parando() const { return parando_; }
  void FijarParando() { parando_ = true; }

  // The upload thread's log file for today ("" when there is no upload thread).
  std::string FicheroEnvios();
  THiloEnvioBase* hilo_envio();

 private:
  void Execute();
  void DoTerminate();
  void ResolverInstancia();
  void Difundir(const std::string& clave, const std::string& valor);
  // supervisar_envios false: the database cannot be reached, the upload
  // thread is left as it is.
  void ProcesoControl(bool supervisar_envios = true);
  void RecargarConfigModem();
  // Says once that the database is out of reach, and once that it is back.
  void AnotarAccesoBD(const TComprobacionBD& comprobacion);
  // The database test of a pass. It attaches only when the last pass did
  // not find the database, when calls wait to go in (the store's Huella is
  // empty), or every kRepasoBD: an idle service attaches to nothing. A
  // server that went away meanwhile is found by the next call, which then
  // waits in the journal.
  TComprobacionBD ComprobarAccesoBD();
  void VigilarEnvios();
  void Log(const std::string& msg);
  // Log from an error path: a line that cannot be written is dropped.
  void LogSeguro(const std::string& msg) noexcept;
  void TerminarHiloEnvio();  // asks without waiting

  TDependenciasControl deps_;
  TContexto& ctx_;
  std::unique_ptr<TPoolBase> pool_;

  std::unique_ptr<TIdentidad> identidad_propia_;
  TIdentidad& identidad_;

  std::mutex cerrojo_valores_;  // guards config_modem_
  TConfigModem config_modem_;

  std::mutex cerrojo_horas_;  // guards hora_control_, fh_identidad_ and peticiones_identidad_
  TInstante hora_control_{};
  TInstante fh_identidad_{};
  uint64_t peticiones_identidad_ = 0;  // refreshes asked for by monitors

  // Only the control thread touches these.
  bool fallo_ddbb_ = false;
  bool bd_inalcanzable_ = false;  // the unreachable database was logged
  TInstante fh_alerta_hilo_envios_{};
  TInstante fh_refresco_modems_{};
  bool bd_disponible_ = false;      // the last pass found the database
  TInstante fh_comprobacion_bd_{};  // the last test that attached

  std::mutex cerrojo_envio_;  // guards hilo_envio_ (created and released here, read by datagrams)
  std::unique_ptr<THiloEnvioBase> hilo_envio_;

  const std::string ruta_datos_;
  std::atomic<bool> parando_{false};
  std::atomic<bool> terminado_{false};
  std::thread hilo_;
};
