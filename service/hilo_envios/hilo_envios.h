#pragma once
// The upload thread: about every six seconds it takes the oldest pending call
// records (at most 10), counts an attempt on each, uploads it with
// EnviarLectura and marks the accepted ones as sent. It alerts the
// installation's contacts when a record has used up its attempts and the
// maker's support when every upload of a batch (two or more) failed. Its own
// log is "ENVÍOS". The control loop creates, starts, supervises (HoraEnvio)
// and stops it, and releases it once it has ended.
#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "service/funciones_datos/base_datos.h"
#include "service/funcionesred/plataforma.h"
#include "service/hilo_control/hilo_control.h"
#include "service/nucleo/contexto.h"

class THiloEnvio final : public THiloEnvioBase {
 public:
  // Created suspended; writes "Creado hilo envíos" to its log.
  THiloEnvio(TContexto& ctx, TBaseDatosEnvios& bd, TEnviadorLecturas& enviador);
  // The same, owning its platform client.
  THiloEnvio(TContexto& ctx, TBaseDatosEnvios& bd, std::unique_ptr<TEnviadorLecturas> enviador);
  // Writes "THiloEnvio.Destroy", then ends the thread (a running batch is
  // finished first).
  ~THiloEnvio() override;
  THiloEnvio(const THiloEnvio&) = delete;
  THiloEnvio& operator=(const THiloEnvio&) = delete;

  void Start() override;
  void Terminate() override;
  void WaitFor() override;
  bool Suspendido() override { return !iniciado_; }
  // End of the last batch whose query opened; zero before the first.
  TInstante HoraEnvio() override;
  TFLog& flog() override { return flog_; }
  std::string FicheroActual() { return flog_.FicheroActual(); }
  bool parando() const { return parando_; }

  // One turn of the loop: sleep one second, then a batch when more than five
  // seconds have passed since the last one. True when a batch ran. The
  // thread runs these; tests drive them one by one with an injected clock.
  bool Despertar();
  // One batch; true when its query opened.
  bool ProcesoEnvio();

 private:
  void Execute();
  void DoTerminate();
  void Anotar(const std::string& msg);  // to flog_; a failed write is not the batch's concern

  TContexto& ctx_;
  TBaseDatosEnvios& bd_;
  std::unique_ptr<TEnviadorLecturas> enviador_propio_;
  TEnviadorLecturas& enviador_;
  TFLog flog_;
  // Written by this thread, read by the control thread's watchdog.
  std::atomic<TInstante::rep> hora_envio_{0};
  int max_intentos_ = 10;
  std::atomic<bool> parando_{false};
  std::atomic<bool> terminado_{false};
  std::atomic<bool> iniciado_{false};
  std::thread hilo_;
};
