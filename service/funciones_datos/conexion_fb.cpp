#include "service/funciones_datos/conexion_fb.h"

#include <ibase.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/fechas.h"

namespace {

// Character set of the attachment: the program's texts are UTF-8 and the
// server converts them to the ISO8859_1 of the columns, so a character that
// Latin-1 cannot hold is refused instead of being stored as two.
constexpr const char* kJuegoConexion = "UTF8";
constexpr short kCsUtf8 = 4;

std::string TextoEstado(const ISC_STATUS* estado) {
  std::string texto;
  char linea[1024];
  const ISC_STATUS* p = estado;
  while (fb_interpret(linea, sizeof linea, &p) > 0) {
    if (!texto.empty()) texto += "\r\n";
    texto += linea;
  }
  return texto.empty() ? "error de Firebird sin descripción" : texto;
}

[[noreturn]] void Lanzar(const ISC_STATUS* estado) {
  char sqlstate[6] = {0};
  fb_sqlstate(sqlstate, estado);
  throw EErrorBD(TextoEstado(estado), static_cast<long>(estado[1]), sqlstate);
}

class TDpb {
 public:
  TDpb() { b_.push_back(isc_dpb_version1); }
  void Texto(char etiqueta, const std::string& v) {
    b_.push_back(etiqueta);
    b_.push_back(static_cast<char>(v.size() > 255 ? 255 : v.size()));
    b_.insert(b_.end(), v.begin(), v.begin() + (v.size() > 255 ? 255 : v.size()));
  }
  void Entero(char etiqueta, int32_t v) {
    b_.push_back(etiqueta);
    b_.push_back(4);
    for (int i = 0; i < 4; ++i) b_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
  const char* datos() const { return b_.data(); }
  short longitud() const { return static_cast<short>(b_.size()); }

 private:
  std::vector<char> b_;
};

TDpb DpbComun(const TAccesoFB& a, TProveedorFB proveedor) {
  TDpb d;
  d.Texto(isc_dpb_user_name, a.usuario);
  d.Texto(isc_dpb_password, a.password);
  d.Texto(isc_dpb_lc_ctype, kJuegoConexion);
  std::string config = proveedor == TProveedorFB::servidor ? "Providers = Loopback"
                                                            : "Providers = Engine12";
  // A server on another port: the service name (gds_db in /etc/services)
  // would take precedence over the port, so it is named as one that does
  // not exist.
  if (proveedor == TProveedorFB::servidor && a.puerto > 0)
    config += "\nRemoteServiceName = nimbo_sin_servicio\nRemoteServicePort = " +
              std::to_string(a.puerto);
  d.Texto(isc_dpb_config, config);
  if (a.espera_s > 0) d.Entero(isc_dpb_connect_timeout, a.espera_s);
  return d;
}

// No server listens on this computer: the one case in which the embedded
// engine may serve the file.
bool SinServidor(const ISC_STATUS* estado) {
  return estado[1] == isc_network_error || estado[1] == isc_net_connect_err;
}

struct TXsqlda {
  explicit TXsqlda(int n) { Reservar(n); }
  ~TXsqlda() { std::free(d); }
  TXsqlda(const TXsqlda&) = delete;
  TXsqlda& operator=(const TXsqlda&) = delete;
  void Reservar(int n) {
    std::free(d);
    d = static_cast<XSQLDA*>(std::calloc(1, XSQLDA_LENGTH(n)));
    d->version = SQLDA_VERSION1;
    d->sqln = static_cast<short>(n);
  }
  XSQLDA* d = nullptr;
};

TInstante InstanteDe(const struct tm& t, int milis) {
  return InstanteLocal(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
                       milis);
}

// A whole number of the column's width, as number and as decimal text.
template <typename T>
void LeerEnteroFB(const XSQLVAR& v, TCampoFB& c) {
  T x;
  std::memcpy(&x, v.sqldata, sizeof x);
  c.entero = x;
  c.texto = std::to_string(x);
}

TCampoFB LeerCampo(const XSQLVAR& v) {
  TCampoFB c;
  if ((v.sqltype & 1) && *v.sqlind < 0) return c;
  c.nulo = false;
  switch (v.sqltype & ~1) {
    case SQL_VARYING: {
      short n;
      std::memcpy(&n, v.sqldata, sizeof n);
      c.texto.assign(v.sqldata + 2, static_cast<size_t>(n));
      break;
    }
    case SQL_TEXT: {
      c.texto.assign(v.sqldata, static_cast<size_t>(v.sqllen));
      while (!c.texto.empty() && c.texto.back() == ' ') c.texto.pop_back();
      break;
    }
    case SQL_SHORT: LeerEnteroFB<int16_t>(v, c); break;
    case SQL_LONG: LeerEnteroFB<int32_t>(v, c); break;
    case SQL_INT64: LeerEnteroFB<int64_t>(v, c); break;
    case SQL_TIMESTAMP: {
      ISC_TIMESTAMP ts;
      std::memcpy(&ts, v.sqldata, sizeof ts);
      struct tm t{};
      isc_decode_timestamp(&ts, &t);
      c.instante = InstanteDe(t, static_cast<int>((ts.timestamp_time % 10000) / 10));
      c.texto = FormatearFecha("d.m.yyyy HH:nn:ss.zzz", c.instante);
      break;
    }
    case SQL_TYPE_DATE: {
      ISC_DATE d;
      std::memcpy(&d, v.sqldata, sizeof d);
      struct tm t{};
      isc_decode_sql_date(&d, &t);
      c.instante = InstanteDe(t, 0);
      c.texto = FormatearFecha("d.m.yyyy", c.instante);
      break;
    }
    case SQL_DOUBLE: {
      double x;
      std::memcpy(&x, v.sqldata, sizeof x);
      c.entero = static_cast<int64_t>(x);
      c.texto = std::to_string(x);
      break;
    }
    default:
      c.texto = "?";
  }
  return c;
}

// The statement's parameters as described by the database, before anything
// is bound: a value of the wrong count is refused before it reaches it.
void ComprobarParametros(const XSQLDA& d, const TParametrosFB& parametros) {
  if (d.sqld != static_cast<short>(parametros.size()))
    throw EErrorBD("La sentencia espera " + std::to_string(d.sqld) + " parámetros y recibe " +
                       std::to_string(parametros.size()),
                   0, "07001");
}

// The values bound to a statement's input descriptor; they must live until
// the statement has run. Each XSQLVAR must hold the type and length that the
// database described (a NULL keeps them, with its indicator set).
struct TValoresFB {
  std::vector<short> ind;
  std::vector<int64_t> enteros;
  std::vector<std::vector<char>> nulos;

