#include "service/funciones_datos/base_datos_firebird.h"

#include <sys/stat.h>

#include <algorithm>
#include <utility>
#include <cerrno>
#include <set>

#include "common/fechas.h"
#include "service/funciones/funciones.h"
#include "service/funciones_datos/esquema.h"
#include "service/log/tflog.h"
#include "service/metricas/metricas.h"
#include "service/nucleo/contexto.h"

namespace {

constexpr int kEsperaConexion = 5;
constexpr const char* kPatronFH = "d.m.yyyy HH:nn:ss.zzz";

std::string Literal(const std::string& s) {
  std::string r = "'";
  for (char c : s) {
    r += c;
    if (c == '\'') r += '\'';
  }
  return r + "'";
}

std::string Mayusculas(std::string s) {
  for (auto& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

std::string CarpetaDe(const std::string& ruta) {
  const auto barra = ruta.rfind('/');
  return barra == std::string::npos ? std::string() : ruta.substr(0, barra + 1);
}

}  // namespace

TBaseDatosFirebird::TBaseDatosFirebird(std::string ruta_datos, TFLog& flog,
                                       TObtenerPassword password, TReloj& reloj)
    : ruta_datos_(std::move(ruta_datos)),
      flog_(flog),
      password_(std::move(password)),
      reloj_(reloj),
      diario_(CarpetaDe(ruta_datos_) + "contactos_pendientes.txt") {}

TBaseDatosFirebird::TBaseDatosFirebird(TContexto& ctx)
    : TBaseDatosFirebird(
          ctx.carpeta + "data.fdb", ctx.flog,
          [&d = ctx.despliegue] { return d.Obtener("firebird", "password"); }, ctx.reloj) {
  modo = [&d = ctx.despliegue] {
    return LeerModoAcceso(d.Obtener("firebird", "acceso", "automatico"));
  };
  puerto_servidor = [&d = ctx.despliegue] { return d.ObtenerEntero("firebird", "puerto", 0, true); };
  alerta = [&a = ctx.alertas](const std::string& texto) {
    a.AlertaCliente(texto);
    a.AlertaSoporte(texto);
  };
}

void TBaseDatosFirebird::Anotar(TFLog& log, const std::string& msg) {
  // A log that cannot be written must not turn a stored call into a failure.
  try {
    log.Add(msg);
  } catch (...) {
  }
}

std::unique_ptr<TConexionFB> TBaseDatosFirebird::Conectar(int espera_s) {
  TAccesoFB a;
  a.ruta = ruta_datos_;
  a.password = password_ ? password_() : std::string();
  a.espera_s = espera_s;
  a.modo = modo ? modo() : TModoAccesoFB::automatico;
  a.puerto = puerto_servidor ? puerto_servidor() : 0;
  auto c = std::make_unique<TConexionFB>(a);
  if (proveedor_.exchange(c->proveedor()) != c->proveedor())
    Anotar(flog_, std::string("Base de datos servida por el ") + NombreProveedor(c->proveedor()));
  return c;
}

bool TBaseDatosFirebird::CompruebaConexion() {
  try {
    Conectar(kEsperaConexion);
    return true;
  } catch (...) {
    return false;
  }
}

TComprobacionBD TBaseDatosFirebird::ComprobarAcceso() {
  try {
    Conectar(kEsperaConexion);
    return {TAccesoBD::disponible, {}};
  } catch (const EErrorBD& e) {
    // A file that is there is never created again (creation would fail on
    // it); a server that does not answer cannot tell whether it is there.
    struct stat st;
    const bool falta = ::stat(ruta_datos_.c_str(), &st) != 0 && errno == ENOENT;
    return {e.SinServidor() || !falta ? TAccesoBD::inalcanzable : TAccesoBD::no_existe, e.what()};
  } catch (const std::exception& e) {
    return {TAccesoBD::no_existe, e.what()};
  }
}

bool TBaseDatosFirebird::CrearBD() {
  TAccesoFB a;
  a.ruta = ruta_datos_;
  try {
    a.modo = modo ? modo() : TModoAccesoFB::automatico;
    a.puerto = puerto_servidor ? puerto_servidor() : 0;
    a.password = password_ ? password_() : std::string();
    TConexionFB::CrearBaseDatos(a);
    return true;
  } catch (const std::exception& e) {
    Anotar(flog_, "Error en CrearBD en \"" + ruta_datos_ + "\": " + e.what());
    return false;
  }
}

namespace {

bool Contiene(const std::vector<std::string>& nombres, const std::string& nombre) {
  const std::string buscado = Mayusculas(nombre);
  for (const std::string& n : nombres)
    if (Mayusculas(n) == buscado) return true;
  return false;
}

class TEsquemaFB final : public TEsquemaBD {
 public:
  explicit TEsquemaFB(TConexionFB& c) : c_(c) {}
  std::vector<std::string> Tablas() override { return Columna(c_.Consultar(kSqlTablas, {}, true)); }
  std::vector<std::string> Campos(const std::string& tabla) override {
    return Columna(c_.Consultar(kSqlCampos, {tabla}, true));
  }
  void Ejecutar(const char* sql) override { c_.Ejecutar(sql); }

 private:
  static std::vector<std::string> Columna(const std::vector<TFilaFB>& filas) {
    std::vector<std::string> r;
    for (const auto& f : filas) r.push_back(f[0].texto);
    return r;
  }
  TConexionFB& c_;
};

}  // namespace

void RevisarEsquema(TEsquemaBD& esquema, const std::function<void(const std::string&)>& anotar) {
  const auto ddl = [&](const char* sql) {
    try {
      esquema.Ejecutar(sql);
      return true;
    } catch (const std::exception& e) {
      anotar(std::string("Error en CompruebaTablas: ") + e.what() + "SQL: \"" + sql + "\"");
      return false;
    }
  };
  if (!Contiene(esquema.Tablas(), "CONTACTOS")) {
    // Each statement commits on its own: what succeeded stays, and the
    // first failure skips the rest of the group.
    for (const char* sql : {kDdlContactos, kDdlGenerador, kDdlTrigger, kDdlIndice})
      if (!ddl(sql)) break;
  } else if (!Contiene(esquema.Campos("CONTACTOS"), "PUERTO")) {
    if (ddl(kDdlPuerto)) anotar("Añadido campo: \"CONTACTOS\".\"PUERTO\"");
  }
  if (!Contiene(esquema.Tablas(), "ESTADO")) ddl(kDdlEstado);
}

bool TBaseDatosFirebird::ExisteTabla(TConexionFB& c, const std::string& nombre) {
  return Contiene(TEsquemaFB(c).Tablas(), nombre);
}

bool TBaseDatosFirebird::ExisteCampo(TConexionFB& c, const std::string& tabla,
                                     const std::string& campo) {
  return Contiene(TEsquemaFB(c).Campos(tabla), campo);
}

void TBaseDatosFirebird::CompruebaTablas() {
  // Neither a connection nor a listing that fails is caught here: the
  // control pass logs it and skips what needs the database.
  auto c = Conectar();
  TEsquemaFB esquema(*c);
  RevisarEsquema(esquema, [this](const std::string& msg) { Anotar(flog_, msg); });
}

TParametrosFB TBaseDatosFirebird::ValoresInsercion(const TLlamada& l) {
  return {l.puerto, l.fh, l.terminal, l.telefono, static_cast<int64_t>(l.utc)};
}

std::string TBaseDatosFirebird::TextoInsercion(const TLlamada& l) {
  return "insert into contactos (puerto, fh, ter, tel, utc) values (" + Literal(l.puerto) + ", " +
         Literal(l.fh) + ", " + Literal(l.terminal) + ", " + Literal(l.telefono) + ", " +
         std::to_string(l.utc) + ")";
}

namespace {

// The values of kSqlContarContacto for one call, in its order.
TParametrosFB ValoresBusqueda(const TLlamada& l) {
  return {l.fh, l.puerto, l.terminal, l.telefono, static_cast<int64_t>(l.utc)};
}

}  // namespace

TLlamada TBaseDatosFirebird::ApuntarLectura(const TLlamada& llamada, TFLog& log) {
  TLlamada l = llamada;
  l.clave.clear();
  try {
    const TInstante ahora = reloj_.Ahora();
    l.utc = DiferenciaUTC(ahora);
    l.fh = FormatearFecha(kPatronFH, ahora);
    // Marked before it is written: a control pass must not replay an
    // entry whose modem is about to insert it. The mark is let go at once:
    // calls that ring together wait for a flush side by side, not for each
    // other's.
    l.clave = diario_.NuevaClave();
    {
      std::lock_guard<std::mutex> g(cerrojo_en_curso_);
      en_curso_.insert(l.clave);
    }
    diario_.Anotar(l);
  } catch (const std::exception& e) {
    // The call is still inserted after the hang-up, as before there was a
    // journal; only its safety against a crash is lost.
    Anotar(log, std::string("Error en GrabarLectura -> Diario: ") + e.what());
    if (!l.clave.empty()) {
      std::lock_guard<std::mutex> g(cerrojo_en_curso_);
      en_curso_.erase(l.clave);
    }
    l.clave.clear();
  }
  return l;
}

namespace {

// The shared attachment as a batch uses it: the insert is prepared once per
// attachment and batch, and freed before the batch ends (a statement kept
// prepared would hold CONTACTOS against a change of its columns).
class TConexionLoteFB final : public TConexionLote {
 public:
  TConexionLoteFB(std::unique_ptr<TConexionFB>& c,
                  std::function<std::unique_ptr<TConexionFB>()> conectar,
                  const std::function<void()>& antes_de_confirmar)
      : c_(c), conectar_(std::move(conectar)), antes_de_confirmar_(antes_de_confirmar) {}

  bool Abrir() override {
    if (c_) return false;
    c_ = conectar_();
    return true;
  }
  void Descartar() override {
    insercion_.reset();
    c_.reset();
  }
  void Iniciar() override { c_->Iniciar(); }
  void Insertar(const TLlamada& l) override {
    if (!insercion_) insercion_ = std::make_unique<TSentenciaFB>(*c_, kSqlInsertarContacto);
    insercion_->Ejecutar(TBaseDatosFirebird::ValoresInsercion(l));
  }
  bool Existe(const TLlamada& l) override {
    const auto filas = c_->Consultar(kSqlContarContacto, ValoresBusqueda(l));
    return !filas.empty() && filas[0][0].entero > 0;
  }
  void Confirmar() override {
    if (antes_de_confirmar_) antes_de_confirmar_();
    c_->Confirmar();
  }
  void Deshacer() override {
    if (!c_) return;
    try {
      c_->Deshacer();
    } catch (const EErrorBD&) {
      // The attachment is gone and its transaction with it; the batch drops it.
    }
  }
  // The statement goes before the batch ends; the attachment stays.
  void Terminar() { insercion_.reset(); }

 private:
  std::unique_ptr<TConexionFB>& c_;
  std::function<std::unique_ptr<TConexionFB>()> conectar_;
  const std::function<void()>& antes_de_confirmar_;
  std::unique_ptr<TSentenciaFB> insercion_;
};

}  // namespace

std::vector<TResultadoInsercion> TBaseDatosFirebird::InsertarEnCompartida(
    const std::vector<TLlamada>& llamadas) {
  const TModoAccesoFB m = modo ? modo() : TModoAccesoFB::automatico;
  const int pto = puerto_servidor ? puerto_servidor() : 0;
  const std::string pw = password_ ? password_() : std::string();
  std::lock_guard<std::mutex> g(cerrojo_compartida_);
  if (compartida_ && (m != modo_compartida_ || pto != puerto_compartida_ || pw != password_compartida_))
    compartida_.reset();
  modo_compartida_ = m;
  puerto_compartida_ = pto;
  password_compartida_ = pw;
  std::vector<TResultadoInsercion> r;
  {
    TConexionLoteFB conexion(compartida_, [this] { return Conectar(); }, prueba_antes_de_confirmar);
    r = InsertarLote(conexion, llamadas);
    conexion.Terminar();
  }
  // An attachment of the embedded engine holds the file against the server
  // (and the monitors behind it): it is kept for no longer than the batch.
  if (compartida_ && compartida_->proveedor() == TProveedorFB::embebido) compartida_.reset();
  return r;
}

void TBaseDatosFirebird::GrabarLote(const std::vector<TGrabacion*>& lote) {
  std::vector<TLlamada> llamadas;
  llamadas.reserve(lote.size());
  for (const TGrabacion* g : lote) llamadas.push_back(g->llamada);
  std::vector<TResultadoInsercion> r;
  try {
    r = InsertarEnCompartida(llamadas);
  } catch (const std::exception& e) {
    // No attachment, or the settings could not be read: nothing went in.
    r.assign(lote.size(), TResultadoInsercion{false, false, e.what()});
  }
  if (std::any_of(r.begin(), r.end(), [](const TResultadoInsercion& x) { return x.grabada; }))
    AvisoNuevos().Tocar();
  std::set<std::string> quitar;
  for (size_t i = 0; i < lote.size(); ++i) {
    lote[i]->resultado = r[i];
    // Values the database refuses are never kept: no later pass could store them.
    if (!lote[i]->llamada.clave.empty() && (r[i].grabada || r[i].de_datos))
      quitar.insert(lote[i]->llamada.clave);
  }
  try {
    diario_.Quitar(quitar);
  } catch (const std::exception& e) {
    // The rows are in; the next replay finds them and does not insert them again.
    for (TGrabacion* g : lote)
      if (quitar.count(g->llamada.clave)) g->error_diario = e.what();
  }
  std::lock_guard<std::mutex> g(cerrojo_en_curso_);
  for (const TGrabacion* x : lote)
    if (!x->llamada.clave.empty()) en_curso_.erase(x->llamada.clave);
}

bool TBaseDatosFirebird::GrabarLecturaApuntada(const TLlamada& l, TFLog& log) {
  TGrabacion g;
  g.llamada = l;
  TLlamada& llamada = g.llamada;
  try {
    if (llamada.fh.empty()) {
      const TInstante ahora = reloj_.Ahora();
      llamada.utc = DiferenciaUTC(ahora);
      llamada.fh = FormatearFecha(kPatronFH, ahora);
    }
    cola_.Procesar(g, [this](const std::vector<TGrabacion*>& lote) { GrabarLote(lote); });
  } catch (const std::exception& e) {
    g.resultado = TResultadoInsercion{false, false, e.what()};
    if (!l.clave.empty()) {
      std::lock_guard<std::mutex> c(cerrojo_en_curso_);
      en_curso_.erase(l.clave);
    }
  }
  const TResultadoInsercion& r = g.resultado;
  if (r.grabada) {
    if (!g.error_diario.empty())
      Anotar(log, "Error en GrabarLectura -> Diario: " + g.error_diario);
    return true;
  }
  Anotar(log, "Error en GrabarLectura: " + r.error + "(SQL: \"" + TextoInsercion(llamada) + "\r\n\")");
  if (!l.clave.empty()) {
    if (!g.error_diario.empty())
      Anotar(log, "Error en GrabarLectura -> Diario: " + g.error_diario);
    if (!r.de_datos)
      Anotar(log, "Contacto guardado en \"" + diario_.ruta() +
                      "\" hasta que la base de datos esté disponible");
    return false;
  }
  if (r.de_datos || llamada.fh.empty()) return false;
  try {
    diario_.Anotar(llamada);
    Anotar(log, "Contacto guardado en \"" + diario_.ruta() +
                    "\" hasta que la base de datos esté disponible");
  } catch (const std::exception& e) {
    Anotar(log, std::string("Error en GrabarLectura -> Diario: ") + e.what());
    llamada.clave.clear();
    GuardarEnMemoria(llamada, log);
  }
  return false;
}

bool TBaseDatosFirebird::GuardarEnMemoria(const TLlamada& c, TFLog& log) {
  size_t n = 0;
  bool avisar = false;
  {
    std::lock_guard<std::mutex> g(cerrojo_memoria_);
    if (en_memoria_.size() >= kMaxEnMemoria) {
      n = 0;
    } else {
      en_memoria_.push_back(c);
      n = en_memoria_.size();
      avisar = !std::exchange(avisado_memoria_, true);
    }
  }
  if (n == 0) {
    const std::string texto = "Contacto perdido: no cabe en el disco ni en memoria (" +
                              std::to_string(kMaxEnMemoria) + " contactos en memoria): " +
                              TextoInsercion(c);
    Anotar(log, texto);
    if (&log != &flog_) Anotar(flog_, texto);
    return false;
  }
  const std::string texto = "Contacto guardado en memoria hasta que el disco lo admita (" +
                            std::to_string(n) + " en memoria)";
  Anotar(log, texto);
  if (&log != &flog_) Anotar(flog_, c.puerto + ": " + texto);
  if (avisar && alerta) {
    try {
      alerta("No hay espacio en disco para los contactos: se guardan en memoria hasta que lo haya (" +
             RutaDatos() + ")");
    } catch (const std::exception& e) {
      Anotar(flog_, std::string("Error en GrabarLectura -> Alerta: ") + e.what());
    }
  }
  return true;
}

size_t TBaseDatosFirebird::LlamadasEnMemoria() {
  std::lock_guard<std::mutex> g(cerrojo_memoria_);
  return en_memoria_.size();
}

int TBaseDatosFirebird::VolcarMemoria() {
  std::deque<TLlamada> lista;
  {
    std::lock_guard<std::mutex> g(cerrojo_memoria_);
    if (en_memoria_.empty()) return 0;
    lista.swap(en_memoria_);
  }
  // The journal first: once there, a crash no longer loses them.
  std::deque<TLlamada> resto;
  for (auto& c : lista) {
    if (!resto.empty()) {
      resto.push_back(c);
      continue;
    }
    try {
      TLlamada copia = c;
      copia.clave.clear();
      diario_.Anotar(copia);
    } catch (const std::exception&) {
      // The disk is still full: this one and those after it try the database.
      resto.push_back(c);
    }
  }
  int insertados = 0;
  if (!resto.empty()) {
    try {
      auto cx = Conectar();
      while (!resto.empty()) {
        const TLlamada& r = resto.front();
        try {
          cx->Iniciar();
          cx->Ejecutar(kSqlInsertarContacto, ValoresInsercion(r));
          cx->Confirmar();
          ++insertados;
        } catch (const EErrorBD& e) {
          if (!e.DeDatos()) throw;
          cx->Deshacer();
          Anotar(flog_, std::string("Error en VolcarPendientes: ") + e.what() + "(SQL: \"" +
                            TextoInsercion(r) + "\r\n\")");
        }
        resto.pop_front();
      }
    } catch (const std::exception& e) {
      Anotar(flog_, std::string("Error en VolcarPendientes -> Memoria: ") + e.what());
    }
  }
  const size_t quedan = resto.size();
  {
    std::lock_guard<std::mutex> g(cerrojo_memoria_);
    // Calls kept meanwhile by the modems go after the older ones.
    for (auto i = resto.rbegin(); i != resto.rend(); ++i) en_memoria_.push_front(*i);
    if (en_memoria_.empty()) avisado_memoria_ = false;
  }
  if (quedan == 0) Anotar(flog_, "Contactos en memoria guardados: " + std::to_string(lista.size()));
  return insertados;
}

int TBaseDatosFirebird::VolcarPendientes() {
  const int de_memoria = VolcarMemoria();
  if (de_memoria > 0) AvisoNuevos().Tocar();
  std::vector<TLlamada> lista;
  try {
    lista = diario_.Leer();
  } catch (const std::exception& e) {
    Anotar(flog_, std::string("Error en VolcarPendientes: ") + e.what());
    return de_memoria;
  }
  const size_t en_diario = lista.size();
  {
    // Calls a modem is inserting right now are its own to finish.
    std::lock_guard<std::mutex> g(cerrojo_en_curso_);
    lista.erase(std::remove_if(lista.begin(), lista.end(),
                               [&](const TLlamada& c) { return en_curso_.count(c.clave) > 0; }),
                lista.end());
  }
  if (lista.empty()) {
    Metricas().LineasDiario(static_cast<int64_t>(en_diario));
    return de_memoria;
  }

  std::set<std::string> hechos;
  int insertados = 0;
  try {
    auto c = Conectar();
    for (const auto& r : lista) {
      try {
        c->Iniciar();
        const auto filas = c->Consultar(kSqlContarContacto, ValoresBusqueda(r));
        if (filas.empty() || filas[0][0].entero == 0) {
          c->Ejecutar(kSqlInsertarContacto, ValoresInsercion(r));
          ++insertados;
        }
        c->Confirmar();
      } catch (const EErrorBD& e) {
        if (!e.DeDatos()) throw;
        // The values themselves are refused: no later pass can store them.
        c->Deshacer();
        Anotar(flog_, std::string("Error en VolcarPendientes: ") + e.what() + "(SQL: \"" +
                          TextoInsercion(r) + "\r\n\")");
      }
      if (prueba_tras_insertar && !prueba_tras_insertar(r)) return de_memoria + insertados;
      hechos.insert(r.clave);
    }
  } catch (const std::exception& e) {
    // The database went away in the middle: what is in stays, the rest
    // waits for the next pass.
    Anotar(flog_, std::string("Error en VolcarPendientes: ") + e.what());
  }
  try {
    diario_.Quitar(hechos);
  } catch (const std::exception& e) {
    // The rows are in; a later pass finds them and does not insert them again.
    Anotar(flog_, std::string("Error en VolcarPendientes -> Diario: ") + e.what());
  }
  Metricas().LineasDiario(static_cast<int64_t>(en_diario - hechos.size()));
  if (insertados > 0) AvisoNuevos().Tocar();
  if (insertados > 0)
    Anotar(flog_, "Contactos pendientes insertados en la base de datos: " +
                      std::to_string(insertados));
  return de_memoria + insertados;
}

void TBaseDatosFirebird::ConEnvios(const std::function<void(TConexionFB&)>& f) {
  const TModoAccesoFB m = modo ? modo() : TModoAccesoFB::automatico;
  const int pto = puerto_servidor ? puerto_servidor() : 0;
  const std::string pw = password_ ? password_() : std::string();
  std::lock_guard<std::mutex> g(cerrojo_envios_);
  if (envios_ && (m != modo_envios_ || pto != puerto_envios_ || pw != password_envios_)) envios_.reset();
  modo_envios_ = m;
  puerto_envios_ = pto;
  password_envios_ = pw;
  const bool nueva = !envios_;
  if (!envios_) envios_ = Conectar();
  try {
    f(*envios_);
    return;
  } catch (const EErrorBD& e) {
    envios_.reset();
    // A fresh attachment that fails, or values refused, would fail again.
    if (nueva || e.DeDatos()) throw;
  }
  // The server dropped a kept attachment (restart, mon$attachments cleared).
  envios_ = Conectar();
  f(*envios_);
}

std::vector<TContactoPendiente> TBaseDatosFirebird::LeerPendientes(int limite) {
  std::vector<TFilaFB> filas;
  ConEnvios([&](TConexionFB& c) { filas = c.Consultar(kSqlPendientes, {static_cast<int64_t>(limite)}, true); });
  std::vector<TContactoPendiente> r;
  for (const auto& f : filas) {
    TContactoPendiente p;
    p.id = f[0].entero;
    p.fh = f[1].instante;
    p.fh_texto = f[1].texto;
    p.utc = static_cast<int>(f[2].entero);
    p.ter = f[3].texto;
    p.tel = f[4].texto;
    p.intentos = static_cast<int>(f[5].entero);
    r.push_back(std::move(p));
  }
  return r;
}

std::string TBaseDatosFirebird::TextoPendientes(int limite) const {
  std::string t = kSqlPendientes;
  const size_t p = t.find('?');
  if (p != std::string::npos) t.replace(p, 1, std::to_string(limite));
  return t;
}

int64_t TBaseDatosFirebird::ContarPendientes(int limite) {
  std::vector<TFilaFB> filas;
  ConEnvios([&](TConexionFB& c) { filas = c.Consultar(kSqlContarPendientes, {static_cast<int64_t>(limite)}, true); });
  return filas.empty() ? 0 : filas[0][0].entero;
}

void TBaseDatosFirebird::SumarIntento(int64_t id) {
  ConEnvios([&](TConexionFB& c) { c.Ejecutar(kSqlSumarIntento, {id}); });
}

void TBaseDatosFirebird::SumarIntentos(const std::vector<int64_t>& ids) {
  if (ids.empty()) return;
  const TParametrosFB valores(ids.begin(), ids.end());
  ConEnvios([&](TConexionFB& c) { c.Ejecutar(SqlSumarIntentos(ids.size()), valores); });
}

void TBaseDatosFirebird::MarcarEnviado(int64_t id, int64_t idweb) {
  ConEnvios([&](TConexionFB& c) { c.Ejecutar(kSqlMarcarEnviado, {idweb, id}); });
}

void TBaseDatosFirebird::MarcarEnviados(const std::vector<std::pair<int64_t, int64_t>>& marcas) {
  if (marcas.empty()) return;
  ConEnvios([&](TConexionFB& c) {
    c.Iniciar();
    try {
      TSentenciaFB marcar(c, kSqlMarcarEnviado);
      for (const auto& [id, idweb] : marcas) marcar.Ejecutar({idweb, id});
    } catch (const EErrorBD&) {
      try {
        c.Deshacer();
      } catch (const EErrorBD&) {
        // The attachment is gone, and its transaction with it.
      }
      throw;
    }
    c.Confirmar();
  });
}

void TBaseDatosFirebird::TerminarLote() {
  // Like the modems' batches: an embedded attachment holds the file against
  // the server and the monitors behind it.
  std::lock_guard<std::mutex> g(cerrojo_envios_);
  if (envios_ && envios_->proveedor() == TProveedorFB::embebido) envios_.reset();
}
