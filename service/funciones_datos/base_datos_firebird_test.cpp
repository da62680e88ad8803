/*
 * Exercises TBaseDatosFirebird against a real Firebird database in a temporary folder, with each
 * BaseDatos case run once per access mode. The BaseBD fixture owns the folder, a simulated clock
 * starting at kLlamada, the service and modem logs and the database object. Cases act through the
 * object's public calls, then read CONTACTOS back with Contactos, Numero or FilasPorTel and the
 * logs with TextoLog. Hooks on the object (prueba_antes_de_confirmar, prueba_tras_insertar,
 * prueba_al_sincronizar) hold or cut a commit, a replay or a journal flush at a chosen point, so
 * batching, the journal fallback and replay after a restart can be checked. Cases that need the
 * server skip with the reason ServidorNoDisponible gives.
 */
#include "service/funciones_datos/base_datos_firebird.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "common/fechas.h"
#include "common/prueba_espera.h"
#include "common/prueba_ficheros.h"
#include "common/reloj_simulado.h"
#include "service/funciones/funciones.h"
#include "service/funciones_datos/esquema.h"
#include "service/funciones_datos/prueba_firebird.h"
#include "service/log/tflog.h"

namespace {

// The simulated clock starts here, so a call stored without advancing it carries kFhLlamada, the
// same moment in the d.m.yyyy HH:nn:ss.zzz text the database returns, with the 45 milliseconds
// shown as ".045".
const TInstante kLlamada = InstanteLocal(2014, 5, 3, 9, 7, 2, 45);
constexpr const char* kFhLlamada = "3.5.2014 09:07:02.045";


// The day's log without the access-mode lines, which depend on nothing
// that the tests look at.
std::string TextoLog(TFLog& log) {
  // An empty path yields empty text rather than a read, so a log with no file yet compares equal
  // to "".
  const std::string f = log.FicheroActual();
  std::istringstream todo(f.empty() ? std::string() : LeerTodo(f));
  std::string r, linea;
  while (std::getline(todo, linea))
    if (linea.find("] Base de datos servida por el ") == std::string::npos) r += linea + "\n";
  return r;
}
// Keeps every line, including the provider notices that TextoLog removes.
std::string LogCompleto(TFLog& log) {
  const std::string f = log.FicheroActual();
  return f.empty() ? std::string() : LeerTodo(f);
}

// Mostly used to prove that the journal file at RutaDiario is gone once its calls are in.
bool Existe(const std::string& ruta) { return access(ruta.c_str(), F_OK) == 0; }

// Gives the parameterised cases readable suffixes; only the two modes instantiated below reach it,
// so anything that is not servidor is the embedded engine.
std::string Nombre(const ::testing::TestParamInfo<TModoAccesoFB>& i) {
  return i.param == TModoAccesoFB::servidor ? "Servidor" : "Embebido";
}

// Fixture state shared by the parameterised BaseDatos cases and the ServidorLocal cases, which
// choose their mode themselves through Preparar.
class BaseBD {
 protected:
  // The logs are made first because Nueva hands *flog to the database object by reference; "MAIN"
  // is the service log and "COM3" the single modem's log.
  void Preparar(TModoAccesoFB modo) {
    flog = std::make_unique<TFLog>("MAIN", carpeta.ruta());
    log_modem = std::make_unique<TFLog>("COM3", carpeta.ruta());
    bd = Nueva(modo);
  }
  // A separate object on the same data.fdb, log and clock; cases also use it to stand for the
  // service after a restart.
  std::unique_ptr<TBaseDatosFirebird> Nueva(TModoAccesoFB modo) {
    auto r = std::make_unique<TBaseDatosFirebird>(carpeta.ruta() + "data.fdb", *flog,
                                                  [] { return PasswordPruebas(); }, reloj);
    r->modo = [modo] { return modo; };
    r->puerto_servidor = PuertoPruebas;
    return r;
  }
  // CONTACTOS as "select id, fh, puerto, ter, tel, utc, web, idweb, intentos".
  std::vector<TFilaFB> Contactos() {
    // Rows come back in id order, and the column indices used throughout follow this select: 0 ID,
    // 1 FH, 2 PUERTO, 3 TER, 4 TEL, 5 UTC, 6 WEB, 7 IDWEB, 8 INTENTOS.
    return bd->Conectar()->Consultar(
        "select id, fh, puerto, ter, tel, utc, web, idweb, intentos from contactos order by id",
        {}, true);
  }
  // First column of the first row as an integer, or -1 when the query gives no row, a value no
  // count(*) can produce.
  int64_t Numero(const std::string& sql, const TParametrosFB& p = {}) {
    const auto f = bd->Conectar()->Consultar(sql, p, true);
    return f.empty() ? -1 : f[0][0].entero;
  }
  // Inside a helper the ASSERT only returns from CrearEsquema; the failure is recorded but the
  // calling case carries on.
  void CrearEsquema() {
    ASSERT_TRUE(bd->CrearBD());
    bd->CompruebaTablas();
  }
  // Index 0 gives "600000010" and 23 gives "600000033": the offset of ten keeps the suffix at two
  // digits for i below 90, so numbers stay distinct and of one length.
  static std::string Tel(size_t i) { return "6000000" + std::to_string(10 + i); }
  // One call on each of these ports at once, each modem with a log of its
  // own (logs_modems). The first call's commit waits until every other call
  // is queued, so that those go in as one batch. en_confirmar runs before
  // every commit, numbered from 1. Returns what each call returned.
  std::vector<bool> LlamadasJuntas(const std::vector<std::string>& puertos,
                                   const std::function<void(int)>& en_confirmar = {}) {
    const size_t n = puertos.size();
    // Fresh logs per call so each modem's text can be checked on its own; logs from an earlier run
    // in the same case are dropped.
    logs_modems.clear();
    for (const auto& p : puertos) logs_modems.push_back(std::make_unique<TFLog>(p, carpeta.ruta(), reloj));
    std::atomic<int> confirmaciones{0};
    // The hook numbers commits atomically, since it runs on whichever call thread commits. The
    // first commit blocks, polling every 50 ms for up to 30 s, until n-1 calls wait behind it; n-1
    // because the committing call is the n-th.
    bd->prueba_antes_de_confirmar = [&] {
      const int k = ++confirmaciones;
      if (k == 1) EsperarHasta([&] { return bd->LlamadasEnEspera() >= n - 1; }, std::chrono::seconds(30),
                                milliseconds(50));
      // Runs after that wait, so en_confirmar(2) falls on the batch of the calls that queued.
      if (en_confirmar) en_confirmar(k);
    };
    // char rather than bool: std::vector<bool> packs entries into shared bits, so threads writing
    // neighbouring entries would touch the same byte.
    std::vector<char> ok(n, 0);
    std::vector<std::thread> hilos;
    // Only the main thread calls llamar, so hilos grows without a lock; each thread captures its
    // own i by value.
    const auto llamar = [&](size_t i) {
      hilos.emplace_back([&, i] {
        // ApuntarLectura writes the call to the journal and returns it with its key;
        // GrabarLecturaApuntada then inserts that same call.
        const TLlamada a = bd->ApuntarLectura(
            TLlamada{.puerto = puertos[i], .telefono = Tel(i), .terminal = "611"}, *logs_modems[i]);
        EXPECT_FALSE(a.clave.empty());
        ok[i] = bd->GrabarLecturaApuntada(a, *logs_modems[i]);
      });
    };
    // The first call starts alone and the main thread waits, up to 6 s, until its commit hook has
    // run; only then do the others start, so they queue while that commit is held.
    llamar(0);
    EsperarHasta([&] { return confirmaciones != 0; }, std::chrono::seconds(6), milliseconds(10));
    for (size_t i = 1; i < n; ++i) llamar(i);
    for (auto& h : hilos) h.join();
    // The hook captures this function's locals by reference, so it is cleared before they go out
    // of scope.
    bd->prueba_antes_de_confirmar = nullptr;
    // For 24 modems with nothing going wrong this ends at 2: the lone first call and one batch of
    // the other 23.
    lotes_confirmados = confirmaciones;
    return std::vector<bool>(ok.begin(), ok.end());
  }
  static std::vector<std::string> Puertos(size_t n) {
    std::vector<std::string> r;
    // n = 8 gives COM3 to COM10; "COM10" is five characters, the most PUERTO holds.
    for (size_t i = 0; i < n; ++i) r.push_back("COM" + std::to_string(3 + i));
    return r;
  }
  // Each TEL in CONTACTOS with the number of its rows.
  std::map<std::string, int> FilasPorTel() {
    std::map<std::string, int> r;
    // Column 4 is TEL; a call inserted twice shows as a count above 1.
    for (const auto& f : Contactos()) ++r[f[4].texto];
    return r;
  }