  void Vincular(XSQLDA& d, const TParametrosFB& parametros) {
    ind.assign(parametros.size(), 0);
    enteros.assign(parametros.size(), 0);
    nulos.assign(parametros.size(), {});
    for (size_t i = 0; i < parametros.size(); ++i) {
      XSQLVAR& v = d.sqlvar[i];
      v.sqlind = &ind[i];
      if (const auto* s = std::get_if<std::string>(&parametros[i])) {
        v.sqltype = SQL_TEXT + 1;
        v.sqlsubtype = kCsUtf8;
        v.sqlscale = 0;
        v.sqllen = static_cast<short>(s->size());
        v.sqldata = const_cast<char*>(s->data());
      } else if (const auto* n = std::get_if<int64_t>(&parametros[i])) {
        enteros[i] = *n;
        v.sqltype = SQL_INT64 + 1;
        v.sqlsubtype = 0;
        v.sqlscale = 0;
        v.sqllen = sizeof(int64_t);
        v.sqldata = reinterpret_cast<char*>(&enteros[i]);
      } else {
        v.sqltype = static_cast<short>(v.sqltype | 1);
        nulos[i].assign(static_cast<size_t>(v.sqllen) + 2, 0);
        v.sqldata = nulos[i].data();
        ind[i] = -1;
      }
    }
  }
};

}  // namespace

const char* NombreProveedor(TProveedorFB p) {
  switch (p) {
    case TProveedorFB::servidor:
      return "servidor Firebird local (Loopback)";
    case TProveedorFB::embebido:
      return "motor embebido (Engine12)";
    default:
      return "ninguno";
  }
}

TModoAccesoFB LeerModoAcceso(const std::string& texto) {
  if (texto == "servidor") return TModoAccesoFB::servidor;
  if (texto == "embebido") return TModoAccesoFB::embebido;
  return TModoAccesoFB::automatico;
}

namespace {
std::vector<TProveedorFB> Proveedores(TModoAccesoFB modo) {
  switch (modo) {
    case TModoAccesoFB::servidor:
      return {TProveedorFB::servidor};
    case TModoAccesoFB::embebido:
      return {TProveedorFB::embebido};
    default:
      return {TProveedorFB::servidor, TProveedorFB::embebido};
  }
}
}  // namespace

bool EErrorBD::SinServidor() const {
  return codigo_ == isc_network_error || codigo_ == isc_net_connect_err;
}

bool EErrorBD::DeDatos() const {
  // SQLSTATE classes 22 (data exception) and 23 (integrity constraint).
  return sqlstate_.rfind("22", 0) == 0 || sqlstate_.rfind("23", 0) == 0;
}

struct TConexionFB::TEstado {
  isc_db_handle bd = 0;
  isc_tr_handle tr = 0;
  bool explicita = false;
};

TConexionFB::TConexionFB(const TAccesoFB& acceso) : e_(std::make_unique<TEstado>()) {
  ISC_STATUS_ARRAY st;
  const auto lista = Proveedores(acceso.modo);
  for (TProveedorFB p : lista) {
    const TDpb dpb = DpbComun(acceso, p);
    e_->bd = 0;
    if (isc_attach_database(st, 0, acceso.ruta.c_str(), &e_->bd, dpb.longitud(), dpb.datos()) ==
        0) {
      proveedor_ = p;
      return;
    }
    if (p == lista.back() || !SinServidor(st)) Lanzar(st);
  }
}

TConexionFB::~TConexionFB() {
  ISC_STATUS_ARRAY st;
  if (e_->tr) isc_rollback_transaction(st, &e_->tr);
  if (e_->bd) isc_detach_database(st, &e_->bd);
}

TProveedorFB TConexionFB::CrearBaseDatos(const TAccesoFB& acceso) {
  ISC_STATUS_ARRAY st;
  const auto lista = Proveedores(acceso.modo);
  for (TProveedorFB p : lista) {
    TDpb dpb = DpbComun(acceso, p);
    dpb.Entero(isc_dpb_page_size, 8192);
    dpb.Texto(isc_dpb_set_db_charset, "ISO8859_1");
    dpb.Entero(isc_dpb_sql_dialect, 3);
    isc_db_handle bd = 0;
    if (isc_create_database(st, 0, acceso.ruta.c_str(), &bd, dpb.longitud(), dpb.datos(), 3) ==
        0) {
      isc_detach_database(st, &bd);
      if (p == TProveedorFB::embebido && geteuid() == 0) {
        // The embedded engine created the file as root; a server started
        // later runs as "firebird" and must be able to open it.
        if (const struct passwd* pw = getpwnam("firebird")) {
          if (chown(acceso.ruta.c_str(), pw->pw_uid, pw->pw_gid) == 0)
            chmod(acceso.ruta.c_str(), 0660);
        }
      }
      return p;
    }
    if (p == lista.back() || !SinServidor(st)) Lanzar(st);
  }
  return TProveedorFB::ninguno;
}

void TConexionFB::Iniciar(bool solo_lectura) {
  ISC_STATUS_ARRAY st;
  // Read committed with record versions: concurrent inserts and updates of
  // other connections never block a reader; writers wait at most 10 s for a
  // row that another transaction holds.
  const char tpb[] = {isc_tpb_version3,
                      static_cast<char>(solo_lectura ? isc_tpb_read : isc_tpb_write),
                      isc_tpb_read_committed,
                      isc_tpb_rec_version,
                      isc_tpb_wait,
                      isc_tpb_lock_timeout,
                      4,
                      10,
                      0,
                      0,
                      0};
  if (isc_start_transaction(st, &e_->tr, 1, &e_->bd, static_cast<short>(sizeof tpb), tpb))
    Lanzar(st);
  e_->explicita = true;
}

void TConexionFB::Confirmar() {
  ISC_STATUS_ARRAY st;
  e_->explicita = false;
  if (e_->tr && isc_commit_transaction(st, &e_->tr)) {
    ISC_STATUS_ARRAY st2;
    isc_rollback_transaction(st2, &e_->tr);
    e_->tr = 0;
    Lanzar(st);
  }
}

void TConexionFB::Deshacer() {
  ISC_STATUS_ARRAY st;
  e_->explicita = false;
  if (e_->tr && isc_rollback_transaction(st, &e_->tr)) {
    e_->tr = 0;
    Lanzar(st);
  }
}

void TConexionFB::Ejecutar(const std::string& sql, const TParametrosFB& parametros) {
  Consultar(sql, parametros, false);
}

namespace {

// Room for each column of a fetched row, its value and its null flag, bound
// to the statement's output descriptor for as long as it lives.
class TColumnasFB {
 public:
  explicit TColumnasFB(XSQLDA& d)
      : datos_(static_cast<size_t>(d.sqld)), nulos_(static_cast<size_t>(d.sqld), 0) {
    for (int i = 0; i < d.sqld; ++i) {
      XSQLVAR& v = d.sqlvar[i];
      datos_[i].assign(static_cast<size_t>(v.sqllen) + 2, 0);
      v.sqldata = datos_[i].data();
      v.sqlind = &nulos_[i];
    }
  }

