#pragma once
// The real parts of the service: Firebird call store, modem pool over the
// serial ports, datagram server, e-mail.
#include <string>

#include "service/main/marco.h"
#include "service/main/servicio.h"

TEntornoServicio EntornoProduccion(const std::string& ruta_exe, TColaPrincipal& cola);