  // Every call of LlamadasJuntas stored, as exactly one row, with nothing
  // in its modem's log and nothing left in the journal.
  void CadaLlamadaUnaFila(const std::vector<bool>& ok) {
    // Comparing the map's size with the number of calls also catches rows under a telephone number
    // no call used.
    const auto filas = FilasPorTel();
    EXPECT_EQ(filas.size(), ok.size());
    for (size_t i = 0; i < ok.size(); ++i) {
      EXPECT_TRUE(ok[i]) << i;
      EXPECT_EQ(filas.count(Tel(i)) ? filas.at(Tel(i)) : 0, 1) << Tel(i);
      EXPECT_EQ(TextoLog(*logs_modems[i]), "") << i;
    }
    EXPECT_FALSE(Existe(bd->RutaDiario()));
  }

  // Declared before the logs and bd, so it is destroyed after them; members go in reverse order,
  // so bd also goes before the flog it refers to and before reloj.
  TCarpetaPrueba carpeta;
  TRelojSimulado reloj{kLlamada};
  std::unique_ptr<TFLog> flog, log_modem;
  std::unique_ptr<TBaseDatosFirebird> bd;
  std::vector<std::unique_ptr<TFLog>> logs_modems;
  // Commits counted by the hook in LlamadasJuntas, the lone first one included.
  int lotes_confirmados = 0;
};

class BaseDatos : public BaseBD, public ::testing::TestWithParam<TModoAccesoFB> {
 protected:
  void SetUp() override {
    if (GetParam() == TModoAccesoFB::servidor) {
      // static: the server is probed once per process, and every later server-mode case skips with
      // the same reason.
      static const std::string motivo = ServidorNoDisponible();
      if (!motivo.empty()) GTEST_SKIP() << motivo;
    }
    Preparar(GetParam());
  }
};

}  // namespace

TEST_P(BaseDatos, CreacionDesdeNada) {
  // Before CrearBD there is no file, so the connection check fails.
  EXPECT_FALSE(bd->CompruebaConexion());
  ASSERT_TRUE(bd->CrearBD()) << TextoLog(*flog);
  EXPECT_TRUE(bd->CompruebaConexion());
  bd->CompruebaTablas();

  auto c = bd->Conectar();
  std::vector<std::string> tablas;
  for (const auto& f : c->Consultar(std::string(kSqlTablas) + " order by 1", {}, true))
    tablas.push_back(f[0].texto);
  EXPECT_EQ(tablas, (std::vector<std::string>{"CONTACTOS", "ESTADO"}));

  // name, field type (8 integer, 16 bigint, 35 timestamp, 37 varchar, 12 date), length, not null
  const std::string columnas =
      "select trim(rf.rdb$field_name), f.rdb$field_type, coalesce(f.rdb$character_length, 0), "
      "coalesce(rf.rdb$null_flag, 0), coalesce(cs.rdb$character_set_name, '') "
      "from rdb$relation_fields rf join rdb$fields f on f.rdb$field_name = rf.rdb$field_source "
      "left join rdb$character_sets cs on cs.rdb$character_set_id = f.rdb$character_set_id "
      "and f.rdb$field_type = 37 "
      "where rf.rdb$relation_name = ? order by rf.rdb$field_position";
  // Each column becomes "NAME type length notnull charset"; the character set is joined only for
  // type 37, so other columns end in a space, e.g. "ID 16 0 1 ", while "PUERTO 37 5 0 ISO8859_1"
  // is a nullable varchar(5).
  auto Columnas = [&](const std::string& tabla) {
    std::vector<std::string> r;
    for (const auto& f : c->Consultar(columnas, {tabla}, true))
      r.push_back(f[0].texto + " " + f[1].texto + " " + f[2].texto + " " + f[3].texto + " " +
                  f[4].texto);
    return r;
  };
  EXPECT_EQ(Columnas("CONTACTOS"),
            (std::vector<std::string>{"ID 16 0 1 ", "FH 35 0 1 ", "PUERTO 37 5 0 ISO8859_1",
                                      "TER 37 20 1 ISO8859_1", "TEL 37 20 1 ISO8859_1",
                                      "UTC 8 0 1 ", "WEB 35 0 0 ", "IDWEB 16 0 0 ",
                                      "INTENTOS 8 0 1 "}));
  EXPECT_EQ(Columnas("ESTADO"),
            (std::vector<std::string>{"ELEMENTO 37 20 1 ISO8859_1", "FH 35 0 0 ",
                                      "PUERTO 37 5 0 ISO8859_1", "NUMERO 37 20 1 ISO8859_1",
                                      "PIN 37 20 1 ISO8859_1", "ESTADO 37 20 1 ISO8859_1",
                                      "CADUCA 12 0 1 "}));

  // "<nada>" marks a missing row in the comparison instead of an empty string.
  const auto Uno = [&](const std::string& sql) {
    const auto f = c->Consultar(sql, {}, true);
    return f.empty() ? std::string("<nada>") : f[0][0].texto;
  };
  EXPECT_EQ(Uno("select trim(rdb$generator_name) from rdb$generators where rdb$generator_name = "
                "'GEN_CONTACTOS_ID'"),
            "GEN_CONTACTOS_ID");
  // Type 1 is a before-insert trigger in Firebird; sequence 0 and an inactive flag of 0 mean it
  // runs first and is active.
  EXPECT_EQ(Uno("select trim(rdb$relation_name) || ' ' || rdb$trigger_type || ' ' || "
                "rdb$trigger_sequence || ' ' || coalesce(rdb$trigger_inactive, 0) "
                "from rdb$triggers where rdb$trigger_name = 'CONTACTOS_BI'"),
            "CONTACTOS 1 0 0");
  // list() joins the index segments in position order, so the index must cover FH, TER, TEL in
  // that order.
  EXPECT_EQ(Uno("select cast(list(trim(rdb$field_name), ',') as varchar(100)) from (select rdb$field_name from "
                "rdb$index_segments where rdb$index_name = 'IDX_CONTACTOS' "
                "order by rdb$field_position)"),
            "FH,TER,TEL");
  EXPECT_EQ(Uno("select trim(rdb$relation_name) from rdb$relation_constraints where "
                "rdb$constraint_name = 'PK_CONTACTOS' and rdb$constraint_type = 'PRIMARY KEY'"),
            "CONTACTOS");
  EXPECT_EQ(Uno("select trim(rdb$relation_name) from rdb$relation_constraints where "
                "rdb$constraint_name = 'PK_ESTADOS' and rdb$constraint_type = 'PRIMARY KEY'"),
            "ESTADO");
  // mon$database reports the page size and SQL dialect the file was created with.
  EXPECT_EQ(Uno("select mon$page_size || ' ' || mon$sql_dialect from mon$database"), "8192 3");
  EXPECT_EQ(Uno("select trim(rdb$character_set_name) from rdb$database"), "ISO8859_1");

  EXPECT_EQ(TextoLog(*flog).find("Error"), std::string::npos) << TextoLog(*flog);
  const std::string antes = TextoLog(*flog);
  bd->CompruebaTablas();
  EXPECT_EQ(TextoLog(*flog), antes) << "a complete schema needs nothing";
}

