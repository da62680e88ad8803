#pragma once
// Helpers of the database tests and benchmarks: a scratch folder that the
// server's user can work in, the test deployment's password, and the local
// server's state.
#include <string>

class TCarpetaPrueba {
 public:
  TCarpetaPrueba();
  ~TCarpetaPrueba();
  TCarpetaPrueba(const TCarpetaPrueba&) = delete;
  TCarpetaPrueba& operator=(const TCarpetaPrueba&) = delete;
  const std::string& ruta() const { return ruta_; }  // ends in "/"

 private:
  std::string ruta_;
};

// [firebird] password of the test deployment file.
std::string PasswordPruebas();
// The test deployment file copied into carpeta with the private mode that
// TDespliegue requires; returns its path.
std::string CopiarDespliegue(const std::string& carpeta);

bool ServidorEscuchando();
bool ArrancarServidor();  // true when it listens afterwards
bool DetenerServidor();   // true when it no longer listens
// Empty when the server runs and takes the test password, else why not.
std::string ServidorNoDisponible();