 private:
  std::vector<std::vector<char>> datos_;
  std::vector<short> nulos_;
};

// Every row of an executed statement whose columns are bound. Raises EErrorBD.
std::vector<TFilaFB> LeerFilas(isc_stmt_handle& sent, XSQLDA& salida) {
  ISC_STATUS_ARRAY st;
  std::vector<TFilaFB> filas;
  ISC_STATUS r;
  while ((r = isc_dsql_fetch(st, &sent, 3, &salida)) == 0) {
    TFilaFB fila;
    fila.reserve(static_cast<size_t>(salida.sqld));
    for (int i = 0; i < salida.sqld; ++i) fila.push_back(LeerCampo(salida.sqlvar[i]));
    filas.push_back(std::move(fila));
  }
  if (r != 100) Lanzar(st);
  return filas;
}

}  // namespace

std::vector<TFilaFB> TConexionFB::Consultar(const std::string& sql,
                                            const TParametrosFB& parametros, bool solo_lectura) {
  ISC_STATUS_ARRAY st;
  const bool propia = !e_->explicita;
  if (propia) Iniciar(solo_lectura);
  isc_stmt_handle sent = 0;
  std::vector<TFilaFB> filas;
  try {
    if (isc_dsql_allocate_statement(st, &e_->bd, &sent)) Lanzar(st);

    TXsqlda salida(16);
    if (isc_dsql_prepare(st, &e_->tr, &sent, 0, sql.c_str(), 3, salida.d)) Lanzar(st);
    if (salida.d->sqld > salida.d->sqln) {
      salida.Reservar(salida.d->sqld);
      if (isc_dsql_describe(st, &sent, 1, salida.d)) Lanzar(st);
    }

    TXsqlda entrada(static_cast<int>(parametros.size() ? parametros.size() : 1));
    if (isc_dsql_describe_bind(st, &sent, 1, entrada.d)) Lanzar(st);
    ComprobarParametros(*entrada.d, parametros);
    TValoresFB valores;
    valores.Vincular(*entrada.d, parametros);

    const TColumnasFB columnas(*salida.d);
    XSQLDA* pe = parametros.empty() ? nullptr : entrada.d;
    if (isc_dsql_execute(st, &e_->tr, &sent, 3, pe)) Lanzar(st);
    if (salida.d->sqld > 0) filas = LeerFilas(sent, *salida.d);
    isc_dsql_free_statement(st, &sent, DSQL_drop);
    sent = 0;
    if (propia) Confirmar();
  } catch (...) {
    ISC_STATUS_ARRAY st2;
    if (sent) isc_dsql_free_statement(st2, &sent, DSQL_drop);
    if (propia && e_->tr) {
      isc_rollback_transaction(st2, &e_->tr);
      e_->tr = 0;
      e_->explicita = false;
    }
    throw;
  }
  return filas;
}

struct TSentenciaFB::TEstado {
  isc_stmt_handle sent = 0;
  TXsqlda entrada{1};
  // The input descriptor as the database described it: every run binds
  // from these types again.
  std::vector<XSQLVAR> descritos;
};

TSentenciaFB::TSentenciaFB(TConexionFB& conexion, const std::string& sql)
    : c_(conexion), e_(std::make_unique<TEstado>()) {
  ISC_STATUS_ARRAY st;
  if (!c_.e_->explicita)
    throw EErrorBD("Sentencia preparada sin transacción abierta", 0, "25000");
  try {
    if (isc_dsql_allocate_statement(st, &c_.e_->bd, &e_->sent)) Lanzar(st);
    if (isc_dsql_prepare(st, &c_.e_->tr, &e_->sent, 0, sql.c_str(), 3, nullptr)) Lanzar(st);
    if (isc_dsql_describe_bind(st, &e_->sent, 1, e_->entrada.d)) Lanzar(st);
    if (e_->entrada.d->sqld > e_->entrada.d->sqln) {
      e_->entrada.Reservar(e_->entrada.d->sqld);
      if (isc_dsql_describe_bind(st, &e_->sent, 1, e_->entrada.d)) Lanzar(st);
    }
    e_->descritos.assign(e_->entrada.d->sqlvar, e_->entrada.d->sqlvar + e_->entrada.d->sqld);
  } catch (...) {
    ISC_STATUS_ARRAY st2;
    if (e_->sent) isc_dsql_free_statement(st2, &e_->sent, DSQL_drop);
    throw;
  }
}

TSentenciaFB::~TSentenciaFB() {
  // On an attachment that the server dropped this fails; nothing is left
  // to free then.
  ISC_STATUS_ARRAY st;
  if (e_->sent) isc_dsql_free_statement(st, &e_->sent, DSQL_drop);
}

void TSentenciaFB::Ejecutar(const TParametrosFB& parametros) {
  ISC_STATUS_ARRAY st;
  if (!c_.e_->explicita)
    throw EErrorBD("Sentencia preparada sin transacción abierta", 0, "25000");
  XSQLDA& d = *e_->entrada.d;
  std::copy(e_->descritos.begin(), e_->descritos.end(), d.sqlvar);
  ComprobarParametros(d, parametros);
  TValoresFB valores;
  valores.Vincular(d, parametros);
  if (isc_dsql_execute(st, &c_.e_->tr, &e_->sent, 3, parametros.empty() ? nullptr : &d))
    Lanzar(st);
}
