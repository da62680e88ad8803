#include "common/rutas.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

TEST(Rutas, CambiarExtension) {
  struct {
    const char *ruta, *esperado;
  } casos[] = {
      {"/opt/x/_OrbServNimbo", "/opt/x/_OrbServNimbo.ini"},
      {"/opt/x/VisorTelaviso.exe", "/opt/x/VisorTelaviso.ini"},
      {"/opt/x.d/prog", "/opt/x.d/prog.ini"},
      {"/opt/x/.oculto", "/opt/x/.oculto.ini"},
  };
  for (const auto& c : casos) EXPECT_EQ(CambiarExtension(c.ruta, ".ini"), c.esperado);
}

TEST(Rutas, CarpetaProgramaTerminaEnBarra) {
  const std::string c = CarpetaPrograma();
  ASSERT_FALSE(c.empty());
  EXPECT_EQ(c.back(), '/');
  EXPECT_EQ(RutaEjecutable().rfind(c, 0), 0u);
}

TEST(Rutas, ModoDepuracionPorFicheroDpr) {
  const std::string exe = ::testing::TempDir() + "prog_depuracion";
  std::remove((exe + ".dpr").c_str());
  EXPECT_FALSE(ModoDepuracion(exe));
  std::ofstream(exe + ".dpr") << "";
  EXPECT_TRUE(ModoDepuracion(exe));
  std::remove((exe + ".dpr").c_str());
}
