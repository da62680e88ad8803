/*
 * Tests the port-map listing, COM name parsing, signal percentage, UTC offset rounding,
 * installation code and file dates. The MapaSerie fixture gives each test its own map folder and
 * an open pseudo-terminal, so map links lead to a real terminal, which the listing requires.
 */
#include "service/funciones/funciones.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

class MapaSerie : public ::testing::Test {
 protected:
  void SetUp() override {
    // Naming the folder after the test keeps tests from seeing each other's entries.
    mapa = fs::path(::testing::TempDir()) /
           ("mapa_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(mapa);
    fs::create_directories(mapa);
    // The entries lead to a terminal, as a serial port's do.
    maestro = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(maestro, 0);
    ASSERT_EQ(grantpt(maestro), 0);
    ASSERT_EQ(unlockpt(maestro), 0);
    destino = ptsname(maestro);
  }
  void TearDown() override {
    if (maestro >= 0) close(maestro);
    fs::remove_all(mapa);
  }
  void Entrada(const std::string& nombre, bool roto = false) {
    // A broken entry points to a path that does not exist, so its stat fails as it does for an
    // unplugged device.
    fs::create_symlink(roto ? "/nonexistent/tty" : destino, mapa / nombre);
  }
  std::vector<std::string> Lista() {
    // The placeholder checks that ListaPuertosSerie clears the list before filling it.
    std::vector<std::string> l{"basura"};
    ListaPuertosSerie(l, mapa.string());
    return l;
  }
  fs::path mapa;
  std::string destino;
  int maestro = -1;
};

TEST_F(MapaSerie, OrdenYExclusiones) {
  using V = std::vector<std::string>;
  const struct {
    V entradas;
    V esperado;
  } casos[] = {
      {{"COM3", "com12", "COM1", "COM4"}, {"COM3", "COM4", "COM12"}},
      {{"COM10", "COM2", "COM100"}, {"COM2", "COM10", "COM100"}},
      {{"COM11", "COM100", "COM10"}, {"COM10", "COM100", "COM11"}},
      {{"COM1"}, {}},
      {{"Silabser0", "COM5"}, {"COM5"}},
  };
  for (const auto& c : casos) {
    fs::remove_all(mapa);
    fs::create_directories(mapa);
    for (const auto& e : c.entradas) Entrada(e);
    EXPECT_EQ(Lista(), c.esperado);
  }
}

TEST_F(MapaSerie, EntradasRotasYCarpetaAusente) {
  Entrada("COM3");
  // Its target is missing, so it is neither listed nor reported.
  Entrada("COM4", true);  // the device behind it is gone
  EXPECT_EQ(Lista(), std::vector<std::string>{"COM3"});
  fs::remove_all(mapa);
  // A missing map folder gives an empty list, not an error.
  EXPECT_TRUE(Lista().empty());
}

TEST_F(MapaSerie, NombreNoNumericoEsErrorDeConversion) {
  Entrada("COMX");
  std::vector<std::string> l;
  EXPECT_THROW(ListaPuertosSerie(l, mapa.string()), EErrorConversion);
  Entrada("COM7");
  Entrada("DeviceSerial0");
  std::vector<std::string> no_validos;
  // DeviceSerial0 passes the "DEVICE" filter but has no COM number, so with a no_validos list it
  // is reported rather than raised.
  ListaPuertosSerie(l, mapa.string(), &no_validos);
  EXPECT_EQ(l, std::vector<std::string>{"COM7"});
  EXPECT_EQ(no_validos, (std::vector<std::string>{"COMX", "DeviceSerial0"}));
}

TEST_F(MapaSerie, EntradasQueNoLlevanAUnTerminal) {
  Entrada("COM3");
  // /dev/null is a character device but not of class tty; the plain file is not a character device
  // at all.
  fs::create_symlink("/dev/null", mapa / "COM9");
  fs::create_symlink(mapa.string() + "_fichero", mapa / "COM10");
  std::ofstream(mapa.string() + "_fichero") << "";
  EXPECT_EQ(Lista(), std::vector<std::string>{"COM3"});
  std::vector<std::string> l, no_validos;
  ListaPuertosSerie(l, mapa.string(), &no_validos);
  EXPECT_EQ(l, std::vector<std::string>{"COM3"});
  // Sorted because readdir order is arbitrary.
  std::sort(no_validos.begin(), no_validos.end());
  EXPECT_EQ(no_validos, (std::vector<std::string>{"COM10", "COM9"}));
}

TEST(Funciones, NombrePuertoDeEntrada) {
  const std::pair<const char*, const char*> casos[] = {
      {"COM3", "COM3"}, {"com3", "COM3"}, {"Com12", "COM12"}, {"COM03", "COM3"}, {"COM0100", "COM100"},
      {"COM", ""},      {"COMX", ""},     {"COM9.bak", ""},   {"Device0", ""},  {"XCOM3", ""},
      {"COM12345", ""}, {"COM-1", ""}};
  // COM12345 exceeds seven characters and is rejected; COM0100 reads as 100.
  for (auto [entrada, puerto] : casos) EXPECT_EQ(NombrePuertoDeEntrada(entrada), puerto) << entrada;
}

TEST(Funciones, PorcentajeCobertura) {
  // Traced: 15 gives 1500 / 31 = 48, minus 1 is 47; 31 gives 100 - 1 = 99. 0 and 32 are fixed at 1
  // and 100.
  const std::pair<int, int> casos[] = {{0, 1}, {1, 2}, {2, 5}, {10, 31}, {15, 47}, {31, 99}, {32, 100}};
  for (auto [n, p] : casos) EXPECT_EQ(PorcentajeCobertura(n), p) << n;
}

TEST(Funciones, DiferenciaUTC) {
  // Offsets in minutes east of UTC.
  EXPECT_EQ(DiferenciaUTCMinutos(330, 0), 6);    // UTC+5:30
  EXPECT_EQ(DiferenciaUTCMinutos(-210, 0), -4);  // UTC-3:30
  EXPECT_EQ(DiferenciaUTCMinutos(345, 0), 6);    // UTC+5:45
  EXPECT_EQ(DiferenciaUTCMinutos(60, 60), 2);    // Madrid in summer
  const struct {
    const char* tz;
    int mes, esperado;
  } zonas[] = {{"Europe/Madrid", 7, 2}, {"Europe/Madrid", 1, 1}, {"Asia/Kolkata", 1, 6},
               {"America/St_Johns", 1, -4}, {"Asia/Kathmandu", 1, 6}, {"UTC", 1, 0}};
  for (const auto& z : zonas) {
    // TZ and tzset make localtime_r use each zone. Madrid in July is 120 minutes, split as 60
    // standard plus 60 daylight, giving 2.
    setenv("TZ", z.tz, 1);
    tzset();
    EXPECT_EQ(DiferenciaUTC(InstanteLocal(2021, z.mes, 15, 12)), z.esperado) << z.tz << " " << z.mes;
  }
}

TEST(Funciones, CodigoInstalacion) {
  const std::string c = CodigoInstalacion();
  ASSERT_EQ(c.size(), 8u);
  EXPECT_EQ(c.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  // A root that cannot be examined, or an empty path, yields the error text instead of digits.
  EXPECT_EQ(CodigoInstalacion("/nonexistent/root"), "- error -");
  EXPECT_EQ(CodigoInstalacion(""), "- error -");
}

TEST(Funciones, FechaFichero) {
  const std::string f = ::testing::TempDir() + "fecha_fichero";
  std::ofstream(f) << "x";
  // The five-second margin accepts a modification time slightly behind the clock.
  const auto antes = std::chrono::system_clock::now() - std::chrono::seconds(5);
  EXPECT_GT(FechaFichero(f), antes);
  // A missing file gives the zero epoch.
  EXPECT_EQ(FechaFichero("/nonexistent"), TInstante{});
}
