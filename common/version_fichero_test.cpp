/*
 * Reads the test binary's own note against the build's version macros, and checks that files
 * without a readable note give "".
 */
#include "common/version_fichero.h"

#include <gtest/gtest.h>

#include <fstream>

#include "common/rutas.h"

// The test binary carries the project's version note, like every program.
TEST(VersionFichero, LeeLaNotaDelEjecutable) {
  const std::string esperado = std::to_string(NIMBO_V_MAJOR) + "." + std::to_string(NIMBO_V_MINOR) +
                               "." + std::to_string(NIMBO_V_RELEASE);
  EXPECT_EQ(VersionFichero(RutaEjecutable()), esperado);
  EXPECT_EQ(VersionFicheroCompleta(RutaEjecutable()),
            esperado + "." + std::to_string(NIMBO_V_BUILD));
}

TEST(VersionFichero, FicherosSinNotaDanTextoVacio) {
  const std::string texto = ::testing::TempDir() + "no_elf.txt";
  std::ofstream(texto) << "not an executable";
  const std::string truncado = ::testing::TempDir() + "truncado.elf";
  // The ELF magic with class bytes but no full header, so reading the header fails.
  std::ofstream(truncado, std::ios::binary) << "\x7f" "ELF\x02\x01\x01";
  for (const std::string& ruta : {texto, truncado, std::string("/bin/true"),
                                  std::string("/nonexistent/file")})
    EXPECT_EQ(VersionFichero(ruta), "") << ruta;
}
