/*
 * Runs TConexionFB against a real Firebird database once per access mode, embedded and server,
 * with the server runs skipped when ServidorNoDisponible gives a reason. Each test creates the
 * database, attaches, and checks one part of the contract: which provider served it, bound values
 * read back, which errors count as data errors, explicit transactions, a file that is not a
 * database, and a prepared statement reused across transactions. A last test checks how the mode
 * text is read.
 */
#include "service/funciones_datos/conexion_fb.h"

#include <gtest/gtest.h>

#include "service/funciones_datos/prueba_firebird.h"

namespace {

class ConexionFB : public ::testing::TestWithParam<TModoAccesoFB> {
 protected:
  void SetUp() override {
    if (GetParam() == TModoAccesoFB::servidor) {
      // A function-local static: the server is asked once per process, and every later server test
      // skips with the same reason.
      static const std::string motivo = ServidorNoDisponible();
      if (!motivo.empty()) GTEST_SKIP() << motivo;
    }
    a.ruta = carpeta.ruta() + "prueba.fdb";
    a.password = PasswordPruebas();
    a.modo = GetParam();
    a.puerto = PuertoPruebas();
  }
  TCarpetaPrueba carpeta;
  TAccesoFB a;
};

// Anything but servidor is named Embebido, which holds because only these two modes are
// instantiated.
std::string Nombre(const ::testing::TestParamInfo<TModoAccesoFB>& i) {
  return i.param == TModoAccesoFB::servidor ? "Servidor" : "Embebido";
}

}  // namespace

TEST_P(ConexionFB, CreaYSirveElProveedorPedido) {
  // automatico is never a parameter, so the provider expected is exactly the mode asked for.
  const TProveedorFB esperado =
      GetParam() == TModoAccesoFB::servidor ? TProveedorFB::servidor : TProveedorFB::embebido;
  EXPECT_EQ(TConexionFB::CrearBaseDatos(a), esperado);
  TConexionFB c(a);
  EXPECT_EQ(c.proveedor(), esperado);
  // The engine itself tells whether a network protocol carried the attachment.
  const auto f = c.Consultar(
      "select rdb$get_context('SYSTEM', 'NETWORK_PROTOCOL') from rdb$database", {}, true);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0][0].nulo, esperado == TProveedorFB::embebido) << f[0][0].texto;
}

TEST_P(ConexionFB, ParametrosYFilas) {
  TConexionFB::CrearBaseDatos(a);
  TConexionFB c(a);
  c.Ejecutar("create table t (a varchar(5), b bigint, f timestamp, n integer)");
  // A quote and non-ASCII letters, a bigint beyond the 32-bit range (±2147483647), a timestamp
  // given as d.m.yyyy text, and a NULL.
  c.Ejecutar("insert into t values (?, ?, ?, ?)",
             {std::string("O'Ñé"), int64_t{-9000000000}, std::string("3.5.2014 09:07:02.045"),
              nullptr});
  const auto f = c.Consultar("select a, b, f, n, char_length(a) from t");
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0][0].texto, "O'Ñé");
  EXPECT_EQ(f[0][1].entero, -9000000000);
  EXPECT_EQ(f[0][2].texto, "3.5.2014 09:07:02.045");
  EXPECT_TRUE(f[0][3].nulo);
  // "O'Ñé" is six UTF-8 bytes; char_length counts characters in the ISO8859_1 column, giving 4.
  EXPECT_EQ(f[0][4].entero, 4) << "stored as four Latin-1 characters";
}

TEST_P(ConexionFB, ErroresDeDatosYDeSentencia) {
  TConexionFB::CrearBaseDatos(a);
  TConexionFB c(a);
  c.Ejecutar("create table t (a varchar(5) not null)");
  struct Caso {
    const char* sql;
    TParametrosFB valores;
    bool de_datos;
  } casos[] = {
      {"insert into t values (?)", {std::string("123456")}, true},
      {"insert into t values (?)", {nullptr}, true},
      {"insert into t values (?)", {std::string("日本")}, true},
      {"insert into noexiste values (?)", {std::string("1")}, false},
      {"insert into t values (?)", {}, false},
  };
  for (const auto& k : casos) {
    try {
      c.Ejecutar(k.sql, k.valores);
      ADD_FAILURE() << k.sql << " should fail";
    } catch (const EErrorBD& e) {
      EXPECT_EQ(e.DeDatos(), k.de_datos) << k.sql << ": " << e.what() << " " << e.sqlstate();
    }
  }
  EXPECT_TRUE(c.Consultar("select * from t").empty()) << "failed statements leave nothing";
}

