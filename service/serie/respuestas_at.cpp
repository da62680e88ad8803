#include "service/serie/respuestas_at.h"

#include "common/texto.h"

namespace {

bool Empieza(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }
bool Contiene(const std::string& s, const std::string& p) {
  return s.find(p) != std::string::npos;
}

// A number field of a fixed layout: digits only (no sign, no blanks inside),
// at most nine of them so that it fits an int.
bool LeerNatural(const std::string& s, int& valor) {
  if (s.empty() || s.size() > 9) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  valor = v;
  return true;
}

// Comma fields of an answer line; a comma between quotes belongs to its
// text (a phone book name such as "Garcia, Ana"). Each field is trimmed and
// its quotes are removed; a field quoted only in part, or a quote left
// open, is a garbled line.
std::vector<std::string> CamposEntreComillas(const std::string& linea) {
  std::vector<std::string> crudos(1);
  bool dentro = false;
  for (char c : linea) {
    if (c == '"') dentro = !dentro;
    if (c == ',' && !dentro) {
      crudos.emplace_back();
    } else {
      crudos.back() += c;
    }
  }
  if (dentro) throw EErrorRespuesta("comillas sin cerrar en " + linea);
  std::vector<std::string> campos;
  campos.reserve(crudos.size());
  for (const auto& crudo : crudos) {
    std::string c = Recortar(crudo);
    if (c.size() >= 2 && c.front() == '"' && c.back() == '"') c = Recortar(c.substr(1, c.size() - 2));
    if (c.find('"') != std::string::npos) throw EErrorRespuesta("campo mal entrecomillado en " + linea);
    campos.push_back(std::move(c));
  }
  return campos;
}

TLlamadaCLCC LlamadaDeLinea(const std::string& linea) {
  const auto campos = CamposEntreComillas(linea.substr(6));  // after "+CLCC:"
  if (campos.size() < 5) {
    throw EErrorRespuesta("respuesta +CLCC con " + std::to_string(campos.size()) + " campos");
  }
  int v[5] = {};
  for (size_t i = 0; i < 5; ++i) {
    if (!LeerNatural(campos[i], v[i]))
      throw EErrorRespuesta("campo " + std::to_string(i + 1) + " no numérico en " + linea);
  }
  // <dir> and <mpty> are yes/no in the standard: anything else means the
  // fields are not where this layout puts them.
  if (v[1] > 1 || v[4] > 1) throw EErrorRespuesta("dirección o multiparte fuera de rango en " + linea);
  TLlamadaCLCC l;
  l.indice = v[0];
  l.direccion = static_cast<TDireccionLlamada>(v[1]);
  l.estado = static_cast<TEstadoLlamada>(v[2]);
  l.modo = static_cast<TModoLlamada>(v[3]);
  l.multiparte = v[4] == 1;
  if (campos.size() > 5) l.numero = campos[5];
  if (campos.size() > 6 && !campos[6].empty() && !LeerNatural(campos[6], l.tipo))
    throw EErrorRespuesta("tipo de número no numérico en " + linea);
  if (campos.size() > 7) l.alfa = campos[7];
  return l;
}

}  // namespace

std::vector<TLlamadaCLCC> AnalizarCLCC(const std::string& cad_ant) {
  std::vector<TLlamadaCLCC> r;
  for (const auto& bruta : PartirLineas(cad_ant)) {
    const std::string linea = Recortar(bruta);
    if (Empieza(linea, "+CLCC:")) r.push_back(LlamadaDeLinea(linea));
  }
  return r;
}

std::optional<TLlamadaCLCC> ElegirLlamadaEntrante(const std::vector<TLlamadaCLCC>& llamadas) {
  for (const auto& l : llamadas) {
    if (l.direccion == TDireccionLlamada::entrante && l.estado == TEstadoLlamada::entrante) return l;
  }
  for (const auto& l : llamadas) {
    if (l.estado == TEstadoLlamada::en_espera) return l;
  }
  return std::nullopt;
}

std::string ExtraerNumeroCLCC(const std::string& s) {
  try {
    const auto llamadas = AnalizarCLCC(s);
    if (llamadas.size() > 1) {
      if (const auto l = ElegirLlamadaEntrante(llamadas)) return l->numero;
    }
  } catch (const EErrorRespuesta&) {
    // A garbled line: the reading below, which asks for less, still finds
    // a number in most of them (a firmware's odd layout of a single call).
  }
  std::string numero;
  const size_t p = s.find('"');
  if (p != std::string::npos) {
    const std::string resto = s.substr(p + 1);
    numero = Recortar(resto.substr(0, resto.find('"')));
  }
  if (!numero.empty()) return numero;
  // Some firmwares drop the quotes; the number is then the sixth field.
  const auto campos = Partir(s, ',');
  if (campos.size() < 6) {
    throw EErrorRespuesta("respuesta +CLCC con " + std::to_string(campos.size()) +
                          " campos");
  }
  std::string campo;
  for (char c : campos[5]) {
    if (c != '"') campo += c;
  }
  return Recortar(campo);
}

