#pragma once
// Proposes entries for the serial-port map: the USB serial adapters and
// on-board UARTs this computer has, each with a free COM name.
#include <string>
#include <vector>

struct TPropuestaPuerto {
  std::string nombre;   // COMn
  std::string destino;  // device path (stable /dev/serial/by-id/... when there is one)
};

// raiz_dev and raiz_sys are "/dev" and "/sys" outside tests.
std::vector<TPropuestaPuerto> DetectarPuertos(const std::string& carpeta_mapa,
                                              const std::string& raiz_dev = "/dev",
                                              const std::string& raiz_sys = "/sys");

// Where the package keeps the udev rules that make ModemManager leave the
// installation's modems alone.
inline constexpr const char* kReglasUdevModemManager = "/etc/udev/rules.d/61-orbanza-nimbo.rules";

// The devices the map's entries lead to, as their links are written
// (/dev/serial/by-id/..., /dev/ttyS0 ...), in the order of the entries.
std::vector<std::string> DestinosMapa(const std::string& carpeta_mapa);

// udev rules that set ID_MM_DEVICE_IGNORE on each device, so that
// ModemManager (any desktop install) never opens the modems nor sends them
// its own AT commands: a by-id link is matched by that stable name, any
// other device by its kernel name. Devices udev does not manage
// (pseudo-terminals) and names that do not fit in a rule are left out.
// Empty when no device is left.
std::string ReglasModemManager(const std::vector<std::string>& destinos);
