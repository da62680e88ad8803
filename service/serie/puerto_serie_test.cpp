#include "service/serie/puerto_serie.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace {

// The termios transport over a real pseudo-terminal entered in a port map,
// as the simulator enters its modems.
class PuertoTermiosTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char plantilla[] = "/tmp/mapa_XXXXXX";
    mapa_ = mkdtemp(plantilla);
    char nombre[256];
    ASSERT_EQ(openpty(&maestro_, &esclavo_, nombre, nullptr, nullptr), 0);
    ::close(esclavo_);  // the transport opens the slave by its path
    esclavo_ = -1;
    std::filesystem::create_symlink(nombre, mapa_ + "/COM7");
  }
  void TearDown() override {
    if (maestro_ >= 0) ::close(maestro_);
    std::filesystem::remove_all(mapa_);
  }
  std::string mapa_;
  int maestro_ = -1;
  int esclavo_ = -1;
};

TEST_F(PuertoTermiosTest, AbreLeeEscribeYNoTieneLineasDeModem) {
  TPuertoTermios p(mapa_);
  EXPECT_TRUE(p.Existe("COM7"));
  EXPECT_TRUE(p.Existe("com7"));
  EXPECT_FALSE(p.Existe("COM8"));
  ASSERT_TRUE(p.Abrir("COM7", 115200));
  EXPECT_TRUE(p.Abierto());

  const unsigned char orden[] = {'A', 'T', '\r'};
  ASSERT_EQ(p.Escribir(orden, 3), 3);
  char buf[16];
  ASSERT_EQ(::read(maestro_, buf, sizeof buf), 3);
  EXPECT_EQ(std::string(buf, 3), "AT\r");

  ASSERT_EQ(::write(maestro_, "\r\nOK\r\n", 6), 6);
  usleep(20000);
  uint32_t errores = 1;
  int en_cola = 0;
  ASSERT_TRUE(p.EstadoCola(errores, en_cola));
  EXPECT_EQ(errores, 0u);
  EXPECT_EQ(en_cola, 6);
  unsigned char leido[16];
  EXPECT_EQ(p.Leer(leido, 255), 6);

  // A pseudo-terminal has no modem lines: CTS on, RI and DCD off.
  TLineasModem l;
  bool sin_soporte = false;
  ASSERT_TRUE(p.LeerLineas(l, sin_soporte));
  EXPECT_TRUE(sin_soporte);
  EXPECT_TRUE(l.cts);
  EXPECT_FALSE(l.ring);
  EXPECT_FALSE(l.dcd);
  EXPECT_FALSE(p.FijarDTR(false));
}

TEST_F(PuertoTermiosTest, AperturaExclusiva) {
  TPuertoTermios a(mapa_);
  TPuertoTermios b(mapa_);
  ASSERT_TRUE(a.Abrir("COM7", 115200));
  EXPECT_FALSE(b.Abrir("COM7", 115200));
  a.Cerrar();
  EXPECT_TRUE(b.Abrir("COM7", 115200));
}

TEST_F(PuertoTermiosTest, VelocidadDesconocidaOPuertoInexistente) {
  TPuertoTermios p(mapa_);
  EXPECT_FALSE(p.Abrir("COM7", 12345));
  EXPECT_FALSE(p.Abrir("COM9", 115200));
  EXPECT_FALSE(p.Abierto());
}

TEST_F(PuertoTermiosTest, ElOtroExtremoDesapareceYSeVe) {
  TPuertoTermios p(mapa_);
  ASSERT_TRUE(p.Abrir("COM7", 115200));
  ::close(maestro_);
  maestro_ = -1;
  uint32_t errores = 0;
  int en_cola = 0;
  const bool ok = p.EstadoCola(errores, en_cola);
  EXPECT_TRUE(!ok || (errores & kErrorColgado) != 0);
}

}  // namespace