std::string FabricanteDeCGMI(const std::string& cad_ant) {
  const std::string u = MayusculasAZ(cad_ant);
  for (const auto& p : PerfilesFabricante()) {
    if (Contiene(u, std::string(p.nombre))) return std::string(p.nombre);
  }
  return "";
}

TModeloFirmware AnalizarCGMR(const std::string& cad_ant) {
  TModeloFirmware r{"", cad_ant};
  const std::string u = MayusculasAZ(cad_ant);
  static const struct {
    const char* marca;
    const char* modelo;
  } kCortes[] = {{"Q2406B", "WISMO"}, {"FSU001", "SUPREME"}, {"SIM300C", "300C"}, {"SIM300D", "300D"}};
  for (const auto& c : kCortes) {
    const size_t i = u.find(c.marca);
    if (i == std::string::npos) continue;
    // The firmware text ends one character before the marker: SIMCOM writes
    // e.g. "Revision:1008B13SIM300D32_ST", firmware 1008B1, build digit 3.
    std::string f = i >= 1 ? cad_ant.substr(0, i - 1) : "";
    const size_t rev = f.find("Revision:");
    if (rev != std::string::npos) f.erase(rev, 9);
    r.modelo = c.modelo;
    r.firmware = f;
    return r;
  }
  // QUECTEL answers "Revision: M66FAR01A12": model M66, firmware FAR01A12.
  const size_t i = u.find("REVISION: M66");
  if (i != std::string::npos) {
    r.modelo = "M66";
    r.firmware = u;
    r.firmware.erase(i, 13);
  }
  return r;
}

std::optional<std::string> ExtraerICCID(const std::string& cad_ant, bool telit) {
  if (cad_ant.empty()) return std::nullopt;
  if (telit) {
    // "#CCID: 8939..." : the text after the prefix and its colon.
    return Recortar(cad_ant.size() > 6 ? cad_ant.substr(6) : "");
  }
  std::string s = cad_ant;
  size_t p = s.find('"');
  if (p != std::string::npos) {
    s = s.substr(p + 1);
    p = s.find('"');
    if (p != std::string::npos) s = s.substr(0, p);
  }
  // ITU-T E.118: 19 digits, or 20 with the check digit.
  if (s.size() == 19 || s.size() == 20) return s;
  return std::nullopt;
}

TEstadoPIN EstadoPINDeCPIN(const std::string& cad, const std::string& cad_ant, TEstadoPIN actual) {
  const std::string t = cad + cad_ant;
  if (Contiene(t, "ERROR")) return TEstadoPIN::sin_sim;
  if (Contiene(t, "+CPIN: READY")) return TEstadoPIN::lista;
  if (Contiene(t, "+CPIN: SIM PUK")) return TEstadoPIN::falta_puk;
  if (Contiene(t, "+CPIN: SIM PIN")) return TEstadoPIN::falta_pin;
  if (Contiene(t, "+CPIN: SIM BLOCK")) return TEstadoPIN::bloqueada;
  return actual;
}

bool UsaPinDeCLCK(const std::string& fabricante, const std::string& cad_ant) {
  const TPerfilFabricante* p = PerfilDeNombre(fabricante);
  return UsaPinDeCLCK(p ? p->bloqueo_pin : TFormaBloqueoPin::clck_sc, cad_ant);
}

bool UsaPinDeCLCK(TFormaBloqueoPin forma, const std::string& cad_ant) {
  if (forma == TFormaBloqueoPin::clck_lista) {
    // WAVECOM lists every facility: +CLCK: ("PS",0),("SC",0),...
    const size_t p = cad_ant.find("(\"SC\",0)");
    return !(p != std::string::npos && p >= 1);
  }
  return cad_ant != "+CLCK: 0";
}

bool SimPresente(const std::string& fabricante, const std::string& cad,
                 const std::string& cad_ant) {
  const TPerfilFabricante* p = PerfilDeNombre(fabricante);
  return p != nullptr && SimPresente(p->presencia_sim, cad, cad_ant);
}

bool SimPresente(TPresenciaSim forma, const std::string& cad, const std::string& cad_ant) {
  if (forma == TPresenciaSim::cpin) return !Contiene(cad, "ERROR");
  return Contiene(cad_ant, ",1");
}

