#pragma once
// Test support of the service object's tests, benchmarks and fuzz target.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "service/funciones_datos/base_datos.h"

// A call store that is always there and stores everything.
class TBaseDatosDisponible final : public TBaseDatos {
 public:
  std::string RutaDatos() const override { return "/srv/nimbo/data.fdb"; }
  bool CompruebaConexion() override { return true; }
  bool CrearBD() override { return true; }
  void CompruebaTablas() override {}
  int VolcarPendientes() override { return 0; }
  bool GrabarLectura(const std::string&, const std::string&, const std::string&, TFLog&) override {
    return true;
  }
};

// The messages of every main log file in an installation folder, without the
// "[hh:mm:ss] " time stamp.
inline std::vector<std::string> LineasLogMain(const std::filesystem::path& carpeta) {
  std::vector<std::string> r;
  for (const auto& e : std::filesystem::directory_iterator(carpeta / "logs")) {
    if (e.path().filename().string().find("_MAIN_log.txt") == std::string::npos) continue;
    std::ifstream f(e.path(), std::ios::binary);
    std::string l;
    while (std::getline(f, l)) {
      if (!l.empty() && l.back() == '\r') l.pop_back();
      r.push_back(l.size() >= 11 ? l.substr(11) : l);
    }
  }
  return r;
}

// Under the thread sanitizer the real program runs Firebird's embedded engine,
// whose nested locks overflow the sanitizer's deadlock detector; races are
// still reported. Call it in the child, before exec.
inline void SinDetectorDeInterbloqueos() {
  if (const char* o = std::getenv("TSAN_OPTIONS")) {
    const std::string v = std::string(o) + ":detect_deadlocks=0";
    setenv("TSAN_OPTIONS", v.c_str(), 1);
  }
}
