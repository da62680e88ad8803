#include "modelo.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <map>

namespace simgsm {

struct TModeloModem::TResultado {
  std::vector<std::string> info;
  std::string final_ = "OK";  // OK, ERROR, NO CARRIER, +CME ERROR: n, +CMS ERROR: n
};

namespace {

std::string Mayusculas(std::string_view s) {
  std::string r(s);
  for (auto& c : r) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return r;
}

bool LeerEnteroSimple(std::string_view s, int& valor) {
  if (s.empty() || s.size() > 9) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  valor = v;
  return true;
}

// Type of address (27.007 7.18 / 24.008 10.5.4.7): 145 international when the
// number carries "+", 129 otherwise; 128 for a number the network withholds.
int TipoNumero(const std::string& numero) { return !numero.empty() && numero[0] == '+' ? 145 : 129; }

const char* TextoCme(int codigo) {
  switch (codigo) {
    case 3: return "operation not allowed";
    case 4: return "operation not supported";
    case 10: return "SIM not inserted";
    case 11: return "SIM PIN required";
    case 12: return "SIM PUK required";
    case 13: return "SIM failure";
    case 16: return "incorrect password";
    case 21: return "invalid index";
    case 22: return "not found";
    case 30: return "no network service";
    default: return "unknown";
  }
}

std::vector<char32_t> DecodificarUtf8(const std::string& s) {
  std::vector<char32_t> r;
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    int n = b < 0x80 ? 0 : (b >> 5) == 6 ? 1 : (b >> 4) == 14 ? 2 : (b >> 3) == 30 ? 3 : -1;
    if (n < 0 || i + static_cast<size_t>(n) >= s.size() + (n == 0 ? 1 : 0)) {
      r.push_back(U'?');
      ++i;
      continue;
    }
    char32_t cp = n == 0 ? b : (b & (0x3F >> n));
    for (int k = 1; k <= n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    r.push_back(cp);
    i += static_cast<size_t>(n) + 1;
  }
  return r;
}

std::string MarcaTiempoSms(std::chrono::system_clock::time_point cuando) {
  std::time_t t = std::chrono::system_clock::to_time_t(cuando);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char b[32];
  // 27.005 <scts>: "yy/MM/dd,hh:mm:ss±zz", zone in quarters of an hour.
  std::strftime(b, sizeof b, "%y/%m/%d,%H:%M:%S+00", &tm);
  return b;
}

constexpr int indices_agenda_propia = 4;

}  // namespace

std::vector<std::string> SepararParametros(std::string_view args) {
  std::vector<std::string> r;
  std::string actual;
  bool comillas = false, hubo_comillas = false;
  for (char c : args) {
    if (c == '"') {
      comillas = !comillas;
      hubo_comillas = true;
    } else if (c == ',' && !comillas) {
      r.push_back(actual);
      actual.clear();
      hubo_comillas = false;
    } else if (comillas || c != ' ') {
      actual += c;
    }
  }
  if (!actual.empty() || hubo_comillas || !r.empty()) r.push_back(actual);
  return r;
}

TModeloModem::TModeloModem(const TPerfil& perfil, int numero_puerto)
    : perfil_(perfil),
      imei_(CalcularImei(perfil, numero_puerto)),
      iccid_(CalcularIccid(numero_puerto)),
      imsi_(CalcularImsi(numero_puerto)) {
  ajustes_.ipr = perfil_.ipr_de_fabrica;
  ajustes_guardados_ = ajustes_;
}

// ---------------------------------------------------------------------------
// Command line intake (V.250 5.2)

TSalida TModeloModem::RecibirBytes(std::string_view bytes) {
  TSalida salida;
  for (char c : bytes) {
    // V.250 6.2.4: with E1 the DCE echoes every character as it arrives, the
    // terminating CR included; a silent (hung) modem echoes nothing.
    if (ajustes_.eco && !silencio_) salida.eco += c;
    if (c == '\r') {
      std::string linea;
      linea.swap(linea_);
      std::string respuesta = EjecutarLinea(linea);
      if (!respuesta.empty()) salida.respuestas.push_back(std::move(respuesta));
    } else if (c == '\b') {
      // S5 (backspace) edits the line being typed.
      if (!linea_.empty()) linea_.pop_back();
    } else if (c != '\n' && c != '\0') {
      // LF after CR is ignored by every DCE we imitate. A runaway line is
      // cut rather than grown without bound.
      if (linea_.size() < 1024) linea_ += c;
    }
  }
  return salida;
}

std::string TModeloModem::EjecutarLinea(std::string_view linea) {
  // V.250 5.2.1: characters before the "AT" prefix are ignored, and a line
  // without it gets no answer at all.
  size_t inicio = std::string_view::npos;
  for (size_t i = 0; i + 1 < linea.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(linea[i])) == 'A' &&
        std::toupper(static_cast<unsigned char>(linea[i + 1])) == 'T') {
      inicio = i;
      break;
    }
  if (inicio == std::string_view::npos) return {};
  std::string comando(linea.substr(inicio));
  while (!comando.empty() && comando.back() == ' ') comando.pop_back();
  ultimos_comandos_.push_back(comando);
  if (ultimos_comandos_.size() > max_comandos_recordados) ultimos_comandos_.pop_front();
  if (silencio_) return {};

