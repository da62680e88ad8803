#pragma once
// The call store on Firebird. Each operation opens its own connection through
// TConexionFB (local server when one runs, else the embedded engine) and
// closes it before returning, except the modems' inserts: those share one
// attachment to the server, and calls that arrive together are committed
// together in one transaction. Calls whose insert fails because the database
// cannot be reached wait in a journal beside the database (TDiarioContactos)
// and go in at the next control pass that finds the database.
#include <atomic>
#include <deque>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/reloj.h"
#include "service/funciones_datos/base_datos.h"
#include "service/funciones_datos/cola_lotes.h"
#include "service/funciones_datos/conexion_fb.h"
#include "service/funciones_datos/diario.h"
#include "service/funciones_datos/lote_contactos.h"

struct TContexto;

// What the schema revision needs of a connection: the user tables' and a
// table's column names as stored, and running one DDL statement. Each raises
// when the database does.
class TEsquemaBD {
 public:
  virtual ~TEsquemaBD() = default;
  virtual std::vector<std::string> Tablas() = 0;
  virtual std::vector<std::string> Campos(const std::string& tabla) = 0;
  virtual void Ejecutar(const char* sql) = 0;
};

// The revision of CompruebaTablas: creates CONTACTOS with its generator,
// trigger and index (stopping at the first that fails), or adds its PUERTO
// column, and creates ESTADO. A failed statement is written through `anotar`
// and the revision goes on; a listing that fails raises to the caller, since
// without it nothing is known about the schema.
void RevisarEsquema(TEsquemaBD& esquema, const std::function<void(const std::string&)>& anotar);

class TBaseDatosFirebird final : public TBaseDatos, public TBaseDatosEnvios {
 public:
  // Reads the administrator password at every operation, so a corrected
  // deployment file takes effect without a restart.
  using TObtenerPassword = std::function<std::string()>;

  // ruta_datos: the database file; the journal lies in the same folder.
  // flog: the main log (schema lines, access mode, replays).
  TBaseDatosFirebird(std::string ruta_datos, TFLog& flog, TObtenerPassword password,
                     TReloj& reloj = RelojSistema());
  // data.fdb in the installation folder, the password of [firebird] in the
  // deployment file.
  explicit TBaseDatosFirebird(TContexto& ctx);

  std::string RutaDatos() const override { return ruta_datos_; }
  bool CompruebaConexion() override;
  TComprobacionBD ComprobarAcceso() override;
  bool CrearBD() override;
  void CompruebaTablas() override;
  int VolcarPendientes() override;
  TLlamada ApuntarLectura(const TLlamada& llamada, TFLog& log) override;
  bool GrabarLecturaApuntada(const TLlamada& llamada, TFLog& log) override;

  // Case-insensitive look-ups on a connection that CompruebaTablas opened.
  static bool ExisteTabla(TConexionFB& c, const std::string& nombre);
  static bool ExisteCampo(TConexionFB& c, const std::string& tabla, const std::string& campo);

  // Upload thread. Each raises EErrorBD; the statement texts are in esquema.h
  // for the callers' error lines.
  std::vector<TContactoPendiente> LeerPendientes(int limite) override;  // at most 10, oldest first
  std::string TextoPendientes(int limite) const override;
  int64_t ContarPendientes(int limite) override;
  void SumarIntento(int64_t id) override;
  void SumarIntentos(const std::vector<int64_t>& ids) override;  // one statement, one commit
  void MarcarEnviado(int64_t id, int64_t idweb) override;
  void MarcarEnviados(const std::vector<std::pair<int64_t, int64_t>>& marcas) override;  // one commit
  // An attachment of the embedded engine is released after each batch.
  void TerminarLote() override;

  // A connection with the service's parameters. Raises EErrorBD.
  std::unique_ptr<TConexionFB> Conectar(int espera_s = 0);

  // Who served the last attachment.
  TProveedorFB ProveedorActual() const { return proveedor_.load(); }
  const std::string& RutaDiario() const { return diario_.ruta(); }
  TDiarioContactos& Diario() { return diario_; }

  // The values of kSqlInsertarContacto for one call, in its column order
  // (puerto, fh, ter, tel, utc).
  static TParametrosFB ValoresInsercion(const TLlamada& llamada);
  // Text of that statement with the call's values written as SQL literals,
  // as the error line of GrabarLectura shows it.
  static std::string TextoInsercion(const TLlamada& llamada);

