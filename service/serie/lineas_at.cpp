/*
 * Splits a modem's received bytes, fed one per call, into CR LF framed lines, keeping all state in
 * a TEntradaSerie so that reads may cut anywhere. TratarByteAT keeps the last line in cad, folds
 * earlier ones into cad_ant and sets RING and "Call Ready" apart. TratarByteListado appends every
 * line until a lone "OK". Both turn each Latin-1 byte into UTF-8, and most fields are capped in
 * size.
 */
#include "service/serie/lineas_at.h"

#include "common/texto.h"

namespace {

constexpr unsigned char kCR = 13;
constexpr unsigned char kLF = 10;

void AnadirLatin1(std::string& s, unsigned char b) {
  if (b < 0x80) {
    s += static_cast<char>(b);
  } else {
    // A byte from 0x80 up becomes two UTF-8 bytes: 0xF1 gives 0xC3 0xB1.
    s += static_cast<char>(0xC0 | (b >> 6));
    s += static_cast<char>(0x80 | (b & 0x3F));
  }
}

void Acotar(std::string& s) {
  if (s.size() <= kMaxCampoSerie) return;
  // Keeps about the newest half: at 16385 bytes, corte is 16385-8192=8193, which leaves 8192
  // bytes, or fewer if corte moves past continuation bytes.
  size_t corte = s.size() - kMaxCampoSerie / 2;
  // Never inside a character: a field must stay valid UTF-8 for the log and
  // the database.
  while (corte < s.size() && (static_cast<unsigned char>(s[corte]) & 0xC0) == 0x80) ++corte;
  s.erase(0, corte);
}

TNoSolicitada FinDeLinea(TEntradaSerie& e) {
  const std::string l = Recortar(e.aux_cad);
  if (l.empty()) return TNoSolicitada::ninguna;
  if (l == "RING") return TNoSolicitada::ring;
  if (l == "Call Ready") return TNoSolicitada::call_ready;
  // The previous line moves into cad_ant only when a new one arrives, so cad ends as the last line
  // (such as "OK"), and RING or "Call Ready" never reach either field.
  if (!Recortar(e.cad).empty()) {
    if (!Recortar(e.cad_ant).empty()) e.cad_ant += "\r\n";
    e.cad_ant += e.cad;
    Acotar(e.cad_ant);
  }
  e.cad = l;
  return TNoSolicitada::ninguna;
}

}  // namespace

void TEntradaSerie::Vaciar() {
  estado = 0;
  cad.clear();
  cad_ant.clear();
  aux_cad.clear();
  rona.clear();
}

TNoSolicitada TratarByteAT(TEntradaSerie& e, unsigned char b) {
  TNoSolicitada u = TNoSolicitada::ninguna;
  switch (e.estado) {
    case 0:
      if (b == kCR) {
        e.estado = 1;
      } else {
        AnadirLatin1(e.rona, b);
        Acotar(e.rona);
      }
      break;
    case 1:
      // A CR followed by anything but LF or CR drops back to state 0, so the text after it lands
      // in rona.
      if (b == kLF) {
        u = FinDeLinea(e);
        e.aux_cad.clear();
        e.estado = 2;
      } else if (b != kCR) {
        e.estado = 0;
      }
      break;
    case 2:
      // Taken at once, since the prompt comes without a line end; the machine stays in state 2.
      if (b == '>') {
        e.cad = ">";
        u = TNoSolicitada::prompt;
      } else if (b == kCR) {
        e.estado = 1;
      } else if (b >= 32) {
        AnadirLatin1(e.aux_cad, b);
        Acotar(e.aux_cad);
      }
      break;
    default:
      // A listing may have left the machine in its state 3; start over.
      e.estado = 0;
      break;
  }
  return u;
}

void TratarByteListado(TEntradaSerie& e, unsigned char b) {
  switch (e.estado) {
    case 0:
      if (b == kCR) e.estado = 1;
      break;
    case 1:
      if (b == kLF) {
        e.estado = 2;
        e.aux_cad.clear();
      } else if (b != kCR) {
        e.estado = 0;
      }
      break;
    case 2:
      if (b == kCR) {
        e.estado = 3;
      } else if (b >= 32) {
        AnadirLatin1(e.aux_cad, b);
      }
      break;
    case 3:
      if (b == kLF) {
        // Listing lines are joined with no separator; only a line that is exactly "OK" ends the
        // listing, so "OK gracias" stays message text.
        if (e.aux_cad == "OK") {
          e.cad = "OK";
          e.estado = 0;
        } else {
          e.cad_ant += e.aux_cad;
          Acotar(e.cad_ant);
          e.estado = 2;
        }
        e.aux_cad.clear();
      }
      break;
    default:
      e.estado = 0;
      break;
  }
}
