#pragma once
// Call store for the modem tests: records every call it is given, with the
// moment it was stored, and answers as told.
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "service/funciones_datos/base_datos.h"

class TBaseDatosGrabadora final : public TBaseDatos {
 public:
  struct TLectura {
    std::string puerto, tel, ter;
    std::chrono::system_clock::time_point cuando;
  };
  std::string RutaDatos() const override { return "/tmp/data.fdb"; }
  bool CompruebaConexion() override { return true; }
  bool CrearBD() override { return true; }
  void CompruebaTablas() override {}
  int VolcarPendientes() override { return 0; }
  bool GrabarLectura(const std::string& puerto, const std::string& tel, const std::string& ter,
                     TFLog&) override {
    std::lock_guard<std::mutex> l(cerrojo_);
    lecturas_.push_back({puerto, tel, ter, std::chrono::system_clock::now()});
    return resultado;
  }
  std::vector<TLectura> Lecturas() {
    std::lock_guard<std::mutex> l(cerrojo_);
    return lecturas_;
  }
  size_t Cuantas(const std::string& puerto) {
    std::lock_guard<std::mutex> l(cerrojo_);
    size_t n = 0;
    for (const auto& x : lecturas_) n += x.puerto == puerto;
    return n;
  }

  std::atomic<bool> resultado{true};  // what GrabarLectura answers

 private:
  std::mutex cerrojo_;  // guards lecturas_
  std::vector<TLectura> lecturas_;
};
