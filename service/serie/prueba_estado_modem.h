#pragma once
// Test kit of the driver: a modem's state as a failed check prints it, by
// name and number ("en_espera (2)"), so that checks are written by name:
//   EXPECT_EQ(modem.Estado(), TEstadoModem::en_espera);
#include <ostream>

#include "service/serie/modem.h"

inline const char* NombreEstado(TEstadoModem e) {
  switch (e) {
    case TEstadoModem::incompatible: return "incompatible";
    case TEstadoModem::arranque: return "arranque";
    case TEstadoModem::configuracion: return "configuracion";
    case TEstadoModem::en_espera: return "en_espera";
    case TEstadoModem::en_llamada: return "en_llamada";
    case TEstadoModem::cobertura_baja: return "cobertura_baja";
    case TEstadoModem::leyendo_mensajes: return "leyendo_mensajes";
    case TEstadoModem::reseteando: return "reseteando";
    case TEstadoModem::esperando_sim: return "esperando_sim";
  }
  return "?";
}

// Found by GoogleTest through the enum's namespace.
inline void PrintTo(TEstadoModem e, std::ostream* os) { *os << NombreEstado(e) << " (" << static_cast<int>(e) << ")"; }
