#pragma once
// The installation's identity, held in one place: the serial (`nserie`), the
// installation code (`codinst`) and the selected platform instance
// (`servidor`). The service object owns it; the service's start-up writes
// the serial and code it finds, the control loop's identity refresh rewrites
// all three, and the command handler and the upload thread read them. Every
// read returns one whole snapshot, so an upload never mixes the serial of one
// refresh with the instance of another.
#include <cstdint>
#include <mutex>
#include <string>

#include "common/texto.h"

struct TValoresIdentidad {
  std::string nserie;    // upper case, four characters or empty
  std::string codinst;   // eight hexadecimal digits
  std::string servidor;  // instance name, "¿?" while none is selected
  // Counts the refreshes; a client that learnt something from the selected
  // instance (its endpoint) learns it again after the next one.
  uint64_t resolucion = 0;
};

class TIdentidad {
 public:
  TValoresIdentidad Leer() const {
    std::lock_guard<std::mutex> l(cerrojo_);
    return valores_;
  }
  std::string nserie() const { return Leer().nserie; }
  // The serial as the settings store returns it (lower case): the form of
  // the start-up banner and of the replies to "dame_estado" and "dame_config".
  std::string nserie_minusculas() const { return MinusculasAZ(Leer().nserie); }
  std::string codinst() const { return Leer().codinst; }
  std::string servidor() const { return Leer().servidor; }

  // Serial and code as found at start; the instance is left alone.
  void FijarInicio(const std::string& nserie, const std::string& codinst) {
    std::lock_guard<std::mutex> l(cerrojo_);
    valores_.nserie = MayusculasAZ(nserie);
    valores_.codinst = codinst;
  }
  // Steps of the identity refresh; each publishes a whole value.
  void FijarNSerie(const std::string& nserie) {
    std::lock_guard<std::mutex> l(cerrojo_);
    valores_.nserie = MayusculasAZ(nserie);
  }
  void FijarCodInst(const std::string& codinst) {
    std::lock_guard<std::mutex> l(cerrojo_);
    valores_.codinst = codinst;
  }
  void FijarServidor(const std::string& servidor) {
    std::lock_guard<std::mutex> l(cerrojo_);
    valores_.servidor = servidor;
    ++valores_.resolucion;
  }

 private:
  mutable std::mutex cerrojo_;  // guards valores_
  TValoresIdentidad valores_;
};
