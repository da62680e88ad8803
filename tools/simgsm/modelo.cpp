#include "modelo.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>

#include "texto_comandos.h"

namespace simgsm {

namespace {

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
      r = EjecutarNombreExtendido(cuerpo, i);
    } else if (c == 'S') {
      r = EjecutarParametroS(cuerpo, i);
    } else if (c == 'D') {
      // Outgoing calls are not part of what we simulate: the dial fails as it
      // does without network.
      r.final_ = "NO CARRIER";
      i = cuerpo.size();
    } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '&') {
      r = EjecutarNombreBasico(cuerpo, i);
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

TModeloModem::TResultado TModeloModem::EjecutarNombreExtendido(std::string_view cuerpo, size_t& i) {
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
  TResultado r = EjecutarExtendido(Mayusculas(cuerpo.substr(i, j - i)), cuerpo.substr(j, k - j));
  i = k;
  return r;
}

TModeloModem::TResultado TModeloModem::EjecutarParametroS(std::string_view cuerpo, size_t& i) {
  // S-parameters (V.250 6.3.*): Sn=v sets, Sn? reads as three digits.
  TResultado r;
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
  return r;
}

TModeloModem::TResultado TModeloModem::EjecutarNombreBasico(std::string_view cuerpo, size_t& i) {
  // A basic command: one letter, or "&" and a letter, then its digits.
  TResultado r;
  const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(cuerpo[i])));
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
  return r;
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
