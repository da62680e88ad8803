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

// A copy run by hand keeps everything beside its executable; the package's
// executables (/usr/sbin, /usr/bin) use Debian's places, and nothing under /usr.
TEST(Rutas, CarpetasServicio) {
  struct {
    const char *exe, *configuracion, *datos, *logs, *mapa;
    bool sistema;
  } casos[] = {
      {"/opt/x/_OrbServNimbo", "/opt/x/", "/opt/x/", "/opt/x/logs/", "/opt/x/serialcomm", false},
      {"/home/u/run/_OrbServNimbo", "/home/u/run/", "/home/u/run/", "/home/u/run/logs/",
       "/home/u/run/serialcomm", false},
      {"/usr/sbin/_OrbServNimbo", "/etc/orbanza-nimbo/", "/var/lib/orbanza-nimbo/", "/var/log/orbanza-nimbo/",
       "/etc/orbanza-nimbo/serialcomm", true},
      {"/usr/bin/_OrbServNimbo", "/etc/orbanza-nimbo/", "/var/lib/orbanza-nimbo/", "/var/log/orbanza-nimbo/",
       "/etc/orbanza-nimbo/serialcomm", true},
      // Only those two folders: a copy under /usr/local or in a folder named
      // like them elsewhere is a copy run by hand.
      {"/usr/local/sbin/_OrbServNimbo", "/usr/local/sbin/", "/usr/local/sbin/", "/usr/local/sbin/logs/",
       "/usr/local/sbin/serialcomm", false},
      {"/tmp/usr/sbin/_OrbServNimbo", "/tmp/usr/sbin/", "/tmp/usr/sbin/", "/tmp/usr/sbin/logs/",
       "/tmp/usr/sbin/serialcomm", false},
      {"_OrbServNimbo", "./", "./", "./logs/", "./serialcomm", false},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.exe);
    const TCarpetasServicio r = CarpetasServicio(c.exe);
    EXPECT_EQ(r.configuracion, c.configuracion);
    EXPECT_EQ(r.datos, c.datos);
    EXPECT_EQ(r.logs, c.logs);
    EXPECT_EQ(r.mapa, c.mapa);
    EXPECT_EQ(r.sistema, c.sistema);
  }
}

// A monitor knows the call store's folder: the logs lie beside it in a copy
// run by hand, in /var/log for the package.
TEST(Rutas, CarpetaLogsDeDatos) {
  for (const char* exe : {"/opt/x/_OrbServNimbo", "/usr/sbin/_OrbServNimbo"}) {
    const TCarpetasServicio c = CarpetasServicio(exe);
    EXPECT_EQ(CarpetaLogsDeDatos(c.datos), c.logs) << exe;
  }
}
