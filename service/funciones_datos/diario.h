#pragma once
// Calls that could not be inserted because the database was not reachable
// wait here, in an append-only text file beside the database, until a
// control pass finds the database again. A call is the message: it must
// survive a server that is down, a locked file or a full disk, and a crash of
// the service.
//
// One line per call, its fields in this order whatever the order of
// TLlamada's: clave, fh, utc, puerto, terminal, telefono, separated by tabs,
// with tab, line break and backslash escaped. Journals written by an earlier
// run are read by the next one, so the order never changes. A line is
// durable once Anotar returns (written and fsynced). A last line cut short by
// a crash has no line break and is ignored. Removing calls rewrites the file
// through a fsynced temporary file and a rename, so the file is always either
// the old or the new list.
#include <cstdint>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "service/funciones_datos/llamada.h"

class EErrorDiario : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TDiarioContactos {
 public:
  explicit TDiarioContactos(std::string ruta) : ruta_(std::move(ruta)) {}

  const std::string& ruta() const { return ruta_; }

  // Appends the call (its clave is filled in: unique within the file) and
  // returns after fsync. Raises EErrorDiario.
  void Anotar(TLlamada& c);
  // The calls kept, oldest first. Raises EErrorDiario on a read error.
  std::vector<TLlamada> Leer();
  // Removes the calls with these keys; calls appended meanwhile stay.
  void Quitar(const std::set<std::string>& claves);

  // Text forms, for tests of the format.
  static std::string Linea(const TLlamada& c);
  static bool DeLinea(const std::string& linea, TLlamada& c);

 private:
  std::vector<TLlamada> LeerSinCerrojo();

  std::mutex cerrojo_;  // guards the file and secuencia_ within this process
  std::string ruta_;
  uint64_t secuencia_ = 0;
};
