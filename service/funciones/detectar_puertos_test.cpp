#include "service/funciones/detectar_puertos.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

TEST(DetectarPuertos, ProponeNombresLibresYNoRepiteLosMapeados) {
  const fs::path raiz = fs::path(::testing::TempDir()) / "detectar";
  fs::remove_all(raiz);
  const fs::path dev = raiz / "dev", sys = raiz / "sys", mapa = raiz / "serialcomm";
  fs::create_directories(dev / "serial" / "by-id");
  fs::create_directories(sys / "class" / "tty" / "ttyS0" / "device");
  fs::create_directories(sys / "class" / "tty" / "ttyS1");  // no UART behind it
  fs::create_directories(mapa);
  for (const char* n : {"ttyUSB0", "ttyUSB1", "ttyACM0", "ttyS0", "ttyS1", "tty0"})
    std::ofstream(dev / n) << "";
  fs::create_symlink(sys / "drivers", sys / "class" / "tty" / "ttyS0" / "device" / "driver");
  fs::create_symlink(dev / "ttyUSB0", dev / "serial" / "by-id" / "usb-SIMCOM_modem-if00");
  // ttyUSB1 is already mapped as COM3.
  fs::create_symlink(dev / "ttyUSB1", mapa / "COM3");

  const auto p = DetectarPuertos(mapa.string(), dev.string(), sys.string());
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[0].nombre, "COM4");
  EXPECT_EQ(p[0].destino, (dev / "serial" / "by-id" / "usb-SIMCOM_modem-if00").string());
  EXPECT_EQ(p[1].nombre, "COM5");
  EXPECT_EQ(p[1].destino, (dev / "ttyACM0").string());
  EXPECT_EQ(p[2].nombre, "COM6");
  EXPECT_EQ(p[2].destino, (dev / "ttyS0").string());
}
