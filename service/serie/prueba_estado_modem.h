#pragma once
// Test kit of the driver: a modem's state as a failed check prints it, by
// name (NombreEstado of the automaton) and number ("en_espera (2)"), so that
// checks are written by name:
//   EXPECT_EQ(modem.Estado(), TEstadoModem::en_espera);
#include <ostream>

#include "service/serie/modem.h"

// Found by GoogleTest through the enum's namespace.
inline void PrintTo(TEstadoModem e, std::ostream* os) { *os << NombreEstado(e) << " (" << static_cast<int>(e) << ")"; }
