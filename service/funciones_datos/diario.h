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
// durable once Anotar returns (written and flushed; calls appended together
// share one flush). A last line cut short by
// a crash has no line break and is ignored. Removing calls rewrites the file
// through a fsynced temporary file and a rename, so the file is always either
// the old or the new list.
#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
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
  ~TDiarioContactos();
  TDiarioContactos(const TDiarioContactos&) = delete;
  TDiarioContactos& operator=(const TDiarioContactos&) = delete;

  const std::string& ruta() const { return ruta_; }

  // Appends the call and returns once it is flushed. An empty clave is
  // filled in; a given one must come from NuevaClave. Raises EErrorDiario.
  void Anotar(TLlamada& c);
  // A key unique within the file, for a caller that must name the entry
  // before it is written.
  std::string NuevaClave();
  // The calls kept, oldest first. Raises EErrorDiario on a read error.
  std::vector<TLlamada> Leer();
  // Removes the calls with these keys; calls appended meanwhile stay.
  void Quitar(const std::set<std::string>& claves);

  // Tests: runs during each flush, with the lock let go, just before the
  // fdatasync.
  std::function<void()> prueba_al_sincronizar;
  // Text forms, for tests of the format.
  static std::string Linea(const TLlamada& c);
  static bool DeLinea(const std::string& linea, TLlamada& c);

 private:
  // One line written, waiting for the flush that makes it durable.
  struct TEscritura {
    uint64_t numero = 0;
    bool hecho = false;
    bool ok = false;
    int error = 0;
  };
  // Waits (the lock held on entry and on return) until a flush has covered
  // `mia`, running it when no other thread is.
  void Sincronizar(std::unique_lock<std::mutex>& l, TEscritura& mia);
  std::vector<TLlamada> LeerSinCerrojo();
  std::string NuevaClaveSinCerrojo();
  // The file, open for appending, kept from one call to the next: a call
  // costs no open or close on its way to the hang-up. Opened (and created,
  // then `creado`) when missing or when the name no longer leads to it;
  // closed once a Quitar has replaced or removed the file.
  int Abierto(bool& creado);
  void Cerrar();

  // cerrojo_ guards the file, secuencia_ and the flush's bookkeeping below
  // within this process; it is let go during a flush.
  std::mutex cerrojo_;
  std::condition_variable sincronizado_;  // a flush ended (or a Quitar made the lines durable)
  std::string ruta_;
  int fd_ = -1;  // see Abierto
  uint64_t secuencia_ = 0;
  uint64_t escritas_ = 0;                // lines written so far
  bool sincronizando_ = false;           // a flush is in flight
  off_t sin_sincronizar_desde_ = -1;     // offset of the first line no flush has covered; -1 none
  std::vector<TEscritura*> pendientes_;  // lines waiting for a flush
};
