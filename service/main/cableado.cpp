#include "service/main/cableado.h"

#include "service/funciones_datos/base_datos_firebird.h"
#include "service/main/marco.h"
#include "service/main/servidor_udp.h"
#include "service/hilo_control/pool_modems.h"

TEntornoServicio EntornoProduccion(const std::string& ruta_exe, TColaPrincipal& cola) {
  TEntornoServicio e;
  e.ruta_exe = ruta_exe;
  e.latido = AvisarVigilante;
  e.crear_bd = [](TContexto& ctx) -> std::unique_ptr<TBaseDatos> {
    return std::make_unique<TBaseDatosFirebird>(ctx);
  };
  e.crear_pool = [](TContexto& ctx, TBaseDatos& bd, std::function<TConfigModem()> config)
      -> std::unique_ptr<TPoolBase> {
    return std::make_unique<TPoolModems>(ctx, FabricaModemsSerie(ctx, bd, std::move(config)));
  };
  // Every datagram is handled on the main thread, which runs the queue's
  // loop until the service thread ends.
  e.crear_servidor_udp = [&cola](TOrbServNimbo& s) {
    s.FijarEjecutorPrincipal([&cola](std::function<void()> f) { cola.Ejecutar(std::move(f)); });
    return CrearServidorUDP(s, s.ejecutor_principal());
  };
  return e;
}
