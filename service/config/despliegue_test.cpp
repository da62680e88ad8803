/*
 * Tests TDespliegue on a deployment file in a folder per test. A private file gives its values,
 * with section names matched regardless of case. A missing key is logged once, and an optional one
 * not at all. An absent file, or one that others can read, gives defaults. Secret values never
 * reach the log.
 */
#include "service/config/despliegue.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/prueba_ficheros.h"
#include "service/log/tflog.h"

namespace fs = std::filesystem;

class Despliegue : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::path(::testing::TempDir()) /
          ("despl_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // Emptied first, so a file left by an earlier run cannot supply keys; FicheroAusente depends
    // on no file being there.
    fs::remove_all(dir);
    fs::create_directories(dir);
    ruta = (dir / "despliegue.ini").string();
    // Cleared so that Log() holds only this test's lines, which lets the once-only counts below
    // hold.
    fs::remove_all(CarpetaLog());
  }
  // One per test: ctest runs the cases of this binary side by side.
  static std::string CarpetaLog() {
    return (fs::path(::testing::TempDir()) /
            ("despl_logs_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name())))
        .string();
  }
  std::string Log() { return LeerTodo(flog.FicheroActual()); }
  fs::path dir;
  std::string ruta;
  TFLog flog{"MAIN", CarpetaLog()};
};

TEST_F(Despliegue, LeeValoresDeFicheroPrivado) {
  std::ofstream(ruta) << "[firebird]\npassword=s3creto\n[plataforma]\nespera=12\n";
  // Mode 0600 carries no group or other read bit, so Obtener's permission check lets the file
  // through.
  chmod(ruta.c_str(), 0600);
  TDespliegue d(ruta, &flog);
  EXPECT_EQ(d.Obtener("FIREBIRD", "password"), "s3creto");
  EXPECT_EQ(d.ObtenerEntero("plataforma", "espera", 30), 12);
  EXPECT_EQ(d.Obtener("correo", "puerto", "465"), "465");
  // The same missing key is asked for twice so the check below can show the warning appears once.
  EXPECT_EQ(d.Obtener("correo", "puerto", "465"), "465");
  const std::string log = Log();
  EXPECT_EQ(log.find("s3creto"), std::string::npos);
  // A missing key is reported once.
  const std::string aviso = "falta la clave [correo] puerto";
  ASSERT_NE(log.find(aviso), std::string::npos);
  // The search restarts one past the first hit; npos there means there is no second copy.
  EXPECT_EQ(log.find(aviso, log.find(aviso) + 1), std::string::npos);
  // An optional key that is missing gives its default without a word.
  EXPECT_EQ(d.ObtenerEntero("firebird", "puerto", 0, true), 0);
  // opcional only silences the warning: a key that exists is still read, giving 12 rather than 30.
  EXPECT_EQ(d.ObtenerEntero("plataforma", "espera", 30, true), 12);
  EXPECT_EQ(Log().find("[firebird] puerto"), std::string::npos);
}

TEST_F(Despliegue, FicheroLegiblePorOtrosSeIgnora) {
  std::ofstream(ruta) << "[firebird]\npassword=s3creto\n";
  // 0644 grants read to group and others, so the key present in the file is ignored and "def"
  // comes back.
  chmod(ruta.c_str(), 0644);
  TDespliegue d(ruta, &flog);
  EXPECT_EQ(d.Obtener("firebird", "password", "def"), "def");
  EXPECT_NE(Log().find("legible por otros usuarios"), std::string::npos);
  EXPECT_EQ(Log().find("s3creto"), std::string::npos);
}

TEST_F(Despliegue, FicheroAusente) {
  TDespliegue d(ruta, &flog);
  EXPECT_EQ(d.Obtener("red", "difusion", "255.255.255.255"), "255.255.255.255");
  EXPECT_NE(Log().find("Fichero de despliegue no disponible"), std::string::npos);
}
