#pragma once
// Helpers of the database tests and benchmarks: a scratch folder, the test
// deployment's password, and the tests' own Firebird server.
//
// That server is never the machine's: scripts/firebird-pruebas starts one of
// its own for the command it runs, with the test deployment's password, and
// names it in the environment (NIMBO_FB_PUERTO, NIMBO_FB_CARPETA). Without
// them the tests that need a server skip, saying how to run them.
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

// Port of the tests' server on 127.0.0.1; 0 without one. Tests check
// ServidorNoDisponible() first: a 0 handed to a connection means the
// client's default port, the machine's own server.
int PuertoPruebas();
// "localhost/<port>": the host part of a connection string to it, for
// isql-fb and the like ("localhost/<port>:<path>").
std::string ServidorPruebas();

bool ServidorEscuchando();
// Through scripts/firebird-privado, on the server of NIMBO_FB_CARPETA.
bool ArrancarServidor();  // true when it listens afterwards
bool DetenerServidor();   // true when it no longer listens
// Empty when the tests' server runs and takes the test password, else why
// not.
std::string ServidorNoDisponible();