  // Called by VolcarPendientes after each journaled call is committed and
  // before the journal forgets it. Returning false abandons the replay on
  // the spot, leaving database and journal as a crash there would.
  std::function<bool(const TLlamada&)> prueba_tras_insertar;
  // Called by the modems' inserts just before each commit (of a batch, or of
  // one of its calls when they go in one by one).
  std::function<void()> prueba_antes_de_confirmar;
  // Modems' calls waiting for the batch in course to end.
  size_t LlamadasEnEspera() const { return cola_.EnEspera(); }

  // Calls kept in memory because nothing on disk would take them.
  size_t LlamadasEnMemoria();
  // At most this many calls are kept in memory (about 100 bytes each).
  static constexpr size_t kMaxEnMemoria = 10000;
  // Told once when calls start being kept in memory (the service sends an
  // alert); empty: nothing but the log.
  std::function<void(const std::string&)> alerta;
  // How the file is reached; read at every operation. Default: automatico.
  std::function<TModoAccesoFB()> modo;
  // TCP port of the local server, read at every operation; empty or 0: 3050.
  std::function<int()> puerto_servidor;

 private:
  // One modem's call on its way into the database, and what became of it.
  struct TGrabacion {
    TLlamada llamada;  // clave: its journal entry, empty when none
    TResultadoInsercion resultado;
    std::string error_diario;  // its entry could not be removed from the journal
  };

  void Anotar(TFLog& log, const std::string& msg);
  // Leader of a batch: inserts the calls, then forgets in one rewrite of the
  // journal the entries of those stored or refused for their values.
  void GrabarLote(const std::vector<TGrabacion*>& lote);
  // The inserts of a batch on the attachment the modems share, attaching it
  // when missing or when the access settings changed. An attachment of the
  // embedded engine is released after the batch.
  std::vector<TResultadoInsercion> InsertarEnCompartida(
      const std::vector<TLlamada>& llamadas);
  // Runs f on the upload's attachment, attaching it when missing or when the
  // access settings changed; an attachment that was already there and fails
  // for a reason other than the values is made again once.
  void ConEnvios(const std::function<void(TConexionFB&)>& f);

  std::string ruta_datos_;
  TFLog& flog_;
  TObtenerPassword password_;
  TReloj& reloj_;
  TDiarioContactos diario_;
  std::atomic<TProveedorFB> proveedor_{TProveedorFB::ninguno};
  // cerrojo_en_curso_ guards en_curso_: the journal entries of calls that a
  // modem has written down and whose batch is not decided yet, which
  // VolcarPendientes leaves alone.
  // Calls hung up that neither the database nor the journal took (a full
  // disk): kept here, oldest first, until one of them takes them again.
  // cerrojo_memoria_ guards en_memoria_ and avisado_memoria_.
  std::mutex cerrojo_memoria_;
  std::deque<TLlamada> en_memoria_;
  bool avisado_memoria_ = false;  // the alert of this run of kept calls went
  // Keeps one call in memory; false when the bound is reached.
  bool GuardarEnMemoria(const TLlamada& c, TFLog& log);
  // Hands the kept calls to the journal, or straight to the database when
  // the journal still refuses them. Returns how many went into the database.
  int VolcarMemoria();

  std::mutex cerrojo_en_curso_;
  std::set<std::string> en_curso_;

  TColaLotes<TGrabacion> cola_;
  // cerrojo_compartida_ guards the shared attachment and the settings it was
  // made with (only the leader of a batch uses them).
  std::mutex cerrojo_compartida_;
  std::unique_ptr<TConexionFB> compartida_;
  TModoAccesoFB modo_compartida_ = TModoAccesoFB::automatico;
  int puerto_compartida_ = 0;
  std::string password_compartida_;
  // cerrojo_envios_ guards the upload's attachment, kept from one statement
  // to the next so that a record costs no attachment of its own, and the
  // settings it was made with.
  std::mutex cerrojo_envios_;
  std::unique_ptr<TConexionFB> envios_;
  TModoAccesoFB modo_envios_ = TModoAccesoFB::automatico;
  int puerto_envios_ = 0;
  std::string password_envios_;
};
