#pragma once
// What tells one maker's modem from another's in the simulator: the texts a
// unit of that maker gives. How each maker's commands behave (SIM presence,
// PIN-lock form, ICCID command, its own start-up commands) comes from the
// driver's maker profile table (service/serie/perfiles_fabricante.h), so the
// simulator accepts exactly what the driver sends each maker. Everything
// 3GPP TS 27.007 / V.250 fixes for all makers lives in modelo.cpp.
#include <optional>
#include <string>
#include <string_view>

#include "service/serie/perfiles_fabricante.h"

namespace simgsm {

using ::TFabricante;
using ::TFormaBloqueoPin;
using ::TFormaIccid;
using ::TPresenciaSim;

struct TPerfil {
  TFabricante fabricante;
  std::string_view cgmi;         // AT+CGMI / AT+GMI
  std::string_view cgmm;         // AT+CGMM / AT+GMM
  std::string_view cgmr;         // AT+CGMR / AT+GMR
  std::string_view ati;          // ATI / ATI0, lines separated by '\n'
  std::string_view tac;          // first 8 digits of the IMEI (type allocation code)
  bool tiene_qccid;              // AT+QCCID -> +QCCID: <iccid>
  int ipr_de_fabrica;            // AT+IPR? after AT&F; 0 means autobauding

  const TPerfilFabricante& comun() const { return PerfilDeFabricante(fabricante); }
  std::string_view nombre() const { return comun().nombre; }  // WAVECOM, SIMCOM, ...
  // AT<nombre> is one of the maker's own commands (+CIURC, #DIALMODE, +CBST).
  bool Acepta(std::string_view nombre_comando) const {
    return AceptaComandoPropio(comun(), nombre_comando);
  }
};

const TPerfil& PerfilDe(TFabricante fabricante);
// Accepts the profile name in any letter case.
std::optional<TFabricante> FabricanteDeNombre(std::string_view nombre);

// Digits that tell the modems apart: derived from the port number so that
// each simulated modem has its own, stable across runs.
std::string CalcularImei(const TPerfil& perfil, int numero_puerto);
std::string CalcularIccid(int numero_puerto);
std::string CalcularImsi(int numero_puerto);
// Luhn check digit of a string of decimal digits (IMEI, ICCID).
char DigitoLuhn(std::string_view digitos);

}  // namespace simgsm
