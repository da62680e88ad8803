#pragma once
// The real parts of the service: Firebird call store, modem pool over the
// serial ports, datagram server, e-mail.
#include <memory>
#include <string>

#include "service/main/marco.h"
#include "service/main/servicio.h"

// The alert e-mail over SMTP, as the service sends it.
std::unique_ptr<TAlertas> CrearAlertasCorreo(TContexto& ctx, TOrbServNimbo& s);

TEntornoServicio EntornoProduccion(const std::string& ruta_exe, TColaPrincipal& cola);
