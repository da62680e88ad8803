#pragma once
// Test kit of the call store: a TBaseDatos in memory that records every call
// it is given, with the moment it was stored, and answers as told: there or
// not (creatable or not), out of reach, inserts refused. Safe to share with
// the modems' threads.
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "service/funciones_datos/base_datos.h"

class TBaseDatosMemoria final : public TBaseDatos {
 public:
  // What the modems' tests look at of a stored call, and when it came.
  struct TLectura {
    std::string puerto;
    std::string tel;  // the caller (TLlamada::telefono)
    std::string ter;  // the SIM's own number (TLlamada::terminal)
    std::chrono::system_clock::time_point cuando;
  };
  std::string RutaDatos() const override { return "/srv/nimbo/data.fdb"; }
  bool CompruebaConexion() override { return existe; }
  TComprobacionBD ComprobarAcceso() override {
    ++comprobaciones;
    if (inalcanzable) return {TAccesoBD::inalcanzable, "Unable to complete network request to host \"localhost\"."};
    return TBaseDatos::ComprobarAcceso();
  }
  bool CrearBD() override {
    ++creaciones;
    existe = se_puede_crear.load();
    return existe;
  }
  void CompruebaTablas() override { ++revisiones; }
  int VolcarPendientes() override {
    ++volcados;
    return 0;
  }
  bool GrabarLecturaApuntada(const TLlamada& llamada, TFLog&) override {
    std::lock_guard<std::mutex> l(cerrojo_);
    lecturas_.push_back({.puerto = llamada.puerto,
                         .tel = llamada.telefono,
                         .ter = llamada.terminal,
                         .cuando = std::chrono::system_clock::now()});
    return existe && resultado;
  }
  // The store's fingerprint as the test sets it; empty: unknown.
  std::string Huella() override {
    std::lock_guard<std::mutex> l(cerrojo_);
    return huella_;
  }
  void FijarHuella(const std::string& h) {
    std::lock_guard<std::mutex> l(cerrojo_);
    huella_ = h;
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

  std::atomic<bool> existe{true};          // the database file is there
  std::atomic<bool> se_puede_crear{true};  // CrearBD succeeds
  std::atomic<bool> inalcanzable{false};   // the server is down
  std::atomic<bool> resultado{true};       // a call is stored (when the database is there)
  std::atomic<int> creaciones{0}, revisiones{0}, volcados{0}, comprobaciones{0};

 private:
  std::mutex cerrojo_;  // guards lecturas_ and huella_
  std::vector<TLectura> lecturas_;
  std::string huella_;
};
