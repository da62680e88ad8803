// libFuzzer target of the settings files (TFicheroIni). The first byte picks
// the key, the second the length of the value, taken from the end; the rest
// is a file as an operator may leave it. Reading any key of any file returns
// or raises EErrorConfig; a value written reads back as written (line breaks
// made blanks, blanks around it dropped, as the file format keeps them);
// writing one key leaves every other key a reader can ask for as it was, and
// writing it again leaves its keys as they are.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <utility>

#define SI_NO_CONVERSION
#define SI_IMPLEMENTATION  // Debian ships the template bodies behind this switch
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
// case since they match without regard to it. A NUL byte is read as a blank;
// sections no reader can name (a line break in the name, or "[" first, which
// is what an unclosed section line leaves) are left out unless `todas`.
TClaves Claves(std::string texto, bool todas = false) {
  TClaves r;
  std::replace(texto.begin(), texto.end(), '\0', ' ');
  CSimpleIniA ini(false, false, false);
  if (ini.LoadData(texto.data(), texto.size()) < 0) return r;
  CSimpleIniA::TNamesDepend secciones, claves;
  ini.GetAllSections(secciones);
  for (const auto& s : secciones) {
    const std::string nombre = s.pItem;
    if (!todas && (nombre.find_first_of("\r\n") != std::string::npos || nombre.rfind('[', 0) == 0)) continue;
    ini.GetAllKeys(s.pItem, claves);
    for (const auto& k : claves)
      r[{MinusculasAZ(s.pItem), MinusculasAZ(k.pItem)}] = ini.GetValue(s.pItem, k.pItem, "");
  }
  return r;
}

std::string Contenido(const std::string& ruta) {
  std::ifstream f(ruta, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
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
  if (n < 2) return 0;
  const auto [seccion, clave] = kClaves[datos[0] % 6];
  const std::string resto(reinterpret_cast<const char*>(datos) + 2, n - 2);
  const size_t largo = std::min<size_t>(datos[1], resto.size());
  const std::string texto = resto.substr(0, resto.size() - largo);
  const std::string valor = resto.substr(resto.size() - largo);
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
  const std::string despues_texto = Contenido(ruta);
  TClaves despues = Claves(despues_texto);
  despues.erase({MinusculasAZ(seccion), MinusculasAZ(clave)});
  TClaves previas = antes;
  previas.erase({MinusculasAZ(seccion), MinusculasAZ(clave)});
  if (despues != previas) Fallo("escribir una clave cambió otras");
  // Comments and blank lines are the format library's to lay out; keys, even
  // those of sections no reader names, must not change.
  ini.Escribir(seccion, clave, valor);
  if (Claves(Contenido(ruta), true) != Claves(despues_texto, true))
    Fallo("escribir lo mismo otra vez cambió el fichero");
  return 0;
}
