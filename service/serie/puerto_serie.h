#pragma once
// The modem link's transport: one serial port behind one interface, a real
// implementation over termios (reached through the serial-port map folder);
// the in-memory one for tests is in the serial test kit (puerto_memoria.h).
// Nothing here knows about AT commands.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/reloj.h"

// Modem status lines as last read.
struct TLineasModem {
  bool cts = false;
  bool ring = false;  // ring indicator (RI)
  bool dcd = false;   // carrier detect (RLSD)
};

class TPuertoSerie {
 public:
  virtual ~TPuertoSerie() = default;

  // The port is among the computer's serial ports (letter case ignored).
  virtual bool Existe(const std::string& nombre) = 0;
  // Opens the port exclusively, raw 8N1 at `baudios`. False when it is
  // missing, held by another process, or the rate cannot be set.
  virtual bool Abrir(const std::string& nombre, int baudios) = 0;
  // What the last Abrir has to say in words beyond success or failure: a
  // rate the driver refused or adjusted. Empty when nothing.
  virtual std::string AvisoApertura() const { return ""; }
  // Other processes found holding the device by the last Abrir (a desktop's
  // ModemManager above all), each said once in the port's life: empty when
  // there is none new. Also part of AvisoApertura.
  virtual std::string OtrosEnElPuerto() const { return ""; }
  virtual void Cerrar() = 0;
  virtual bool Abierto() const = 0;

  // Line error flags since the last call and the count of queued input
  // bytes. False when the query itself fails. A vanished device (the other
  // end hung up) shows as an error flag.
  virtual bool EstadoCola(uint32_t& errores, int& en_cola) = 0;
  // Reads up to `max` bytes; the count read, or -1 on error.
  virtual int Leer(unsigned char* buf, int max) = 0;
  // Writes bytes; the count written, or -1 on error.
  virtual int Escribir(const unsigned char* buf, int n) = 0;
  // The device went away under the open port (a USB modem unplugged): the
  // line was hung up, or a read or write failed with EIO or ENODEV. Cleared
  // by the next Abrir.
  virtual bool Perdido() const = 0;

  // Waits up to `max` for input to arrive, returning as soon as some is
  // queued (or the device reports trouble). Ports that cannot wait on the
  // line simply sleep on the clock, which keeps test clocks in charge.
  virtual void EsperarEntrada(TReloj& reloj, milliseconds max) { reloj.Dormir(max); }
  // What a sleeping thread can poll for input between exchanges, or -1.
  virtual int DescriptorEntrada() const { return -1; }

  // Status lines. False when the query fails. A port without modem lines
  // (a pseudo-terminal) reports CTS on, RI and DCD off and sets sin_soporte.
  virtual bool LeerLineas(TLineasModem& l, bool& sin_soporte) = 0;
  // Raises or drops DTR. False when the port has no modem lines.
  virtual bool FijarDTR(bool activo) = 0;
};

// Error flag of EstadoCola for a device whose other end is gone.
constexpr uint32_t kErrorColgado = 0x10000;

// Serial ports on Linux through termios. Port names are entries of the map
// folder (COM3 -> /dev/ttyUSB0, or a simulator's /dev/pts/N).
class TPuertoTermios final : public TPuertoSerie {
 public:
  explicit TPuertoTermios(std::string carpeta_mapa);
  ~TPuertoTermios() override;

  bool Existe(const std::string& nombre) override;
  bool Abrir(const std::string& nombre, int baudios) override;
  std::string AvisoApertura() const override { return aviso_; }
  std::string OtrosEnElPuerto() const override { return otros_; }
  void Cerrar() override;
  bool Abierto() const override { return fd_ >= 0; }
  bool EstadoCola(uint32_t& errores, int& en_cola) override;
  int Leer(unsigned char* buf, int max) override;
  int Escribir(const unsigned char* buf, int n) override;
  bool Perdido() const override { return perdido_; }
  bool LeerLineas(TLineasModem& leidas, bool& sin_soporte) override;
  bool FijarDTR(bool activo) override;
  // Polls the line when the clock is the system's.
  void EsperarEntrada(TReloj& reloj, milliseconds max) override;
  int DescriptorEntrada() const override { return fd_.load(); }

  // The device the port name leads to (the map entry resolved), or empty.
  std::string Dispositivo(const std::string& nombre) const;
  // Other processes that have the device open, "pid (name)" each: a
  // desktop's ModemManager probing the modem, a terminal program, another
  // service. raiz_proc is "/proc" outside tests.
  static std::vector<std::string> OtrosProcesos(const std::string& dispositivo,
                                                const std::string& raiz_proc = "/proc");

 private:
  std::string carpeta_mapa_;
  std::atomic<int> fd_{-1};  // read without the modem's lock by its sleeping thread
  std::string aviso_;  // of the last Abrir
  std::string otros_;  // OtrosEnElPuerto of the last Abrir
  std::set<std::string> otros_avisados_;  // holders of the port already told in an aviso
  bool perdido_ = false;
  bool hay_contadores_ = true;  // TIOCGICOUNT works on this driver
  bool hay_lineas_ = true;      // TIOCMGET works on this device
  uint32_t errores_previos_ = 0;  // frame+overrun+parity+brk at the last query
};
