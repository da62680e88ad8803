/*
 * Holds the fixed table of four maker profiles and the lookups over it. Profiles can be found by
 * enum, or by name in any letter case, and each form field maps to the AT command text it sends.
 * The makers' own start-up commands live in constant arrays that the profiles reference as spans.
 * AceptaComandoPropio tells whether a bare command name belongs to a maker by scanning that
 * maker's three spans. Nothing here is written after initialisation.
 */
#include "service/serie/perfiles_fabricante.h"

#include <array>
#include <cctype>

namespace {

// SIMCOM repeats "Call Ready" and other unsolicited codes unless told not to.
constexpr TComandoFabricante kSimcomTrasPin[] = {{"AT+CIURC=0", "*"}};
// TELIT: the ATD result mode and the DTR behaviour are set explicitly.
constexpr TComandoFabricante kTelitTrasAtx1[] = {{"AT#DIALMODE=0", "OK"}};
constexpr TComandoFabricante kTelitTrasAc1[] = {{"AT&D1", "OK"}};
// QUECTEL: the bearer service type of data calls (27.007 6.7).
constexpr TComandoFabricante kQuectelTrasAc1[] = {{"AT+CBST=0,0,1", "OK"}};

// The order here is the order PerfilesFabricante exposes and the order PerfilDeFabricante scans.
// WAVECOM comes first, so it is also that function's fallback.
const std::array<TPerfilFabricante, 4> kPerfiles = {{
    {TFabricante::WAVECOM, "WAVECOM", TPresenciaSim::cpin, TFormaBloqueoPin::clck_lista,
     TFormaIccid::ccid_entrecomillado, false, {}, {}, {}, TCompatibilidad::siempre},
    {TFabricante::SIMCOM, "SIMCOM", TPresenciaSim::csmins, TFormaBloqueoPin::clck_sc,
     TFormaIccid::ccid_desnudo, true, kSimcomTrasPin, {}, {}, TCompatibilidad::siempre},
    {TFabricante::TELIT, "TELIT", TPresenciaSim::cpin, TFormaBloqueoPin::clck_sc,
     TFormaIccid::almohadilla_ccid, false, {}, kTelitTrasAtx1, kTelitTrasAc1,
     TCompatibilidad::solo_depuracion},
    {TFabricante::QUECTEL, "QUECTEL", TPresenciaSim::qsimstat, TFormaBloqueoPin::clck_sc,
     TFormaIccid::ccid_desnudo, false, {}, {}, kQuectelTrasAc1, TCompatibilidad::solo_depuracion},
}};

// Names match only with equal length and equal bytes after toupper: "Telit" matches "TELIT", but
// "SIMCOM " with a trailing space does not.
bool MismoNombre(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(a[i])) !=
        std::toupper(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// "+CIURC" of "AT+CIURC=0"; "&D" of "AT&D1".
bool EsDeComando(std::string_view comando, std::string_view nombre) {
  // The AT prefix must be upper case. After it, the name must match in any case and be followed by
  // the end, '=', '?' or a digit. For "AT+CBST=0,0,1" with "+CBS", the next character is 'T', so
  // it is rejected. With "+CBST" the next character is '=', so it is accepted.
  if (comando.substr(0, 2) != "AT") return false;
  comando.remove_prefix(2);
  if (!MismoNombre(comando.substr(0, nombre.size()), nombre)) return false;
  if (comando.size() == nombre.size()) return true;
  const char siguiente = comando[nombre.size()];
  // The digit case admits forms such as "AT&D1" for the name "&D".
  return siguiente == '=' || siguiente == '?' || std::isdigit(static_cast<unsigned char>(siguiente));
}

}  // namespace

std::span<const TPerfilFabricante> PerfilesFabricante() { return kPerfiles; }

const TPerfilFabricante& PerfilDeFabricante(TFabricante fabricante) {
  for (const auto& p : kPerfiles) {
    if (p.fabricante == fabricante) return p;
  }
  // An enum value absent from the table yields the first profile, WAVECOM, rather than failing.
  return kPerfiles[0];
}

const TPerfilFabricante* PerfilDeNombre(std::string_view nombre) {
  for (const auto& p : kPerfiles) {
    if (MismoNombre(p.nombre, nombre)) return &p;
  }
  // No partial or prefix match is tried, so "SIM" finds nothing.
  return nullptr;
}

std::string_view ComandoPresenciaSim(TPresenciaSim forma) {
  switch (forma) {
    case TPresenciaSim::csmins: return "AT+CSMINS?";
    case TPresenciaSim::qsimstat: return "AT+QSIMSTAT?";
    case TPresenciaSim::cpin: break;
  }
  // cpin breaks out of the switch, so AT+CPIN? also covers any value outside the enum.
  return "AT+CPIN?";
}

std::string_view EsperadoPresenciaSim(TPresenciaSim forma) {
  // Without a card AT+CPIN? and AT+QSIMSTAT? may end in an error, which is
  // itself the answer; SIMCOM's AT+CSMINS? always ends in OK.
  return forma == TPresenciaSim::csmins ? "OK" : "*";
}

std::string_view ComandoBloqueoPin(TFormaBloqueoPin forma) {
  // Every form other than clck_lista gets the query of facility SC with mode 2.
  return forma == TFormaBloqueoPin::clck_lista ? "AT+CLCK?" : "AT+CLCK=\"SC\",2";
}

std::string_view ComandoIccid(TFormaIccid forma) {
  return forma == TFormaIccid::almohadilla_ccid ? "AT#CCID" : "AT+CCID";
}

bool AceptaComandoPropio(const TPerfilFabricante& perfil, std::string_view nombre) {
  // Scans tras_pin, tras_atx1 and tras_ac1 in turn. Empty spans contribute nothing, so WAVECOM
  // accepts no command of its own.
  for (const auto lista : {perfil.tras_pin, perfil.tras_atx1, perfil.tras_ac1}) {
    for (const auto& c : lista) {
      if (EsDeComando(c.comando, nombre)) return true;
    }
  }
  return false;
}

bool FabricanteAdmitido(const TPerfilFabricante& perfil, bool depuracion) {
  // A true depuracion admits every maker; siempre makers pass either way.
  return perfil.compatibilidad == TCompatibilidad::siempre || depuracion;
}
