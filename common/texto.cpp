/*
 * Byte-level helpers for UTF-8 text: case changes, trimming, splitting into fields or lines, UTF-8
 * checks and conversions, strict integer parsing and escaping. The UTF-8 functions share one
 * decoder, LargoUtf8, which returns a sequence's length and code point, or 0 for an invalid byte;
 * callers then fail, or step one byte and write "?".
 */
#include "common/texto.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

std::string MayusculasAZ(const std::string& s) {
  std::string r = s;
  for (char& c : r)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return r;
}

std::string MayusculasTexto(const std::string& s) {
  std::string r = MayusculasAZ(s);
  // Runs after the A-Z pass, so only two-byte sequences led by C3 remain to change: "á" is C3 A1
  // and becomes C3 81, "Á".
  for (size_t i = 0; i + 1 < r.size(); ++i) {
    const auto b0 = static_cast<unsigned char>(r[i]);
    const auto b1 = static_cast<unsigned char>(r[i + 1]);
    // U+00E0..U+00FE are C3 A0..C3 BE; their capitals lie 0x20 below,
    // except U+00F7 (the division sign), which has none.
    if (b0 == 0xC3 && b1 >= 0xA0 && b1 <= 0xBE && b1 != 0xB7) r[i + 1] = static_cast<char>(b1 - 0x20);
    // A lead byte also consumes the byte after it, so with C3 A1 C3 A9 the test sees both pairs
    // and never the pair A1 C3.
    if (b0 >= 0xC0) ++i;  // the continuation byte is never a lead byte
  }
  return r;
}

std::string MinusculasAZ(const std::string& s) {
  std::string r = s;
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return r;
}

std::string Recortar(const std::string& s) {
  // Bytes are compared as unsigned, so bytes of UTF-8 characters (0x80 and up) are never trimmed;
  // an all-blank text ends with i == j and gives "".
  size_t i = 0, j = s.size();
  while (i < j && static_cast<unsigned char>(s[i]) <= ' ') ++i;
  while (j > i && static_cast<unsigned char>(s[j - 1]) <= ' ') --j;
  return s.substr(i, j - i);
}

std::vector<std::string> Partir(const std::string& s, char separador) {
  std::vector<std::string> r;
  size_t inicio = 0;
  for (;;) {
    // With no separator left, the rest (possibly empty) is the last field, so the result always
    // has at least one element.
    const size_t p = s.find(separador, inicio);
    if (p == std::string::npos) {
      r.push_back(s.substr(inicio));
      return r;
    }
    r.push_back(s.substr(inicio, p - inicio));
    inicio = p + 1;
  }
}

std::vector<std::string> PartirLineas(const std::string& s) {
  std::vector<std::string> r;
  size_t i = 0;
  // The loop stops once i reaches the end, so a final break adds no empty line, while two breaks
  // in a row add one.
  while (i < s.size()) {
    const size_t j = s.find_first_of("\r\n", i);
    if (j == std::string::npos) {
      r.push_back(s.substr(i));
      break;
    }
    r.push_back(s.substr(i, j - i));
    i = j + 1;
    // A CR directly followed by LF counts as one break.
    if (s[j] == '\r' && i < s.size() && s[i] == '\n') ++i;
  }
  return r;
}

namespace {
// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
size_t LargoUtf8(const std::string& s, size_t i, unsigned& cp) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  size_t n;
  unsigned min;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    cp = c & 0x1F;
    min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    cp = c & 0x0F;
    min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    cp = c & 0x07;
    min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // The minimums reject overlong forms: C0 80 decodes to 0, below 0x80. Surrogates and values
  // above U+10FFFF are refused too.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}
}  // namespace

bool EsUtf8Valido(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    unsigned cp;
    const size_t n = LargoUtf8(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

size_t LongitudCaracteres(const std::string& s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    unsigned cp;
    const size_t l = LargoUtf8(s, i, cp);
    i += l == 0 ? 1 : l;
  }
  return n;
}

std::string Utf8AAscii7(const std::string& s) {
  std::string r;
  r.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned cp;
    const size_t n = LargoUtf8(s, i, cp);
    if (n == 0) {
      r += '?';
      ++i;
    } else {
      r += cp < 0x80 ? static_cast<char>(cp) : '?';
      i += n;
    }
  }
  return r;
}

std::string Latin1AUtf8(const std::string& s) {
  std::string r;
  r.reserve(s.size());
  for (unsigned char c : s) {
    if (c < 0x80) {
      r += static_cast<char>(c);
    } else {
      // Each byte from 0x80 up becomes two bytes: 0xCD gives C3 8D, "Í".
      r += static_cast<char>(0xC0 | (c >> 6));
      r += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return r;
}

std::string Utf8ALatin1(const std::string& s) {
  std::string r;
  r.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned cp;
    const size_t n = LargoUtf8(s, i, cp);
    if (n == 0) {
      r += '?';
      ++i;
    } else {
      r += cp < 0x100 ? static_cast<char>(cp) : '?';
      i += n;
    }
  }
  return r;
}

bool LeerEntero(const std::string& s, int& valor) {
  if (s.empty()) return false;
  errno = 0;
  char* fin = nullptr;
  const long v = std::strtol(s.c_str(), &fin, 10);
  // fin must reach the terminator, so "12x" fails; values that fit a long but not an int fail the
  // range test.
  if (errno != 0 || fin == s.c_str() || *fin != '\0' || v < INT_MIN || v > INT_MAX) return false;
  // strtol skips leading blanks, so they are refused here; valor is written only on success.
  if (s[0] == ' ' || s[0] == '\t' || s[0] == '\n') return false;
  valor = static_cast<int>(v);
  return true;
}

std::string EscaparControl(const std::string& s) {
  std::string r;
  for (unsigned char c : s) {
    switch (c) {
      case '\r': r += "\\r"; break;
      case '\n': r += "\\n"; break;
      case '\t': r += "\\t"; break;
      case '\\': r += "\\\\"; break;
      default:
        // Other control bytes and DEL become hex escapes: 0x1A gives \x1A.
        if (c < 32 || c == 127) {
          char b[8];
          std::snprintf(b, sizeof b, "\\x%02X", c);
          r += b;
        } else {
          r += static_cast<char>(c);
        }
    }
  }
  return r;
}
