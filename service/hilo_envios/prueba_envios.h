#pragma once
// Test kit of the upload: a scratch installation (TInstalacionPrueba) with the
// Firebird call store on the embedded engine, the control loop that resolves
// the platform instance, and the upload thread with the real platform client,
// driven batch by batch on the simulated clock. The platform itself is the
// test's (tools/simplataforma/prueba_plataforma.h): its lines for
// despliegue.ini come in through Preparar.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "service/funciones_datos/base_datos_firebird.h"
#include "service/funciones_datos/prueba_firebird.h"
#include "service/hilo_envios/hilo_envios.h"
#include "service/nucleo/identidad.h"
#include "service/nucleo/prueba_instalacion.h"

class TInstalacionEnvios : public TInstalacionPrueba {
 public:
  // despliegue_plataforma: the platform's sections of despliegue.ini. The
  // installation's serial number is "ab12"; the store is made, empty.
  void PrepararEnvios(const std::string& prefijo, const std::string& despliegue_plataforma) {
    Preparar(prefijo, "[firebird]\npassword=" + PasswordPruebas() + "\nacceso=embebido\n" +
                          despliegue_plataforma);
    log_modem = std::make_unique<TFLog>("COM3", dir.string(), reloj);
    config->GrabarNSerie("ab12");
    bd = std::make_unique<TBaseDatosFirebird>((dir / "data.fdb").string(), *flog,
                                              [] { return PasswordPruebas(); }, reloj);
    bd->modo = [] { return TModoAccesoFB::embebido; };
    ASSERT_TRUE(bd->CrearBD());
    bd->CompruebaTablas();
  }

  // The control loop's first pass: the identity refresh resolves the
  // instance; then the upload thread, its own platform client.
  void Arrancar() {
    TDependenciasControl d{*ctx, *bd, "1.0.0", {}, {}, {}, {}, {}};
    d.identidad = &identidad;
    d.codigo_instalacion = [] { return std::string("0A1B2C3D"); };
    control = std::make_unique<THiloControl>(std::move(d));
    control->Pase();
    envio = std::make_unique<THiloEnvio>(*ctx, *bd, std::make_unique<TClientePlataforma>(*ctx, identidad));
  }
  // n calls from tel on COM3, 10 ms apart.
  void Grabar(int n, const std::string& tel) {
    for (int i = 0; i < n; ++i) {
      reloj.Avanzar(std::chrono::milliseconds(10));
      ASSERT_TRUE(bd->GrabarLectura("COM3", tel, "611222333", *log_modem));
    }
  }
  // One batch of the upload thread (its turns until one sends a batch; a
  // minute and more while every upload fails).
  void Lote() {
    for (int i = 0; i < 70; ++i)
      if (envio->Despertar()) return;
    FAIL() << "no batch";
  }

  std::unique_ptr<TFLog> log_modem;
  std::unique_ptr<TBaseDatosFirebird> bd;
  TIdentidad identidad;
  std::unique_ptr<THiloControl> control;
  std::unique_ptr<THiloEnvio> envio;
};
