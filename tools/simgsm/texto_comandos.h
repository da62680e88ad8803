#pragma once
// Small readers of command text shared by the command line intake
// (modelo.cpp) and the extended commands (comandos.cpp).
#include <cctype>
#include <string>
#include <string_view>

namespace simgsm {

inline std::string Mayusculas(std::string_view s) {
  std::string r(s);
  for (auto& c : r) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return r;
}

// Digits only, at most nine of them: no sign, no blanks.
inline bool LeerEnteroSimple(std::string_view s, int& valor) {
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
inline int TipoNumero(const std::string& numero) { return !numero.empty() && numero[0] == '+' ? 145 : 129; }

}  // namespace simgsm
