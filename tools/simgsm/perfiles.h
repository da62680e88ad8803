#pragma once
// What tells one maker's modem from another's: identification texts, the
// maker's own commands and the shape of the answers that differ between
// firmwares. Everything that 3GPP TS 27.007 / V.250 fixes for all makers
// lives in modelo.cpp; everything that varies lives in the table of
// perfiles.cpp, and only there.
#include <optional>
#include <string>
#include <string_view>

namespace simgsm {

enum class TFabricante { WAVECOM, SIMCOM, TELIT, QUECTEL };

// How the card's presence is asked without touching the PIN.
enum class TPresenciaSim {
  cpin,      // no dedicated command: AT+CPIN? answers +CME ERROR: 10 without a card
  csmins,    // AT+CSMINS? -> +CSMINS: <n>,<inserted>
  qsimstat,  // AT+QSIMSTAT? -> +QSIMSTAT: <enable>,<inserted>
};

// How the ICCID is read and framed.
enum class TFormaIccid {
  ccid_entrecomillado,  // AT+CCID -> +CCID: "<iccid>"
  ccid_desnudo,         // AT+CCID -> <iccid>
  almohadilla_ccid,     // AT#CCID -> #CCID: <iccid>
};

struct TPerfil {
  TFabricante fabricante;
  std::string_view nombre;       // WAVECOM, SIMCOM, ...
  std::string_view cgmi;         // AT+CGMI / AT+GMI
  std::string_view cgmm;         // AT+CGMM / AT+GMM
  std::string_view cgmr;         // AT+CGMR / AT+GMR
  std::string_view ati;          // ATI / ATI0, lines separated by '\n'
  std::string_view tac;          // first 8 digits of the IMEI (type allocation code)
  TPresenciaSim presencia_sim;
  TFormaIccid forma_iccid;
  bool tiene_qccid;              // AT+QCCID -> +QCCID: <iccid>
  bool clck_lista_wavecom;       // AT+CLCK? lists every facility as ("SC",<status>)
  bool tiene_ciurc;              // AT+CIURC: switches the "Call Ready" line
  bool tiene_dialmode;           // AT#DIALMODE
  bool tiene_cbst;               // AT+CBST (bearer service type)
  int ipr_de_fabrica;            // AT+IPR? after AT&F; 0 means autobauding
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
