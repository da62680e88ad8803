#include "service/funciones_datos/base_datos_firebird.h"

#include <set>

#include "common/fechas.h"
#include "service/funciones/funciones.h"
#include "service/funciones_datos/esquema.h"
#include "service/log/tflog.h"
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

bool TBaseDatosFirebird::CrearBD() {
  TAccesoFB a;
  a.ruta = ruta_datos_;
  try {
    a.modo = modo ? modo() : TModoAccesoFB::automatico;
    a.password = password_ ? password_() : std::string();
    TConexionFB::CrearBaseDatos(a);
    return true;
  } catch (const std::exception& e) {
    Anotar(flog_, "Error en CrearBD en \"" + ruta_datos_ + "\": " + e.what());
    return false;
  }
}

bool TBaseDatosFirebird::ExisteTabla(TConexionFB& c, const std::string& nombre) {
  const std::string buscado = Mayusculas(nombre);
  for (const auto& fila : c.Consultar(kSqlTablas, {}, true))
    if (Mayusculas(fila[0].texto) == buscado) return true;
  return false;
}

bool TBaseDatosFirebird::ExisteCampo(TConexionFB& c, const std::string& tabla,
                                     const std::string& campo) {
  const std::string buscado = Mayusculas(campo);
  for (const auto& fila : c.Consultar(kSqlCampos, {tabla}, true))
    if (Mayusculas(fila[0].texto) == buscado) return true;
  return false;
}

bool TBaseDatosFirebird::EjecutarDdl(TConexionFB& c, const char* sql) {
  try {
    c.Ejecutar(sql);
    return true;
  } catch (const std::exception& e) {
    Anotar(flog_, std::string("Error en CompruebaTablas: ") + e.what() + "SQL: \"" + sql + "\"");
    return false;
  }
}

void TBaseDatosFirebird::CompruebaTablas() {
  auto c = Conectar();  // an error here belongs to the control pass
  try {
    if (!ExisteTabla(*c, "CONTACTOS")) {
      // Each statement commits on its own: what succeeded stays, and the
      // first failure skips the rest of the group.
      for (const char* sql : {kDdlContactos, kDdlGenerador, kDdlTrigger, kDdlIndice})
        if (!EjecutarDdl(*c, sql)) break;
    } else if (!ExisteCampo(*c, "CONTACTOS", "PUERTO")) {
      if (EjecutarDdl(*c, kDdlPuerto)) Anotar(flog_, "Añadido campo: \"CONTACTOS\".\"PUERTO\"");
    }
  } catch (const std::exception& e) {
    Anotar(flog_, std::string("Error en CompruebaTablas: ") + e.what());
  }
  try {
    if (!ExisteTabla(*c, "ESTADO")) EjecutarDdl(*c, kDdlEstado);
  } catch (const std::exception& e) {
    Anotar(flog_, std::string("Error en CompruebaTablas: ") + e.what());
  }
}

std::string TBaseDatosFirebird::TextoInsercion(const std::string& puerto, const std::string& fh,
                                               const std::string& ter, const std::string& tel,
                                               int utc) {
  return "insert into contactos (puerto, fh, ter, tel, utc) values (" + Literal(puerto) + ", " +
         Literal(fh) + ", " + Literal(ter) + ", " + Literal(tel) + ", " + std::to_string(utc) +
         ")";
}

bool TBaseDatosFirebird::GrabarLectura(const std::string& puerto, const std::string& tel,
                                       const std::string& ter, TFLog& log) {
  TContactoDiario contacto;
  contacto.puerto = puerto;
  contacto.tel = tel;
  contacto.ter = ter;
  bool de_datos = false;
  std::string error;
  try {
    const TInstante ahora = reloj_.Ahora();
    contacto.utc = DiferenciaUTC(ahora);
    contacto.fh = FormatearFecha(kPatronFH, ahora);
    auto c = Conectar();
    c->Ejecutar(kSqlInsertarContacto,
                {puerto, contacto.fh, ter, tel, static_cast<int64_t>(contacto.utc)});
    return true;
  } catch (const EErrorBD& e) {
    error = e.what();
    de_datos = e.DeDatos();
  } catch (const std::exception& e) {
    error = e.what();
  }
  Anotar(log, "Error en GrabarLectura: " + error + "(SQL: \"" +
                  TextoInsercion(puerto, contacto.fh, ter, tel, contacto.utc) + "\r\n\")");
  if (de_datos || contacto.fh.empty()) return false;
  try {
    diario_.Anotar(contacto);
    Anotar(log, "Contacto guardado en \"" + diario_.ruta() +
                    "\" hasta que la base de datos esté disponible");
  } catch (const std::exception& e) {
    Anotar(log, std::string("Error en GrabarLectura -> Diario: ") + e.what());
  }
  return false;
}

int TBaseDatosFirebird::VolcarPendientes() {
  std::vector<TContactoDiario> lista;
  try {
    lista = diario_.Leer();
  } catch (const std::exception& e) {
    Anotar(flog_, std::string("Error en VolcarPendientes: ") + e.what());
    return 0;
  }
  if (lista.empty()) return 0;

  std::set<std::string> hechos;
  int insertados = 0;
  try {
    auto c = Conectar();
    for (const auto& r : lista) {
      const TParametrosFB valores{r.puerto, r.fh, r.ter, r.tel, static_cast<int64_t>(r.utc)};
      try {
        c->Iniciar();
        const auto filas = c->Consultar(kSqlContarContacto, {r.fh, r.puerto, r.ter, r.tel,
                                                             static_cast<int64_t>(r.utc)});
        if (filas.empty() || filas[0][0].entero == 0) {
          c->Ejecutar(kSqlInsertarContacto, valores);
          ++insertados;
        }
        c->Confirmar();
      } catch (const EErrorBD& e) {
        if (!e.DeDatos()) throw;
        // The values themselves are refused: no later pass can store them.
        c->Deshacer();
        Anotar(flog_, std::string("Error en VolcarPendientes: ") + e.what() + "(SQL: \"" +
                          TextoInsercion(r.puerto, r.fh, r.ter, r.tel, r.utc) + "\r\n\")");
      }
      if (prueba_tras_insertar && !prueba_tras_insertar(r)) return insertados;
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
  if (insertados > 0)
    Anotar(flog_, "Contactos pendientes insertados en la base de datos: " +
                      std::to_string(insertados));
  return insertados;
}

std::vector<TContactoPendiente> TBaseDatosFirebird::LeerPendientes(int limite) {
  auto c = Conectar();
  std::vector<TContactoPendiente> r;
  for (const auto& f : c->Consultar(kSqlPendientes, {static_cast<int64_t>(limite)}, true)) {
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

void TBaseDatosFirebird::SumarIntento(int64_t id) { Conectar()->Ejecutar(kSqlSumarIntento, {id}); }

void TBaseDatosFirebird::MarcarEnviado(int64_t id, int64_t idweb) {
  Conectar()->Ejecutar(kSqlMarcarEnviado, {idweb, id});
}
