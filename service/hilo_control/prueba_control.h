#pragma once
// Test kit of the control loop: the modem pool and the upload thread as
// records of what the loop asked of them, for the tests of the control loop
// and of the service object that runs it.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "common/protocolo.h"
#include "service/hilo_control/hilo_control.h"
#include "service/log/tflog.h"

// What the loop and the command handler asked of a TPoolMemoria, in order.
// It may outlive the pool, which the control thread releases.
struct TRegistroPool {
  std::mutex cerrojo;  // guards llamadas
  std::vector<std::string> llamadas;
  void Anotar(const std::string& s) {
    std::lock_guard<std::mutex> l(cerrojo);
    llamadas.push_back(s);
  }
  std::vector<std::string> Tomar() {
    std::lock_guard<std::mutex> l(cerrojo);
    return llamadas;
  }
  // Without the control loop's own ConectarModems and DesconectarModems.
  std::vector<std::string> DelManejador() {
    std::vector<std::string> r;
    for (const auto& s : Tomar())
      if (s.rfind("Conectar", 0) != 0 && s.rfind("Desconectar", 0) != 0) r.push_back(s);
    return r;
  }
  size_t Conexiones() {
    const auto t = Tomar();
    return static_cast<size_t>(std::count(t.begin(), t.end(), "Conectar"));
  }
};

// A terminal as the pool reports it to a monitor.
struct TTerminalPool {
  std::string puerto, numero, estado;
};

// A pool whose search finds `puertos` modems. With a notifier it answers a
// monitor's state request as the real pool does (ruta_datos, codinst, then
// per terminal its number and its state), so the order of a whole reply shows.
class TPoolMemoria final : public TPoolBase {
 public:
  explicit TPoolMemoria(TRegistroPool* registro = nullptr, TNotificador* notificador = nullptr,
                        std::vector<TTerminalPool> terminales = {})
      : registro_(registro), notificador_(notificador), terminales_(std::move(terminales)) {}
  bool Vacio() override { return modems == 0; }
  void ConectarModems() override {
    Anotar("Conectar");
    ++conexiones;
    modems = puertos.load();
  }
  void DesconectarModems() override {
    Anotar("Desconectar");
    ++desconexiones;
    modems = 0;
  }
  void ResetearModem(const std::string& p) override { Anotar("ResetearModem " + p); }
  void GrabarNumeroSIM(const std::string& p, const std::string& n) override {
    Anotar("GrabarNumeroSIM " + p + " " + n);
  }
  void NotificarEstadoCliente(const std::string& ip, uint16_t puerto, const std::string& ruta,
                              const std::string& codinst) override {
    if (!notificador_) return;
    notificador_->NotificarCliente(ip, puerto, kCodServicio, "ruta_datos", ruta);
    notificador_->NotificarCliente(ip, puerto, kCodServicio, "codinst", codinst);
    for (const auto& t : terminales_) {
      if (!t.numero.empty()) notificador_->NotificarCliente(ip, puerto, kCodTerminal, t.puerto, "=" + t.numero);
      notificador_->NotificarCliente(ip, puerto, kCodTerminal, t.puerto, t.estado);
    }
  }
  void NotificarEventosModem(const std::string& ip, uint16_t puerto, const std::string& p) override {
    Anotar("NotificarEventosModem " + ip + ":" + std::to_string(puerto) + " " + p);
  }

  std::atomic<int> puertos{1}, modems{0}, conexiones{0}, desconexiones{0};

 private:
  void Anotar(const std::string& s) {
    if (registro_) registro_->Anotar(s);
  }
  TRegistroPool* registro_;
  TNotificador* notificador_;
  std::vector<TTerminalPool> terminales_;
};

// An upload thread that runs no batch: started or not, how often told to
// end, and the moment of its last batch pass as the test sets it (zero: it
// never completed one).
class THiloEnvioMemoria final : public THiloEnvioBase {
 public:
  // carpeta: where its log (ENVÍOS) goes.
  explicit THiloEnvioMemoria(const std::string& carpeta, TInstante hora = TInstante{})
      : hora_envio(hora), log("ENVÍOS", carpeta) {}
  void Start() override { suspendido = false; }
  void Terminate() override { ++terminaciones; }
  void WaitFor() override {}
  bool Suspendido() override { return suspendido; }
  TInstante HoraEnvio() override { return hora_envio; }
  TFLog& flog() override { return log; }

  std::atomic<TInstante> hora_envio;
  std::atomic<bool> suspendido{true};
  std::atomic<int> terminaciones{0};
  TFLog log;
};
