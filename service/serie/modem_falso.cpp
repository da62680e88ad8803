/*
 * Plays a GSM modem in memory for driver tests. The constructor fills a map from each command line
 * to its info text: common answers first, then the maker profile's differences and identification,
 * then hooks Recibir to the port's al_recibir. Recibir logs each line with the clock's time and
 * builds the whole reply (echo, info, final result) under cerrojo_, then hands it to the port in
 * one Entregar. ATE0, AT+CLCC, ATH and AT+CPBW=1 change state instead of reading the table. The
 * other public methods set those switches or read the logged orders under the same lock.
 */
#include "service/serie/modem_falso.h"

#include "service/serie/perfiles_fabricante.h"

namespace {

using TTabla = std::map<std::string, std::string>;

// What the maker profile table says this maker does differently.
void AnadirDiferencias(TTabla& tabla, const TPerfilFabricante& perfil) {
  // The key is built from the profile's presence form, so it matches what the driver sends for
  // this maker, and the switch gives that command the answer shape of the same form.
  const std::string presencia(ComandoPresenciaSim(perfil.presencia_sim));
  switch (perfil.presencia_sim) {
    case TPresenciaSim::cpin: tabla[presencia] = "+CPIN: READY"; break;
    case TPresenciaSim::csmins: tabla[presencia] = "+CSMINS: 0,1"; break;
    case TPresenciaSim::qsimstat: tabla[presencia] = "+QSIMSTAT: 0,1"; break;
  }
  // Only clck_lista gets the parenthesised list; every other form gets the single-value answer.
  tabla[std::string(ComandoBloqueoPin(perfil.bloqueo_pin))] =
      perfil.bloqueo_pin == TFormaBloqueoPin::clck_lista
          ? "+CLCK: (\"PS\",0),(\"SC\",0),(\"FD\",0)"
          : "+CLCK: 0";
  // Each ICCID form gets its own shape: quoted after +CCID:, bare digits, or after #CCID:.
  const std::string ccid(ComandoIccid(perfil.forma_iccid));
  switch (perfil.forma_iccid) {
    case TFormaIccid::ccid_entrecomillado: tabla[ccid] = "+CCID: \"8934012345678901234F\""; break;
    case TFormaIccid::ccid_desnudo: tabla[ccid] = "89340123456789012345"; break;
    case TFormaIccid::almohadilla_ccid: tabla[ccid] = "#CCID: 89390100001234567890"; break;
  }
  // Without operador_cspn, AT+CSPN? has no entry and answers ERROR.
  if (perfil.operador_cspn) tabla["AT+CSPN?"] = "+CSPN: \"movistar\",0";
  // Each command in the tras_pin, tras_atx1 and tras_ac1 lists answers a bare OK; a command listed
  // twice only rewrites the same key.
  for (const auto lista : {perfil.tras_pin, perfil.tras_atx1, perfil.tras_ac1}) {
    for (const auto& c : lista) tabla[std::string(c.comando)] = "";
  }
}

// Identification texts of the units we have in the field.
void AnadirIdentificacion(TTabla& tabla, TFabricante fabricante) {
  // WAVECOM and QUECTEL get no AT+CGMM entry here.
  switch (fabricante) {
    case TFabricante::SIMCOM:
      tabla["AT+CGMI"] = "SIMCOM_Ltd";
      tabla["AT+CGMR"] = "Revision:1418B04SIM800L24";
      tabla["AT+CGMM"] = "SIMCOM_SIM800L";
      tabla["AT+CGSN"] = "867273021234567";
      break;
    case TFabricante::WAVECOM:
      tabla["AT+CGMI"] = "WAVECOM MODEM";
      tabla["AT+CGMR"] = "R7.43.0.201003231125.Q2406B 2132780 032310 11:25";
      tabla["AT+CGSN"] = "351234567890123";
      break;
    case TFabricante::TELIT:
      tabla["AT+CGMI"] = "Telit";
      tabla["AT+CGMR"] = "10.01.183";
      tabla["AT+CGMM"] = "GL865-QUAD";
      tabla["AT+CGSN"] = "356789012345678";
      break;
    case TFabricante::QUECTEL:
      tabla["AT+CGMI"] = "Quectel";
      tabla["AT+CGMR"] = "Revision: M66FAR01A12";
      tabla["AT+CGSN"] = "862345678901234";
      break;
  }
}

}  // namespace