  std::string_view cuerpo = std::string_view(comando).substr(2);
  TResultado total;
  size_t i = 0;
  while (i < cuerpo.size()) {
    char c = static_cast<char>(std::toupper(static_cast<unsigned char>(cuerpo[i])));
    TResultado r;
    if (c == ' ' || c == ';') {
      ++i;
      continue;
    }
    if (c == '+' || c == '#' || c == '$' || c == '^' || c == '*' || c == '%') {
      // Extended command: name up to the first character that is not part of
      // a name, arguments up to the next ';' outside quotes (V.250 5.4.1).
      size_t j = i + 1;
      while (j < cuerpo.size() && (std::isalnum(static_cast<unsigned char>(cuerpo[j])) || cuerpo[j] == '_')) ++j;
      size_t k = j;
      bool comillas = false;
      while (k < cuerpo.size() && (comillas || cuerpo[k] != ';')) {
        if (cuerpo[k] == '"') comillas = !comillas;
        ++k;
      }
      r = EjecutarExtendido(Mayusculas(cuerpo.substr(i, j - i)), cuerpo.substr(j, k - j));
      i = k;
    } else if (c == 'S') {
      // S-parameters (V.250 6.3.*): Sn=v sets, Sn? reads as three digits.
      size_t j = i + 1;
      while (j < cuerpo.size() && std::isdigit(static_cast<unsigned char>(cuerpo[j]))) ++j;
      int reg = 0;
      if (!LeerEnteroSimple(cuerpo.substr(i + 1, j - i - 1), reg)) {
        r.final_ = "ERROR";
      } else if (j < cuerpo.size() && cuerpo[j] == '?') {
        char b[8];
        std::snprintf(b, sizeof b, "%03d", reg == 0 ? ajustes_.s0 : reg == 3 ? 13 : reg == 4 ? 10 : reg == 5 ? 8 : 0);
        r.info.push_back(b);
        ++j;
      } else if (j < cuerpo.size() && cuerpo[j] == '=') {
        size_t k = ++j;
        while (k < cuerpo.size() && std::isdigit(static_cast<unsigned char>(cuerpo[k]))) ++k;
        int v = 0;
        if (!LeerEnteroSimple(cuerpo.substr(j, k - j), v) || v > 255) r.final_ = "ERROR";
        else if (reg == 0) ajustes_.s0 = v;
        j = k;
      } else {
        r.final_ = "ERROR";
      }
      i = j;
    } else if (c == 'D') {
      // Outgoing calls are not part of what we simulate: the dial fails as it
      // does without network.
      r.final_ = "NO CARRIER";
      i = cuerpo.size();
    } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '&') {
      std::string nombre(1, c);
      size_t j = i + 1;
      if (c == '&') {
        if (j >= cuerpo.size()) {
          r.final_ = "ERROR";
        } else {
          nombre += static_cast<char>(std::toupper(static_cast<unsigned char>(cuerpo[j])));
          ++j;
        }
      }
      size_t k = j;
      while (k < cuerpo.size() && std::isdigit(static_cast<unsigned char>(cuerpo[k]))) ++k;
      int valor = 0;
      bool con_valor = LeerEnteroSimple(cuerpo.substr(j, k - j), valor);
      if (r.final_ == "OK") r = EjecutarBasico(nombre, valor, con_valor);
      i = k;
    } else {
      r.final_ = "ERROR";
      i = cuerpo.size();
    }
    for (auto& l : r.info) total.info.push_back(std::move(l));
    if (!r.info.empty() || r.final_ != "OK") total.info.push_back("\x01");  // frame boundary
    if (r.final_ != "OK") {
      // V.250 5.7.1: the first failing command ends the line; earlier
      // commands keep their effect.
      total.final_ = r.final_;
      break;
    }
  }
  return Formatear(total);
}

std::string TModeloModem::Formatear(const TResultado& r) const {
  // V.250 5.7.1: with V1 information text and result codes are framed by
  // CR LF on both sides; with V0 the text ends in CR LF and the result is a
  // digit followed by CR. The lines of one command share a frame.
  std::string s;
  std::string bloque;
  for (const auto& l : r.info) {
    if (l == "\x01") {
      if (!bloque.empty()) s += ajustes_.resultados_texto ? "\r\n" + bloque + "\r\n" : bloque + "\r\n";
      bloque.clear();
      continue;
    }
    if (!bloque.empty()) bloque += "\r\n";
    bloque += l;
  }
  if (!bloque.empty()) s += ajustes_.resultados_texto ? "\r\n" + bloque + "\r\n" : bloque + "\r\n";
  if (ajustes_.sin_resultados) return s;
  if (ajustes_.resultados_texto) return s + "\r\n" + r.final_ + "\r\n";
  if (r.final_ == "OK") return s + "0\r";
  if (r.final_ == "NO CARRIER") return s + "3\r";
  if (r.final_ == "ERROR") return s + "4\r";
  return s + r.final_ + "\r\n";
}

std::string TModeloModem::Urc(const std::string& linea) const {
  return ajustes_.resultados_texto ? "\r\n" + linea + "\r\n" : linea + "\r\n";
}

TModeloModem::TResultado TModeloModem::ErrorCme(int codigo) const {
  // 27.007 9.1: +CMEE=0 plain ERROR, 1 numeric, 2 verbose.
  TResultado r;
  if (ajustes_.cmee == 0) r.final_ = "ERROR";
  else if (ajustes_.cmee == 1) r.final_ = "+CME ERROR: " + std::to_string(codigo);
  else r.final_ = std::string("+CME ERROR: ") + TextoCme(codigo);
  return r;
}

TModeloModem::TResultado TModeloModem::ErrorCms(int codigo) const {
  // 27.005 3.2.5: message service failures come as +CMS ERROR; the makers we
  // imitate give the number even with +CMEE=2.
  TResultado r;
  r.final_ = ajustes_.cmee == 0 ? "ERROR" : "+CMS ERROR: " + std::to_string(codigo);
  return r;
}

