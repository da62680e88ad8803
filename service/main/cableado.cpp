#include "service/main/cableado.h"

#include "service/funciones_datos/base_datos_firebird.h"

TEntornoServicio EntornoProduccion(const std::string& ruta_exe, TColaPrincipal& cola) {
  TEntornoServicio e;
  e.ruta_exe = ruta_exe;
  e.crear_bd = [](TContexto& ctx) -> std::unique_ptr<TBaseDatos> {
    return std::make_unique<TBaseDatosFirebird>(ctx);
  };
  (void)cola;
  return e;
}
