// libFuzzer target of the line assemblers (TratarByteAT, TratarByteListado).
// The first byte picks how the rest is fed:
//   0  as it comes, to the answer assembler
//   1  as it comes, to the listing assembler
//   2  cut into lines (at every control byte) framed as a modem frames them,
//      to the answer assembler: every line arrives, in order, none made up;
//      RING and "Call Ready" lines are set apart, each once, in order
//   3  the same for a listing closed by "OK"
//   4, 5  as 0 and 1, repeated past the fields' size limit
// Whatever arrives, the fields are valid UTF-8, stay within the limit and
// hold nothing that was not received.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/texto.h"
#include "service/serie/lineas_at.h"

namespace {

void Fallo(const char* que) {
  fprintf(stderr, "Propiedad rota: %s\n", que);
  abort();
}

std::string Latin1AUtf8(const std::string& s) {
  std::string r;
  for (unsigned char b : s) {
    if (b < 0x80) {
      r += static_cast<char>(b);
    } else {
      r += static_cast<char>(0xC0 | (b >> 6));
      r += static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  return r;
}

// The fields only hold text of the input: back to Latin-1 they must be found
// in what arrived, in order.
bool EsSubsecuencia(const std::string& utf8, const std::string& entrada) {
  size_t j = 0;
  for (size_t i = 0; i < utf8.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(utf8[i]);
    if (c >= 0xC0 && i + 1 < utf8.size()) {
      c = static_cast<unsigned char>(((c & 0x03) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3F));
      ++i;
    }
    while (j < entrada.size() && static_cast<unsigned char>(entrada[j]) != c) ++j;
    if (j == entrada.size()) return false;
    ++j;
  }
  return true;
}

void ComprobarCampos(const TEntradaSerie& e, const std::string& entrada) {
  for (const std::string* campo : {&e.cad, &e.cad_ant, &e.aux_cad, &e.rona}) {
    if (!EsUtf8Valido(*campo)) Fallo("campo que no es UTF-8");
    if (campo->size() > kMaxCampoSerie) Fallo("campo por encima del límite");
  }
  // Lines hold no control byte; cad_ant separates them with CR LF (or not at
  // all, in a listing) and keeps them in the order they came.
  // A cut at the size limit may leave the LF of a separator first.
  std::string lineas;
  for (size_t i = e.cad_ant.rfind('\n', 0) == 0 ? 1 : 0; i < e.cad_ant.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(e.cad_ant[i]);
    if (c == '\r' && i + 1 < e.cad_ant.size() && e.cad_ant[i + 1] == '\n') {
      ++i;
    } else if (c < 32) {
      Fallo("byte de control dentro de una línea");
    } else if (c != '>') {  // the prompt is taken when it comes, before the line it is in
      lineas += static_cast<char>(c);
    }
  }
  if (!EsSubsecuencia(lineas, entrada)) Fallo("líneas que no se recibieron");
  for (unsigned char c : e.cad)
    if (c < 32) Fallo("byte de control en cad");
  if (!EsSubsecuencia(e.cad, entrada)) Fallo("cad que no se recibió");
  if (!EsSubsecuencia(e.rona, entrada)) Fallo("rona que no se recibió");
}

std::vector<std::string> Lineas(const std::string& d) {
  std::vector<std::string> r(1);
  for (unsigned char b : d) {
    if (b < 32) {
      r.emplace_back();
    } else if (b != '>') {  // a ">" is the prompt of AT+CMGS, taken apart
      r.back() += static_cast<char>(b);
    }
  }
  return r;
}

bool EsSufijo(const std::string& s, const std::string& de) {
  return s.size() <= de.size() && de.compare(de.size() - s.size(), s.size(), s) == 0;
}

void ComprobarFinal(const TEntradaSerie& e, const std::string& cad, const std::string& cad_ant) {
  if (e.cad != cad) Fallo("la última línea no es cad");
  // Only the oldest text may be dropped, and only past the limit.
  if (cad_ant.size() <= kMaxCampoSerie ? e.cad_ant != cad_ant : !EsSufijo(e.cad_ant, cad_ant))
    Fallo("cad_ant no son las líneas recibidas");
}

void Enmarcadas(const std::string& d) {
  std::string bytes, cad, cad_ant;
  std::vector<TNoSolicitada> esperadas, apartadas;
  for (const std::string& l : Lineas(d)) {
    bytes += "\r\n" + l + "\r\n";
    const std::string t = Recortar(Latin1AUtf8(l));
    if (t.empty()) continue;
    // Unsolicited lines are set apart, never part of an answer.
    if (t == "RING" || t == "Call Ready") {
      esperadas.push_back(t == "RING" ? TNoSolicitada::ring : TNoSolicitada::call_ready);
      continue;
    }
    if (!cad.empty()) cad_ant += (cad_ant.empty() ? "" : "\r\n") + cad;
    cad = t;
  }
  TEntradaSerie e;
  for (unsigned char b : bytes) {
    if (const TNoSolicitada u = TratarByteAT(e, b); u != TNoSolicitada::ninguna) apartadas.push_back(u);
  }
  ComprobarCampos(e, bytes);
  ComprobarFinal(e, cad, cad_ant);
  if (apartadas != esperadas) Fallo("líneas no solicitadas que no son las recibidas");
}

void ListadoEnmarcado(const std::string& d) {
  std::string bytes = "\r\n", cad_ant;
  for (const std::string& l : Lineas(d)) {
    if (l == "OK") continue;  // the listing's end comes last
    bytes += l + "\r\n";
    cad_ant += Latin1AUtf8(l);
  }
  bytes += "\r\nOK\r\n";
  TEntradaSerie e;
  for (unsigned char b : bytes) TratarByteListado(e, b);
  ComprobarCampos(e, bytes);
  ComprobarFinal(e, "OK", cad_ant);
  if (e.estado != 0) Fallo("el listado no terminó en OK");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* datos, size_t n) {
  if (n == 0) return 0;
  const std::string d(reinterpret_cast<const char*>(datos) + 1, n - 1);
  const int modo = datos[0] % 6;
  if (modo == 2) {
    Enmarcadas(d);
  } else if (modo == 3) {
    ListadoEnmarcado(d);
  } else {
    std::string entrada = d;
    if (modo >= 4 && !d.empty())
      while (entrada.size() <= kMaxCampoSerie + kMaxCampoSerie / 4) entrada += d;  // one cut or two
    TEntradaSerie e;
    for (unsigned char b : entrada) {
      if (modo % 2 == 0) {
        TratarByteAT(e, b);
      } else {
        TratarByteListado(e, b);
      }
    }
    ComprobarCampos(e, entrada);
  }
  return 0;
}
