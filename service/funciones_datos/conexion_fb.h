#pragma once
// The one road from the service to Firebird: attach, run a statement with
// bound values, read its rows, detach. Nothing here keeps a connection beyond
// the life of a TConexionFB, and every statement commits on its own unless
// the caller opened a transaction.
//
// Access mode. The service names the database by its local path. When a
// Firebird server runs on this computer the path must go through it: with the
// default ServerMode = Super a file that the server holds cannot be opened by
// an embedded engine in another process, and monitors need the server. So the
// attachment first tries the Loopback provider (the local server over TCP);
// only when no server answers it uses the embedded engine (Engine12). The
// client library's own Providers list cannot express that: it stops at the
// first network error instead of moving to the next provider.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "common/reloj.h"

enum class TProveedorFB { ninguno, servidor, embebido };

// automatico: the server when one answers, else the embedded engine.
// servidor: only the server (an installation whose monitors must never find
// the file held by the service's own engine). embebido: only the engine in
// this process (a computer without server).
enum class TModoAccesoFB { automatico, servidor, embebido };

// "servidor", "embebido", anything else automatico.
TModoAccesoFB LeerModoAcceso(const std::string& texto);

// Name of the provider as it appears in log lines.
const char* NombreProveedor(TProveedorFB p);

// A Firebird error: the text of its status vector (one line per item, joined
// by CR LF), its first error code and its SQLSTATE.
class EErrorBD : public std::runtime_error {
 public:
  EErrorBD(const std::string& mensaje, long codigo, std::string sqlstate)
      : std::runtime_error(mensaje), codigo_(codigo), sqlstate_(std::move(sqlstate)) {}
  long codigo() const { return codigo_; }
  const std::string& sqlstate() const { return sqlstate_; }
  // The values were refused (too long, not a number, a NOT NULL column left
  // empty ...): the same statement would fail again on any database.
  bool DeDatos() const;
  // No Firebird server answered (connection refused, host unreachable).
  bool SinServidor() const;

 private:
  long codigo_;
  std::string sqlstate_;
};

// A bound value: NULL, text or whole number. Texts are UTF-8; the server
// converts them to the column's character set and to dates where the column
// is a date ("d.m.yyyy HH:nn:ss.zzz" reads as day, month, year).
using TParametroFB = std::variant<std::nullptr_t, std::string, int64_t>;
using TParametrosFB = std::vector<TParametroFB>;

// One column of a fetched row.
struct TCampoFB {
  bool nulo = true;
  std::string texto;      // texts as read; numbers in decimal; dates "d.m.yyyy HH:nn:ss.zzz"
  int64_t entero = 0;     // whole numbers
  TInstante instante{};   // dates and timestamps, as local time
};
using TFilaFB = std::vector<TCampoFB>;

struct TAccesoFB {
  std::string ruta;      // local path of the database file
  std::string usuario = "SYSDBA";
  std::string password;
  int espera_s = 0;      // connection time-out; 0: the client's default
  TModoAccesoFB modo = TModoAccesoFB::automatico;
  int puerto = 0;        // TCP port of the local server; 0: the client's default (3050)
};

class TConexionFB {
 public:
  // Attaches, server first (see above). Raises EErrorBD.
  explicit TConexionFB(const TAccesoFB& acceso);
  ~TConexionFB();
  TConexionFB(const TConexionFB&) = delete;
  TConexionFB& operator=(const TConexionFB&) = delete;

  // Creates the database file: page size 8192, default character set
  // ISO8859_1, dialect 3, owned by the given user. A file made by the
  // embedded engine while running as root is handed to the server's user
  // "firebird", so that a server started later can open it. Raises EErrorBD.
  static TProveedorFB CrearBaseDatos(const TAccesoFB& acceso);

  // Runs a statement that returns no rows.
  void Ejecutar(const std::string& sql, const TParametrosFB& parametros = {});
  // Runs a query and returns all its rows.
  std::vector<TFilaFB> Consultar(const std::string& sql, const TParametrosFB& parametros = {},
                                 bool solo_lectura = false);

  // An explicit transaction: statements run inside it until Confirmar or
  // Deshacer. Without one each statement commits on its own.
  void Iniciar(bool solo_lectura = false);
  void Confirmar();
  void Deshacer();

  TProveedorFB proveedor() const { return proveedor_; }

 private:
  friend class TSentenciaFB;
  struct TEstado;
  std::unique_ptr<TEstado> e_;
  TProveedorFB proveedor_ = TProveedorFB::ninguno;
};

// A statement without rows, prepared once and run many times, each time
// inside the explicit transaction of its connection: a batch of inserts
// sends the statement's text to the database once. It must not outlive its
// connection.
class TSentenciaFB {
 public:
  // Prepares sql inside the transaction that the connection has open.
  // Raises EErrorBD.
  TSentenciaFB(TConexionFB& conexion, const std::string& sql);
  ~TSentenciaFB();
  TSentenciaFB(const TSentenciaFB&) = delete;
  TSentenciaFB& operator=(const TSentenciaFB&) = delete;

  // Runs it with these values in the connection's open transaction. Raises
  // EErrorBD; the transaction stays open for the caller to undo.
  void Ejecutar(const TParametrosFB& parametros);

 private:
  struct TEstado;
  TConexionFB& c_;
  std::unique_ptr<TEstado> e_;
};
