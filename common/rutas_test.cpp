#include "common/rutas.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>

#include <fcntl.h>
#include <sys/stat.h>
#include <ctime>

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

// The fingerprint moves with every kind of write, even within the same
// second and at the same size, and stays put while nobody writes.
TEST(Rutas, HuellaFicheroCambiaConCadaEscritura) {
  const std::string f = ::testing::TempDir() + "huella_prueba.txt";
  const std::string otro = f + ".nuevo";
  std::remove(f.c_str());
  EXPECT_EQ(HuellaFichero(f), "") << "no file: unknown";
  const auto escribir = [](const std::string& ruta, const char* texto, std::ios::openmode modo) {
    std::ofstream(ruta, std::ios::binary | modo) << texto;
  };
  escribir(f, "abc", std::ios::trunc);
  // Its times a day back: a write within the file system's clock tick of the
  // last one may leave them as they were (see rutas.h).
  const timespec ayer[2] = {{time(nullptr) - 86400, 0}, {time(nullptr) - 86400, 0}};
  const auto envejecer = [&] { ASSERT_EQ(utimensat(AT_FDCWD, f.c_str(), ayer, 0), 0); };
  envejecer();
  std::string antes = HuellaFichero(f);
  ASSERT_NE(antes, "");
  EXPECT_EQ(HuellaFichero(f), antes) << "nothing written";
  struct {
    const char* que;
    std::function<void()> escribir;
  } casos[] = {
      {"same size, other bytes", [&] { escribir(f, "abd", std::ios::trunc); }},
      {"appended", [&] { escribir(f, "e", std::ios::app); }},
      {"replaced by rename", [&] {
         escribir(otro, "abde", std::ios::trunc);
         std::rename(otro.c_str(), f.c_str());
       }},
  };
  for (const auto& c : casos) {
    envejecer();
    antes = HuellaFichero(f);
    c.escribir();
    const std::string ahora = HuellaFichero(f);
    EXPECT_NE(ahora, antes) << c.que;
    EXPECT_EQ(HuellaFichero(f), ahora) << c.que;
    antes = ahora;
  }
  std::remove(f.c_str());
}
