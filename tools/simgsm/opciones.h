#pragma once
// Command line of simgsm, parsed without side effects so it can be tested.
#include <string>
#include <vector>

#include "perfiles.h"

namespace simgsm {

struct TModemPedido {
  int numero_puerto;  // 3 for COM3
  TFabricante fabricante;
};

struct TOpciones {
  std::string mapa;                 // serialcomm folder
  std::string control;              // Unix socket of the control interface
  std::string registro;             // event log file
  std::vector<TModemPedido> modems;
  int intervalo_ring_ms = 3000;     // cadence of RING while a call waits
  int timbres_max = 0;              // 0: the caller never gives up by itself
  // Client mode: --enviar <socket> <command...>
  bool enviar = false;
  std::string orden;
  bool ayuda = false;
};

// Fills `opciones`; on a bad command line returns false with the reason.
bool LeerOpciones(const std::vector<std::string>& args, TOpciones& opciones, std::string& error);
std::string TextoAyuda();

}  // namespace simgsm
