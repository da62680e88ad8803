#pragma once
// What the driver's and the pool's scenario tests share: a scratch
// installation on the real clock (TInstalacionPrueba) whose serial-port map
// is filled by the GSM modem simulator (TSimuladorGsm), a call store that
// keeps the calls in memory with the moment each one was stored, and the
// modems a case makes, each on its own thread.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/prueba_espera.h"
#include "common/prueba_ficheros.h"
#include "common/prueba_logs.h"
#include "common/prueba_simgsm.h"
#include "service/funciones_datos/base_datos_memoria.h"
#include "service/nucleo/prueba_instalacion.h"
#include "service/serie/modem.h"
#include "service/serie/prueba_estado_modem.h"

namespace prueba_simgsm {

class EscenarioSimgsm : public ::testing::Test, protected TInstalacionPrueba {
 protected:
  // perfiles: "COM3=SIMCOM,COM4=WAVECOM"; ajustes: the settings file's text.
  void Arrancar(const std::string& perfiles, const std::string& ajustes = "") {
    TOpciones o;
    o.ajustes = ajustes;
    o.con_mapa = true;
    o.reloj_real = true;
    Preparar("escenario", o);
    simulador_ = std::make_unique<TSimuladorGsm>(SIMGSM, dir);
    ASSERT_TRUE(simulador_->Arrancar({"--perfiles", perfiles}));
  }
  void TearDown() override {
    modems_.clear();
    simulador_.reset();
  }
  TModem& Modem(const std::string& puerto, TConfigModem cfg) {
    modems_.push_back(std::make_unique<TModem>(
        static_cast<int>(modems_.size()), puerto, *ctx, bd_, [cfg] { return cfg; },
        std::make_unique<TPuertoTermios>(ctx->carpeta_mapa)));
    modems_.back()->ArrancarModem();
    return *modems_.back();
  }

  TSimuladorGsm& Simulador() { return *simulador_; }
  bool Orden(const std::string& orden) { return simulador_->OrdenOk(orden); }
  // The control interface's reply line.
  std::string Respuesta(const std::string& orden) { return simulador_->Orden(orden); }
  // A field of "estado COMn": abierto, comandos, llamada ...
  std::string Campo(const std::string& puerto, const std::string& clave) { return simulador_->Campo(puerto, clave); }
  std::string LogModem(const std::string& puerto) { return LogDe(dir, puerto); }
  std::vector<TEvento> Eventos(const std::string& puerto) { return simulador_->Eventos(puerto); }
  // Time of the first event of the port with that text at or after desde.
  Reloj::time_point Primero(const std::string& puerto, const std::string& evento, Reloj::time_point desde = {}) {
    return simulador_->Primero(puerto, evento, desde);
  }
  static long long Ms(Reloj::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

  TBaseDatosMemoria bd_;
  std::vector<std::unique_ptr<TModem>> modems_;

 private:
  std::unique_ptr<TSimuladorGsm> simulador_;
};

}  // namespace prueba_simgsm
