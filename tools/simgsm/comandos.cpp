// The extended commands the simulated modem knows (27.007, 27.005 and the
// makers' own), one member each, found by name in one table. A new command is
// one member here, its declaration in modelo.h and one row of the table.
#include <algorithm>
#include <iterator>

#include "modelo.h"
#include "texto_comandos.h"

namespace simgsm {

namespace {

// Number of entries the "ON" (own number) book reports, against the 250 of every other book.
constexpr int indices_agenda_propia = 4;

}  // namespace

// No information lines, final result ERROR.
TModeloModem::TResultado TModeloModem::Error() { return TResultado{{}, "ERROR"}; }
// One information line followed by the final OK.
TModeloModem::TResultado TModeloModem::Info(std::string linea) { return TResultado{{std::move(linea)}, "OK"}; }
// A default-constructed result with no information lines.
TModeloModem::TResultado TModeloModem::Ok() { return TResultado{}; }

// Serves settings the simulation never changes. A read gets `lectura` and a test gets `prueba`. A
// set is accepted and dropped, and only the bare execute form is an ERROR.
TModeloModem::TResultado TModeloModem::AjusteFijo(TForma forma, const std::string& lectura, const std::string& prueba) {
  if (forma == TForma::consulta) return Info(lectura);
  if (forma == TForma::prueba) return Info(prueba);
  return forma == TForma::asignar ? Ok() : Error();
}

// False both when parameter `i` was not given and when its text does not parse as an integer, so
// callers treat an omitted parameter like a bad one unless they check first.
bool TModeloModem::TPeticion::Entero(size_t i, int& v) const { return i < p.size() && LeerEnteroSimple(p[i], v); }

// Searched in order by exact name, so aliases such as +CGMI and +GMI share one handler, and that
// handler tells them apart by q.nombre.
const TModeloModem::TComando TModeloModem::comandos_[] = {
  // Identification (27.007 5.1-5.4, V.250 6.1.4-6.1.7), the equipment.
  {"+CGMI", &TModeloModem::Identificacion},
  {"+GMI", &TModeloModem::Identificacion},
  {"+CGMM", &TModeloModem::Identificacion},
  {"+GMM", &TModeloModem::Identificacion},
  {"+CGMR", &TModeloModem::Identificacion},
  {"+GMR", &TModeloModem::Identificacion},
  {"+CGSN", &TModeloModem::Identificacion},
  {"+GSN", &TModeloModem::Identificacion},
  {"+CIMI", &TModeloModem::Cimi},
  {"+CMEE", &TModeloModem::Cmee},
  {"+CFUN", &TModeloModem::Cfun},
  {"+CPAS", &TModeloModem::Cpas},
  // SIM, PIN and ICCID.
  {"+CPIN", &TModeloModem::Cpin},
  {"+CLCK", &TModeloModem::Clck},
  {"+CCID", &TModeloModem::Ccid},
  {"#CCID", &TModeloModem::Ccid},
  {"+QCCID", &TModeloModem::Ccid},
  {"+CSMINS", &TModeloModem::Csmins},
  {"+QSIMSTAT", &TModeloModem::Qsimstat},
  // Maker-only settings.
  {"+CIURC", &TModeloModem::Ciurc},
  {"#DIALMODE", &TModeloModem::Dialmode},
  {"+CBST", &TModeloModem::Cbst},
  // Phone books and own number (27.007 8.11-8.14, 7.1).
  {"+CPBS", &TModeloModem::Cpbs},
  {"+CPBR", &TModeloModem::Cpbr},
  {"+CPBW", &TModeloModem::Cpbw},
  {"+CNUM", &TModeloModem::Cnum},
  // Network (27.007 7.2, 7.3, 7.11, 8.5).
  {"+CSPN", &TModeloModem::Cspn},
  {"+COPS", &TModeloModem::Cops},
  {"+CREG", &TModeloModem::Creg},
  {"+CGREG", &TModeloModem::Cgreg},
  {"+CGATT", &TModeloModem::Cgatt},
  {"+CUSD", &TModeloModem::Cusd},
  {"+CSQ", &TModeloModem::Csq},
  {"+CCFC", &TModeloModem::Ccfc},
  // Call control (27.007 6.*, 7.*).
  {"+CLCC", &TModeloModem::Clcc},
  {"+CHUP", &TModeloModem::Chup},
  {"+CLIP", &TModeloModem::Clip},
  {"+CRC", &TModeloModem::Crc},
  {"+COLP", &TModeloModem::Colp},
  {"+CCWA", &TModeloModem::Ccwa},
  // Serial line (V.250 6.2.10-6.2.12).
  {"+IPR", &TModeloModem::Ipr},
  {"+ICF", &TModeloModem::Icf},
  {"+IFC", &TModeloModem::Ifc},
  // Short messages, text mode (27.005 3.*, 4.*).
  {"+CMGF", &TModeloModem::Cmgf},
  {"+CMMS", &TModeloModem::Cmms},
  {"+CSCS", &TModeloModem::Cscs},
  {"+CSCA", &TModeloModem::Csca},
  {"+CPMS", &TModeloModem::Cpms},
  {"+CNMI", &TModeloModem::Cnmi},
  {"+CMGL", &TModeloModem::Cmgl},
  {"+CMGR", &TModeloModem::Cmgr},
  {"+CMGD", &TModeloModem::Cmgd},
};

// Linear scan with an exact, case-sensitive comparison. The table has no duplicate names, so the
// first match is the only match.
const TModeloModem::TManejador* TModeloModem::BuscarComando(std::string_view nombre) {
  for (const auto& c : comandos_)
    if (nombre == c.nombre) return &c.manejador;
  return nullptr;
}

// `resto` is what follows the command name. The order of the tests matters: "?" must be tried
// before "=?", and "=?" before "=", or a test command would be read as an assignment.
TModeloModem::TResultado TModeloModem::EjecutarExtendido(const std::string& nombre, std::string_view resto) {
  TPeticion q{nombre, TForma::ejecutar, {}};
  std::string_view args;
  // Examples: "" is execute, "?" is read, "=?" is test, and "=1,2" is set with args "1,2". Any
  // other suffix, such as "X", gives ERROR before the name is looked up.
  if (resto.empty()) q.forma = TForma::ejecutar;
  else if (resto == "?") q.forma = TForma::consulta;
  else if (resto.substr(0, 2) == "=?") q.forma = TForma::prueba;
  else if (resto[0] == '=') {
    q.forma = TForma::asignar;
    args = resto.substr(1);
  } else return Error();
  // For every form except set, `args` is still empty when it is split.
  q.p = SepararParametros(args);
  // Anything else is unknown to the modem: plain ERROR (V.250 5.7.1), also
  // with +CMEE on, since it is not a mobile equipment error.
  const TManejador* manejador = BuscarComando(nombre);
  // The table holds a pointer to a pointer-to-member. Dereferencing it gives the member pointer,
  // and ->* calls that member on this model.
  return manejador ? (this->**manejador)(q) : Error();
}

// ---------------------------------------------------------------------------
// Identification and the equipment

TModeloModem::TResultado TModeloModem::Identificacion(const TPeticion& q) {
  // Our driver takes the maker, model and firmware from these lines, so they
  // come as the maker sends them, without a "+CGMI:" prefix.
  if (q.forma == TForma::prueba) return Ok();
  // Read and set forms are not defined for the identification commands.
  if (q.forma != TForma::ejecutar) return Error();
  if (q.nombre == "+CGMI" || q.nombre == "+GMI") return Info(std::string(perfil_.cgmi));
  if (q.nombre == "+CGMM" || q.nombre == "+GMM") return Info(std::string(perfil_.cgmm));
  if (q.nombre == "+CGMR" || q.nombre == "+GMR") return Info(std::string(perfil_.cgmr));
  // Only +CGSN and +GSN reach this line, so they return the IMEI.
  return Info(imei_);
}

TModeloModem::TResultado TModeloModem::Cimi(const TPeticion& q) {
  if (q.forma == TForma::prueba) return Ok();
  if (q.forma != TForma::ejecutar) return Error();
  // When ExigirSim yields a result, that result is the answer and the IMSI is not sent.
  if (auto e = ExigirSim(false)) return *e;
  return Info(imsi_);
}

TModeloModem::TResultado TModeloModem::Cmee(const TPeticion& q) {
  int v = 0;
  if (q.forma == TForma::consulta) return Info("+CMEE: " + std::to_string(ajustes_.cmee));
  if (q.forma == TForma::prueba) return Info("+CMEE: (0-2)");
  if (q.forma == TForma::ejecutar) {
    // A bare AT+CMEE goes back to mode 0.
    ajustes_.cmee = 0;
    return Ok();
  }
  // A missing or unparsable value, or one above 2, gives plain ERROR and leaves the mode
  // unchanged.
  if (!q.Entero(0, v) || v > 2) return Error();
  ajustes_.cmee = v;
  return Ok();
}

TModeloModem::TResultado TModeloModem::Cfun(const TPeticion& q) {
  return AjusteFijo(q.forma, "+CFUN: 1", "+CFUN: (0,1,4),(0,1)");
}

TModeloModem::TResultado TModeloModem::Cpas(const TPeticion& q) {
  // 27.007 8.1: 0 ready, 3 ringing, 4 call in progress.
  if (q.forma == TForma::prueba) return Info("+CPAS: (0-5)");
  if (q.forma != TForma::ejecutar) return Error();
  // Only 0, 3 and 4 are ever reported, although the test form advertises 0-5.
  int v = llamada_ == TEstadoLlamada::sonando ? 3 : llamada_ == TEstadoLlamada::activa ? 4 : 0;
  return Info("+CPAS: " + std::to_string(v));
}

// ---------------------------------------------------------------------------
// SIM, PIN and ICCID

TModeloModem::TResultado TModeloModem::Cpin(const TPeticion& q) {
  // The read switch returns from every case it lists. Execute and test with parameters fall
  // through to the set checks below.
  if (q.forma == TForma::prueba) return Ok();
  if (q.forma == TForma::consulta) {
    switch (estado_sim_) {
      case TEstadoSim::ausente: return ErrorCme(10);
      case TEstadoSim::lista: return Info("+CPIN: READY");
      case TEstadoSim::espera_pin: return Info("+CPIN: SIM PIN");
      case TEstadoSim::espera_puk: return Info("+CPIN: SIM PUK");
      // 27.007 has no <code> for a card whose PUK attempts are used up;
      // firmwares differ (+CME ERROR: 13 on some, a SIM BLOCK text on
      // others). The text form is the one our driver tells apart from a
      // missing card.
      case TEstadoSim::bloqueada: return Info("+CPIN: SIM BLOCK");
    }
  }
  // An execute form or a set without a PIN is plain ERROR, not a CME error.
  if (q.forma != TForma::asignar || q.p.empty()) return Error();
  switch (estado_sim_) {
    case TEstadoSim::ausente: return ErrorCme(10);
    case TEstadoSim::bloqueada: return ErrorCme(13);
    // Entering a PIN when the SIM is already unlocked is refused with CME 3 (operation not
    // allowed).
    case TEstadoSim::lista: return ErrorCme(3);
    case TEstadoSim::espera_pin:
      if (q.p[0] == pin_esperado_) {
        estado_sim_ = TEstadoSim::lista;
        intentos_pin_ = 3;
        return Ok();
      }
      // Three wrong PINs and the card wants its PUK (31.102).
      if (--intentos_pin_ <= 0) estado_sim_ = TEstadoSim::espera_puk;
      return ErrorCme(16);
    case TEstadoSim::espera_puk:
      // Unblocking needs the PUK and a new PIN, as AT+CPIN="<puk>","<newpin>". The new PIN
      // replaces the expected one.
      if (q.p.size() >= 2 && q.p[0] == puk_) {
        pin_esperado_ = q.p[1];
        estado_sim_ = TEstadoSim::lista;
        intentos_pin_ = 3;
        intentos_puk_ = 10;
        return Ok();
      }
      // After a successful PUK the counter is back at 10, so ten further misses block the card for
      // good.
      if (--intentos_puk_ <= 0) estado_sim_ = TEstadoSim::bloqueada;
      return ErrorCme(16);
  }
  return Error();
}

TModeloModem::TResultado TModeloModem::Clck(const TPeticion& q) {
  if (q.forma == TForma::prueba) return Info("+CLCK: (\"SC\",\"AO\",\"OI\",\"AI\",\"PN\",\"FD\")");
  if (q.forma == TForma::consulta && perfil_.comun().bloqueo_pin == TFormaBloqueoPin::clck_lista) {
    // Wavecom answers the read form with every facility and its status.
    if (estado_sim_ == TEstadoSim::ausente) return ErrorCme(10);
    return Info(std::string("+CLCK: (\"PS\",0),(\"SC\",") + (bloqueo_pin_ ? "1" : "0") +
                "),(\"FD\",0),(\"PN\",0),(\"PU\",0),(\"PP\",0),(\"PC\",0)");
  }
  int modo = 0;
  // A facility and a mode are both required. A missing mode fails Entero, so AT+CLCK="SC" is
  // ERROR.
  if (q.forma != TForma::asignar || q.p.empty() || !q.Entero(1, modo) || modo > 2) return Error();
  if (estado_sim_ == TEstadoSim::ausente) return ErrorCme(10);
  if (estado_sim_ == TEstadoSim::espera_puk) return ErrorCme(12);
  if (estado_sim_ == TEstadoSim::bloqueada) return ErrorCme(13);
  // Facility names are compared after uppercasing, so "sc" counts as SC.
  const bool sc = Mayusculas(q.p[0]) == "SC";
  // The status query is answered even while a PIN is pending. Facilities other than SC always
  // report 0.
  if (modo == 2) return Info(std::string("+CLCK: ") + (sc && bloqueo_pin_ ? "1" : "0"));
  // Locking or unlocking needs an unlocked card. With a PIN pending it answers CME 11.
  if (estado_sim_ != TEstadoSim::lista) return ErrorCme(11);
  // Lock changes on facilities other than SC are accepted but stored nowhere.
  if (!sc) return Ok();
  // The password is the third parameter and must be the current PIN. For example,
  // AT+CLCK="SC",1,"1234" sets the lock only when "1234" matches.
  if (q.p.size() < 3 || q.p[2] != pin_esperado_) return ErrorCme(16);
  bloqueo_pin_ = modo == 1;
  return Ok();
}

TModeloModem::TResultado TModeloModem::Ccid(const TPeticion& q) {
  // Each maker reads the ICCID with one of these names.
  bool existe = perfil_.comun().forma_iccid != TFormaIccid::almohadilla_ccid;
  // #CCID exists exactly when the profile's form is almohadilla_ccid, which is also when +CCID
  // does not.
  if (q.nombre == "#CCID") existe = !existe;
  // +QCCID depends only on its own profile flag, whatever the ICCID form.
  if (q.nombre == "+QCCID") existe = perfil_.tiene_qccid;
  if (!existe) return Error();
  if (q.forma == TForma::prueba) return Ok();
  // Both read and execute return the ICCID.
  if (q.forma == TForma::asignar) return Error();
  // The ICCID (EF ICCID) is readable without the PIN.
  if (estado_sim_ == TEstadoSim::ausente) return ErrorCme(10);
  if (q.nombre == "#CCID") return Info("#CCID: " + iccid_);
  if (q.nombre == "+QCCID") return Info("+QCCID: " + iccid_);
  if (perfil_.comun().forma_iccid == TFormaIccid::ccid_entrecomillado) return Info("+CCID: \"" + iccid_ + "\"");
  return Info(iccid_);
}

TModeloModem::TResultado TModeloModem::Csmins(const TPeticion& q) {
  // Only the profile whose SIM-presence command is +CSMINS knows it. The reply's first field is
  // always 0, and the second is 1 unless the card is absent.
  if (perfil_.comun().presencia_sim != TPresenciaSim::csmins) return Error();
  return AjusteFijo(q.forma, std::string("+CSMINS: 0,") + (estado_sim_ == TEstadoSim::ausente ? "0" : "1"),
                    "+CSMINS: (0,1)");
}

TModeloModem::TResultado TModeloModem::Qsimstat(const TPeticion& q) {
  if (perfil_.comun().presencia_sim != TPresenciaSim::qsimstat) return Error();
  return AjusteFijo(q.forma, std::string("+QSIMSTAT: 0,") + (estado_sim_ == TEstadoSim::ausente ? "0" : "1"),
                    "+QSIMSTAT: (0,1)");
}

// ---------------------------------------------------------------------------
// Maker-only settings

TModeloModem::TResultado TModeloModem::Ciurc(const TPeticion& q) {
  // The profile decides whether the command exists. When it does not, every form is plain ERROR.
  if (!perfil_.Acepta("+CIURC")) return Error();
  int v = 0;
  if (q.forma == TForma::consulta) return Info(std::string("+CIURC: ") + (ajustes_.ciurc ? "1" : "0"));
  if (q.forma == TForma::prueba) return Info("+CIURC: (0,1)");
  if (q.forma != TForma::asignar || !q.Entero(0, v) || v > 1) return Error();
  ajustes_.ciurc = v == 1;
  return Ok();
}

TModeloModem::TResultado TModeloModem::Dialmode(const TPeticion& q) {
  if (!perfil_.Acepta("#DIALMODE")) return Error();
  int v = 0;
  if (q.forma == TForma::consulta) return Info("#DIALMODE: 0");
  if (q.forma == TForma::prueba) return Info("#DIALMODE: (0-2)");
  // The value is checked against 0-2 but not kept, so a read still answers 0.
  return q.forma == TForma::asignar && q.Entero(0, v) && v <= 2 ? Ok() : Error();
}

TModeloModem::TResultado TModeloModem::Cbst(const TPeticion& q) {
  if (!perfil_.Acepta("+CBST")) return Error();
  return AjusteFijo(q.forma, "+CBST: 0,0,1", "+CBST: (0,4-7,12,14,65,66,68,70,71,75),(0),(0-3)");
}

// ---------------------------------------------------------------------------
// Phone books and own number

TModeloModem::TResultado TModeloModem::Cpbs(const TPeticion& q) {
  if (q.forma == TForma::prueba) return Info("+CPBS: (\"SM\",\"ON\",\"FD\",\"LD\",\"MC\",\"RC\")");
  if (auto e = ExigirSim(false)) return *e;
  if (q.forma == TForma::consulta) {
    // Only the ON book can report a used entry, and only when an own number has been written. The
    // other books always report 0 used.
    int usados = ajustes_.cpbs == "ON" && !numero_propio_.empty() ? 1 : 0;
    int total = ajustes_.cpbs == "ON" ? indices_agenda_propia : 250;
    return Info("+CPBS: \"" + ajustes_.cpbs + "\"," + std::to_string(usados) + "," + std::to_string(total));
  }
  if (q.forma != TForma::asignar || q.p.empty()) return Error();
  std::string libro = Mayusculas(q.p[0]);
  // Any book outside the advertised list gives CME 3, and the current book is left as it was.
  if (libro != "SM" && libro != "ON" && libro != "FD" && libro != "LD" && libro != "MC" && libro != "RC")
    return ErrorCme(3);
  ajustes_.cpbs = libro;
  return Ok();
}

TModeloModem::TResultado TModeloModem::Cpbr(const TPeticion& q) {
  if (auto e = ExigirSim(false)) return *e;
  const bool on = ajustes_.cpbs == "ON";
  const int total = on ? indices_agenda_propia : 250;
  // The advertised range follows the selected book: (1-4) for ON and (1-250) for the rest.
  if (q.forma == TForma::prueba) return Info("+CPBR: (1-" + std::to_string(total) + "),40,14");
  int desde = 0, hasta = 0;
  if (q.forma != TForma::asignar || !q.Entero(0, desde)) return Error();
  // A single index reads one entry. For example, AT+CPBR=1 is the range 1-1.
  if (!q.Entero(1, hasta)) hasta = desde;
  // Worked example: with ON selected, AT+CPBR=1,5 fails because 5 > 4 and gives CME 21 (invalid
  // index). AT+CPBR=3,2 fails the same way because the range is reversed.
  if (desde < 1 || hasta > total || hasta < desde) return ErrorCme(21);
  // Only entry 1 of the own-number book is ever filled; an empty range is
  // just OK (27.007 8.12).
  TResultado r;
  // The one entry appears only when the range starts at 1. For example, =2,4 gives a bare OK, and
  // books other than ON are always empty.
  if (on && desde == 1 && !numero_propio_.empty())
    r.info.push_back("+CPBR: 1,\"" + numero_propio_ + "\"," + std::to_string(TipoNumero(numero_propio_)) + ",\"" +
                     TextoParaDte(etiqueta_propia_) + "\"");
  return r;
}

TModeloModem::TResultado TModeloModem::Cpbw(const TPeticion& q) {
  if (auto e = ExigirSim(false)) return *e;
  // The test answer always advertises 1-250, even when ON is selected.
  if (q.forma == TForma::prueba) return Info("+CPBW: (1-250),40,(129,145,161),14");
  int indice = 0;
  // The index is required. Without it the result is plain ERROR, not CME 21.
  if (q.forma != TForma::asignar || !q.Entero(0, indice)) return Error();
  const int total = ajustes_.cpbs == "ON" ? indices_agenda_propia : 250;
  if (indice < 1 || indice > total) return ErrorCme(21);
  // Only ON entry 1 is stored. Writes to any other valid index or book answer OK and are dropped.
  if (ajustes_.cpbs == "ON" && indice == 1) {
    // A write with the index alone, such as AT+CPBW=1, clears the own number. After that, AT+CNUM
    // lists nothing and +CPBS reports 0 used.
    numero_propio_ = q.p.size() > 1 ? q.p[1] : "";
    // The label is the fourth parameter, after index, number and type. The type given is ignored,
    // and reads work it out again from the number.
    etiqueta_propia_ = q.p.size() > 3 ? q.p[3] : "";
  }
  return Ok();
}

TModeloModem::TResultado TModeloModem::Cnum(const TPeticion& q) {
  if (q.forma == TForma::prueba) return Ok();
  if (q.forma != TForma::ejecutar) return Error();
  if (auto e = ExigirSim(false)) return *e;
  TResultado r;
  if (!numero_propio_.empty())
    r.info.push_back("+CNUM: \"" + TextoParaDte(etiqueta_propia_) + "\",\"" + numero_propio_ + "\"," +
                     std::to_string(TipoNumero(numero_propio_)));
  return r;
}

// ---------------------------------------------------------------------------
// Network

TModeloModem::TResultado TModeloModem::Cspn(const TPeticion& q) {
  if (!perfil_.comun().operador_cspn) return Error();
  // Only the read form exists. Execute and set give ERROR.
  if (q.forma == TForma::prueba) return Ok();
  if (q.forma != TForma::consulta) return Error();
  if (auto e = ExigirSim(false)) return *e;
  return Info("+CSPN: \"" + operador_ + "\",0");
}

TModeloModem::TResultado TModeloModem::Cops(const TPeticion& q) {
  const int reg = RegistroEfectivo();
  if (q.forma == TForma::consulta) {
    // 1 is registered at home and 5 is roaming. Any other state reports only the automatic mode,
    // with no operator.
    if (reg != 1 && reg != 5) return Info("+COPS: 0");
    // Format 2 is numeric and gives the MCC-MNC code. Formats 0 and 1 both give the same operator
    // name.
    std::string nombre_red = ajustes_.formato_cops == 2 ? mcc_mnc_ : operador_;
    return Info("+COPS: 0," + std::to_string(ajustes_.formato_cops) + ",\"" + nombre_red + "\"");
  }
  if (q.forma == TForma::prueba)
    return Info("+COPS: (2,\"" + operador_ + "\",\"" + operador_ + "\",\"" + mcc_mnc_ + "\"),,(0-4),(0-2)");
  int modo = 0, formato = 0;
  // The mode is checked but not kept, so a read always reports 0, automatic.
  if (q.forma != TForma::asignar || !q.Entero(0, modo) || modo > 4) return Error();
  // The format is optional. When it is omitted, the previous format stays.
  if (q.Entero(1, formato)) {
    if (formato > 2) return Error();
    ajustes_.formato_cops = formato;
  }
  return Ok();
}

// Shared by +CREG and +CGREG. `campo` is the command's own <n> setting, while the <stat> both
// report comes from the single RegistroEfectivo.
TModeloModem::TResultado TModeloModem::EstadoRegistro(const TPeticion& q, int& campo, const std::string& prefijo) {
  int v = 0;
  if (q.forma == TForma::prueba) return Info(prefijo + "(0-2)");
  if (q.forma == TForma::consulta) {
    std::string l = prefijo + std::to_string(campo) + "," + std::to_string(RegistroEfectivo());
    // With <n> = 2 and a registered modem, a fixed location area and cell id are added. For
    // example: +CREG: 2,1,"0F1A","2B3C".
    if (campo == 2 && (RegistroEfectivo() == 1 || RegistroEfectivo() == 5)) l += ",\"0F1A\",\"2B3C\"";
    return Info(l);
  }
  if (q.forma != TForma::asignar || !q.Entero(0, v) || v > 2) return Error();
  campo = v;
  return Ok();
}

TModeloModem::TResultado TModeloModem::Creg(const TPeticion& q) { return EstadoRegistro(q, ajustes_.creg, "+CREG: "); }

TModeloModem::TResultado TModeloModem::Cgreg(const TPeticion& q) {
  // 27.007 10.1.20: the packet domain follows the circuit one here (a
  // registered modem is attached), so gammu's network query gets its
  // answer instead of an ERROR.
  return EstadoRegistro(q, ajustes_.cgreg, "+CGREG: ");
}

TModeloModem::TResultado TModeloModem::Cgatt(const TPeticion& q) {
  // 27.007 10.1.9: attached whenever registered; detaching is accepted
  // and forgotten, as nothing here uses the packet domain.
  int v = 0;
  if (q.forma == TForma::prueba) return Info("+CGATT: (0,1)");
  if (q.forma == TForma::consulta)
    return Info(std::string("+CGATT: ") + (RegistroEfectivo() == 1 || RegistroEfectivo() == 5 ? "1" : "0"));
  // A value of 0 or 1 is accepted without effect. Execute and malformed sets give ERROR.
  return q.forma == TForma::asignar && q.Entero(0, v) && v <= 1 ? Ok() : Error();
}

TModeloModem::TResultado TModeloModem::Cusd(const TPeticion& q) {
  // 27.007 7.15: <n> switches the +CUSD result code; the simulated network
  // runs no USSD service, so a request string is refused.
  int v = 0;
  if (q.forma == TForma::prueba) return Info("+CUSD: (0-2)");
  if (q.forma == TForma::consulta) return Info("+CUSD: " + std::to_string(ajustes_.cusd));
  if (q.forma != TForma::asignar || !q.Entero(0, v) || v > 2) return Error();
  // Any request string after <n> is refused with CME 4 (operation not supported), so only the
  // setting itself can change.
  if (q.p.size() > 1) return ErrorCme(4);
  // Value 2 (cancel session) is accepted but not stored, so a read keeps the previous <n>.
  if (v < 2) ajustes_.cusd = v;
  return Ok();
}

TModeloModem::TResultado TModeloModem::Csq(const TPeticion& q) {
  if (q.forma == TForma::prueba) return Info("+CSQ: (0-31,99),(0-7,99)");
  if (q.forma != TForma::ejecutar) return Error();
  // The second field is the bit error rate. It is 99 (unknown) together with an unknown signal and
  // 0 otherwise. For example, cobertura_ 15 gives "+CSQ: 15,0".
  return Info("+CSQ: " + std::to_string(cobertura_) + (cobertura_ == 99 ? ",99" : ",0"));
}

TModeloModem::TResultado TModeloModem::Ccfc(const TPeticion& q) {
  if (q.forma == TForma::prueba) return Info("+CCFC: (0-5)");
  int motivo = 0, modo = 0;
  // Both reason and mode are required, so a forwarding request with only a reason gives ERROR.
  if (q.forma != TForma::asignar || !q.Entero(0, motivo) || !q.Entero(1, modo) || motivo > 5 || modo > 4)
    return Error();
  if (auto e = ExigirSim(false)) return *e;
  // Only mode 2, the status query, answers with data. Register, erase and the other modes give OK
  // and change nothing.
  if (modo != 2) return Ok();
  // No forwarding is set on our cards: voice, class 1, inactive.
  return Info("+CCFC: 0,1");
}

// ---------------------------------------------------------------------------
// Call control

TModeloModem::TResultado TModeloModem::Clcc(const TPeticion& q) {
  if (q.forma == TForma::prueba) return Ok();
  if (q.forma != TForma::ejecutar) return Error();
  Anotar("CLCC");
  // With no call, the list is empty and the answer is a bare OK.
  if (llamada_ == TEstadoLlamada::ninguna) return Ok();
  // 27.007 7.18: id, dir (1 mobile terminated), stat (4 incoming, 0
  // active), mode (0 voice), mpty, number, type. A withheld number comes as
  // an empty string of type 128.
  std::string estado = llamada_ == TEstadoLlamada::sonando ? "4" : "0";
  // A withheld number sends an empty string of type 128. For example: +CLCC: 1,1,4,0,0,"",128.
  std::string numero = oculto_ ? "" : numero_llamante_;
  int tipo = oculto_ ? 128 : TipoNumero(numero_llamante_);
  return Info("+CLCC: 1,1," + estado + ",0,0,\"" + numero + "\"," + std::to_string(tipo));
}

TModeloModem::TResultado TModeloModem::Chup(const TPeticion& q) {
  // 27.007 6.5: hangs up like ATH, also with no call. smstools hangs up
  // with it by default; gammu uses it when AT+CHUP=? says it exists.
  if (q.forma == TForma::prueba) return Ok();
  if (q.forma != TForma::ejecutar) return Error();
  Anotar("CHUP");
  TerminarLlamada();
  return Ok();
}

// Shared by +CLIP, +CRC and +COLP. `campo` is the command's on/off setting. `extra` is added only
// to the read answer, so +CLIP reads "+CLIP: 1,1" when enabled.
TModeloModem::TResultado TModeloModem::Interruptor(const TPeticion& q, bool& campo, const std::string& prefijo,
                                                   const std::string& extra) {
  int v = 0;
  if (q.forma == TForma::consulta) return Info(prefijo + (campo ? "1" : "0") + extra);
  if (q.forma == TForma::prueba) return Info(prefijo + "(0,1)");
  if (q.forma != TForma::asignar || !q.Entero(0, v) || v > 1) return Error();
  campo = v == 1;
  return Ok();
}

TModeloModem::TResultado TModeloModem::Clip(const TPeticion& q) { return Interruptor(q, ajustes_.clip, "+CLIP: ", ",1"); }
TModeloModem::TResultado TModeloModem::Crc(const TPeticion& q) { return Interruptor(q, ajustes_.crc, "+CRC: ", ""); }
TModeloModem::TResultado TModeloModem::Colp(const TPeticion& q) { return Interruptor(q, ajustes_.colp, "+COLP: ", ",1"); }

TModeloModem::TResultado TModeloModem::Ccwa(const TPeticion& q) {
  int v = 0;
  if (q.forma == TForma::consulta) return Info(std::string("+CCWA: ") + (ajustes_.ccwa ? "1" : "0"));
  if (q.forma == TForma::prueba) return Info("+CCWA: (0,1)");
  if (q.forma != TForma::asignar || !q.Entero(0, v) || v > 1) return Error();
  ajustes_.ccwa = v == 1;
  // A query of the network status (mode 2) answers per class.
  int modo = 0;
  // The class query is optional. Only <mode> 2 gives an information line, and <n> has already been
  // stored before it is checked.
  if (q.Entero(1, modo) && modo == 2) return Info("+CCWA: 0,7");
  return Ok();
}

// ---------------------------------------------------------------------------
// Serial line

TModeloModem::TResultado TModeloModem::Ipr(const TPeticion& q) {
  // The only rates accepted are 0 (automatic) and the ones listed, so AT+IPR=14400 is ERROR.
  static const int velocidades[] = {0, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};
  int v = 0;
  if (q.forma == TForma::consulta) return Info("+IPR: " + std::to_string(ajustes_.ipr));
  if (q.forma == TForma::prueba) return Info("+IPR: (0,1200,2400,4800,9600,19200,38400,57600,115200)");
  // A missing value or a rate outside the list leaves the stored rate unchanged.
  if (q.forma != TForma::asignar || !q.Entero(0, v) ||
      std::find(std::begin(velocidades), std::end(velocidades), v) == std::end(velocidades))
    return Error();
  ajustes_.ipr = v;
  return Ok();
}

TModeloModem::TResultado TModeloModem::Icf(const TPeticion& q) { return AjusteFijo(q.forma, "+ICF: 3,3", "+ICF: (1-6),(0-3)"); }
TModeloModem::TResultado TModeloModem::Ifc(const TPeticion& q) { return AjusteFijo(q.forma, "+IFC: 2,2", "+IFC: (0-2),(0-2)"); }

// ---------------------------------------------------------------------------
// Short messages, text mode

TModeloModem::TResultado TModeloModem::Cmgf(const TPeticion& q) {
  int v = 0;
  if (q.forma == TForma::consulta) return Info("+CMGF: " + std::to_string(ajustes_.cmgf));
  if (q.forma == TForma::prueba) return Info("+CMGF: (0,1)");
  if (q.forma != TForma::asignar || !q.Entero(0, v) || v > 1) return Error();
  ajustes_.cmgf = v;
  return Ok();
}

TModeloModem::TResultado TModeloModem::Cmms(const TPeticion& q) {
  // 27.005 3.5.6: keeps the relay link open between messages; it changes
  // nothing a simulated sender could notice, so only the value is kept.
  int v = 0;
  if (q.forma == TForma::prueba) return Info("+CMMS: (0-2)");
  if (q.forma == TForma::consulta) return Info("+CMMS: " + std::to_string(ajustes_.cmms));
  if (q.forma != TForma::asignar || !q.Entero(0, v) || v > 2) return Error();
  ajustes_.cmms = v;
  return Ok();
}

TModeloModem::TResultado TModeloModem::Cscs(const TPeticion& q) {
  if (q.forma == TForma::consulta) return Info("+CSCS: \"" + ajustes_.cscs + "\"");
  if (q.forma == TForma::prueba) return Info("+CSCS: (\"GSM\",\"IRA\",\"8859-1\",\"UCS2\",\"HEX\",\"PCCP437\")");
  if (q.forma != TForma::asignar || q.p.empty()) return Error();
  std::string cs = Mayusculas(q.p[0]);
  // An unknown character set is CME 4 and the previous set stays.
  if (cs != "GSM" && cs != "IRA" && cs != "8859-1" && cs != "UCS2" && cs != "HEX" && cs != "PCCP437")
    return ErrorCme(4);
  ajustes_.cscs = cs;
  return Ok();
}

TModeloModem::TResultado TModeloModem::Csca(const TPeticion& q) {
  if (q.forma == TForma::prueba) return Ok();
  // The SIM check runs before both the read and the set.
  if (auto e = ExigirSim(true)) return *e;
  if (q.forma == TForma::consulta) return Info("+CSCA: \"" + centro_sms_ + "\"," + std::to_string(TipoNumero(centro_sms_)));
  if (q.forma != TForma::asignar || q.p.empty()) return Error();
  // The number is stored as given. A type parameter is ignored, and the read works the type out
  // again from the number.
  centro_sms_ = q.p[0];
  return Ok();
}

TModeloModem::TResultado TModeloModem::Cpms(const TPeticion& q) {
  // Built before the form is known because every answer repeats the same used/total pair for all
  // three storages.
  const std::string usados = std::to_string(sms_.size()) + "," + std::to_string(capacidad_sms);
  if (q.forma == TForma::prueba) return Info("+CPMS: (\"SM\"),(\"SM\"),(\"SM\")");
  if (auto e = ExigirSim(true)) return *e;
  if (q.forma == TForma::consulta) return Info("+CPMS: \"SM\"," + usados + ",\"SM\"," + usados + ",\"SM\"," + usados);
  if (q.forma != TForma::asignar || q.p.empty()) return Error();
  for (const auto& m : q.p)
    if (Mayusculas(m) != "SM") return ErrorCms(302);
  return Info("+CPMS: " + usados + "," + usados + "," + usados);
}

TModeloModem::TResultado TModeloModem::Cnmi(const TPeticion& q) {
  int mt = 0;
  if (q.forma == TForma::consulta) return Info("+CNMI: 2," + std::to_string(ajustes_.cnmi_mt) + ",0,0,0");
  if (q.forma == TForma::prueba) return Info("+CNMI: (0-2),(0-3),(0,2),(0-2),(0,1)");
  if (q.forma != TForma::asignar) return Error();
  // Only <mt>, the second parameter, is kept. <mode> is always reported as 2, and AT+CNMI=2 with
  // <mt> left out keeps the previous <mt>.
  if (q.Entero(1, mt)) {
    if (mt > 3) return Error();
    ajustes_.cnmi_mt = mt;
  }
  return Ok();
}

std::optional<TModeloModem::TResultado> TModeloModem::ExigirSmsEnTexto() const {
  // A SIM refusal takes precedence over the refusal of PDU mode.
  if (auto e = ExigirSim(true)) return e;
  // PDU mode would need the whole TPDU encoder; our driver reads in text
  // mode only, so PDU listings are refused as unsupported.
  if (ajustes_.cmgf == 0) return ErrorCms(303);
  return std::nullopt;
}

TModeloModem::TResultado TModeloModem::Cmgl(const TPeticion& q) {
  if (q.forma == TForma::prueba)
    return Info("+CMGL: (\"REC UNREAD\",\"REC READ\",\"STO UNSENT\",\"STO SENT\",\"ALL\")");
  if (auto e = ExigirSmsEnTexto()) return *e;
  // A bare AT+CMGL lists the unread messages. The read form leaves the filter empty, so it gives
  // CMS 302.
  std::string filtro = q.forma == TForma::asignar && !q.p.empty() ? Mayusculas(q.p[0])
                       : q.forma == TForma::ejecutar                ? "REC UNREAD"
                                                                    : "";
  if (filtro != "REC UNREAD" && filtro != "REC READ" && filtro != "ALL" && filtro != "STO UNSENT" && filtro != "STO SENT")
    return ErrorCms(302);
  TResultado r;
  for (auto& m : sms_) {
    const char* estado = m.leido ? "REC READ" : "REC UNREAD";
    // Stored messages are only ever REC READ or REC UNREAD, so the STO filters are accepted but
    // always give an empty list.
    if (filtro != "ALL" && filtro != estado) continue;
    // 27.005 4.1 text mode: <index>,<stat>,<oa>,[<alpha>],[<scts>] then
    // the text on its own line; no phone-book name, so <alpha> is empty.
    r.info.push_back("+CMGL: " + std::to_string(m.indice) + ",\"" + estado + "\",\"" + m.remitente + "\",,\"" +
                     m.marca_tiempo + "\"");
    r.info.push_back(TextoParaDte(m.texto));
    m.leido = true;  // 27.005 3.1: a listed unread message becomes read
  }
  return r;
}

TModeloModem::TResultado TModeloModem::Cmgr(const TPeticion& q) {
  if (q.forma == TForma::prueba) return Ok();
  if (auto e = ExigirSmsEnTexto()) return *e;
  int indice = 0;
  if (q.forma != TForma::asignar || !q.Entero(0, indice)) return Error();
  for (auto& m : sms_)
    if (m.indice == indice) {
      TResultado r;
      r.info.push_back(std::string("+CMGR: \"") + (m.leido ? "REC READ" : "REC UNREAD") + "\",\"" + m.remitente +
                       "\",,\"" + m.marca_tiempo + "\"");
      r.info.push_back(TextoParaDte(m.texto));
      // The status line has already shown the state from before this read, so reading the same
      // message twice shows REC UNREAD and then REC READ.
      m.leido = true;
      return r;
    }
  // An index with no message gives CMS 321 (invalid memory index).
  return ErrorCms(321);
}

TModeloModem::TResultado TModeloModem::Cmgd(const TPeticion& q) {
  if (q.forma == TForma::prueba) return Info("+CMGD: (1-30),(0-4)");
  if (auto e = ExigirSim(true)) return *e;
  int indice = 0, banderas = 0;
  if (q.forma != TForma::asignar || !q.Entero(0, indice)) return Error();
  // The delete flag is optional and defaults to 0, so a failed parse here leaves it at 0.
  q.Entero(1, banderas);
  // Flag 4 empties the store whatever index is given, and the index range is not checked first.
  if (banderas == 4) {
    sms_.clear();
    return Ok();
  }
  // The index is checked against the store's capacity, not against the messages present. Flags 1
  // to 3 delete only that one index.
  if (indice < 1 || indice > static_cast<int>(capacidad_sms)) return ErrorCms(321);
  // Deleting an empty slot within range still answers OK.
  std::erase_if(sms_, [&](const TSms& m) { return m.indice == indice; });
  return Ok();
}

}  // namespace simgsm
