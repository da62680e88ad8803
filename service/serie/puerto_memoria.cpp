/*
 * Implements the in-memory serial port behind one mutex. Tests queue incoming bytes with Entregar
 * and read back what the service wrote. Public switch fields, read under the lock, decide whether
 * the port exists, opens, reports errors or accepts writes. Escribir splits output into
 * CR-terminated lines and calls al_recibir for each only after releasing the lock, so the callback
 * may call Entregar itself.
 */
#include "service/serie/puerto_memoria.h"

#include <utility>

#include <algorithm>
#include <cstring>

bool TPuertoMemoria::Existe(const std::string&) {
  std::lock_guard<std::mutex> l(cerrojo_);
  return existe;
}

bool TPuertoMemoria::Abrir(const std::string&, int) {
  std::lock_guard<std::mutex> l(cerrojo_);
  // Every Abrir consumes otros_en_puerto, even a failed one, so it is reported once.
  otros_abrir_ = std::exchange(otros_en_puerto, "");
  if (!existe || !abrible) return false;
  // A successful open plugs the device back in.
  desenchufado = false;
  abierto_ = true;
  ++aperturas_;
  return true;
}

std::string TPuertoMemoria::AvisoApertura() const {
  std::lock_guard<std::mutex> l(cerrojo_);
  return aviso_apertura;
}

std::string TPuertoMemoria::OtrosEnElPuerto() const {
  std::lock_guard<std::mutex> l(cerrojo_);
  return otros_abrir_;
}

void TPuertoMemoria::Cerrar() {
  std::lock_guard<std::mutex> l(cerrojo_);
  abierto_ = false;
}

bool TPuertoMemoria::Abierto() const {
  std::lock_guard<std::mutex> l(cerrojo_);
  return abierto_;
}

bool TPuertoMemoria::EstadoCola(uint32_t& errores, int& en_cola) {
  std::lock_guard<std::mutex> l(cerrojo_);
  if (!abierto_) return false;
  // fallo_cola yields a fixed nonzero error value, and kErrorColgado is OR'd in on top while
  // unplugged.
  errores = fallo_cola ? 8u : 0u;
  if (desenchufado) errores |= kErrorColgado;
  en_cola = static_cast<int>(entrada_.size());
  return true;
}

int TPuertoMemoria::Leer(unsigned char* buf, int max) {
  std::lock_guard<std::mutex> l(cerrojo_);
  // A closed port reads -1. An unplugged but open one still hands out queued bytes.
  if (!abierto_) return -1;
  int n = 0;
  while (n < max && !entrada_.empty()) {
    buf[n++] = entrada_.front();
    entrada_.pop_front();
  }
  return n;
}

bool TPuertoMemoria::Perdido() const {
  std::lock_guard<std::mutex> l(cerrojo_);
  return desenchufado;
}

int TPuertoMemoria::Escribir(const unsigned char* buf, int n) {
  std::vector<std::string> completas;
  {
    std::lock_guard<std::mutex> l(cerrojo_);
    ++escrituras_;
    // The write is counted and its thread recorded even when the port is closed or the budget is
    // spent.
    escritores_.insert(std::this_thread::get_id());
    if (!abierto_) return -1;
    // With escribibles at 5, a 7-byte write takes 5 bytes and returns 5, and every later write
    // returns 0.
    if (escribibles >= 0) {
      if (escribibles == 0) return 0;
      n = std::min(n, escribibles);
      escribibles -= n;
    }
    for (int i = 0; i < n; ++i) {
      escrito_ += static_cast<char>(buf[i]);
      // The CR ends a line and is left out of it. Bytes after the last CR wait in linea_ for a
      // later write.
      if (buf[i] == '\r') {
        completas.push_back(linea_);
        linea_.clear();
      } else {
        linea_ += static_cast<char>(buf[i]);
      }
    }
  }
  for (const auto& linea : completas) {
    if (al_recibir) al_recibir(linea);
  }
  return n;
}

bool TPuertoMemoria::LeerLineas(TLineasModem& leidas, bool& sin_soporte) {
  std::lock_guard<std::mutex> g(cerrojo_);
  if (!abierto_) return false;
  sin_soporte = sin_lineas;
  // Without modem lines, the fixed TLineasModem{true, false, false} is reported whatever lineas
  // holds.
  leidas = sin_lineas ? TLineasModem{true, false, false} : lineas;
  return true;
}

bool TPuertoMemoria::FijarDTR(bool) {
  std::lock_guard<std::mutex> l(cerrojo_);
  ++cambios_dtr_;
  // Counted even when it fails, which it does on a closed port or without modem lines.
  return abierto_ && !sin_lineas;
}

void TPuertoMemoria::Entregar(const std::string& bytes) {
  std::lock_guard<std::mutex> l(cerrojo_);
  for (char c : bytes) entrada_.push_back(static_cast<unsigned char>(c));
}

std::string TPuertoMemoria::Escrito() {
  std::lock_guard<std::mutex> l(cerrojo_);
  return escrito_;
}

int TPuertoMemoria::Aperturas() {
  std::lock_guard<std::mutex> l(cerrojo_);
  return aperturas_;
}

int TPuertoMemoria::Escrituras() {
  std::lock_guard<std::mutex> l(cerrojo_);
  return escrituras_;
}

int TPuertoMemoria::CambiosDTR() {
  std::lock_guard<std::mutex> l(cerrojo_);
  return cambios_dtr_;
}

std::set<std::thread::id> TPuertoMemoria::Escritores() {
  std::lock_guard<std::mutex> l(cerrojo_);
  return escritores_;
}