std::string NumeroDeCPBR(const std::string& cad_ant) {
  if (!Empieza(cad_ant, "+CPBR: 1,\"")) return "";
  const std::string t = cad_ant.substr(10);
  const size_t p = t.find("\",");
  if (p == std::string::npos || p < 1) return "";
  return Recortar(t.substr(0, p));
}

std::string NumeroDeCNUM(const std::string& cad_ant) {
  const size_t p = cad_ant.find(",\"");
  if (p == std::string::npos || p < 1) return "";
  const std::string t = cad_ant.substr(p + 2);
  const size_t q = t.find("\",");
  if (q == std::string::npos || q < 1) return "";
  return Recortar(t.substr(0, q));
}

std::string OperadorDeCSPN(const std::string& cad_ant) {
  if (!Empieza(cad_ant, "+CSPN: \"")) return "";
  const size_t p = cad_ant.find("\",");
  if (p == std::string::npos || p <= 8) return "";
  return cad_ant.substr(8, p - 8);
}

std::string OperadorDeCOPS(const std::string& cad_ant) {
  if (cad_ant.size() <= 9) return "";
  const size_t q = cad_ant.find(",\"");
  const size_t inicio = q == std::string::npos ? 1 : q + 2;
  // The name ends at its closing quote. 27.007 modems of 3G and later add
  // the access technology after it (+COPS: 0,0,"name",2), so the quote is
  // not always the last character.
  size_t fin = cad_ant.find('"', inicio);
  if (fin == std::string::npos) fin = cad_ant.size() - 1;
  if (inicio >= fin) return "";
  return Recortar(cad_ant.substr(inicio, fin - inicio));
}

std::string NormalizarOperador(const std::string& operador) {
  std::string o = MayusculasAZ(Recortar(operador));
  if (Contiene(o, "AMENA") || Contiene(o, "RETEVISION")) o = "ORANGE";
  return o;
}

std::string CentroDeCSCA(const std::string& cad, const std::string& cad_ant) {
  if (!Empieza(cad, "OK") || cad_ant.size() <= 9 || !Empieza(cad_ant, "+CSCA:")) return "";
  const size_t p = cad_ant.find('"');
  const std::string t = p == std::string::npos ? cad_ant : cad_ant.substr(p + 1);
  const size_t q = t.find("\",");
  if (q == std::string::npos || q < 1) return "";
  return t.substr(0, q);
}

int RegistroDeCREG(const std::string& cad_ant) {
  const size_t p = cad_ant.find(',');
  if (p == std::string::npos || p + 1 >= cad_ant.size()) return -1;
  const char c = cad_ant[p + 1];
  return (c >= '0' && c <= '9') ? c - '0' : -1;
}

std::optional<int> CalidadDeCSQ(const std::string& cad_ant) {
  if (!Empieza(cad_ant, "+CSQ")) return std::nullopt;
  const size_t coma = cad_ant.find(',');
  std::string r;
  if (coma != std::string::npos && coma > 6) r = Recortar(cad_ant.substr(6, coma - 6));
  int v = 0;
  if (!LeerEntero(r, v)) v = 0;
  return v;
}

std::string NumeroDeCCFC(const std::string& cad_ant) {
  if (!Empieza(cad_ant, "+CCFC: 1,1") || cad_ant.size() <= 12) return "";
  const std::string t = cad_ant.substr(12);
  const size_t p = t.find('"');
  if (p == std::string::npos || p < 1) return "";
  return t.substr(0, p);
}

TMensajeSMS AnalizarCMGL(const std::string& cad_ant) {
  if (!Empieza(cad_ant, "+CMGL: ")) throw EErrorRespuesta("listado sin +CMGL");
  std::string s = cad_ant.substr(7);
  const size_t otro = s.find("+CMGL: ");
  if (otro != std::string::npos) s = s.substr(0, otro);  // one message per poll
  TMensajeSMS m;
  // The index is what precedes the quoted status; without it there is none.
  const size_t fin_indice = s.find(",\"");
  if (fin_indice != std::string::npos) m.indice = Recortar(s.substr(0, fin_indice));
  const size_t r = s.find("READ\",\"");
  if (r != std::string::npos) {
    const std::string t = s.substr(r + 7);
    const size_t f = t.find("\",,\"");
    if (f != std::string::npos) {
      m.remitente = t.substr(0, f);
      // After the sender comes the quoted time stamp, then the text itself.
      const std::string resto = t.substr(f + 4);
      const size_t q = resto.find('"');
      if (q != std::string::npos) m.texto = resto.substr(q + 1);
    }
  }
  return m;
}
