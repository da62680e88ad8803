/*
 * Turns simgsm's argument list into a TOpciones. LeerOpciones walks the arguments left to right.
 * It stores plain values straight into the options and keeps the modem count, first port, default
 * maker and per-port makers locally. After the loop, and only with --mapa present, ListaDeModems
 * builds the modem list from them. Help and --enviar return early, skipping both the --mapa check
 * and the modem list.
 */
#include "opciones.h"

#include <algorithm>
#include <map>

namespace simgsm {

namespace {

// Only plain decimal digits pass, so signs, blanks and an empty string fail. The nine-digit cap
// keeps std::stoi below INT_MAX, so it never throws. `valor` is written before the range check, so
// a rejected value still lands in it.
bool LeerNumero(const std::string& s, int minimo, int maximo, int& valor) {
  if (s.empty() || s.size() > 9 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  valor = std::stoi(s);
  return valor >= minimo && valor <= maximo;
}

// "COM12" -> 12
bool LeerPuerto(const std::string& s, int& numero) {
  // Only an all-upper or all-lower "COM" prefix passes. The size check demands at least one
  // character after it, and the number must be 1 to 9999.
  if (s.size() < 4 || (s.compare(0, 3, "COM") != 0 && s.compare(0, 3, "com") != 0)) return false;
  return LeerNumero(s.substr(3), 1, 9999, numero);
}

// "COM3=SIMCOM,COM4=TELIT": each port's maker.
bool LeerPerfiles(const std::string& v, std::map<int, TFabricante>& por_puerto, std::string& error) {
  size_t desde = 0;
  // The `<=` also reads the piece after the last comma, so an empty value or a trailing comma
  // yields an empty piece that fails as invalid.
  while (desde <= v.size()) {
    size_t hasta = v.find(',', desde);
    if (hasta == std::string::npos) hasta = v.size();
    std::string par = v.substr(desde, hasta - desde);
    size_t igual = par.find('=');
    int n = 0;
    auto f = igual == std::string::npos ? std::nullopt : FabricanteDeNombre(par.substr(igual + 1));
    if (!f || !LeerPuerto(par.substr(0, igual), n)) {
      error = "--perfiles: entrada no válida: " + par;
      return false;
    }
    // A port named twice, in one --perfiles or across several, keeps the last maker.
    por_puerto[n] = *f;
    desde = hasta + 1;
  }
  return true;
}

// The modems to create: `modems` from `primer` on with `perfil`, each port of
// `por_puerto` with its own maker; without a count, the ports of `por_puerto`.
bool ListaDeModems(int modems, int primer, TFabricante perfil, const std::map<int, TFabricante>& por_puerto,
                   TOpciones& o, std::string& error) {
  // Without --modems, --perfiles alone names the ports to create.
  if (modems < 0 && !por_puerto.empty()) {
    // std::map iterates by port, so "COM10=...,COM3=..." creates COM3 first; --primer-puerto and
    // --perfil play no part here.
    for (auto [n, f] : por_puerto) o.modems.push_back({n, f});
    return true;
  }
  if (modems < 0) modems = 1;
  for (int k = 0; k < modems; ++k) o.modems.push_back({primer + k, perfil});
  for (auto [n, f] : por_puerto) {
    // Per-port makers only override modems already in the list. With --modems 2 from COM3,
    // COM4=QUECTEL changes the second modem, while COM9 is rejected.
    auto it = std::find_if(o.modems.begin(), o.modems.end(), [n = n](const TModemPedido& m) { return m.numero_puerto == n; });
    if (it == o.modems.end()) {
      error = "--perfiles nombra COM" + std::to_string(n) + ", fuera de los puertos creados";
      return false;
    }
    it->fabricante = f;
  }
  return true;
}

}  // namespace

std::string TextoAyuda() {
  return "Uso: simgsm --mapa <carpeta> [--modems N] [--primer-puerto 3]\n"
         "              [--perfil WAVECOM|SIMCOM|TELIT|QUECTEL] [--perfiles COM3=SIMCOM,COM4=TELIT]\n"
         "              [--control <socket>] [--registro <fichero>]\n"
         "              [--intervalo-ring <ms>] [--timbres-max <n>]\n"
         "     simgsm --enviar <socket> <orden...>\n";
}

bool LeerOpciones(const std::vector<std::string>& args, TOpciones& o, std::string& error) {
  int modems = -1, primer = 3;
  TFabricante perfil = TFabricante::SIMCOM;
  std::map<int, TFabricante> por_puerto;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--ayuda" || a == "--help" || a == "-h") {
      o.ayuda = true;
      return true;
    }
    if (a == "--enviar") {
      if (i + 2 >= args.size()) {
        error = "--enviar necesita un socket y una orden";
        return false;
      }
      o.enviar = true;
      o.control = args[i + 1];
      for (size_t k = i + 2; k < args.size(); ++k) o.orden += (k > i + 2 ? " " : "") + args[k];
      return true;
    }
    // Every other option takes the next argument as its value, even one starting with "--". An
    // unknown option in last place therefore reports a missing value.
    if (i + 1 >= args.size()) {
      error = "falta el valor de " + a;
      return false;
    }
    const std::string& v = args[++i];
    if (a == "--mapa") o.mapa = v;
    else if (a == "--control") o.control = v;
    else if (a == "--registro") o.registro = v;
    else if (a == "--modems") {
      if (!LeerNumero(v, 1, 1024, modems)) { error = "--modems fuera de rango: " + v; return false; }
    } else if (a == "--primer-puerto") {
      if (!LeerNumero(v, 1, 9999, primer)) { error = "--primer-puerto no válido: " + v; return false; }
    } else if (a == "--intervalo-ring") {
      if (!LeerNumero(v, 10, 600000, o.intervalo_ring_ms)) { error = "--intervalo-ring no válido: " + v; return false; }
    } else if (a == "--timbres-max") {
      if (!LeerNumero(v, 0, 100000, o.timbres_max)) { error = "--timbres-max no válido: " + v; return false; }
    } else if (a == "--perfil") {
      auto f = FabricanteDeNombre(v);
      if (!f) { error = "perfil desconocido: " + v; return false; }
      perfil = *f;
    } else if (a == "--perfiles") {
      // Repeated --perfiles accumulate into one map, while other repeated options keep their last
      // value.
      if (!LeerPerfiles(v, por_puerto, error)) return false;
    } else {
      error = "opción desconocida: " + a;
      return false;
    }
  }
  if (o.mapa.empty()) {
    error = "falta --mapa";
    return false;
  }
  return ListaDeModems(modems, primer, perfil, por_puerto, o, error);
}

}  // namespace simgsm
