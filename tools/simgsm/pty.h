#pragma once
// One pseudo-terminal standing in for a modem's serial port. The simulator
// keeps a descriptor of the slave side open for the whole life of the pty:
// while one is open the master never reads EIO nor sees a hang-up when the
// service closes the port, so the service can close and reopen it at will.
// The service's TIOCEXCL only refuses later opens, never ours.
#include <string>

namespace simgsm {

class TPuertoPty {
 public:
  TPuertoPty() = default;
  TPuertoPty(const TPuertoPty&) = delete;
  TPuertoPty& operator=(const TPuertoPty&) = delete;
  ~TPuertoPty() { Cerrar(); }

  bool Abrir(std::string& error);
  void Cerrar();
  bool Abierto() const { return maestro_ >= 0; }
  int Maestro() const { return maestro_; }
  const std::string& RutaEsclavo() const { return ruta_esclavo_; }
  // Drops what the modem sent and nobody read (a closed serial port loses it too).
  void VaciarEntradaEsclavo();

 private:
  int maestro_ = -1;
  int esclavo_ = -1;
  std::string ruta_esclavo_;
};

}  // namespace simgsm