std::optional<TModeloModem::TResultado> TModeloModem::ExigirSim(bool sms) const {
  switch (estado_sim_) {
    case TEstadoSim::lista: return std::nullopt;
    case TEstadoSim::ausente: return sms ? ErrorCms(310) : ErrorCme(10);
    case TEstadoSim::espera_pin: return sms ? ErrorCms(311) : ErrorCme(11);
    case TEstadoSim::espera_puk: return sms ? ErrorCms(316) : ErrorCme(12);
    case TEstadoSim::bloqueada: return sms ? ErrorCms(313) : ErrorCme(13);
  }
  return std::nullopt;
}

std::string TModeloModem::TextoParaDte(const std::string& utf8) const {
  // 27.007 5.5: texts go out in the character set chosen with +CSCS.
  std::string r;
  for (char32_t cp : DecodificarUtf8(utf8)) {
    if (ajustes_.cscs == "UCS2") {
      char b[8];
      std::snprintf(b, sizeof b, "%04X", cp > 0xFFFF ? 0x3F : static_cast<unsigned>(cp));
      r += b;
    } else if (ajustes_.cscs == "8859-1") {
      r += cp <= 0xFF ? static_cast<char>(cp) : '?';
    } else {
      r += cp < 0x80 ? static_cast<char>(cp) : '?';
    }
  }
  return r;
}

void TModeloModem::Anotar(const std::string& evento) {
  if (al_evento) al_evento(evento);
}

// ---------------------------------------------------------------------------
// Basic commands (V.250 6.*)

TModeloModem::TResultado TModeloModem::EjecutarBasico(const std::string& nombre, int valor, bool con_valor) {
  const char letra = nombre.size() == 1 ? nombre[0] : static_cast<char>(std::tolower(static_cast<unsigned char>(nombre[1])));
  TResultado r;
  if (!con_valor) valor = 0;
  auto booleano = [&](bool& campo) {
    if (valor > 1) r.final_ = "ERROR";
    else campo = valor == 1;
  };
  switch (letra) {
    case 'E': booleano(ajustes_.eco); break;
    case 'V': booleano(ajustes_.resultados_texto); break;
    case 'Q': booleano(ajustes_.sin_resultados); break;
    case 'Z': ajustes_ = ajustes_guardados_; break;
    case 'H':
      // The DTE hangs up whatever call there is; OK also with no call.
      Anotar("ATH");
      TerminarLlamada();
      break;
    case 'A':
      Anotar("ATA");
      // 27.007 6.6: a voice call answered gives OK; nothing to answer is
      // reported as NO CARRIER.
      if (llamada_ == TEstadoLlamada::sonando) llamada_ = TEstadoLlamada::activa;
      else r.final_ = "NO CARRIER";
      break;
    case 'I': {
      if (valor == 0) {
        std::string_view t = perfil_.ati;
        size_t p;
        while ((p = t.find('\n')) != std::string_view::npos) {
          r.info.emplace_back(t.substr(0, p));
          t.remove_prefix(p + 1);
        }
        r.info.emplace_back(t);
      } else if (valor == 3) {
        r.info.emplace_back(perfil_.cgmr);
      } else {
        r.final_ = "ERROR";
      }
      break;
    }
    case 'X':
      if (valor > 4) r.final_ = "ERROR";
      else ajustes_.x = valor;
      break;
    case 'L': case 'M': case 'O': case 'P': case 'T': break;
    case 'f':
      ajustes_ = TAjustes{};
      ajustes_.ipr = perfil_.ipr_de_fabrica;
      break;
    case 'w': ajustes_guardados_ = ajustes_; break;
    case 'c':
    case 'd':
    case 'k':
      if (valor > 6) r.final_ = "ERROR";
      break;
    default: r.final_ = "ERROR";
  }
  return r;
}

// ---------------------------------------------------------------------------
// Extended commands (27.007, 27.005 and the makers' own)