TEST_P(ConexionFB, TransaccionDeshecha) {
  TConexionFB::CrearBaseDatos(a);
  TConexionFB c(a);
  c.Ejecutar("create table t (a integer)");
  // The undone 1 is gone and the confirmed 2 stays, so exactly one row is read.
  c.Iniciar();
  c.Ejecutar("insert into t values (1)");
  c.Deshacer();
  c.Iniciar();
  c.Ejecutar("insert into t values (2)");
  c.Confirmar();
  const auto f = c.Consultar("select a from t");
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0][0].entero, 2);
}

TEST_P(ConexionFB, FicheroQueNoEsBaseDeDatos) {
  {
    std::FILE* f = std::fopen(a.ruta.c_str(), "w");
    std::fputs("esto no es una base de datos\n", f);
    std::fclose(f);
  }
  EXPECT_THROW(TConexionFB c(a), EErrorBD);
  EXPECT_THROW(TConexionFB::CrearBaseDatos(a), EErrorBD) << "an existing file is never overwritten";
}

TEST_P(ConexionFB, SentenciaPreparadaEnVariasTransacciones) {
  TConexionFB::CrearBaseDatos(a);
  TConexionFB c(a);
  c.Ejecutar("create table t (a varchar(5), b bigint)");
  // Preparing needs a transaction open on the connection; none is open yet.
  EXPECT_THROW(TSentenciaFB(c, "insert into t values (?, ?)"), EErrorBD) << "no transaction open";
  c.Iniciar();
  {
    TSentenciaFB s(c, "insert into t values (?, ?)");
    s.Ejecutar({std::string("uno"), int64_t{1}});
    s.Ejecutar({nullptr, int64_t{2}});
    s.Ejecutar({std::string("O'Ñé"), nullptr});
    try {
      // "largo" has five characters and fits, so its row stays; only "seis.." throws.
      s.Ejecutar({std::string("largo"), int64_t{4}});
      s.Ejecutar({std::string("seis.."), int64_t{5}});
      ADD_FAILURE() << "six characters in a VARCHAR(5)";
    } catch (const EErrorBD& e) {
      EXPECT_TRUE(e.DeDatos()) << e.what();
    }
    EXPECT_THROW(s.Ejecutar({std::string("x")}), EErrorBD) << "one value for two parameters";
    // A refused value leaves the transaction and the statement usable.
    c.Confirmar();
    c.Iniciar();
    s.Ejecutar({std::string("deshe"), int64_t{6}});
    c.Deshacer();
    c.Iniciar();
    s.Ejecutar({std::string("otra"), int64_t{7}});
    c.Confirmar();
    // Confirmar closed the transaction, so the statement has none to run in.
    EXPECT_THROW(s.Ejecutar({std::string("fuera"), int64_t{8}}), EErrorBD) << "transaction closed";
  }
  std::vector<std::string> filas;
  for (const auto& f : c.Consultar("select a, b from t order by b", {}, true))
    filas.push_back((f[0].nulo ? "NULL" : f[0].texto) + " " + (f[1].nulo ? "NULL" : f[1].texto));
  // Ascending order by b puts the NULL first; b = 5 was refused and b = 6 undone, so neither
  // appears.
  EXPECT_EQ(filas, (std::vector<std::string>{"O'Ñé NULL", "uno 1", "NULL 2", "largo 4", "otra 7"}));
}

INSTANTIATE_TEST_SUITE_P(Modos, ConexionFB,
                         ::testing::Values(TModoAccesoFB::embebido, TModoAccesoFB::servidor),
                         Nombre);

// The empty text and any unknown word both give automatico.
TEST(ModoAcceso, Lectura) {
  EXPECT_EQ(LeerModoAcceso("servidor"), TModoAccesoFB::servidor);
  EXPECT_EQ(LeerModoAcceso("embebido"), TModoAccesoFB::embebido);
  EXPECT_EQ(LeerModoAcceso(""), TModoAccesoFB::automatico);
  EXPECT_EQ(LeerModoAcceso("otro"), TModoAccesoFB::automatico);
}
