/*
 * Checks the text helpers against fixed inputs, including accented letters, invalid or truncated
 * UTF-8, empty fields, mixed line breaks and integers that are bad or out of range.
 */
#include "common/texto.h"

#include <gtest/gtest.h>

TEST(Texto, MayusculasSoloDeAaZ) {
  EXPECT_EQ(MayusculasAZ("Sin respuesta: más"), "SIN RESPUESTA: MáS");
  EXPECT_EQ(MinusculasAZ("AB12É"), "ab12É");
}

TEST(Texto, MayusculasDeTextoConAcentos) {
  // Each pair is an input and its expected upper case; failures print the input.
  const std::pair<const char*, const char*> casos[] = {
      {"Sin conexión.", "SIN CONEXIÓN."},
      {"Puerto sin líneas de módem", "PUERTO SIN LÍNEAS DE MÓDEM"},
      {"últimos, año, pingüino, à, ç, ø, þ", "ÚLTIMOS, AÑO, PINGÜINO, À, Ç, Ø, Þ"},
      {"ÁÉÍÓÚÑ ya", "ÁÉÍÓÚÑ YA"},
      {"3 ÷ 4, ÿ, €, ß", "3 ÷ 4, ÿ, €, ß"},  // no capital in Latin-1, or none at all
      {"\xC3", "\xC3"},                     // cut after a lead byte
      {"\xA1" "a\xC3\xA1", "\xA1" "A\xC3\x81"},  // a stray continuation byte stays
  };
  for (const auto& [entrada, salida] : casos) EXPECT_EQ(MayusculasTexto(entrada), salida) << entrada;
}

TEST(Texto, RecortarYPartir) {
  EXPECT_EQ(Recortar(" \r\n OK \r\n"), "OK");
  EXPECT_EQ(Recortar("   "), "");
  using V = std::vector<std::string>;
  EXPECT_EQ(Partir("COM3,,COM4", ','), (V{"COM3", "", "COM4"}));
  // A trailing separator leaves an empty last field.
  EXPECT_EQ(Partir("numsim=COM3=", '='), (V{"numsim", "COM3", ""}));
  EXPECT_EQ(Partir("", '='), (V{""}));
}

TEST(Texto, Conversiones) {
  struct {
    std::string entrada, ascii, latin1;
    bool valido;
  } casos[] = {
      {"ENVÍOS", "ENV?OS", "ENV\xCDOS", true},
      {"plain", "plain", "plain", true},
      {"a\xFFz", "a?z", "a?z", false},
      {"\xE2\x82\xAC", "?", "?", true},  // euro sign: outside Latin-1
      {"\xC3", "?", "?", false},          // truncated sequence
  };
  for (const auto& c : casos) {
    EXPECT_EQ(Utf8AAscii7(c.entrada), c.ascii) << c.entrada;
    EXPECT_EQ(Utf8ALatin1(c.entrada), c.latin1) << c.entrada;
    EXPECT_EQ(EsUtf8Valido(c.entrada), c.valido) << c.entrada;
  }
  EXPECT_EQ(Latin1AUtf8("ENV\xCDOS"), "ENVÍOS");
}

TEST(Texto, LeerEntero) {
  int v = 7;
  EXPECT_TRUE(LeerEntero("-3", v));
  EXPECT_EQ(v, -3);
  // Each bad input must fail and leave v at 7, showing that the output is untouched on failure; "
  // 5" is refused although strtol would accept it.
  for (const char* malo : {"", "abc", "12x", "99999999999", " 5"}) {
    v = 7;
    EXPECT_FALSE(LeerEntero(malo, v)) << malo;
    EXPECT_EQ(v, 7);
  }
}

TEST(Texto, EscaparControl) {
  EXPECT_EQ(EscaparControl("AT\r\n\x1A"), "AT\\r\\n\\x1A");
}

TEST(Texto, PartirLineas) {
  using V = std::vector<std::string>;
  EXPECT_EQ(PartirLineas(""), V{});
  EXPECT_EQ(PartirLineas("a\r\nb\r\n"), (V{"a", "b"}));
  EXPECT_EQ(PartirLineas("a\nb"), (V{"a", "b"}));
  // A lone CR, then CR LF, then an empty line.
  EXPECT_EQ(PartirLineas("x:\rmensaje\r\n\r\nfin"), (V{"x:", "mensaje", "", "fin"}));
  EXPECT_EQ(PartirLineas("a\r\rb"), (V{"a", "", "b"}));
}
