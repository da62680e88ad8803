#pragma once
// The call store as the rest of the service sees it. Every operation opens
// and closes its own connection; none raises unless it says so.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/reloj.h"
#include "service/funciones_datos/llamada.h"

class TFLog;

// What a connection test found.
enum class TAccesoBD {
  disponible,
  no_existe,     // there is no database file yet: the control pass creates it
  inalcanzable,  // the file is there (or the server is down): creating it would not help
};
struct TComprobacionBD {
  TAccesoBD acceso = TAccesoBD::no_existe;
  std::string motivo;  // the error, when not available
};

class TBaseDatos {
 public:
  virtual ~TBaseDatos() = default;

  // Full path of the database file (data.fdb beside the executable).
  virtual std::string RutaDatos() const = 0;

  // The database can be attached (time-out 5 s).
  virtual bool CompruebaConexion() = 0;
  // The same test, telling a database that does not exist from one that
  // cannot be reached now. A store that cannot tell them apart says no_existe.
  virtual TComprobacionBD ComprobarAcceso() {
    return {CompruebaConexion() ? TAccesoBD::disponible : TAccesoBD::no_existe, {}};
  }
  // Creates the database file; true on success.
  virtual bool CrearBD() = 0;
  // Creates or upgrades the tables, generator, trigger and index.
  virtual void CompruebaTablas() = 0;
  // Inserts the calls that were kept aside while the database was not
  // reachable, oldest first, each exactly once. Returns how many went in.
  virtual int VolcarPendientes() = 0;

  // The modem's two steps around the hang-up. ApuntarLectura fixes the
  // call's moment and makes the call durable (the journal, flushed to disk)
  // before the modem hangs up, and returns it with its moment and journal
  // key filled in; GrabarLecturaApuntada inserts that call and then forgets
  // its journal entry. After a crash in between, the entry is inserted by
  // the next VolcarPendientes, exactly once. A store without a journal
  // writes nothing down and inserts at the second step.
  virtual TLlamada ApuntarLectura(const TLlamada& llamada, TFLog&) { return llamada; }
  // Stores one handled call (a call without a moment takes the insert's).
  // True when the row is in the database; errors are written to the
  // modem's log.
  virtual bool GrabarLecturaApuntada(const TLlamada& llamada, TFLog& log) = 0;

  // Stores one handled call in one step: the modem's port, the caller
  // (empty when withheld) and the terminal's own number.
  bool GrabarLectura(const std::string& puerto, const std::string& telefono,
                     const std::string& terminal, TFLog& log) {
    return GrabarLecturaApuntada(TLlamada{.puerto = puerto, .telefono = telefono, .terminal = terminal},
                                 log);
  }
};

// One record picked by an upload batch.
struct TContactoPendiente {
  int64_t id = 0;
  TInstante fh{};
  std::string fh_texto;  // "d.m.yyyy HH:nn:ss.zzz"
  int utc = 0;
  std::string ter, tel;
  int intentos = 0;
};

// The call records as the upload thread reads and marks them. Each
// operation raises on failure. Marks may come from several threads at once.
class TBaseDatosEnvios {
 public:
  virtual ~TBaseDatosEnvios() = default;
  // Pending records below the attempt limit: at most 10, lowest ID first.
  virtual std::vector<TContactoPendiente> LeerPendientes(int limite) = 0;
  // The statement of LeerPendientes with its limit, for error lines.
  virtual std::string TextoPendientes(int limite) const = 0;
  // One more attempt, counted before the upload.
  virtual void SumarIntento(int64_t id) = 0;
  // One more attempt on each record of a batch, before any of them is
  // uploaded; all or none.
  virtual void SumarIntentos(const std::vector<int64_t>& ids) {
    for (int64_t id : ids) SumarIntento(id);
  }
  // Accepted by the platform: WEB the server's time, IDWEB its identifier.
  virtual void MarcarEnviado(int64_t id, int64_t idweb) = 0;
  // The same for several records (ID, IDWEB), in one commit: all or none.
  virtual void MarcarEnviados(const std::vector<std::pair<int64_t, int64_t>>& marcas) {
    for (const auto& [id, idweb] : marcas) MarcarEnviado(id, idweb);
  }
  // The batch is over: what it held open for its statements may go.
  virtual void TerminarLote() {}
  // How many records wait for the platform below the attempt limit (all of
  // them, not only a batch's); -1 when this store cannot tell.
  virtual int64_t ContarPendientes(int limite) {
    (void)limite;
    return -1;
  }

  // Rung when a call has been committed: the upload need not wait for its
  // next turn.
  TAviso& AvisoNuevos() { return aviso_nuevos_; }

 private:
  TAviso aviso_nuevos_;
};