TEST_P(BaseDatos, ActualizaTablaSinPuertoConservandoFilas) {
  ASSERT_TRUE(bd->CrearBD());
  {
    auto c = bd->Conectar();
    // CONTACTOS as it was before PUERTO, with its generator and trigger from the shared DDL, and
    // two rows given ids 1 and 2 by the trigger.
    c->Ejecutar(
        "CREATE TABLE CONTACTOS (ID BIGINT NOT NULL, FH TIMESTAMP DEFAULT CURRENT_TIMESTAMP NOT "
        "NULL, TER VARCHAR(20) NOT NULL, TEL VARCHAR(20) NOT NULL, UTC INTEGER DEFAULT 0 NOT "
        "NULL, WEB TIMESTAMP DEFAULT NULL, IDWEB BIGINT DEFAULT NULL, INTENTOS INTEGER DEFAULT 0 "
        "NOT NULL, CONSTRAINT PK_CONTACTOS PRIMARY KEY (ID))");
    c->Ejecutar(kDdlGenerador);
    c->Ejecutar(kDdlTrigger);
    c->Ejecutar("insert into contactos (fh, ter, tel, utc) values ('1.2.2013 10:00:00.000', "
                "'611', '600', 1)");
    c->Ejecutar("insert into contactos (fh, ter, tel, utc, web, idweb, intentos) values "
                "('2.2.2013 11:00:00.000', '611', '601', 1, current_timestamp, 77, 1)");
  }
  // CompruebaTablas adds PUERTO as a nullable column, so the old rows keep NULL there, and it
  // creates the missing ESTADO too.
  bd->CompruebaTablas();
  const std::string log = TextoLog(*flog);
  EXPECT_NE(log.find("] Añadido campo: \"CONTACTOS\".\"PUERTO\"\r\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("Error"), std::string::npos) << log;

  auto filas = Contactos();
  ASSERT_EQ(filas.size(), 2u);
  EXPECT_TRUE(filas[0][2].nulo);
  EXPECT_TRUE(filas[1][2].nulo);
  EXPECT_EQ(filas[1][7].entero, 77);
  EXPECT_EQ(Numero("select count(*) from rdb$relations where rdb$relation_name = 'ESTADO'"), 1);

  // The generator carries on after the two old rows, so the new call gets id 3 and fills PUERTO.
  ASSERT_TRUE(bd->GrabarLectura("COM3", "602", "611", *log_modem));
  filas = Contactos();
  ASSERT_EQ(filas.size(), 3u);
  EXPECT_EQ(filas[2][0].entero, 3);
  EXPECT_EQ(filas[2][2].texto, "COM3");

  bd->CompruebaTablas();
  EXPECT_EQ(TextoLog(*flog), log) << "the column is added once";
}

TEST_P(BaseDatos, CreaEstadoCuandoFalta) {
  CrearEsquema();
  bd->Conectar()->Ejecutar("drop table estado");
  const std::string antes = TextoLog(*flog);
  // ESTADO is made again without a log line, with the seven columns CreacionDesdeNada lists.
  bd->CompruebaTablas();
  EXPECT_EQ(TextoLog(*flog), antes);
  EXPECT_EQ(Numero("select count(*) from rdb$relations where rdb$relation_name = 'ESTADO'"), 1);
  EXPECT_EQ(Numero("select count(*) from rdb$relation_fields where rdb$relation_name = 'ESTADO'"),
            7);
}

TEST_P(BaseDatos, NombresEnOtraCaja) {
  ASSERT_TRUE(bd->CrearBD());
  {
    auto c = bd->Conectar();
    // Quoted names keep their case in Firebird, so these tables are "contactos" and "Estado", and
    // the lookups must find them whichever case is asked.
    c->Ejecutar("create table \"contactos\" (\"id\" bigint, \"puerto\" varchar(5))");
    c->Ejecutar("create table \"Estado\" (\"elemento\" varchar(20))");
    EXPECT_TRUE(TBaseDatosFirebird::ExisteTabla(*c, "CONTACTOS"));
    EXPECT_TRUE(TBaseDatosFirebird::ExisteTabla(*c, "estado"));
    EXPECT_FALSE(TBaseDatosFirebird::ExisteTabla(*c, "CONTACTO"));
    EXPECT_TRUE(TBaseDatosFirebird::ExisteCampo(*c, "CONTACTOS", "PUERTO"));
    EXPECT_TRUE(TBaseDatosFirebird::ExisteCampo(*c, "Contactos", "Id"));
    EXPECT_FALSE(TBaseDatosFirebird::ExisteCampo(*c, "CONTACTOS", "TEL"));
  }
  bd->CompruebaTablas();
  EXPECT_EQ(TextoLog(*flog), "") << "both tables were recognised";
  // Only user tables, those with rdb$system_flag 0, are counted: the two made here, with no third
  // created beside them.
  EXPECT_EQ(Numero("select count(*) from rdb$relations where coalesce(rdb$system_flag, 0) = 0"),
            2);
}

TEST_P(BaseDatos, GrupoDeCreacionSeDetieneEnElPrimerFallo) {
  ASSERT_TRUE(bd->CrearBD());
  bd->Conectar()->Ejecutar(kDdlGenerador);  // left behind by someone: the group's 2nd fails
  bd->CompruebaTablas();
  const std::string log = TextoLog(*flog);
  // The failing statement is named after the error line, and nothing after it in the group runs:
  // neither the trigger nor the index exists afterwards.
  const auto pos = log.find("] Error en CompruebaTablas: ");
  ASSERT_NE(pos, std::string::npos) << log;
  EXPECT_NE(log.find("SQL: \"CREATE GENERATOR GEN_CONTACTOS_ID\"\r\n", pos), std::string::npos)
      << log;
  EXPECT_EQ(log.find("CONTACTOS_BI"), std::string::npos) << "the trigger is not tried";
  EXPECT_EQ(Numero("select count(*) from rdb$triggers where rdb$trigger_name = 'CONTACTOS_BI'"),
            0);
  EXPECT_EQ(Numero("select count(*) from rdb$indices where rdb$index_name = 'IDX_CONTACTOS'"), 0);
  EXPECT_EQ(Numero("select count(*) from rdb$relations where rdb$relation_name = 'ESTADO'"), 1)
      << "ESTADO is checked all the same";
  // CONTACTOS now exists, so the second pass leaves its whole group alone and logs nothing new.
  bd->CompruebaTablas();
  EXPECT_EQ(TextoLog(*flog), log) << "a later revision finds CONTACTOS and leaves it";
}

TEST_P(BaseDatos, CreacionFallida) {
  {
    // A regular file serves both as a false folder and as a file that is not a database.
    std::ofstream f(carpeta.ruta() + "fichero");
    f << "x";
  }
  struct Caso {
    std::string ruta;
    const char* por_que;
  } casos[] = {
      {carpeta.ruta() + "fichero/data.fdb", "a folder that is a regular file"},
      {carpeta.ruta() + "no/existe/data.fdb", "a folder that does not exist"},
      {carpeta.ruta() + "fichero", "a file that is not a database"},
  };
  // All three paths share one log; each expected line names its own path, so a match cannot come
  // from another case.
  for (const auto& k : casos) {
    TBaseDatosFirebird b(k.ruta, *flog, [] { return PasswordPruebas(); }, reloj);
    const TModoAccesoFB modo = GetParam();
    b.modo = [modo] { return modo; };
    b.puerto_servidor = PuertoPruebas;
    EXPECT_FALSE(b.CompruebaConexion()) << k.por_que;
    EXPECT_FALSE(b.CrearBD()) << k.por_que;
    EXPECT_NE(TextoLog(*flog).find("] Error en CrearBD en \"" + k.ruta + "\": "),
              std::string::npos)
        << k.por_que << "\n" << TextoLog(*flog);
    EXPECT_THROW(b.CompruebaTablas(), EErrorBD) << k.por_que;
    EXPECT_FALSE(b.GrabarLectura("COM3", "600", "611", *log_modem)) << k.por_que;
  }
  EXPECT_EQ(LeerTodo(carpeta.ruta() + "fichero"), "x") << "never overwritten";
}

TEST_P(BaseDatos, GrabarLecturaGuardaLosValores) {
  CrearEsquema();
  struct Caso {
    std::string puerto, tel, ter;
  } casos[] = {
      {"COM3", "600111222", "611222333"},
      {"COM4", "", "611222333"},                                // hidden number
      {"COM5", "+34600111222", ""},                             // SIM without own number
      {"CO'M", "6'00", "O'Neil"},                               // apostrophes
      {"COM12", "12345678901234567890", "09876543210987654321"}, // the limits
      {"'", "''", "'; drop table x;--"},
  };
  // Every value, apostrophes and the SQL-like text included, must come back unchanged; "COM12" and
  // the 20-digit numbers sit exactly at the column limits.
  for (const auto& k : casos)
    EXPECT_TRUE(bd->GrabarLectura(k.puerto, k.tel, k.ter, *log_modem))
        << k.puerto << "\n" << TextoLog(*log_modem);
  const auto filas = Contactos();
  ASSERT_EQ(filas.size(), std::size(casos));
  for (size_t i = 0; i < filas.size(); ++i) {
    const auto& f = filas[i];
    EXPECT_EQ(f[0].entero, static_cast<int64_t>(i + 1));
    EXPECT_EQ(f[1].texto, kFhLlamada);
    EXPECT_EQ(f[2].texto, casos[i].puerto);
    EXPECT_EQ(f[3].texto, casos[i].ter);
    EXPECT_EQ(f[4].texto, casos[i].tel);
    // The clock is never advanced here, so every row carries kFhLlamada and its UTC offset, and
    // ids run from 1 in the order of the cases.
    EXPECT_EQ(f[5].entero, DiferenciaUTC(kLlamada));
    // WEB and IDWEB stay NULL and INTENTOS 0 until the upload touches the row.
    EXPECT_TRUE(f[6].nulo);
    EXPECT_TRUE(f[7].nulo);
    EXPECT_EQ(f[8].entero, 0);
  }
  EXPECT_EQ(TextoLog(*log_modem), "");
  EXPECT_FALSE(Existe(bd->RutaDiario()));
}

TEST_P(BaseDatos, ValoresDemasiadoLargosSeRechazan) {
  CrearEsquema();
  // 21 characters, one over the 20 of TEL and TER; "COM123" is one over the 5 of PUERTO.
  const std::string n21 = "123456789012345678901";
  struct Caso {
    std::string puerto, tel, ter;
  } casos[] = {
      {"COM123", "600", "611"},
      {"COM3", n21, "611"},
      {"COM3", "600", n21},
  };
  const std::string utc = std::to_string(DiferenciaUTC(kLlamada));
  for (const auto& k : casos) {
    EXPECT_FALSE(bd->GrabarLectura(k.puerto, k.tel, k.ter, *log_modem));
    // The log must end with the insert as text, values quoted in the column order puerto, fh, ter,
    // tel, utc, e.g. ('COM123', '3.5.2014 09:07:02.045', '611', '600', followed by the offset
    // unquoted.
    const std::string linea_sql = "(SQL: \"insert into contactos (puerto, fh, ter, tel, utc) "
                                  "values ('" + k.puerto + "', '" + kFhLlamada + "', '" + k.ter +
                                  "', '" + k.tel + "', " + utc + ")\r\n\")\r\n";
    const std::string log = TextoLog(*log_modem);
    // rfind because the modem log accumulates over the cases, so the latest error belongs to the
    // current one.
    const auto pos = log.rfind("] Error en GrabarLectura: ");
    ASSERT_NE(pos, std::string::npos) << log;
    EXPECT_NE(log.find("truncation", pos), std::string::npos) << log;
    EXPECT_EQ(log.substr(log.size() - linea_sql.size()), linea_sql) << log;
  }
  EXPECT_TRUE(Contactos().empty());
  EXPECT_FALSE(Existe(bd->RutaDiario())) << "refused values are not kept for later";
}

TEST_P(BaseDatos, TreintaYDosHilosAlaVez) {
  CrearEsquema();
  // 128 rows; ports run from "COM0" to "COM31", all within the five characters of PUERTO.
  constexpr int kHilos = 32, kPorHilo = 4;
  std::vector<std::thread> hilos;
  std::atomic<int> fallos{0};
  for (int h = 0; h < kHilos; ++h)
    hilos.emplace_back([&, h] {
      for (int i = 0; i < kPorHilo; ++i)
        if (!bd->GrabarLectura("COM" + std::to_string(h), std::to_string(i), "611", *log_modem))
          ++fallos;
    });
  for (auto& t : hilos) t.join();
  EXPECT_EQ(fallos.load(), 0) << TextoLog(*log_modem);
  const auto filas = Contactos();
  ASSERT_EQ(filas.size(), static_cast<size_t>(kHilos * kPorHilo));
  // Rows come in id order, so ids 1 to 128 at positions 0 to 127 mean no id was repeated or
  // skipped.
  for (size_t i = 0; i < filas.size(); ++i)
    EXPECT_EQ(filas[i][0].entero, static_cast<int64_t>(i + 1)) << "unique and without gaps";
}

TEST_P(BaseDatos, SentenciasDeLaSubida) {
  CrearEsquema();
  for (int i = 0; i < 25; ++i) {
    // Each call is one second later than the last, so id 1 is at kLlamada + 1000 ms and id k at
    // kLlamada + k seconds.
    reloj.Avanzar(milliseconds(1000));
    // i % 5 == 4 leaves the telephone empty for i = 4, 9, 14, 19, 24, that is ids 5 to 25 in steps
    // of five.
    ASSERT_TRUE(bd->GrabarLectura("COM3", i % 5 == 4 ? "" : std::to_string(600 + i), "611",
                                  *log_modem));
  }
  // Each committed call rang the upload's doorbell.
  EXPECT_TRUE(bd->AvisoNuevos().Tomar());
  // A second Tomar finds nothing: 25 rings leave a single pending notice.
  EXPECT_FALSE(bd->AvisoNuevos().Tomar());
  // 25 rows, ids 5, 10, 15, 20, 25 without a caller: 20 uploadable.
  auto p = bd->LeerPendientes(10);
  // The argument acts as an attempt limit, as the counts below show; 20 rows are eligible yet only
  // 10 come back, so the read is capped below that.
  ASSERT_EQ(p.size(), 10u);
  std::vector<int64_t> ids;
  for (const auto& x : p) ids.push_back(x.id);
  EXPECT_EQ(ids, (std::vector<int64_t>{1, 2, 3, 4, 6, 7, 8, 9, 11, 12}));
  EXPECT_EQ(p[0].tel, "600");
  EXPECT_EQ(p[0].ter, "611");
  EXPECT_EQ(p[0].utc, DiferenciaUTC(kLlamada));
  EXPECT_EQ(p[0].intentos, 0);
  // fh_texto is the database's text of FH and fh the same moment as an instant, one second after
  // kLlamada for id 1.
  EXPECT_EQ(p[0].fh_texto, FormatearFecha("d.m.yyyy HH:nn:ss.zzz", kLlamada + milliseconds(1000)));
  EXPECT_EQ(p[0].fh, kLlamada + milliseconds(1000));

  // Three attempts on id 1 reach the limit of 3 used below; MarcarEnviado sets WEB and stores the
  // remote id in IDWEB.
  for (int i = 0; i < 3; ++i) bd->SumarIntento(1);
  bd->MarcarEnviado(2, 987654321012);
  const auto filas = Contactos();
  EXPECT_EQ(filas[0][8].entero, 3);
  EXPECT_FALSE(filas[1][6].nulo);
  EXPECT_EQ(filas[1][7].entero, 987654321012);

  p = bd->LeerPendientes(3);  // record 1 is exhausted at 3, record 2 sent
  ASSERT_FALSE(p.empty());
  EXPECT_EQ(p[0].id, 3);
  EXPECT_EQ(bd->LeerPendientes(0).size(), 0u);
  // All of them counted, not a batch's 10: 20 uploadable, record 2 sent,
  // record 1 out once the limit is 3.
  EXPECT_EQ(bd->ContarPendientes(10), 19);
  // 19 minus id 1, whose 3 attempts reach a limit of 3, gives 18; a limit of 0 leaves out every
  // row.
  EXPECT_EQ(bd->ContarPendientes(3), 18);
  EXPECT_EQ(bd->ContarPendientes(0), 0);

  // A batch's attempts in one statement; the other rows are left alone.
  bd->SumarIntentos({3, 4, 6});
  bd->SumarIntentos({3});
  // Checked after TerminarLote, tras[k] being id k+1: id 3 got one attempt from each call, ids 4
  // and 6 one, ids 5 and 7 none.
  bd->TerminarLote();
  const auto tras = Contactos();
  EXPECT_EQ(tras[2][8].entero, 2);
  EXPECT_EQ(tras[3][8].entero, 1);
  EXPECT_EQ(tras[4][8].entero, 0);  // id 5
  EXPECT_EQ(tras[5][8].entero, 1);
  EXPECT_EQ(tras[6][8].entero, 0);

  // Several marks in one commit.
  bd->MarcarEnviados({{3, 5000000003}, {4, 5000000004}});
  bd->TerminarLote();
  const auto marcadas = Contactos();
  EXPECT_EQ(marcadas[2][7].entero, 5000000003);
  EXPECT_EQ(marcadas[3][7].entero, 5000000004);
  EXPECT_FALSE(marcadas[3][6].nulo);
  EXPECT_TRUE(marcadas[5][6].nulo);
  EXPECT_EQ(bd->LeerPendientes(3).front().id, 6);  // 1 exhausted, 2 to 4 sent, 5 without a caller
}

TEST_P(BaseDatos, SinBaseDeDatosLasLlamadasEsperanEnElDiario) {
  std::vector<std::string> fh;
  // Without CrearBD there is no file, so each call fails into the journal; the clock moves 1.5 s
  // first so the three moments differ.
  for (int i = 0; i < 3; ++i) {
    reloj.Avanzar(milliseconds(1500));
    fh.push_back(FormatearFecha("d.m.yyyy HH:nn:ss.zzz", reloj.Ahora()));
    EXPECT_FALSE(bd->GrabarLectura("COM3", "60" + std::to_string(i), "611", *log_modem));
  }
  EXPECT_FALSE(bd->AvisoNuevos().Tomar()) << "nothing committed, nothing to upload";
  const std::string log = TextoLog(*log_modem);
  EXPECT_NE(log.find("] Error en GrabarLectura: "), std::string::npos) << log;
  EXPECT_NE(log.find("] Contacto guardado en \"" + bd->RutaDiario() + "\""), std::string::npos);
  // Reading the journal does not consume its entries, as the later reads show.
  ASSERT_EQ(bd->Diario().Leer().size(), 3u);

  reloj.Avanzar(milliseconds(60000));  // the database comes back a minute later
  CrearEsquema();
  // The replay inserts the three oldest first at their journaled moments rather than the clock's,
  // deletes the journal and logs the count.
  EXPECT_EQ(bd->VolcarPendientes(), 3);
  EXPECT_TRUE(bd->AvisoNuevos().Tomar()) << "the replayed calls wake the upload";
  const auto filas = Contactos();
  ASSERT_EQ(filas.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(filas[i][1].texto, fh[i]) << "the original moment, oldest first";
    EXPECT_EQ(filas[i][4].texto, "60" + std::to_string(i));
    EXPECT_EQ(filas[i][5].entero, DiferenciaUTC(kLlamada));
  }
  EXPECT_FALSE(Existe(bd->RutaDiario()));
  EXPECT_NE(TextoLog(*flog).find("] Contactos pendientes insertados en la base de datos: 3\r\n"),
            std::string::npos);
  // A second pass finds no journal and inserts nothing.
  EXPECT_EQ(bd->VolcarPendientes(), 0);
  EXPECT_EQ(Contactos().size(), 3u);
}

TEST_P(BaseDatos, VolcadoCortadoNoDuplica) {
  for (int i = 0; i < 4; ++i) {
    reloj.Avanzar(milliseconds(10));
    EXPECT_FALSE(bd->GrabarLectura("COM3", "60" + std::to_string(i), "611", *log_modem));
  }
  CrearEsquema();
  int vistos = 0;
  // Returning false stops the replay: the first insert gives 1 < 2 and goes on, the second gives 2
  // < 2 and stops, leaving two rows in and all four entries in the journal.
  bd->prueba_tras_insertar = [&](const TLlamada&) { return ++vistos < 2; };
  bd->VolcarPendientes();  // "crashes" after the second insert, before the journal is cut
  EXPECT_EQ(Contactos().size(), 2u);
  EXPECT_EQ(bd->Diario().Leer().size(), 4u);

  auto otra = Nueva(GetParam());  // the service after its restart
  // The new object inserts only the two calls not yet stored and returns 2, so no row appears
  // twice.
  EXPECT_EQ(otra->VolcarPendientes(), 2);
  const auto filas = Contactos();
  ASSERT_EQ(filas.size(), 4u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(filas[i][4].texto, "60" + std::to_string(i));
  EXPECT_FALSE(Existe(bd->RutaDiario()));
}

TEST_P(BaseDatos, LlamadaApuntadaAntesDeColgar) {
  CrearEsquema();
  // Written down before the hang-up: durable in the journal, its moment fixed.
  const std::string fh = FormatearFecha("d.m.yyyy HH:nn:ss.zzz", reloj.Ahora());
  const TLlamada a =
      bd->ApuntarLectura(TLlamada{.puerto = "COM3", .telefono = "600111222", .terminal = "611"}, *log_modem);
  EXPECT_FALSE(a.clave.empty());
  EXPECT_EQ(a.fh, fh);
  EXPECT_EQ(a.puerto, "COM3");
  EXPECT_EQ(a.telefono, "600111222");
  EXPECT_EQ(a.terminal, "611");
  ASSERT_EQ(bd->Diario().Leer().size(), 1u);
  EXPECT_EQ(bd->Diario().Leer()[0].clave, a.clave);
  EXPECT_EQ(bd->Diario().Leer()[0].telefono, "600111222");
  EXPECT_EQ(bd->Diario().Leer()[0].terminal, "611");
  // A control pass meanwhile leaves it to the modem.
  EXPECT_EQ(bd->VolcarPendientes(), 0);
  EXPECT_TRUE(Contactos().empty());
  reloj.Avanzar(milliseconds(300));  // the hang-up
  // 300 ms later, yet the row keeps the fh fixed by ApuntarLectura, not the moment of the hang-up.
  ASSERT_TRUE(bd->GrabarLecturaApuntada(a, *log_modem)) << TextoLog(*log_modem);
  EXPECT_FALSE(Existe(bd->RutaDiario())) << "forgotten once the row is in";
  auto filas = Contactos();
  ASSERT_EQ(filas.size(), 1u);
  EXPECT_EQ(filas[0][1].texto, fh);

  // The service dies between the hang-up and the insert: the next start
  // inserts the call once, and a later pass does not again.
  const TLlamada b =
      bd->ApuntarLectura(TLlamada{.puerto = "COM4", .telefono = "", .terminal = "622"}, *log_modem);
  // A separate object stands for the restarted service: it replays the call bd noted but never
  // inserted, and its second pass finds nothing.
  auto tras_reinicio = Nueva(GetParam());
  EXPECT_EQ(tras_reinicio->VolcarPendientes(), 1);
  EXPECT_EQ(tras_reinicio->VolcarPendientes(), 0);
  filas = Contactos();
  ASSERT_EQ(filas.size(), 2u);
  EXPECT_EQ(filas[1][2].texto, "COM4");
  EXPECT_EQ(filas[1][1].texto, b.fh);
  EXPECT_FALSE(Existe(bd->RutaDiario()));

  // Committed but not yet forgotten when the service died: the replay finds
  // the row and does not insert it again.
  const TLlamada c =
      bd->ApuntarLectura(TLlamada{.puerto = "COM5", .telefono = "600", .terminal = "633"}, *log_modem);
  bd->Conectar()->Ejecutar(kSqlInsertarContacto, TBaseDatosFirebird::ValoresInsercion(c));
  // The replay finds the row already there, drops the journal entry without a second insert and
  // returns 0.
  EXPECT_EQ(Nueva(GetParam())->VolcarPendientes(), 0);
  EXPECT_EQ(Contactos().size(), 3u);
  EXPECT_FALSE(Existe(bd->RutaDiario()));
}

TEST_P(BaseDatos, LlamadaApuntadaSinBaseDeDatosEsperaEnElDiario) {
  const TLlamada a =
      bd->ApuntarLectura(TLlamada{.puerto = "COM3", .telefono = "600", .terminal = "611"}, *log_modem);
  reloj.Avanzar(milliseconds(300));
  // No database: the insert fails and the call stays under the entry ApuntarLectura wrote, so the
  // journal still holds one.
  EXPECT_FALSE(bd->GrabarLecturaApuntada(a, *log_modem));
  EXPECT_NE(TextoLog(*log_modem).find("] Contacto guardado en \"" + bd->RutaDiario() + "\""),
            std::string::npos);
  ASSERT_EQ(bd->Diario().Leer().size(), 1u) << "kept once, not a second time";
  CrearEsquema();
  EXPECT_EQ(bd->VolcarPendientes(), 1);
  const auto filas = Contactos();
  ASSERT_EQ(filas.size(), 1u);
  EXPECT_EQ(filas[0][1].texto, a.fh) << "the moment written down before the hang-up";
  EXPECT_FALSE(Existe(bd->RutaDiario()));

  // Values the database refuses are not kept for later.
  const TLlamada largo =
      bd->ApuntarLectura(TLlamada{.puerto = "COM123", .telefono = "600", .terminal = "611"}, *log_modem);
  EXPECT_FALSE(bd->GrabarLecturaApuntada(largo, *log_modem));
  EXPECT_FALSE(Existe(bd->RutaDiario()));
}

// Calls of many modems at once: those that arrive while a batch is being
// committed go in together in the next one, each exactly once, and the
// journal forgets them all.
TEST_P(BaseDatos, LlamadasSimultaneasEnUnLote) {
  CrearEsquema();
  constexpr size_t kModems = 24;
  // 24 calls through LlamadasJuntas: one alone, then 23 held behind its commit.
  const auto ok = LlamadasJuntas(Puertos(kModems));
  EXPECT_EQ(lotes_confirmados, 2) << "the first call, then the other 23 in one transaction";
  CadaLlamadaUnaFila(ok);
  EXPECT_EQ(bd->VolcarPendientes(), 0);
  EXPECT_EQ(Contactos().size(), kModems);
}

// One call of a batch with a value the database refuses: the others are
// stored, and only the refused one says so, in its own modem's log; it is not
// kept for later.
TEST_P(BaseDatos, UnaLlamadaRechazadaNoHundeSuLote) {
  CrearEsquema();
  auto puertos = Puertos(8);
  puertos[4] = "COM123";  // PUERTO holds five characters
  const auto ok = LlamadasJuntas(puertos);
  // Seven telephone numbers, one per accepted call; Tel(4) must be absent.
  const auto filas = FilasPorTel();
  EXPECT_EQ(filas.size(), 7u);
  for (size_t i = 0; i < puertos.size(); ++i) {
    const std::string log = TextoLog(*logs_modems[i]);
    if (i == 4) {
      EXPECT_FALSE(ok[i]);
      EXPECT_EQ(filas.count(Tel(i)), 0u);
      EXPECT_NE(log.find("] Error en GrabarLectura: "), std::string::npos) << log;
      // The error and the statement go only to the refused call's own modem log; the other logs
      // stay empty.
      EXPECT_NE(log.find("(SQL: \"insert into contactos (puerto, fh, ter, tel, utc) values ('COM123', "),
                std::string::npos)
          << log;
      EXPECT_EQ(log.find("Contacto guardado"), std::string::npos) << log;
    } else {
      EXPECT_TRUE(ok[i]) << i;
      EXPECT_EQ(filas.count(Tel(i)) ? filas.at(Tel(i)) : 0, 1) << Tel(i);
      EXPECT_EQ(log, "") << i;
    }
  }
  EXPECT_FALSE(Existe(bd->RutaDiario())) << "the refused call is not kept";
}

// Each BaseDatos case runs as .../Embebido and .../Servidor; the server ones skip when no server
// is there.
INSTANTIATE_TEST_SUITE_P(Modos, BaseDatos,
                         ::testing::Values(TModoAccesoFB::embebido, TModoAccesoFB::servidor),
                         Nombre);

// A journal that cannot be written: the call keeps its moment (the insert
// after the hang-up uses it) but no key, so that nothing later takes it for
// a journaled call and tells the log it waits there.
TEST(ApuntarLectura, DiarioQueNoSeEscribeNoDejaClave) {
  TCarpetaPrueba carpeta;
  TRelojSimulado reloj{kLlamada};
  TFLog flog("MAIN", carpeta.ruta(), reloj);
  TFLog log_modem("COM3", carpeta.ruta(), reloj);
  // A regular file where the folder of the database should be.
  TBaseDatosFirebird bd("/proc/version/data.fdb", flog, [] { return PasswordPruebas(); }, reloj);
  const TLlamada a =
      bd.ApuntarLectura(TLlamada{.puerto = "COM3", .telefono = "600111222", .terminal = "611"}, log_modem);
  EXPECT_TRUE(a.clave.empty()) << a.clave;
  // The moment still comes from the clock, unadvanced, so it is kFhLlamada.
  EXPECT_EQ(a.fh, kFhLlamada);
  EXPECT_EQ(a.telefono, "600111222");
  EXPECT_EQ(a.terminal, "611");
  EXPECT_NE(TextoLog(log_modem).find("] Error en GrabarLectura -> Diario: "), std::string::npos)
      << TextoLog(log_modem);
}

// Calls that ring together on many modems are written down side by side:
// while the first one's flush is under way, the others write their lines
// and then share the next flush; none waits for another's.
TEST(ApuntarLectura, LlamadasJuntasNoEsperanUnaPorOtra) {
  TCarpetaPrueba carpeta;
  TRelojSimulado reloj{kLlamada};
  TFLog flog("MAIN", carpeta.ruta(), reloj);
  TBaseDatosFirebird bd(carpeta.ruta() + "/data.fdb", flog, [] { return PasswordPruebas(); }, reloj);
  constexpr size_t kModems = 8;
  std::atomic<int> sincronizaciones{0};
  std::atomic<bool> todas_escritas{false};
  // Runs at each journal flush; the first holds, polling every 1 ms for up to 10 s, until all
  // eight entries are written, and records whether they were.
  bd.Diario().prueba_al_sincronizar = [&] {
    // The first flush holds until every other call has written its line.
    if (sincronizaciones++ == 0)
      todas_escritas = EsperarHasta([&] { return bd.Diario().Leer().size() == kModems; },
                                    std::chrono::seconds(10), std::chrono::milliseconds(1));
  };
  std::vector<std::unique_ptr<TFLog>> logs;
  for (size_t i = 0; i < kModems; ++i)
    logs.push_back(std::make_unique<TFLog>("COM" + std::to_string(3 + i), carpeta.ruta(), reloj));
  std::vector<TLlamada> apuntadas(kModems);
  std::vector<std::thread> hilos;
  for (size_t i = 0; i < kModems; ++i)
    hilos.emplace_back([&, i] {
      apuntadas[i] = bd.ApuntarLectura(
          TLlamada{.puerto = "COM" + std::to_string(3 + i), .telefono = "600", .terminal = "611"}, *logs[i]);
    });
  for (auto& h : hilos) h.join();
  EXPECT_TRUE(todas_escritas) << "the other calls waited for the first one's flush to write their lines";
  EXPECT_LE(sincronizaciones, 2) << "the first call's flush and one shared by the rest";
  std::set<std::string> claves;
  for (const auto& a : apuntadas) claves.insert(a.clave);
  // Eight distinct, non-empty keys: every call was journaled under a key of its own.
  EXPECT_EQ(claves.size(), kModems);
  EXPECT_EQ(claves.count(""), 0u);
  EXPECT_EQ(bd.Diario().Leer().size(), kModems);
  // Nothing logged for any modem means no call hit a journal error.
  for (size_t i = 0; i < kModems; ++i) EXPECT_EQ(TextoLog(*logs[i]), "") << i;
}

TEST(TextoInsercion, DoblaLosApostrofos) {
  // Each apostrophe is doubled: CO'M becomes 'CO''M' and 6''0 becomes '6''''0'; the empty terminal
  // stays '', and utc goes in unquoted as -3.
  EXPECT_EQ(TBaseDatosFirebird::TextoInsercion(TLlamada{.puerto = "CO'M",
                                                        .telefono = "6''0",
                                                        .terminal = "",
                                                        .fh = "3.5.2014 09:07:02.045",
                                                        .utc = -3}),
            "insert into contactos (puerto, fh, ter, tel, utc) values ('CO''M', "
            "'3.5.2014 09:07:02.045', '', '6''''0', -3)");
}

// The tests' server is stopped and started again: the calls of the stop wait
// in the journal and go in once, even when the replay is cut short.
class ServidorLocal : public BaseBD, public ::testing::Test {
 protected:
  // Unlike BaseDatos, the server is probed afresh for every case; each case picks its mode later
  // through Preparar.
  void SetUp() override {
    const std::string motivo = ServidorNoDisponible();
    if (!motivo.empty()) GTEST_SKIP() << motivo;
  }
  // A case that stopped the server leaves it running for the next.
  void TearDown() override { ArrancarServidor(); }
  // This process's attachments to the server, but the one asking.
  int64_t Propias() {
    // mon$remote_pid is the client's process id, so these are this process's attachments, the
    // asking connection left out.
    const auto f = bd->Conectar()->Consultar(
        "select count(*) from mon$attachments where mon$attachment_id <> current_connection "
        "and mon$remote_pid = ?",
        {static_cast<int64_t>(getpid())}, true);
    return f.at(0).at(0).entero;
  }
  // The server drops them, as a restart or an administrator would.
  void CortarPropias() {
    // Deleting rows of mon$attachments makes the server end those attachments; the one running the
    // delete is spared.
    bd->Conectar()->Ejecutar(
        "delete from mon$attachments where mon$attachment_id <> current_connection "
        "and mon$remote_pid = ?",
        {static_cast<int64_t>(getpid())});
  }
};

TEST_F(ServidorLocal, ParadaYArranqueSinPerderLlamadas) {
  Preparar(TModoAccesoFB::servidor);
  CrearEsquema();
  // One call is committed while the server is up, as id 1.
  ASSERT_TRUE(bd->GrabarLectura("COM3", "600", "611", *log_modem));

  // While the server is down each call fails into the journal, 250 ms apart.
  ASSERT_TRUE(DetenerServidor());
  EXPECT_FALSE(bd->CompruebaConexion());
  for (int i = 1; i <= 3; ++i) {
    reloj.Avanzar(milliseconds(250));
    EXPECT_FALSE(bd->GrabarLectura("COM3", "60" + std::to_string(i), "611", *log_modem));
  }
  EXPECT_EQ(bd->VolcarPendientes(), 0) << "nothing to do while the server is down";
  ASSERT_EQ(bd->Diario().Leer().size(), 3u);

  ASSERT_TRUE(ArrancarServidor());
  ASSERT_TRUE(bd->CompruebaConexion());
  // The replay stops after its first insert, so one journaled call gets in; the separate object
  // then inserts the other two.
  bd->prueba_tras_insertar = [](const TLlamada&) { return false; };
  bd->VolcarPendientes();
  auto otra = Nueva(TModoAccesoFB::servidor);
  EXPECT_EQ(otra->VolcarPendientes(), 2);
  const auto filas = Contactos();
  ASSERT_EQ(filas.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(filas[i][0].entero, static_cast<int64_t>(i + 1));
    EXPECT_EQ(filas[i][4].texto, "60" + std::to_string(i));
    // Row i is at kLlamada + 250·i ms: row 0 is the call before the stop, rows 1 to 3 the
    // journaled ones at 250, 500 and 750 ms.
    EXPECT_EQ(filas[i][1].texto, FormatearFecha("d.m.yyyy HH:nn:ss.zzz",
                                                kLlamada + milliseconds(250 * i)));
  }
  EXPECT_FALSE(Existe(bd->RutaDiario()));
}

// The modems' calls share one attachment to the server; one that the server
// dropped is made again once, and the call goes in without the journal.
TEST_F(ServidorLocal, LasLlamadasCompartenUnaConexionQueSeRehace) {
  Preparar(TModoAccesoFB::servidor);
  CrearEsquema();
  ASSERT_TRUE(bd->GrabarLectura("COM3", "601", "611", *log_modem)) << TextoLog(*log_modem);
  ASSERT_TRUE(bd->GrabarLectura("COM4", "602", "611", *log_modem)) << TextoLog(*log_modem);
  // Two calls, and a single attachment of this process besides the asking one.
  EXPECT_EQ(Propias(), 1);
  CortarPropias();
  EXPECT_EQ(Propias(), 0);
  // After the cut the next call attaches again and succeeds without touching the journal or the
  // modem log.
  ASSERT_TRUE(bd->GrabarLectura("COM5", "603", "611", *log_modem)) << TextoLog(*log_modem);
  EXPECT_EQ(Propias(), 1);
  EXPECT_EQ(Contactos().size(), 3u);
  EXPECT_EQ(TextoLog(*log_modem), "");
  EXPECT_FALSE(Existe(bd->RutaDiario()));
}

// The upload's statements share one attachment, kept from one batch to the
// next through the server and made again when the server dropped it.
TEST_F(ServidorLocal, LaSubidaMantieneSuConexion) {
  Preparar(TModoAccesoFB::servidor);
  CrearEsquema();
  ASSERT_TRUE(bd->GrabarLectura("COM3", "601", "611", *log_modem)) << TextoLog(*log_modem);
  const auto base = Propias();  // the modems' attachment
  for (int i = 0; i < 3; ++i) {
    // Each round reads the one pending row, adds an attempt and ends the batch.
    ASSERT_EQ(bd->LeerPendientes(10).size(), 1u);
    bd->SumarIntentos({1});
    bd->TerminarLote();
  }
  // One more attachment than after the modem call: the upload kept a single one across the three
  // rounds.
  EXPECT_EQ(Propias(), base + 1);
  CortarPropias();
  // The cut ended both attachments; MarcarEnviado attaches again, so one remains.
  bd->MarcarEnviado(1, 77);
  EXPECT_EQ(Propias(), 1);
  const auto filas = Contactos();
  EXPECT_EQ(filas[0][7].entero, 77);
  // The three rounds left INTENTOS at 3, and the mark stored 77 as IDWEB.
  EXPECT_EQ(filas[0][8].entero, 3);
}

// The server stops while a batch is being committed: every call of the batch
// waits in the journal, with its modem's usual lines, and goes in once when
// the server is back.
TEST_F(ServidorLocal, ServidorParadoDuranteUnLote) {
  Preparar(TModoAccesoFB::servidor);
  CrearEsquema();
  constexpr size_t kModems = 8;
  bool parado = false;
  const auto ok = LlamadasJuntas(Puertos(kModems), [&](int k) {
    // k == 2 is the commit of the batch of seven queued calls; the server stops just before it.
    if (k == 2) parado = DetenerServidor();
  });
  ASSERT_TRUE(parado);
  // The first call committed on its own before the stop.
  EXPECT_TRUE(ok[0]) << TextoLog(*logs_modems[0]);
  for (size_t i = 1; i < kModems; ++i) {
    EXPECT_FALSE(ok[i]) << i;
    const std::string log = TextoLog(*logs_modems[i]);
    EXPECT_NE(log.find("] Error en GrabarLectura: "), std::string::npos) << log;
    // Each of the other seven writes both the error and the journal line to its own modem log.
    EXPECT_NE(log.find("] Contacto guardado en \"" + bd->RutaDiario() + "\""), std::string::npos) << log;
  }
  const auto diario = bd->Diario().Leer();
  EXPECT_EQ(diario.size(), kModems - 1) << "each call of the batch once";
  EXPECT_EQ(bd->VolcarPendientes(), 0) << "nothing to do while the server is down";

  ASSERT_TRUE(ArrancarServidor());
  // With the server back, the replay inserts the seven, and a second pass has none.
  EXPECT_EQ(bd->VolcarPendientes(), static_cast<int>(kModems - 1));
  EXPECT_EQ(bd->VolcarPendientes(), 0);
  const auto filas = FilasPorTel();
  EXPECT_EQ(filas.size(), kModems);
  for (size_t i = 0; i < kModems; ++i) EXPECT_EQ(filas.count(Tel(i)) ? filas.at(Tel(i)) : 0, 1) << Tel(i);
  EXPECT_FALSE(Existe(bd->RutaDiario()));
}

// The server drops the shared attachment while a batch is being committed:
// the batch attaches again once and goes in whole, each call once, without
// the journal.
TEST_F(ServidorLocal, ConexionCortadaDuranteUnLoteSeRehace) {
  Preparar(TModoAccesoFB::servidor);
  CrearEsquema();
  constexpr size_t kModems = 8;
  const auto ok = LlamadasJuntas(Puertos(kModems), [&](int k) {
    // Cutting at the second commit makes that batch meet a dropped attachment; lotes_confirmados
    // reaching 3 means the hook ran once more for the retry on a new one.
    if (k != 2) return;
    CortarPropias();
  });
  EXPECT_EQ(lotes_confirmados, 3) << "the second batch was committed on a new attachment";
  CadaLlamadaUnaFila(ok);
}

TEST_F(ServidorLocal, AutomaticoPasaAlMotorEmbebidoYVuelve) {
  // automatico starts on the server while it answers.
  Preparar(TModoAccesoFB::automatico);
  CrearEsquema();
  EXPECT_EQ(bd->ProveedorActual(), TProveedorFB::servidor);
  ASSERT_TRUE(DetenerServidor());
  // With the server stopped the calls still succeed, now through the embedded engine.
  EXPECT_TRUE(bd->GrabarLectura("COM3", "601", "611", *log_modem)) << TextoLog(*log_modem);
  EXPECT_TRUE(bd->GrabarLectura("COM3", "602", "611", *log_modem));
  EXPECT_EQ(bd->ProveedorActual(), TProveedorFB::embebido);
  ASSERT_TRUE(ArrancarServidor());
  // Once the server answers again, the next call goes back to it.
  EXPECT_TRUE(bd->GrabarLectura("COM3", "603", "611", *log_modem));
  EXPECT_EQ(bd->ProveedorActual(), TProveedorFB::servidor);
  EXPECT_EQ(Contactos().size(), 3u);

  // LogCompleto, because TextoLog drops exactly these provider lines.
  const std::string log = LogCompleto(*flog);
  const std::string servidor = "] Base de datos servida por el servidor Firebird local (Loopback)";
  const std::string embebido = "] Base de datos servida por el motor embebido (Engine12)";
  const auto s1 = log.find(servidor);
  const auto e1 = log.find(embebido);
  const auto s2 = log.rfind(servidor);
  ASSERT_NE(s1, std::string::npos) << log;
  ASSERT_NE(e1, std::string::npos) << log;
  EXPECT_LT(s1, e1);
  // Order server, engine, server; the engine line appears once and the server line exactly twice,
  // since the next one after s1 is s2.
  EXPECT_LT(e1, s2) << "each change once: " << log;
  EXPECT_EQ(log.find(embebido, e1 + 1), std::string::npos) << log;
  EXPECT_EQ(log.find(servidor, s1 + 1), s2) << log;
}

namespace {

// A local TCP port on which nothing accepts: bound, never listening, so a
// connection is refused at once for as long as the object lives.
class TPuertoCerrado {
 public:
  TPuertoCerrado() {
    // SOCK_CLOEXEC keeps the socket out of programs started by exec, such as the socat of
    // TReenvio.
    s_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port stays 0, so bind takes a free port chosen by the kernel, which getsockname reads
    // back.
    bind(s_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t l = sizeof a;
    getsockname(s_, reinterpret_cast<sockaddr*>(&a), &l);
    puerto_ = ntohs(a.sin_port);
  }
  // Closing frees the port again.
  ~TPuertoCerrado() { close(s_); }
  int puerto() const { return puerto_; }

 private:
  int s_ = -1;
  int puerto_ = 0;
};

// The tests' server reached on another port through socat, as a server
// configured on that port would be.
class TReenvio {
 public:
  explicit TReenvio(int puerto) {
    pid_ = fork();
    // The child forwards each connection to the tests' server; if exec fails it leaves with 127
    // through _exit, skipping the exit handlers inherited from the parent.
    if (pid_ == 0) {
      const std::string escucha =
          "TCP-LISTEN:" + std::to_string(puerto) + ",bind=127.0.0.1,reuseaddr,fork";
      const std::string destino = "TCP:127.0.0.1:" + std::to_string(PuertoPruebas());
      execlp("socat", "socat", escucha.c_str(), destino.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    // Listening once a connection is accepted.
    EsperarHasta([&] { return Escucha(puerto); }, std::chrono::seconds(2), std::chrono::milliseconds(20));
  }
  ~TReenvio() {
    if (pid_ > 0) {
      // SIGTERM ends socat and waitpid reaps it, so no child is left behind.
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  static bool Escucha(int puerto) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(puerto));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace

// What the connection test tells the control pass: a file to create, or a
// database that is there but out of reach (which creating would not mend).
TEST(AccesoBD, DistingueInexistenteDeInalcanzable) {
  TCarpetaPrueba carpeta;
  TRelojSimulado reloj{kLlamada};
  TFLog flog("MAIN", carpeta.ruta(), reloj);
  {
    std::ofstream f(carpeta.ruta() + "basura.fdb");
    f << "esto no es una base de datos";
  }
  // Bound but not listening, so any connection to it is refused.
  TPuertoCerrado cerrado;
  const struct {
    const char* caso;
    const char* fichero;
    TModoAccesoFB modo;
    int puerto;
    TAccesoBD esperado;
  } casos[] = {
      {"no file, embedded engine", "data.fdb", TModoAccesoFB::embebido, 0, TAccesoBD::no_existe},
      {"a file that is not a database", "basura.fdb", TModoAccesoFB::embebido, 0, TAccesoBD::inalcanzable},
      {"server down, no file", "data.fdb", TModoAccesoFB::servidor, cerrado.puerto(), TAccesoBD::inalcanzable},
      {"server down, file there", "basura.fdb", TModoAccesoFB::servidor, cerrado.puerto(),
       TAccesoBD::inalcanzable},
      {"automatic with the server down: the engine finds no file", "data.fdb", TModoAccesoFB::automatico,
       cerrado.puerto(), TAccesoBD::no_existe},
  };
  // Server mode reports the database out of reach whether or not the file exists; automatic mode
  // falls back to the engine, which finds no file. bd lives for one pass only, so the lambdas
  // capturing c by reference never outlive it.
  for (const auto& c : casos) {
    TBaseDatosFirebird bd(carpeta.ruta() + c.fichero, flog, [] { return PasswordPruebas(); }, reloj);
    bd.modo = [&c] { return c.modo; };
    bd.puerto_servidor = [&c] { return c.puerto; };
    const TComprobacionBD r = bd.ComprobarAcceso();
    EXPECT_EQ(r.acceso, c.esperado) << c.caso << ": " << r.motivo;
    EXPECT_FALSE(r.motivo.empty()) << c.caso;
    EXPECT_FALSE(bd.CompruebaConexion()) << c.caso;
  }
}

// The server's port comes from the deployment: on a port where nothing
// answers the database is out of reach; once the server answers there, it is
// created and used through it.
TEST(AccesoBD, ServidorEnOtroPuerto) {
  static const std::string motivo = ServidorNoDisponible();
  if (!motivo.empty()) GTEST_SKIP() << motivo;
  TCarpetaPrueba carpeta;
  TRelojSimulado reloj{kLlamada};
  TFLog flog("MAIN", carpeta.ruta(), reloj);
  int puerto;
  {
    // The port comes from a socket closed at the end of this block, so it is free and nothing
    // listens on it until TReenvio binds it.
    TPuertoCerrado libre;
    puerto = libre.puerto();
  }
  TBaseDatosFirebird bd(carpeta.ruta() + "data.fdb", flog, [] { return PasswordPruebas(); }, reloj);
  bd.modo = [] { return TModoAccesoFB::servidor; };
  bd.puerto_servidor = [&] { return puerto; };
  // Nothing answers on the port yet.
  EXPECT_EQ(bd.ComprobarAcceso().acceso, TAccesoBD::inalcanzable);
  TReenvio reenvio(puerto);
  ASSERT_TRUE(TReenvio::Escucha(puerto));
  // Through socat the server answers, but the file is not there yet.
  EXPECT_EQ(bd.ComprobarAcceso().acceso, TAccesoBD::no_existe);
  ASSERT_TRUE(bd.CrearBD()) << LogCompleto(flog);
  bd.CompruebaTablas();
  // Created and with its tables checked, the database is reachable through the server on that
  // port.
  EXPECT_EQ(bd.ComprobarAcceso().acceso, TAccesoBD::disponible);
  EXPECT_EQ(bd.ProveedorActual(), TProveedorFB::servidor);
}