// Entries set here are defaults that Fijar can replace later; the maker steps run after the common
// table, so they overwrite any key they share with it.
TModemFalso::TModemFalso(TPuertoMemoria& puerto, TReloj& reloj, const std::string& fabricante)
    : puerto_(puerto), reloj_(reloj) {
  // Common 27.007 answers (an empty info text means a bare OK).
  tabla_ = {
      {"AT", ""},
      {"AT+CPAS", "+CPAS: 0"},
      {"AT+IPR?", "+IPR: 0"},
      {"AT+CPBS=\"ON\"", ""},
      {"AT+CPBR=1", "+CPBR: 1,\"600999000\",129,\"\""},
      {"AT+CNUM", "+CNUM: \"\",\"600999000\",129"},
      {"AT+COPS=3,0", ""},
      {"AT+COPS?", "+COPS: 0,0,\"Movistar\""},
      {"AT+CSCA?", "+CSCA: \"+34609090909\",145"},
      {"AT+COLP=1", ""},
      {"ATX1", ""},
      {"ATS0=0", ""},
      {"AT+CCWA=0", ""},
      {"AT+IFC=2,2", ""},
      {"AT&C1", ""},
      {"AT+CMGF=1", ""},
      {"AT+CPMS=\"SM\"", "+CPMS: 0,20,0,20,0,20"},
      {"AT+CSCS=\"8859-1\"", ""},
      {"AT+CCFC=2,2", "+CCFC: 0,1"},
      {"AT+CCFC=1,2", "+CCFC: 0,1"},
      {"AT+CREG?", "+CREG: 0,1"},
      {"AT+CSQ", "+CSQ: 20,0"},
      {"AT+CMGL=\"REC UNREAD\"", ""},
      {"ATA", ""},
      {"ATZ", ""},
  };
  const TPerfilFabricante* perfil = PerfilDeNombre(fabricante);
  // When PerfilDeNombre gives null, the SIMCOM profile is used instead of failing.
  if (perfil == nullptr) perfil = &PerfilDeFabricante(TFabricante::SIMCOM);
  AnadirDiferencias(tabla_, *perfil);
  // Uses the profile's maker, not the given name, so the fallback also gets the SIMCOM texts.
  AnadirIdentificacion(tabla_, perfil->fabricante);
  // Hooked last: from here every line the driver writes reaches Recibir, and the table is already
  // complete.
  puerto_.al_recibir = [this](const std::string& l) { Recibir(l); };
}