TModeloModem::TResultado TModeloModem::EjecutarExtendido(const std::string& nombre, std::string_view resto) {
  enum { ejecutar, consulta, prueba, asignar } forma;
  std::string_view args;
  if (resto.empty()) forma = ejecutar;
  else if (resto == "?") forma = consulta;
  else if (resto.substr(0, 2) == "=?") forma = prueba;
  else if (resto[0] == '=') {
    forma = asignar;
    args = resto.substr(1);
  } else return TResultado{{}, "ERROR"};
  auto p = SepararParametros(args);
  auto entero = [&](size_t i, int& v) { return i < p.size() && LeerEnteroSimple(p[i], v); };
  TResultado r;
  auto error = [] { return TResultado{{}, "ERROR"}; };
  auto info = [](std::string l) { return TResultado{{std::move(l)}, "OK"}; };

  // Identification (27.007 5.1-5.4, V.250 6.1.4-6.1.7). Our driver takes the
  // maker, model and firmware from these lines, so they come as the maker
  // sends them, without a "+CGMI:" prefix.
  if (nombre == "+CGMI" || nombre == "+GMI") return forma == ejecutar ? info(std::string(perfil_.cgmi)) : forma == prueba ? r : error();
  if (nombre == "+CGMM" || nombre == "+GMM") return forma == ejecutar ? info(std::string(perfil_.cgmm)) : forma == prueba ? r : error();
  if (nombre == "+CGMR" || nombre == "+GMR") return forma == ejecutar ? info(std::string(perfil_.cgmr)) : forma == prueba ? r : error();
  if (nombre == "+CGSN" || nombre == "+GSN") return forma == ejecutar ? info(imei_) : forma == prueba ? r : error();
  if (nombre == "+CIMI") {
    if (forma == prueba) return r;
    if (forma != ejecutar) return error();
    if (auto e = ExigirSim(false)) return *e;
    return info(imsi_);
  }

  if (nombre == "+CMEE") {
    int v = 0;
    if (forma == consulta) return info("+CMEE: " + std::to_string(ajustes_.cmee));
    if (forma == prueba) return info("+CMEE: (0-2)");
    if (forma == ejecutar) { ajustes_.cmee = 0; return r; }
    if (!entero(0, v) || v > 2) return error();
    ajustes_.cmee = v;
    return r;
  }
  if (nombre == "+CFUN") {
    if (forma == consulta) return info("+CFUN: 1");
    if (forma == prueba) return info("+CFUN: (0,1,4),(0,1)");
    return forma == asignar ? r : error();
  }
  if (nombre == "+CPAS") {
    // 27.007 8.1: 0 ready, 3 ringing, 4 call in progress.
    if (forma == prueba) return info("+CPAS: (0-5)");
    if (forma != ejecutar) return error();
    int v = llamada_ == TEstadoLlamada::sonando ? 3 : llamada_ == TEstadoLlamada::activa ? 4 : 0;
    return info("+CPAS: " + std::to_string(v));
  }

  // SIM, PIN and ICCID -------------------------------------------------------
  if (nombre == "+CPIN") {
    if (forma == prueba) return r;
    if (forma == consulta) {
      switch (estado_sim_) {
        case TEstadoSim::ausente: return ErrorCme(10);
        case TEstadoSim::lista: return info("+CPIN: READY");
        case TEstadoSim::espera_pin: return info("+CPIN: SIM PIN");
        case TEstadoSim::espera_puk: return info("+CPIN: SIM PUK");
        // 27.007 has no <code> for a card whose PUK attempts are used up;
        // firmwares differ (+CME ERROR: 13 on some, a SIM BLOCK text on
        // others). The text form is the one our driver tells apart from a
        // missing card.
        case TEstadoSim::bloqueada: return info("+CPIN: SIM BLOCK");
      }
    }
    if (forma != asignar || p.empty()) return error();
    switch (estado_sim_) {
      case TEstadoSim::ausente: return ErrorCme(10);
      case TEstadoSim::bloqueada: return ErrorCme(13);
      case TEstadoSim::lista: return ErrorCme(3);
      case TEstadoSim::espera_pin:
        if (p[0] == pin_esperado_) {
          estado_sim_ = TEstadoSim::lista;
          intentos_pin_ = 3;
          return r;
        }
        // Three wrong PINs and the card wants its PUK (31.102).
        if (--intentos_pin_ <= 0) estado_sim_ = TEstadoSim::espera_puk;
        return ErrorCme(16);
      case TEstadoSim::espera_puk:
        if (p.size() >= 2 && p[0] == puk_) {
          pin_esperado_ = p[1];
          estado_sim_ = TEstadoSim::lista;
          intentos_pin_ = 3;
          intentos_puk_ = 10;
          return r;
        }
        if (--intentos_puk_ <= 0) estado_sim_ = TEstadoSim::bloqueada;
        return ErrorCme(16);
    }
    return error();
  }
  if (nombre == "+CLCK") {
    if (forma == prueba) return info("+CLCK: (\"SC\",\"AO\",\"OI\",\"AI\",\"PN\",\"FD\")");
    if (forma == consulta && perfil_.comun().bloqueo_pin == TFormaBloqueoPin::clck_lista) {
      // Wavecom answers the read form with every facility and its status.
      if (estado_sim_ == TEstadoSim::ausente) return ErrorCme(10);
      return info(std::string("+CLCK: (\"PS\",0),(\"SC\",") + (bloqueo_pin_ ? "1" : "0") +
                  "),(\"FD\",0),(\"PN\",0),(\"PU\",0),(\"PP\",0),(\"PC\",0)");
    }
    int modo = 0;
    if (forma != asignar || p.empty() || !entero(1, modo) || modo > 2) return error();
    if (estado_sim_ == TEstadoSim::ausente) return ErrorCme(10);
    if (estado_sim_ == TEstadoSim::espera_puk) return ErrorCme(12);
    if (estado_sim_ == TEstadoSim::bloqueada) return ErrorCme(13);
    const bool sc = Mayusculas(p[0]) == "SC";
    if (modo == 2) return info(std::string("+CLCK: ") + (sc && bloqueo_pin_ ? "1" : "0"));
    if (estado_sim_ != TEstadoSim::lista) return ErrorCme(11);
    if (!sc) return r;
    if (p.size() < 3 || p[2] != pin_esperado_) return ErrorCme(16);
    bloqueo_pin_ = modo == 1;
    return r;
  }
  if (nombre == "+CCID" || nombre == "#CCID" || nombre == "+QCCID") {
    bool existe = perfil_.comun().forma_iccid != TFormaIccid::almohadilla_ccid;
    if (nombre == "#CCID") existe = !existe;
    if (nombre == "+QCCID") existe = perfil_.tiene_qccid;
    if (!existe) return error();
    if (forma == prueba) return r;
    if (forma == asignar) return error();
    // The ICCID (EF ICCID) is readable without the PIN.
    if (estado_sim_ == TEstadoSim::ausente) return ErrorCme(10);
    if (nombre == "#CCID") return info("#CCID: " + iccid_);
    if (nombre == "+QCCID") return info("+QCCID: " + iccid_);
    if (perfil_.comun().forma_iccid == TFormaIccid::ccid_entrecomillado) return info("+CCID: \"" + iccid_ + "\"");
    return info(iccid_);
  }
  if (nombre == "+CSMINS" && perfil_.comun().presencia_sim == TPresenciaSim::csmins) {
    if (forma == consulta) return info(std::string("+CSMINS: 0,") + (estado_sim_ == TEstadoSim::ausente ? "0" : "1"));
    if (forma == prueba) return info("+CSMINS: (0,1)");
    return forma == asignar ? r : error();
  }
  if (nombre == "+QSIMSTAT" && perfil_.comun().presencia_sim == TPresenciaSim::qsimstat) {
    if (forma == consulta) return info(std::string("+QSIMSTAT: 0,") + (estado_sim_ == TEstadoSim::ausente ? "0" : "1"));
    if (forma == prueba) return info("+QSIMSTAT: (0,1)");
    return forma == asignar ? r : error();
  }

  // Maker-only settings -------------------------------------------------------
  if (nombre == "+CIURC" && perfil_.Acepta("+CIURC")) {
    int v = 0;
    if (forma == consulta) return info(std::string("+CIURC: ") + (ajustes_.ciurc ? "1" : "0"));
    if (forma == prueba) return info("+CIURC: (0,1)");
    if (forma != asignar || !entero(0, v) || v > 1) return error();
    ajustes_.ciurc = v == 1;
    return r;
  }
  if (nombre == "#DIALMODE" && perfil_.Acepta("#DIALMODE")) {
    int v = 0;
    if (forma == consulta) return info("#DIALMODE: 0");
    if (forma == prueba) return info("#DIALMODE: (0-2)");
    return forma == asignar && entero(0, v) && v <= 2 ? r : error();
  }
  if (nombre == "+CBST" && perfil_.Acepta("+CBST")) {
    if (forma == consulta) return info("+CBST: 0,0,1");
    if (forma == prueba) return info("+CBST: (0,4-7,12,14,65,66,68,70,71,75),(0),(0-3)");
    return forma == asignar ? r : error();
  }

  // Phone books and own number (27.007 8.11-8.14, 7.1) ----------------------
  if (nombre == "+CPBS") {
    if (forma == prueba) return info("+CPBS: (\"SM\",\"ON\",\"FD\",\"LD\",\"MC\",\"RC\")");
    if (auto e = ExigirSim(false)) return *e;
    if (forma == consulta) {
      int usados = ajustes_.cpbs == "ON" && !numero_propio_.empty() ? 1 : 0;
      int total = ajustes_.cpbs == "ON" ? indices_agenda_propia : 250;
      return info("+CPBS: \"" + ajustes_.cpbs + "\"," + std::to_string(usados) + "," + std::to_string(total));
    }
    if (forma != asignar || p.empty()) return error();
    std::string libro = Mayusculas(p[0]);
    if (libro != "SM" && libro != "ON" && libro != "FD" && libro != "LD" && libro != "MC" && libro != "RC")
      return ErrorCme(3);
    ajustes_.cpbs = libro;
    return r;
  }
  if (nombre == "+CPBR") {
    if (auto e = ExigirSim(false)) return *e;
    const bool on = ajustes_.cpbs == "ON";
    const int total = on ? indices_agenda_propia : 250;
    if (forma == prueba) return info("+CPBR: (1-" + std::to_string(total) + "),40,14");
    int desde = 0, hasta = 0;
    if (forma != asignar || !entero(0, desde)) return error();
    if (!entero(1, hasta)) hasta = desde;
    if (desde < 1 || hasta > total || hasta < desde) return ErrorCme(21);
    // Only entry 1 of the own-number book is ever filled; an empty range is
    // just OK (27.007 8.12).
    if (on && desde == 1 && !numero_propio_.empty())
      r.info.push_back("+CPBR: 1,\"" + numero_propio_ + "\"," + std::to_string(TipoNumero(numero_propio_)) + ",\"" +
                       TextoParaDte(etiqueta_propia_) + "\"");
    return r;
  }
  if (nombre == "+CPBW") {
    if (auto e = ExigirSim(false)) return *e;
    if (forma == prueba) return info("+CPBW: (1-250),40,(129,145,161),14");
    int indice = 0;
    if (forma != asignar || !entero(0, indice)) return error();
    const int total = ajustes_.cpbs == "ON" ? indices_agenda_propia : 250;
    if (indice < 1 || indice > total) return ErrorCme(21);
    if (ajustes_.cpbs == "ON" && indice == 1) {
      numero_propio_ = p.size() > 1 ? p[1] : "";
      etiqueta_propia_ = p.size() > 3 ? p[3] : "";
    }
    return r;
  }
  if (nombre == "+CNUM") {
    if (forma == prueba) return r;
    if (forma != ejecutar) return error();
    if (auto e = ExigirSim(false)) return *e;
    if (!numero_propio_.empty())
      r.info.push_back("+CNUM: \"" + TextoParaDte(etiqueta_propia_) + "\",\"" + numero_propio_ + "\"," +
                       std::to_string(TipoNumero(numero_propio_)));
    return r;
  }

  // Network (27.007 7.2, 7.3, 7.11, 8.5) --------------------------------------
  if (nombre == "+CSPN" && perfil_.comun().operador_cspn) {
    if (forma == prueba) return r;
    if (forma != consulta) return error();
    if (auto e = ExigirSim(false)) return *e;
    return info("+CSPN: \"" + operador_ + "\",0");
  }
  if (nombre == "+COPS") {
    const int reg = RegistroEfectivo();
    if (forma == consulta) {
      if (reg != 1 && reg != 5) return info("+COPS: 0");
      std::string nombre_red = ajustes_.formato_cops == 2 ? mcc_mnc_ : operador_;
      return info("+COPS: 0," + std::to_string(ajustes_.formato_cops) + ",\"" + nombre_red + "\"");
    }
    if (forma == prueba)
      return info("+COPS: (2,\"" + operador_ + "\",\"" + operador_ + "\",\"" + mcc_mnc_ + "\"),,(0-4),(0-2)");
    int modo = 0, formato = 0;
    if (forma != asignar || !entero(0, modo) || modo > 4) return error();
    if (entero(1, formato)) {
      if (formato > 2) return error();
      ajustes_.formato_cops = formato;
    }
    return r;
  }
  if (nombre == "+CREG") {
    int v = 0;
    if (forma == prueba) return info("+CREG: (0-2)");
    if (forma == consulta) {
      std::string l = "+CREG: " + std::to_string(ajustes_.creg) + "," + std::to_string(RegistroEfectivo());
      if (ajustes_.creg == 2 && (RegistroEfectivo() == 1 || RegistroEfectivo() == 5)) l += ",\"0F1A\",\"2B3C\"";
      return info(l);
    }
    if (forma != asignar || !entero(0, v) || v > 2) return error();
    ajustes_.creg = v;
    return r;
  }
  if (nombre == "+CGREG") {
    // 27.007 10.1.20: the packet domain follows the circuit one here (a
    // registered modem is attached), so gammu's network query gets its
    // answer instead of an ERROR.
    int v = 0;
    if (forma == prueba) return info("+CGREG: (0-2)");
    if (forma == consulta) {
      std::string l = "+CGREG: " + std::to_string(ajustes_.cgreg) + "," + std::to_string(RegistroEfectivo());
      if (ajustes_.cgreg == 2 && (RegistroEfectivo() == 1 || RegistroEfectivo() == 5)) l += ",\"0F1A\",\"2B3C\"";
      return info(l);
    }
    if (forma != asignar || !entero(0, v) || v > 2) return error();
    ajustes_.cgreg = v;
    return r;
  }
  if (nombre == "+CGATT") {
    // 27.007 10.1.9: attached whenever registered; detaching is accepted
    // and forgotten, as nothing here uses the packet domain.
    int v = 0;
    if (forma == prueba) return info("+CGATT: (0,1)");
    if (forma == consulta)
      return info(std::string("+CGATT: ") + (RegistroEfectivo() == 1 || RegistroEfectivo() == 5 ? "1" : "0"));
    return forma == asignar && entero(0, v) && v <= 1 ? r : error();
  }
  if (nombre == "+CUSD") {
    // 27.007 7.15: <n> switches the +CUSD result code; the simulated network
    // runs no USSD service, so a request string is refused.
    int v = 0;
    if (forma == prueba) return info("+CUSD: (0-2)");
    if (forma == consulta) return info("+CUSD: " + std::to_string(ajustes_.cusd));
    if (forma != asignar || !entero(0, v) || v > 2) return error();
    if (p.size() > 1) return ErrorCme(4);
    if (v < 2) ajustes_.cusd = v;
    return r;
  }
  if (nombre == "+CSQ") {
    if (forma == prueba) return info("+CSQ: (0-31,99),(0-7,99)");
    if (forma != ejecutar) return error();
    return info("+CSQ: " + std::to_string(cobertura_) + (cobertura_ == 99 ? ",99" : ",0"));
  }
  if (nombre == "+CCFC") {
    if (forma == prueba) return info("+CCFC: (0-5)");
    int motivo = 0, modo = 0;
    if (forma != asignar || !entero(0, motivo) || !entero(1, modo) || motivo > 5 || modo > 4) return error();
    if (auto e = ExigirSim(false)) return *e;
    if (modo != 2) return r;
    // No forwarding is set on our cards: voice, class 1, inactive.
    return info("+CCFC: 0,1");
  }

  // Call control (27.007 6.*, 7.*) --------------------------------------------
  if (nombre == "+CLCC") {
    if (forma == prueba) return r;
    if (forma != ejecutar) return error();
    Anotar("CLCC");
    if (llamada_ == TEstadoLlamada::ninguna) return r;
    // 27.007 7.18: id, dir (1 mobile terminated), stat (4 incoming, 0
    // active), mode (0 voice), mpty, number, type. A withheld number comes as
    // an empty string of type 128.
    std::string estado = llamada_ == TEstadoLlamada::sonando ? "4" : "0";
    std::string numero = oculto_ ? "" : numero_llamante_;
    int tipo = oculto_ ? 128 : TipoNumero(numero_llamante_);
    return info("+CLCC: 1,1," + estado + ",0,0,\"" + numero + "\"," + std::to_string(tipo));
  }
  if (nombre == "+CHUP") {
    // 27.007 6.5: hangs up like ATH, also with no call. smstools hangs up
    // with it by default; gammu uses it when AT+CHUP=? says it exists.
    if (forma == prueba) return r;
    if (forma != ejecutar) return error();
    Anotar("CHUP");
    TerminarLlamada();
    return r;
  }
  auto interruptor = [&](bool& campo, const char* prefijo, const std::string& extra) -> TResultado {
    int v = 0;
    if (forma == consulta) return info(std::string(prefijo) + (campo ? "1" : "0") + extra);
    if (forma == prueba) return info(std::string(prefijo) + "(0,1)");
    if (forma != asignar || !entero(0, v) || v > 1) return error();
    campo = v == 1;
    return r;
  };
  if (nombre == "+CLIP") return interruptor(ajustes_.clip, "+CLIP: ", ",1");
  if (nombre == "+CRC") return interruptor(ajustes_.crc, "+CRC: ", "");
  if (nombre == "+COLP") return interruptor(ajustes_.colp, "+COLP: ", forma == consulta ? ",1" : "");
  if (nombre == "+CCWA") {
    int v = 0;
    if (forma == consulta) return info(std::string("+CCWA: ") + (ajustes_.ccwa ? "1" : "0"));
    if (forma == prueba) return info("+CCWA: (0,1)");
    if (forma != asignar || !entero(0, v) || v > 1) return error();
    ajustes_.ccwa = v == 1;
    // A query of the network status (mode 2) answers per class.
    int modo = 0;
    if (entero(1, modo) && modo == 2) return info("+CCWA: 0,7");
    return r;
  }

  // Serial line (V.250 6.2.10-6.2.12) -------------------------------------------
  if (nombre == "+IPR") {
    static const int velocidades[] = {0, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};
    int v = 0;
    if (forma == consulta) return info("+IPR: " + std::to_string(ajustes_.ipr));
    if (forma == prueba) return info("+IPR: (0,1200,2400,4800,9600,19200,38400,57600,115200)");
    if (forma != asignar || !entero(0, v) || std::find(std::begin(velocidades), std::end(velocidades), v) == std::end(velocidades))
      return error();
    ajustes_.ipr = v;
    return r;
  }
  if (nombre == "+ICF") {
    if (forma == consulta) return info("+ICF: 3,3");
    if (forma == prueba) return info("+ICF: (1-6),(0-3)");
    return forma == asignar ? r : error();
  }
  if (nombre == "+IFC") {
    if (forma == consulta) return info("+IFC: 2,2");
    if (forma == prueba) return info("+IFC: (0-2),(0-2)");
    return forma == asignar ? r : error();
  }

  // Short messages, text mode (27.005 3.*, 4.*) -------------------------------
  if (nombre == "+CMGF") {
    int v = 0;
    if (forma == consulta) return info("+CMGF: " + std::to_string(ajustes_.cmgf));
    if (forma == prueba) return info("+CMGF: (0,1)");
    if (forma != asignar || !entero(0, v) || v > 1) return error();
    ajustes_.cmgf = v;
    return r;
  }
  if (nombre == "+CMMS") {
    // 27.005 3.5.6: keeps the relay link open between messages; it changes
    // nothing a simulated sender could notice, so only the value is kept.
    int v = 0;
    if (forma == prueba) return info("+CMMS: (0-2)");
    if (forma == consulta) return info("+CMMS: " + std::to_string(ajustes_.cmms));
    if (forma != asignar || !entero(0, v) || v > 2) return error();
    ajustes_.cmms = v;
    return r;
  }
  if (nombre == "+CSCS") {
    if (forma == consulta) return info("+CSCS: \"" + ajustes_.cscs + "\"");
    if (forma == prueba) return info("+CSCS: (\"GSM\",\"IRA\",\"8859-1\",\"UCS2\",\"HEX\",\"PCCP437\")");
    if (forma != asignar || p.empty()) return error();
    std::string cs = Mayusculas(p[0]);
    if (cs != "GSM" && cs != "IRA" && cs != "8859-1" && cs != "UCS2" && cs != "HEX" && cs != "PCCP437")
      return ErrorCme(4);
    ajustes_.cscs = cs;
    return r;
  }
  if (nombre == "+CSCA") {
    if (forma == prueba) return r;
    if (auto e = ExigirSim(true)) return *e;
    if (forma == consulta) return info("+CSCA: \"" + centro_sms_ + "\"," + std::to_string(TipoNumero(centro_sms_)));
    if (forma != asignar || p.empty()) return error();
    centro_sms_ = p[0];
    return r;
  }
  const std::string usados = std::to_string(sms_.size()) + "," + std::to_string(capacidad_sms);
  if (nombre == "+CPMS") {
    if (forma == prueba) return info("+CPMS: (\"SM\"),(\"SM\"),(\"SM\")");
    if (auto e = ExigirSim(true)) return *e;
    if (forma == consulta) return info("+CPMS: \"SM\"," + usados + ",\"SM\"," + usados + ",\"SM\"," + usados);
    if (forma != asignar || p.empty()) return error();
    for (const auto& m : p)
      if (Mayusculas(m) != "SM") return ErrorCms(302);
    return info("+CPMS: " + usados + "," + usados + "," + usados);
  }
  if (nombre == "+CNMI") {
    int mt = 0;
    if (forma == consulta) return info("+CNMI: 2," + std::to_string(ajustes_.cnmi_mt) + ",0,0,0");
    if (forma == prueba) return info("+CNMI: (0-2),(0-3),(0,2),(0-2),(0,1)");
    if (forma != asignar) return error();
    if (entero(1, mt)) {
      if (mt > 3) return error();
      ajustes_.cnmi_mt = mt;
    }
    return r;
  }
  if (nombre == "+CMGL" || nombre == "+CMGR") {
    if (forma == prueba) return nombre == "+CMGL" ? info("+CMGL: (\"REC UNREAD\",\"REC READ\",\"STO UNSENT\",\"STO SENT\",\"ALL\")") : r;
    if (auto e = ExigirSim(true)) return *e;
    // PDU mode would need the whole TPDU encoder; our driver reads in text
    // mode only, so PDU listings are refused as unsupported.
    if (ajustes_.cmgf == 0) return ErrorCms(303);
    if (nombre == "+CMGL") {
      std::string filtro = forma == asignar && !p.empty() ? Mayusculas(p[0]) : forma == ejecutar ? "REC UNREAD" : "";
      if (filtro != "REC UNREAD" && filtro != "REC READ" && filtro != "ALL" && filtro != "STO UNSENT" && filtro != "STO SENT")
        return ErrorCms(302);
      for (auto& m : sms_) {
        const char* estado = m.leido ? "REC READ" : "REC UNREAD";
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
    int indice = 0;
    if (forma != asignar || !entero(0, indice)) return error();
    for (auto& m : sms_)
      if (m.indice == indice) {
        r.info.push_back(std::string("+CMGR: \"") + (m.leido ? "REC READ" : "REC UNREAD") + "\",\"" + m.remitente +
                         "\",,\"" + m.marca_tiempo + "\"");
        r.info.push_back(TextoParaDte(m.texto));
        m.leido = true;
        return r;
      }
    return ErrorCms(321);
  }
  if (nombre == "+CMGD") {
    if (forma == prueba) return info("+CMGD: (1-30),(0-4)");
    if (auto e = ExigirSim(true)) return *e;
    int indice = 0, banderas = 0;
    if (forma != asignar || !entero(0, indice)) return error();
    entero(1, banderas);
    if (banderas == 4) {
      sms_.clear();
      return r;
    }
    if (indice < 1 || indice > static_cast<int>(capacidad_sms)) return ErrorCms(321);
    std::erase_if(sms_, [&](const TSms& m) { return m.indice == indice; });
    return r;
  }

  // Anything else is unknown to the modem: plain ERROR (V.250 5.7.1), also
  // with +CMEE on, since it is not a mobile equipment error.
  return error();
}

// ---------------------------------------------------------------------------
// Network side

int TModeloModem::RegistroEfectivo() const {
  // Without a usable card the modem camps on no network (limited service).
  return estado_sim_ == TEstadoSim::lista ? registro_ : 0;
}

std::string TModeloModem::Llamar(const std::string& numero, bool oculto, TInstante ahora) {
  if (llamada_ != TEstadoLlamada::ninguna) return "ya hay una llamada";
  if (estado_sim_ != TEstadoSim::lista) return "SIM no lista";
  if (RegistroEfectivo() != 1 && RegistroEfectivo() != 5) return "sin registro en red";
  llamada_ = TEstadoLlamada::sonando;
  numero_llamante_ = oculto ? "" : numero;
  oculto_ = oculto;
  timbres_ = 0;
  proximo_ring_ = ahora;
  ++llamadas_recibidas_;
  Anotar("LLAMADA " + (oculto ? std::string("oculto") : numero));
  return {};
}

bool TModeloModem::AbandonarLlamada() {
  if (llamada_ == TEstadoLlamada::ninguna) return false;
  // A caller that gives up while it rings just stops the RINGs; an answered
  // call that the far end ends reports NO CARRIER (V.250 6.3.1.2).
  if (llamada_ == TEstadoLlamada::activa && !silencio_) pendiente_ += Urc("NO CARRIER");
  TerminarLlamada();
  Anotar("ABANDONO");
  return true;
}

void TModeloModem::TerminarLlamada() {
  llamada_ = TEstadoLlamada::ninguna;
  timbres_ = 0;
}

void TModeloModem::FijarSim(TEstadoSim estado) {
  estado_sim_ = estado;
  bloqueo_pin_ = estado != TEstadoSim::lista && estado != TEstadoSim::ausente;
  intentos_pin_ = 3;
  intentos_puk_ = 10;
  if (estado != TEstadoSim::lista) TerminarLlamada();
}

void TModeloModem::FijarRegistro(int estado) {
  const int antes = RegistroEfectivo();
  registro_ = estado;
  // 27.007 7.2: with +CREG=1 or 2 every change is announced.
  if (ajustes_.creg > 0 && antes != RegistroEfectivo() && !silencio_)
    pendiente_ += Urc("+CREG: " + std::to_string(RegistroEfectivo()));
  if (ajustes_.cgreg > 0 && antes != RegistroEfectivo() && !silencio_)
    pendiente_ += Urc("+CGREG: " + std::to_string(RegistroEfectivo()));
}

bool TModeloModem::GuardarSms(const std::string& remitente, const std::string& texto,
                              std::chrono::system_clock::time_point cuando) {
  if (sms_.size() >= capacidad_sms) return false;
  int indice = 1;
  while (std::any_of(sms_.begin(), sms_.end(), [&](const TSms& m) { return m.indice == indice; })) ++indice;
  sms_.push_back({indice, remitente, texto, MarcaTiempoSms(cuando), false});
  std::sort(sms_.begin(), sms_.end(), [](const TSms& a, const TSms& b) { return a.indice < b.indice; });
  // 27.005 3.4.1: with <mt> 1 the stored message is announced by its index.
  if (ajustes_.cnmi_mt >= 1 && !silencio_) pendiente_ += Urc("+CMTI: \"SM\"," + std::to_string(indice));
  Anotar("SMS " + std::to_string(indice));
  return true;
}

void TModeloModem::EmitirCallReady() {
  if (!silencio_) pendiente_ += Urc("Call Ready");
}

void TModeloModem::Reiniciar() {
  ajustes_ = ajustes_guardados_;
  linea_.clear();
  pendiente_.clear();
  TerminarLlamada();
  // A card with its PIN lock on asks for the PIN again after power-on.
  if (bloqueo_pin_ && estado_sim_ == TEstadoSim::lista) estado_sim_ = TEstadoSim::espera_pin;
}

std::string TModeloModem::Avanzar(TInstante ahora) {
  std::string salida;
  salida.swap(pendiente_);
  if (llamada_ == TEstadoLlamada::sonando && ahora >= proximo_ring_) {
    if (timbres_maximos_ > 0 && timbres_ >= timbres_maximos_) {
      // The network's no-reply timer ends the call for the caller.
      TerminarLlamada();
      Anotar("ABANDONO");
    } else if (!silencio_) {
      ++timbres_;
      // 27.007 6.11: with +CRC=1 the ring names the call type.
      salida += Urc(ajustes_.crc ? "+CRING: VOICE" : "RING");
      if (ajustes_.clip) {
        // 27.007 7.6: number, type, subaddress, satype, alpha, CLI validity
        // (1 withheld by the caller).
        salida += Urc(oculto_ ? "+CLIP: \"\",128,\"\",,\"\",1"
                              : "+CLIP: \"" + numero_llamante_ + "\"," + std::to_string(TipoNumero(numero_llamante_)) +
                                    ",\"\",,\"\",0");
      }
      Anotar("RING " + std::to_string(timbres_));
      proximo_ring_ += intervalo_ring_;
      if (proximo_ring_ <= ahora) proximo_ring_ = ahora + intervalo_ring_;
    } else {
      proximo_ring_ = ahora + intervalo_ring_;
    }
  }
  return silencio_ ? std::string() : salida;
}

std::optional<TInstante> TModeloModem::ProximoEvento() const {
  if (!pendiente_.empty()) return TInstante::min();
  if (llamada_ == TEstadoLlamada::sonando) return proximo_ring_;
  return std::nullopt;
}

}  // namespace simgsm
