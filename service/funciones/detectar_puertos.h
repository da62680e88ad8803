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