void TModemFalso::Recibir(const std::string& linea) {
  // The reply is assembled here and delivered after the locked block, so Entregar runs without
  // cerrojo_ held.
  std::string salida;
  {
    std::lock_guard<std::mutex> l(cerrojo_);
    // Logged before the silence check, so tests can count commands that got no answer.
    ordenes_.push_back({linea, reloj_.Ahora()});
    // Returns before any reply; the SilencioTras and LlamarDurante triggers below are skipped too,
    // and nothing is delivered.
    if (silencio_) return;
    // eco_ is read before ATE0 is handled, so ATE0 itself is still echoed.
    if (eco_) salida += linea + "\r";
    if (linea == "ATE0") {
      eco_ = false;
      salida += "\r\nOK\r\n";
    } else if (linea == "AT+CLCC") {
      // With no call AT+CLCC gives only OK. Example: after Llamar("600111222") the line is +CLCC:
      // 1,1,4,0,0,"600111222",129; a hidden call gives an empty number and 128; a ClccCrudo text
      // replaces the whole line.
      if (en_llamada_) {
        salida += "\r\n" +
                  (!clcc_crudo_.empty()
                       ? clcc_crudo_
                       : "+CLCC: 1,1,4,0,0,\"" + (oculto_ ? std::string() : numero_) + "\"," +
                             (oculto_ ? "128" : "129")) +
                  "\r\n";
      }
      salida += "\r\nOK\r\n";
    } else if (linea == "ATH") {
      // Ends the call for AT+CLCC only; the ring count and the table are untouched.
      en_llamada_ = false;
      salida += "\r\nOK\r\n";
    } else if (linea.rfind("AT+CPBW=1,\"", 0) == 0) {
      // Writing entry 1 of the own-number book changes what AT+CPBR=1 reads.
      const std::string numero = linea.substr(11, linea.find('"', 11) - 11);
      // The number starts after the 11-character prefix and runs to the next quote; without a
      // closing quote find gives npos and substr takes the rest. Example:
      // AT+CPBW=1,"+34600555666",129,... stores +34600555666.
      tabla_["AT+CPBR=1"] = "+CPBR: 1,\"" + numero + "\",129,\"NUM. PROPIO\"";
      salida += "\r\nOK\r\n";
    } else if (auto i = tabla_.find(linea); i != tabla_.end()) {
      // An empty info text gives only the final OK.
      if (!i->second.empty()) salida += "\r\n" + i->second + "\r\n";
      salida += "\r\nOK\r\n";
    } else {
      // Any command not in the table gets ERROR.
      salida += "\r\nERROR\r\n";
    }
    // Checked after the reply is built, so the trigger command is still answered and only later
    // lines get nothing.
    if (!silencio_tras_.empty() && linea == silencio_tras_) silencio_ = true;
    // One-shot: the trigger is cleared, so only the first match rings, and the call is never
    // hidden. Example: for AT+CSQ the reply ends \r\n\r\nOK\r\n; rfind from size-3 finds the CR LF
    // before OK, so RING lands between the info and OK.
    if (!llamar_durante_.empty() && linea == llamar_durante_) {
      llamar_durante_.clear();
      en_llamada_ = true;
      numero_ = numero_durante_;
      oculto_ = false;
      ++rings_;
      // Before the final result: the line that opens it is the last CR LF
      // pair but one.
      salida.insert(salida.rfind("\r\n", salida.size() - 3), "\r\nRING\r\n");
    }
  }
  // One delivery carries echo, info and result together.
  puerto_.Entregar(salida);
}

// State and count change under the lock; the RING text goes out after it. With texto_ring false
// there is no RING and rings_ stays, so only AT+CLCC shows the call.
void TModemFalso::Llamar(const std::string& numero, bool oculto, bool texto_ring) {
  {
    std::lock_guard<std::mutex> l(cerrojo_);
    en_llamada_ = true;
    numero_ = numero;
    oculto_ = oculto;
    if (texto_ring) ++rings_;
  }
  if (texto_ring) puerto_.Entregar("\r\nRING\r\n");
}

// Only stores the trigger for Recibir; a second call before it fires replaces the first.
void TModemFalso::LlamarDurante(const std::string& comando, const std::string& numero) {
  std::lock_guard<std::mutex> l(cerrojo_);
  llamar_durante_ = comando;
  numero_durante_ = numero;
}

int TModemFalso::Rings() {
  std::lock_guard<std::mutex> l(cerrojo_);
  return rings_;
}

// An empty text brings back the generated line, since Recibir checks for empty.
void TModemFalso::ClccCrudo(const std::string& linea) {
  std::lock_guard<std::mutex> l(cerrojo_);
  clcc_crudo_ = linea;
}

void TModemFalso::Silencio(bool activo) {
  std::lock_guard<std::mutex> l(cerrojo_);
  silencio_ = activo;
}

// An empty command turns the trigger off.
void TModemFalso::SilencioTras(const std::string& comando) {
  std::lock_guard<std::mutex> l(cerrojo_);
  silencio_tras_ = comando;
}

// Entries for ATE0, AT+CLCC and ATH are never read, because Recibir handles those lines first.
void TModemFalso::Fijar(const std::string& comando, const std::string& info) {
  std::lock_guard<std::mutex> l(cerrojo_);
  tabla_[comando] = info;
}

// Returns a copy taken under the lock.
std::vector<TModemFalso::TOrden> TModemFalso::Ordenes() {
  std::lock_guard<std::mutex> l(cerrojo_);
  return ordenes_;
}

std::vector<std::string> TModemFalso::Comandos() {
  std::vector<std::string> r;
  for (const auto& o : Ordenes()) r.push_back(o.comando);
  return r;
}

// Counts exact matches only.
int TModemFalso::Cuenta(const std::string& comando) {
  int n = 0;
  for (const auto& c : Comandos()) n += c == comando;
  return n;
}
