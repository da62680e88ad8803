#pragma once
// The control datagram protocol between the service and its monitors.
#include <cstddef>
#include <cstdint>

constexpr uint16_t kPuertoServicio = 6337;  // the service listens here
constexpr uint16_t kPuertoMonitor = 6336;   // monitors listen here
constexpr size_t kTamMaxDatagrama = 8192;

// Codes of the service's messages: code|key|value.
constexpr const char* kCodServicio = "0";   // identity and state
constexpr const char* kCodTerminal = "1";   // one terminal
constexpr const char* kCodRefresco = "2";   // the call list changed
constexpr const char* kCodConfig = "3";     // one configuration value
constexpr const char* kCodEvento = "4";     // one log line
// A command refused by the service: key "clave", value the reason ("falta",
// "incorrecta", "caducada", "repetida", "anterior": signed before the
// service started, "sin_clave_en_servicio").
constexpr const char* kCodRechazo = "5";
