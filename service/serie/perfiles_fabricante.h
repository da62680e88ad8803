#pragma once
// What differs between the modem makers we support, in one table: how the
// maker is recognised, how the card's presence and its PIN lock are asked,
// how the ICCID is read, which of the maker's own commands start-up sends,
// and whether the maker is accepted. The driver, its in-memory test modem
// and the GSM modem simulator (tools/simgsm) all read this table, so a maker
// behaves the same in all three. Everything 3GPP TS 27.007 / V.250 fixes for
// every maker stays out of it.
#include <span>
#include <string>
#include <string_view>

enum class TFabricante { WAVECOM, SIMCOM, TELIT, QUECTEL };

// How the card's presence is asked without touching the PIN.
enum class TPresenciaSim {
  cpin,      // no command of its own: AT+CPIN? fails (+CME ERROR: 10) without a card
  csmins,    // SIMCOM AT+CSMINS? -> +CSMINS: <n>,<inserted>
  qsimstat,  // QUECTEL AT+QSIMSTAT? -> +QSIMSTAT: <enable>,<inserted>
};

// How the PIN lock of the card (facility "SC") is read.
enum class TFormaBloqueoPin {
  clck_sc,     // AT+CLCK="SC",2 -> +CLCK: <status> (27.007 7.4)
  clck_lista,  // WAVECOM AT+CLCK? -> ("PS",0),("SC",<status>),...
};

// How the ICCID is read and framed.
enum class TFormaIccid {
  ccid_entrecomillado,  // AT+CCID -> +CCID: "<iccid>"
  ccid_desnudo,         // AT+CCID -> <iccid>
  almohadilla_ccid,     // TELIT AT#CCID -> #CCID: <iccid>
};

enum class TCompatibilidad {
  siempre,          // in production
  solo_depuracion,  // only in a development tree (not field-tested yet)
};

// A maker's own start-up command and the answer the exchange waits for
// ("*": any answer will do).
struct TComandoFabricante {
  std::string_view comando;
  std::string_view esperado;
};

struct TPerfilFabricante {
  TFabricante fabricante;
  // The maker's name as the driver logs it; also the marker looked for in
  // the AT+CGMI answer (upper case).
  std::string_view nombre;
  TPresenciaSim presencia_sim;
  TFormaBloqueoPin bloqueo_pin;
  TFormaIccid forma_iccid;
  bool operador_cspn;  // AT+CSPN? gives the SIM's provider name before AT+COPS?
  // Sent once the PIN is known to be fine.
  std::span<const TComandoFabricante> tras_pin;
  // Sent right after ATX1 and right after AT&C1 of the start-up sequence.
  std::span<const TComandoFabricante> tras_atx1;
  std::span<const TComandoFabricante> tras_ac1;
  TCompatibilidad compatibilidad;
};

// Every profile, in the order the AT+CGMI markers are tried.
std::span<const TPerfilFabricante> PerfilesFabricante();
const TPerfilFabricante& PerfilDeFabricante(TFabricante fabricante);
// By name (WAVECOM, SIMCOM, ...; any letter case); nullptr for an unknown maker.
const TPerfilFabricante* PerfilDeNombre(std::string_view nombre);

// The command of each form and the answer its exchange waits for.
std::string_view ComandoPresenciaSim(TPresenciaSim forma);
std::string_view EsperadoPresenciaSim(TPresenciaSim forma);
std::string_view ComandoBloqueoPin(TFormaBloqueoPin forma);
std::string_view ComandoIccid(TFormaIccid forma);

// The maker accepts this command of its own (name as in "+CIURC", "#DIALMODE"):
// it is one the start-up sequence sends to it.
bool AceptaComandoPropio(const TPerfilFabricante& perfil, std::string_view nombre);

// The maker is accepted: always, or only in a development tree.
bool FabricanteAdmitido(const TPerfilFabricante& perfil, bool depuracion);
