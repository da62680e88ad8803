#include "perfiles.h"

#include <array>
#include <cstdio>

namespace simgsm {

namespace {

// One row per maker. The texts are those the units we have in the field
// give; the IMEI prefixes look like real allocations but belong to none.
const std::array<TPerfil, 4> perfiles = {{
    // Wavecom Fastrack (WISMO Q2406B inside). The firmware line carries the
    // module name after the software label, which is where our driver reads
    // the model from; AT+CGMM only gives the radio bands. Fixed rate out of
    // the box.
    {TFabricante::WAVECOM, "WAVECOM MODEM", "MULTIBAND  900E  1800",
     "651b09gg.Q2406B 1266500 121805 17:05", "MULTIBAND  900E  1800", "35193200", false, 115200},
    // SIMCOM SIM300D. AT+CGMR prefixes "Revision:" and glues the module
    // name inside the build label. Autobauding from the factory (+IPR: 0).
    {TFabricante::SIMCOM, "SIMCOM_Ltd", "SIMCOM_SIM300D", "Revision:1008B13SIM300D32_ST", "SIM300D",
     "35274801", false, 0},
    // Telit GL865-DUAL V3.
    {TFabricante::TELIT, "Telit", "GL865-DUAL V3", "16.01.152", "Telit", "35613905", false, 115200},
    // Quectel M66. AT+CGMR answers "Revision: M66..." with a blank after
    // the colon; ATI gives maker, model and revision on three lines.
    // AT+QCCID gives the ICCID with its own prefix. Autobauding from the
    // factory.
    {TFabricante::QUECTEL, "Quectel", "M66", "Revision: M66FAR01A12",
     "Quectel_Ltd\nQuectel_M66\nRevision: M66FAR01A12", "86247803", true, 0},
}};

std::string Rellenar(unsigned long valor, int cifras) {
  char b[32];
  std::snprintf(b, sizeof b, "%0*lu", cifras, valor);
  return b;
}

}  // namespace

const TPerfil& PerfilDe(TFabricante fabricante) {
  for (const auto& p : perfiles)
    if (p.fabricante == fabricante) return p;
  return perfiles[0];
}

std::optional<TFabricante> FabricanteDeNombre(std::string_view nombre) {
  if (const TPerfilFabricante* p = PerfilDeNombre(nombre)) return p->fabricante;
  return std::nullopt;
}

char DigitoLuhn(std::string_view digitos) {
  // The check digit makes the whole number pass Luhn, so the doubling starts
  // with the rightmost payload digit.
  int suma = 0;
  bool doblar = true;
  for (auto it = digitos.rbegin(); it != digitos.rend(); ++it) {
    int d = *it - '0';
    if (doblar) {
      d *= 2;
      if (d > 9) d -= 9;
    }
    suma += d;
    doblar = !doblar;
  }
  return static_cast<char>('0' + (10 - suma % 10) % 10);
}

std::string CalcularImei(const TPerfil& perfil, int numero_puerto) {
  std::string cuerpo = std::string(perfil.tac) +
                       Rellenar((static_cast<unsigned long>(numero_puerto) * 104729ul + 4711ul) % 1000000ul, 6);
  return cuerpo + DigitoLuhn(cuerpo);
}

std::string CalcularIccid(int numero_puerto) {
  // 89 telecom, 34 Spain, issuer 07, then the card serial.
  std::string cuerpo = "8934070" + Rellenar(static_cast<unsigned long>(numero_puerto) * 7919ul % 1000000000000ul, 12);
  return cuerpo + DigitoLuhn(cuerpo);
}

std::string CalcularImsi(int numero_puerto) {
  return "21407" + Rellenar(static_cast<unsigned long>(numero_puerto) * 7927ul + 100000ul, 10);
}

}  // namespace simgsm
