#include "service/main/cableado.h"

TEntornoServicio EntornoProduccion(const std::string& ruta_exe, TColaPrincipal& cola) {
  TEntornoServicio e;
  e.ruta_exe = ruta_exe;
  (void)cola;
  return e;
}
