// libFuzzer target of the AT answer parsers. The first byte picks the maker
// (and TELIT's form of the ICCID); the rest up to the first NUL byte is the
// final result (`cad`), the remainder the information lines (`cad_ant`).
// Every parser returns or raises EErrorRespuesta, and what it returns is cut
// from its input: a number, a name or a text never holds a byte that the
// modem did not send. The list of current calls is checked against the rule
// that picks the ringing call.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/texto.h"
#include "service/serie/respuestas_at.h"

namespace {

// Prints which property broke and aborts, so libFuzzer keeps the input as a crash.
void Fallo(const char* que) {
  fprintf(stderr, "Propiedad rota: %s\n", que);
  abort();
}

// Plain substring test: an empty part is always found, so an empty result passes every Cortado
// check.
bool Dentro(const std::string& parte, const std::string& de) { return de.find(parte) != std::string::npos; }

// Holds the rule that a parsed value must be cut from the given input, not built from elsewhere.
void Cortado(const std::string& r, const std::string& de, const char* que) {
  if (!Dentro(r, de)) Fallo(que);
}

// Drops every double quote, for the unquoted +CLCC number whose stray quotes the parser removes.
std::string SinComillas(const std::string& s) {
  std::string r;
  for (char c : s)
    if (c != '"') r += c;
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* datos, size_t n) {
  if (n == 0) return 0;
  // Five makers picked by the first byte modulo 5; the empty name is an unknown maker, checked
  // further down.
  static const char* const kFabricantes[] = {"WAVECOM", "SIMCOM", "TELIT", "QUECTEL", ""};
  const std::string fabricante = kFabricantes[datos[0] % 5];
  // The high bit is read apart from the modulo, so any maker can pair with either ICCID form: byte
  // 0x81 gives 129 % 5 = 4, the empty maker, with TELIT's form.
  const bool telit = (datos[0] & 0x80) != 0;
  const std::string resto(reinterpret_cast<const char*>(datos) + 1, n - 1);
  const size_t nul = resto.find('\0');
  // Without a NUL the final result is "OK" and all the rest is information; "ERROR\0+CPIN: READY"
  // gives cad "ERROR" and cad_ant "+CPIN: READY".
  const std::string cad = nul == std::string::npos ? "OK" : resto.substr(0, nul);
  const std::string cad_ant = nul == std::string::npos ? resto : resto.substr(nul + 1);

  // Only EErrorRespuesta is caught; any other exception leaves the target and libFuzzer reports
  // it.
  try {
    const std::string numero = ExtraerNumeroCLCC(cad_ant);
    // Without quotes the sixth field is taken with any stray quote removed.
    if (!Dentro(numero, cad_ant) && !Dentro(numero, SinComillas(cad_ant))) Fallo("número de +CLCC");
    if (Recortar(numero) != numero) Fallo("número de +CLCC sin recortar");
  } catch (const EErrorRespuesta&) {
  }

  try {
    const std::vector<TLlamadaCLCC> llamadas = AnalizarCLCC(cad_ant);
    size_t lineas = 0;
    // A parser may skip a malformed +CLCC line but never make one up, so calls are bounded by the
    // lines counted here.
    for (size_t p = cad_ant.find("+CLCC:"); p != std::string::npos; p = cad_ant.find("+CLCC:", p + 1)) ++lineas;
    if (llamadas.size() > lineas) Fallo("más llamadas que líneas +CLCC");
    for (const auto& l : llamadas) {
      Cortado(l.numero, cad_ant, "número de una llamada de +CLCC");
      Cortado(l.alfa, cad_ant, "nombre de una llamada de +CLCC");
      if (Recortar(l.numero) != l.numero || Dentro("\"", l.numero)) Fallo("número de +CLCC sin limpiar");
      if (l.direccion != TDireccionLlamada::saliente && l.direccion != TDireccionLlamada::entrante)
        Fallo("dirección de +CLCC");
      if (l.indice < 0 || l.tipo < 0 || static_cast<int>(l.estado) < 0 || static_cast<int>(l.modo) < 0)
        Fallo("campo negativo de +CLCC");
    }
    // The ringing rule: an incoming call in the incoming state, or any call in the waiting state.
    const auto suena = [](const TLlamadaCLCC& l) {
      return (l.direccion == TDireccionLlamada::entrante && l.estado == TEstadoLlamada::entrante) ||
             l.estado == TEstadoLlamada::en_espera;
    };
    const auto elegida = ElegirLlamadaEntrante(llamadas);
    bool alguna = false;
    for (const auto& l : llamadas) alguna = alguna || suena(l);
    // A call is chosen exactly when at least one rings.
    if (elegida.has_value() != alguna) Fallo("llamada que suena no elegida");
    if (elegida && !suena(*elegida)) Fallo("elegida una llamada que no suena");
    // With several calls the single extracted number must be the ringing one's; with one call this
    // is not checked.
    if (elegida && llamadas.size() > 1 && ExtraerNumeroCLCC(cad_ant) != elegida->numero)
      Fallo("número de +CLCC que no es el de la llamada que suena");
  } catch (const EErrorRespuesta&) {
    // A parse error is only allowed when a +CLCC line is there to fail on.
    if (!Dentro("+CLCC:", cad_ant)) Fallo("error de +CLCC sin línea +CLCC");
  }

  const std::string f = FabricanteDeCGMI(cad_ant);
  // Compared against the upper-cased answer, so a lower-case maker still counts as found.
  if (!f.empty() && !Dentro(f, MayusculasAZ(cad_ant))) Fallo("fabricante de +CGMI");

  const TModeloFirmware mf = AnalizarCGMR(cad_ant);
  if (mf.firmware.size() > cad_ant.size()) Fallo("firmware más largo que la respuesta");
  // With no recognized model the firmware is the whole answer, unchanged.
  if (mf.modelo.empty() && mf.firmware != cad_ant) Fallo("firmware sin marcador");
  if (!mf.modelo.empty()) {
    // Two models are recognized by a marker other than their own name.
    const std::string marcador = mf.modelo == "WISMO" ? "Q2406B" : mf.modelo == "SUPREME" ? "FSU001" : mf.modelo;
    if (!Dentro(marcador, MayusculasAZ(cad_ant))) Fallo("modelo sin su marcador");
  }

  if (const auto iccid = ExtraerICCID(cad_ant, telit)) {
    Cortado(*iccid, cad_ant, "ICCID");
    // Only the non-TELIT form is held to 19 or 20 characters.
    if (!telit && iccid->size() != 19 && iccid->size() != 20) Fallo("ICCID de largo no válido");
  }

  // Any byte sequence must map to one of the listed PIN states.
  switch (EstadoPINDeCPIN(cad, cad_ant, TEstadoPIN::desconocido)) {
    case TEstadoPIN::bloqueada:
    case TEstadoPIN::falta_puk:
    case TEstadoPIN::falta_pin:
    case TEstadoPIN::sin_sim:
    case TEstadoPIN::lista:
    case TEstadoPIN::desconocido: break;
    default: Fallo("estado de PIN");
  }

  // The result is unused: the call only has to return without crashing or throwing.
  UsaPinDeCLCK(fabricante, cad_ant);
  // With no maker no SIM can be reported present.
  if (fabricante.empty() && SimPresente(fabricante, cad, cad_ant)) Fallo("SIM de fabricante desconocido");

  Cortado(NumeroDeCPBR(cad_ant), cad_ant, "número de +CPBR");
  Cortado(NumeroDeCNUM(cad_ant), cad_ant, "número de +CNUM");
  Cortado(OperadorDeCSPN(cad_ant), cad_ant, "operador de +CSPN");
  const std::string cops = OperadorDeCOPS(cad_ant);
  Cortado(cops, cad_ant, "operador de +COPS");
  const std::string normal = NormalizarOperador(cops);
  // The normalized operator is either ORANGE or the trimmed, upper-cased +COPS name.
  if (normal != "ORANGE" && normal != MayusculasAZ(Recortar(cops))) Fallo("operador normalizado");
  Cortado(CentroDeCSCA(cad, cad_ant), cad_ant, "centro de +CSCA");
  Cortado(NumeroDeCCFC(cad_ant), cad_ant, "número de +CCFC");

  const int reg = RegistroDeCREG(cad_ant);
  if (reg < -1 || reg > 9) Fallo("registro de +CREG");
  const auto csq = CalidadDeCSQ(cad_ant);
  // +CSQ gives a value exactly when the information starts with "+CSQ".
  if (csq.has_value() != (cad_ant.rfind("+CSQ", 0) == 0)) Fallo("+CSQ reconocido");

  try {
    const TMensajeSMS m = AnalizarCMGL(cad_ant);
    Cortado(m.indice, cad_ant, "índice de +CMGL");
    Cortado(m.remitente, cad_ant, "remitente de +CMGL");
    Cortado(m.texto, cad_ant, "texto de +CMGL");
  } catch (const EErrorRespuesta&) {
    // A listing that starts with "+CMGL: " must never be rejected.
    if (cad_ant.rfind("+CMGL: ", 0) == 0) Fallo("listado con +CMGL rechazado");
  }
  return 0;
}
