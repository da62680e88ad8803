// libFuzzer target of the settings files (TFicheroIni). The input is a file
// as an operator may leave it, then a NUL byte and a value; the first byte
// picks the key. Reading any key of any file returns or raises EErrorConfig;
// a value written reads back as written (line breaks made blanks, blanks
// around it dropped, as the file format keeps them); writing one key leaves
// every other key of the file as it was.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <utility>

#define SI_NO_CONVERSION
#include <SimpleIni.h>

#include "common/texto.h"
#include "service/config/fichero_ini.h"

namespace {

void Fallo(const char* que) {
  fprintf(stderr, "Propiedad rota: %s\n", que);
  abort();
}

using TClaves = std::map<std::pair<std::string, std::string>, std::string>;

// Every key of the file as the format's own reader sees it, names in lower
// case since they match without regard to it.
TClaves Claves(const std::string& texto) {
  TClaves r;
  CSimpleIniA ini(false, false, false);
  if (ini.LoadData(texto.data(), texto.size()) < 0) return r;
  CSimpleIniA::TNamesDepend secciones, claves;
  ini.GetAllSections(secciones);
  for (const auto& s : secciones) {
    ini.GetAllKeys(s.pItem, claves);
    for (const auto& k : claves)
      r[{MinusculasAZ(s.pItem), MinusculasAZ(k.pItem)}] = ini.GetValue(s.pItem, k.pItem, "");
  }
  return r;
}

std::string Esperado(const std::string& valor) {
  std::string v = valor.substr(0, valor.find('\0'));
  for (char& c : v)
    if (c == '\r' || c == '\n') c = ' ';
  const size_t i = v.find_first_not_of(" \t");
  if (i == std::string::npos) return "";
  return v.substr(i, v.find_last_not_of(" \t") - i + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* datos, size_t n) {
  static const std::string ruta = [] {
    char plantilla[] = "/tmp/fuzz_fichero_ini_XXXXXX";
    const char* dir = mkdtemp(plantilla);
    if (dir == nullptr) abort();
    return std::string(dir) + "/ajustes.ini";
  }();
  static const std::pair<const char*, const char*> kClaves[] = {
      {"red", "difusion"}, {"RED", "Difusion"}, {"General", "nserie"}, {"correo", "email_alertas"},
      {"Modem", "max_intentos"}, {"", "suelta"}};
  if (n == 0) return 0;
  const auto [seccion, clave] = kClaves[datos[0] % 6];
  const std::string resto(reinterpret_cast<const char*>(datos) + 1, n - 1);
  const size_t nul = resto.find('\0');
  const std::string texto = resto.substr(0, nul);
  const std::string valor = nul == std::string::npos ? "" : resto.substr(nul + 1);
  std::ofstream(ruta, std::ios::binary | std::ios::trunc) << texto;

  const TFicheroIni ini(ruta);
  const TClaves antes = Claves(texto);
  try {
    ini.Leer(seccion, clave);
    ini.LeerEntero(seccion, clave, 3);
  } catch (const EErrorConfig&) {
    return 0;
  }
  try {
    ini.Escribir(seccion, clave, valor);
  } catch (const EErrorConfig&) {
    return 0;
  }
  const auto leido = ini.Leer(MinusculasAZ(seccion), MinusculasAZ(clave));
  if (!leido || *leido != Esperado(valor)) Fallo("el valor escrito no se lee igual");
  std::ifstream f(ruta, std::ios::binary);
  const std::string despues_texto((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  TClaves despues = Claves(despues_texto);
  despues.erase({MinusculasAZ(seccion), MinusculasAZ(clave)});
  TClaves previas = antes;
  previas.erase({MinusculasAZ(seccion), MinusculasAZ(clave)});
  if (despues != previas) Fallo("escribir una clave cambió otras");
  return 0;
}
