/*
 * Checks LeerOpciones on consecutive ports with one maker, on per-port makers both over a range
 * and alone, on rejected command lines and on client mode.
 */
#include "opciones.h"

#include <gtest/gtest.h>

using namespace simgsm;

namespace {

TEST(Opciones, PuertosConsecutivosConUnPerfil) {
  TOpciones o;
  std::string e;
  // Expects ports 5, 6 and 7, with the maker named in lower case.
  ASSERT_TRUE(LeerOpciones({"--mapa", "/tmp/m", "--modems", "3", "--primer-puerto", "5", "--perfil", "telit"}, o, e)) << e;
  ASSERT_EQ(o.modems.size(), 3u);
  EXPECT_EQ(o.modems[0].numero_puerto, 5);
  EXPECT_EQ(o.modems[2].numero_puerto, 7);
  EXPECT_EQ(o.modems[1].fabricante, TFabricante::TELIT);
}

TEST(Opciones, PerfilesPorPuertoSobreElRango) {
  TOpciones o;
  std::string e;
  // COM3 keeps the default SIMCOM and COM4 gets QUECTEL. COM9 lies outside COM3..COM4, so the
  // second call fails.
  ASSERT_TRUE(LeerOpciones({"--mapa", "m", "--modems", "2", "--perfiles", "COM4=QUECTEL"}, o, e)) << e;
  EXPECT_EQ(o.modems[0].fabricante, TFabricante::SIMCOM);
  EXPECT_EQ(o.modems[1].fabricante, TFabricante::QUECTEL);
  EXPECT_FALSE(LeerOpciones({"--mapa", "m", "--modems", "2", "--perfiles", "COM9=QUECTEL"}, o, e));
}

TEST(Opciones, SoloPerfilesNombraLosPuertos) {
  TOpciones o;
  std::string e;
  // Without --modems, the two named ports are created in ascending order.
  ASSERT_TRUE(LeerOpciones({"--mapa", "m", "--perfiles", "COM3=WAVECOM,COM10=TELIT"}, o, e)) << e;
  ASSERT_EQ(o.modems.size(), 2u);
  EXPECT_EQ(o.modems[1].numero_puerto, 10);
  EXPECT_EQ(o.modems[1].fabricante, TFabricante::TELIT);
}

TEST(Opciones, Errores) {
  TOpciones o;
  std::string e;
  // Each line fails for one reason: no --mapa, an unknown maker, a count below 1, a piece without
  // '=', an option without a value, and an unknown option.
  EXPECT_FALSE(LeerOpciones({"--modems", "2"}, o, e));
  EXPECT_FALSE(LeerOpciones({"--mapa", "m", "--perfil", "NOKIA"}, o, e));
  EXPECT_FALSE(LeerOpciones({"--mapa", "m", "--modems", "0"}, o, e));
  EXPECT_FALSE(LeerOpciones({"--mapa", "m", "--perfiles", "COM3"}, o, e));
  EXPECT_FALSE(LeerOpciones({"--mapa"}, o, e));
  EXPECT_FALSE(LeerOpciones({"--mapa", "m", "--raro", "1"}, o, e));
}

TEST(Opciones, ModoCliente) {
  TOpciones o;
  std::string e;
  // Everything after the socket is joined into one command with single spaces.
  ASSERT_TRUE(LeerOpciones({"--enviar", "/tmp/s", "sms", "COM3", "+346", "hola", "mundo"}, o, e)) << e;
  EXPECT_TRUE(o.enviar);
  EXPECT_EQ(o.control, "/tmp/s");
  EXPECT_EQ(o.orden, "sms COM3 +346 hola mundo");
}

}  // namespace
