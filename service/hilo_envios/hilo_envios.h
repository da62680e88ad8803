#pragma once
// The upload thread: it takes the oldest pending call records (at most 10 a
// batch), counts an attempt on each, uploads them with EnviarLectura and
// marks the accepted ones as sent. It alerts the installation's contacts when
// a record has used up its attempts and the maker's support when every
// upload of a batch (two or more) failed. Its own log is "ENVÍOS". The
// control loop creates, starts, supervises (HoraEnvio) and stops it, and
// releases it once it has ended.
//
// Pace: a committed call rings the store's doorbell and its batch starts at
// once; a batch that came back full and without failures is followed at once
// by the next; otherwise a batch runs every five seconds, so records written
// by other means are picked up too. While every upload fails the pause grows
// to a minute, and the support alert goes out when such a run starts and at
// most once an hour while it lasts. The uploads of a batch run side by side
// ([envio] envios_simultaneos), each on a connection that stays open.
//
// Stop: no upload starts once the thread is asked to end; those in flight get
// kGraciaParada to finish and are cut after it. Records whose upload did not
// start keep their counted attempt and wait for the next start: none is sent
// twice.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "service/funciones_datos/base_datos.h"
#include "service/funcionesred/plataforma.h"
#include "service/hilo_control/hilo_control.h"
#include "service/nucleo/contexto.h"

class THiloEnvio final : public THiloEnvioBase {
 public:
  static constexpr std::chrono::seconds kPausaLotes{5};
  static constexpr std::chrono::seconds kPausaMaxima{60};
  static constexpr std::chrono::hours kIntervaloAlertaSoporte{1};
  static constexpr std::chrono::seconds kGraciaParada{5};

  // Created suspended; writes "Creado hilo envíos" to its log.
  THiloEnvio(TContexto& ctx, TBaseDatosEnvios& bd, TEnviadorLecturas& enviador);
  // The same, owning its platform client.
  THiloEnvio(TContexto& ctx, TBaseDatosEnvios& bd, std::unique_ptr<TEnviadorLecturas> enviador);
  // Writes "THiloEnvio.Destroy", then ends the thread.
  ~THiloEnvio() override;
  THiloEnvio(const THiloEnvio&) = delete;
  THiloEnvio& operator=(const THiloEnvio&) = delete;

  void Start() override;
  // Asks the thread to end: see Stop above. Returns at once.
  void Terminate() override;
  void WaitFor() override;
  bool Suspendido() override { return !iniciado_; }
  // End of the last batch whose query opened; zero before the first.
  TInstante HoraEnvio() override;
  TFLog& flog() override { return flog_; }
  std::string FicheroActual() { return flog_.FicheroActual(); }
  bool parando() const { return parando_; }

  // One turn of the loop: sleep up to one second (less when a committed call
  // rings), then the batches that are due. True when a batch ran. The thread
  // runs these; tests drive them one by one with an injected clock.
  bool Despertar();
  // One batch; true when its query opened.
  bool ProcesoEnvio();
  // The pause after the last batch: kPausaLotes, doubled for each batch in a
  // row in which every upload failed, up to kPausaMaxima.
  std::chrono::milliseconds Pausa() const;

 private:
  struct TLote;
  void Execute();
  void DoTerminate();
  // The batches due now. True when one ran.
  bool Turno(bool avisado);
  void SubirFila(const TContactoPendiente& f, TLote& lote);
  // Marks an accepted record, with any others accepted meanwhile.
  void Marcar(TLote& lote, int64_t id, int64_t idweb);
  // The records still waiting, for the service's figures.
  void ContarPendientes(const TLote& lote);
  void TrasLote(const TLote& lote);
  void Anotar(const std::string& msg);  // to flog_; a failed write is not the batch's concern

  TContexto& ctx_;
  TBaseDatosEnvios& bd_;
  std::unique_ptr<TEnviadorLecturas> enviador_propio_;
  TEnviadorLecturas& enviador_;
  TFLog flog_;
  // Written by this thread, read by the control thread's watchdog.
  std::atomic<TInstante::rep> hora_envio_{0};
  // Only the loop's thread touches these.
  int max_intentos_ = 10;
  int simultaneos_ = 1;
  TInstante proximo_lote_{};  // the next batch is due after this
  int lotes_fallidos_ = 0;    // batches in a row in which every upload failed
  bool lleno_ = false;        // the last batch was full and nothing in it failed
  bool caida_ = false;        // a support alert went out for the failures going on
  TInstante fh_alerta_soporte_{};
  std::atomic<bool> parando_{false};
  std::atomic<bool> terminado_{false};
  std::atomic<bool> iniciado_{false};
  std::thread hilo_;
};
