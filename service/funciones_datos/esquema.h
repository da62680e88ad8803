#pragma once
// The schema of the call store and the service's statements on CONTACTOS.
// The DDL texts are run exactly as written: a database made by any version
// of the service must look the same to the monitor and to isql.
#include <cstddef>
#include <string>

inline constexpr const char* kDdlContactos =
    "CREATE TABLE CONTACTOS (ID BIGINT NOT NULL, FH TIMESTAMP DEFAULT CURRENT_TIMESTAMP NOT "
    "NULL, PUERTO VARCHAR(5) DEFAULT NULL, TER VARCHAR(20) NOT NULL, TEL VARCHAR(20) NOT NULL, "
    "UTC INTEGER DEFAULT 0 NOT NULL, WEB TIMESTAMP DEFAULT NULL, IDWEB BIGINT DEFAULT NULL, "
    "INTENTOS INTEGER DEFAULT 0 NOT NULL, CONSTRAINT PK_CONTACTOS PRIMARY KEY (ID))";
inline constexpr const char* kDdlGenerador = "CREATE GENERATOR GEN_CONTACTOS_ID";
inline constexpr const char* kDdlTrigger =
    "CREATE TRIGGER CONTACTOS_BI FOR CONTACTOS ACTIVE BEFORE INSERT POSITION 0 AS BEGIN IF "
    "(NEW.ID IS NULL) THEN NEW.ID = GEN_ID(GEN_CONTACTOS_ID, 1); END";
inline constexpr const char* kDdlIndice = "CREATE INDEX IDX_CONTACTOS ON CONTACTOS (FH,TER,TEL);";
inline constexpr const char* kDdlPuerto = "ALTER TABLE CONTACTOS ADD PUERTO VARCHAR(5) DEFAULT NULL";
inline constexpr const char* kDdlEstado =
    "CREATE TABLE ESTADO (ELEMENTO VARCHAR(20) NOT NULL, FH TIMESTAMP DEFAULT NULL, PUERTO "
    "VARCHAR(5) DEFAULT NULL, NUMERO VARCHAR(20) NOT NULL, PIN VARCHAR(20) NOT NULL, ESTADO "
    "VARCHAR(20) NOT NULL, CADUCA date NOT NULL, CONSTRAINT PK_ESTADOS PRIMARY KEY (ELEMENTO))";

// User tables (system tables and views left out) and the columns of a table.
inline constexpr const char* kSqlTablas =
    "select trim(rdb$relation_name) from rdb$relations "
    "where coalesce(rdb$system_flag, 0) = 0 and rdb$view_blr is null";
inline constexpr const char* kSqlCampos =
    "select trim(rdb$field_name) from rdb$relation_fields "
    "where upper(trim(rdb$relation_name)) = upper(?)";

// A call: puerto, fh ("d.m.yyyy HH:nn:ss.zzz"), ter, tel, utc. ID comes from
// the trigger, WEB and IDWEB start NULL and INTENTOS 0.
inline constexpr const char* kSqlInsertarContacto =
    "insert into contactos (puerto, fh, ter, tel, utc) values (?, ?, ?, ?, ?)";
// The same call already stored: a replay that was cut short between the
// insert and the journal's truncation must not insert it twice. A modem
// handles one call at a time, so port and millisecond tell calls apart.
inline constexpr const char* kSqlContarContacto =
    "select count(*) from contactos where fh = ? and puerto = ? and ter = ? and tel = ? and "
    "utc = ?";

// Upload thread: pending records (parameter: the attempt limit), one more
// attempt, accepted by the platform (parameters: idweb, id).
inline constexpr const char* kSqlPendientes =
    "select first 10 id, fh, utc, ter, tel, intentos from contactos where (web is null) and "
    "(tel > '') and (intentos < ?) order by id asc";
inline constexpr const char* kSqlContarPendientes =
    "select count(*) from contactos where (web is null) and (tel > '') and (intentos < ?)";
inline constexpr const char* kSqlSumarIntento =
    "update contactos set intentos = intentos + 1 where id = ?";
// One more attempt on n records at once (parameters: their IDs).
inline std::string SqlSumarIntentos(size_t n) {
  std::string sql = "update contactos set intentos = intentos + 1 where id in (";
  for (size_t i = 0; i < n; ++i) sql += i ? ", ?" : "?";
  return sql + ")";
}
inline constexpr const char* kSqlMarcarEnviado =
    "update contactos set web = current_timestamp, idweb = ? where id = ?";
