#pragma once
// What every component of the service reaches: the clock, the main log, the
// settings, the deployment file, the monitors' notifications and the alert
// e-mails. The service object builds one and hands it down; tests build one
// over in-memory parts.
#include <string>

#include "common/reloj.h"
#include "service/config/config.h"
#include "service/config/despliegue.h"
#include "service/funcionesred/alertas.h"
#include "service/funcionesred/notificar.h"
#include "service/log/tflog.h"

struct TContexto {
  TReloj& reloj;
  TFLog& flog;  // the main log
  TAlmacenConfig& config;
  TDespliegue& despliegue;
  TNotificador& notificador;
  TAlertas& alertas;
  std::string carpeta;       // the call store's folder (the installation folder), ending in "/"
  std::string carpeta_mapa;  // serial port map folder
  bool depuracion = false;   // ".dpr" file beside the executable
  std::string carpeta_logs;  // the logs folder; empty: "logs" in carpeta

  std::string CarpetaLogs() const { return carpeta_logs.empty() ? carpeta + "logs/" : carpeta_logs; }
};
