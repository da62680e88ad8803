#pragma once
// Test kit of the serial layer: a port played in memory.
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "service/serie/puerto_serie.h"

// In-memory port for tests. What the service writes is handed, one complete
// line at a time (up to CR), to `al_recibir`, which plays the modem by
// queuing answer bytes with Entregar. Thread-safe: a test thread may queue
// unsolicited lines (RING) while the modem thread reads.
class TPuertoMemoria final : public TPuertoSerie {
 public:
  bool Existe(const std::string& nombre) override;
  bool Abrir(const std::string& nombre, int baudios) override;
  std::string AvisoApertura() const override;
  std::string OtrosEnElPuerto() const override;
  void Cerrar() override;
  bool Abierto() const override;
  bool EstadoCola(uint32_t& errores, int& en_cola) override;
  int Leer(unsigned char* buf, int max) override;
  int Escribir(const unsigned char* buf, int n) override;
  bool Perdido() const override;
  bool LeerLineas(TLineasModem& leidas, bool& sin_soporte) override;
  bool FijarDTR(bool activo) override;

  // Queues bytes for the service to read.
  void Entregar(const std::string& bytes);
  // Everything the service wrote, as written.
  std::string Escrito();
  int Aperturas();
  int CambiosDTR();
  int Escrituras();  // calls of Escribir
  // The threads that wrote to the port, each once.
  std::set<std::thread::id> Escritores();

  // Behaviour switches (set before the modem runs or under the test's control).
  std::function<void(const std::string& linea)> al_recibir;  // called without the lock
  bool existe = true;
  bool abrible = true;
  bool sin_lineas = true;  // a pseudo-terminal: no modem lines
  TLineasModem lineas{true, false, false};
  bool fallo_cola = false;  // EstadoCola reports a line error
  bool desenchufado = false;  // the device is gone: hang-up on the line, reads fail
  std::string aviso_apertura;  // what AvisoApertura says after every Abrir
  std::string otros_en_puerto;  // what OtrosEnElPuerto says after the next Abrir, once
  int escribibles = -1;     // bytes written before every write fails; -1 no limit

 private:
  mutable std::mutex cerrojo_;  // guards every field below and the switches' reads
  bool abierto_ = false;
  std::string otros_abrir_;  // OtrosEnElPuerto of the last Abrir
  std::deque<unsigned char> entrada_;
  std::string escrito_;
  std::string linea_;
  int aperturas_ = 0;
  int cambios_dtr_ = 0;
  int escrituras_ = 0;
  std::set<std::thread::id> escritores_;
};
