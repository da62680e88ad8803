/*
 * Tests port detection against a fake /dev and /sys tree in the test temp folder. They also test
 * rule generation from a table of link targets, and reading link targets from a map folder.
 */
#include "service/funciones/detectar_puertos.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

TEST(DetectarPuertos, ProponeNombresLibresYNoRepiteLosMapeados) {
  const fs::path raiz = fs::path(::testing::TempDir()) / "detectar";
  // Clears any tree left by an earlier run, which would otherwise add candidates or map entries.
  fs::remove_all(raiz);
  const fs::path dev = raiz / "dev", sys = raiz / "sys", mapa = raiz / "serialcomm";
  fs::create_directories(dev / "serial" / "by-id");
  fs::create_directories(sys / "class" / "tty" / "ttyS0" / "device");
  fs::create_directories(sys / "class" / "tty" / "ttyS1");  // no UART behind it
  fs::create_directories(mapa);
  // Empty files are enough, since detection looks only at names and links. tty0 matches none of
  // the prefixes and is never proposed.
  for (const char* n : {"ttyUSB0", "ttyUSB1", "ttyACM0", "ttyS0", "ttyS1", "tty0"})
    std::ofstream(dev / n) << "";
  // This driver link marks ttyS0 as backed by a UART; ttyS1 has none and is skipped.
  fs::create_symlink(sys / "drivers", sys / "class" / "tty" / "ttyS0" / "device" / "driver");
  fs::create_symlink(dev / "ttyUSB0", dev / "serial" / "by-id" / "usb-SIMCOM_modem-if00");
  // ttyUSB1 is already mapped as COM3.
  fs::create_symlink(dev / "ttyUSB1", mapa / "COM3");

  const auto p = DetectarPuertos(mapa.string(), dev.string(), sys.string());
  // Sorted /dev gives ttyACM0, ttyS0, ttyUSB0 (already seen through by-id) and ttyUSB1 (mapped as
  // COM3). Three proposals remain, numbered from 4.
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[0].nombre, "COM4");
  EXPECT_EQ(p[0].destino, (dev / "serial" / "by-id" / "usb-SIMCOM_modem-if00").string());
  EXPECT_EQ(p[1].nombre, "COM5");
  EXPECT_EQ(p[1].destino, (dev / "ttyACM0").string());
  EXPECT_EQ(p[2].nombre, "COM6");
  EXPECT_EQ(p[2].destino, (dev / "ttyS0").string());
}

TEST(DetectarPuertos, ReglasQueApartanAModemManager) {
  const std::string cabecera =
      "# Orbanza Nimbo: ModemManager leaves the modems of the serial-port map alone.\n"
      "# Written by the package and by _OrbServNimbo --detectar-puertos.\n";
  const std::string ignorar = ", ENV{ID_MM_DEVICE_IGNORE}=\"1\"\n";
  struct TCaso {
    std::vector<std::string> destinos;
    std::string reglas;  // without the heading; empty: no file at all
  };
  // Each case pairs link targets with the rule lines expected after the heading.
  const TCaso casos[] = {
      {{"/dev/serial/by-id/usb-SIMCOM_SIM800_0123-if00-port0"},
       "SUBSYSTEM==\"tty\", SYMLINK==\"serial/by-id/usb-SIMCOM_SIM800_0123-if00-port0\"" + ignorar},
      {{"/dev/ttyS1", "/dev/ttyUSB0"},
       "SUBSYSTEM==\"tty\", KERNEL==\"ttyS1\"" + ignorar + "SUBSYSTEM==\"tty\", KERNEL==\"ttyUSB0\"" + ignorar},
      // The same device twice (two names in the map) is one rule.
      {{"/dev/ttyACM0", "/dev/ttyACM0"}, "SUBSYSTEM==\"tty\", KERNEL==\"ttyACM0\"" + ignorar},
      // Pseudo-terminals (the simulator) are no udev devices; a name with a
      // quote or a glob character would break or widen the rule.
      {{"/dev/pts/3", "/dev/serial/by-id/a\"b", "/dev/serial/by-id/usb*", "/dev/null", "/tmp/ttyS0", ""}, ""},
      {{}, ""},
  };
  for (const auto& c : casos) {
    std::string nombres;
    for (const auto& d : c.destinos) nombres += d + " ";
    // Printing the targets identifies which case failed.
    EXPECT_EQ(ReglasModemManager(c.destinos), c.reglas.empty() ? "" : cabecera + c.reglas) << nombres;
  }
}

TEST(DetectarPuertos, DestinosDelMapaTalComoEstanEscritos) {
  const fs::path mapa = fs::path(::testing::TempDir()) / "destinos_mapa";
  fs::remove_all(mapa);
  fs::create_directories(mapa);
  // These links dangle on purpose: DestinosMapa reads the link text, not the device.
  fs::create_symlink("/dev/serial/by-id/usb-x-if00", mapa / "COM4");
  fs::create_symlink("/dev/ttyS0", mapa / "COM3");
  std::ofstream(mapa / "nota.txt") << "no es un enlace";
  // Entries come in name order (COM3 before COM4), and nota.txt is skipped because readlink fails
  // on a plain file.
  EXPECT_EQ(DestinosMapa(mapa.string()), (std::vector<std::string>{"/dev/ttyS0", "/dev/serial/by-id/usb-x-if00"}));
  fs::remove_all(mapa);
}
