#pragma once
// Calls that could not be inserted because the database was not reachable
// wait here, in an append-only text file beside the database, until a
// control pass finds the database again. A call is the message: it must
// survive a server that is down, a locked file or a full disk, and a crash of
// the service.
//
// One line per call: key, FH text, UTC offset, port, terminal, caller,
// separated by tabs, with tab, line break and backslash escaped. A line is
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

struct TContactoDiario {
  std::string clave;  // unique within the file: first time the call was kept + sequence
  std::string fh;     // "d.m.yyyy HH:nn:ss.zzz", the moment of the original insert
  int utc = 0;
  std::string puerto, ter, tel;
};

class EErrorDiario : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TDiarioContactos {
 public:
  explicit TDiarioContactos(std::string ruta) : ruta_(std::move(ruta)) {}

  const std::string& ruta() const { return ruta_; }

  // Appends the call (its clave is filled in) and returns after fsync.
  // Raises EErrorDiario.
  void Anotar(TContactoDiario& c);
  // The calls kept, oldest first. Raises EErrorDiario on a read error.
  std::vector<TContactoDiario> Leer();
  // Removes the calls with these keys; calls appended meanwhile stay.
  void Quitar(const std::set<std::string>& claves);

  // Text forms, for tests of the format.
  static std::string Linea(const TContactoDiario& c);
  static bool DeLinea(const std::string& linea, TContactoDiario& c);

 private:
  std::vector<TContactoDiario> LeerSinCerrojo();

  std::mutex cerrojo_;  // guards the file and secuencia_ within this process
  std::string ruta_;
  uint64_t secuencia_ = 0;
};
