/*
 * Tables of modem answers, written as the modems send them, drive parameterized tests of the AT
 * answer parsers. Each row's name becomes the gtest case name through the instantiation lambda.
 * The +CLCC listing table is checked three ways against the same input: the parsed fields of every
 * call, the call chosen as ringing, and the number the single-value wrapper returns. A row
 * therefore fixes how these three functions must agree. The remaining tests pin one parser each
 * with direct assertions, including the inputs where a parser must raise, return nothing or keep a
 * value passed in.
 */
#include "service/serie/respuestas_at.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

// One case for the calling number alone: the answer text and what ExtraerNumeroCLCC must return,
// which is empty for a withheld caller.
struct TCasoCLCC {
  const char* nombre;
  std::string cad_ant;
  std::string numero;
};

// The rows cover quoted and unquoted numbers, withheld numbers given as empty quotes or as an
// empty field with type 128, a RING ahead of the +CLCC line, blanks inside the quotes that must be
// trimmed, and a waiting call beating the active one listed first.
const std::vector<TCasoCLCC> kCLCC = {
    {"simcom_sim800_nacional", "+CLCC: 1,1,4,0,0,\"600111222\",129,\"\"", "600111222"},
    {"wavecom_internacional", "+CLCC: 1,1,4,0,0,\"+34600111222\",145", "+34600111222"},
    {"quectel_m66_oculto", "+CLCC: 1,1,4,0,0,\"\",128", ""},
    {"telit_oculto_sin_comillas_numero", "+CLCC: 1,1,4,0,0,,128", ""},
    {"sin_comillas", "+CLCC: 1,1,4,0,0,600111222,129", "600111222"},
    // An active call and one waiting: the waiting one is the caller.
    {"activa_y_en_espera_gana_la_que_llama",
     "+CLCC: 1,1,0,0,0,\"600111222\",129\r\n+CLCC: 2,1,5,0,0,\"699888777\",129", "699888777"},
    {"con_ring_delante", "RING\r\n+CLCC: 1,1,4,0,0,\"600111222\",129", "600111222"},
    {"espacios_en_numero", "+CLCC: 1,1,4,0,0,\" 600111222 \",129", "600111222"},
};

class NumeroCLCC : public ::testing::TestWithParam<TCasoCLCC> {};

// Each row runs as its own test, so a failure names the answer that broke by its nombre.
TEST_P(NumeroCLCC, Extrae) { EXPECT_EQ(ExtraerNumeroCLCC(GetParam().cad_ant), GetParam().numero); }

// The lambda turns nombre into the test name; gtest accepts only letters, digits and underscores
// there, which is why every nombre is written with underscores.
INSTANTIATE_TEST_SUITE_P(Respuestas, NumeroCLCC, ::testing::ValuesIn(kCLCC),
                         [](const auto& i) { return std::string(i.param.nombre); });

// Without quotes the number is the sixth comma field, so three fields, five fields or no text at
// all leave no number, and the wrapper must raise rather than return an empty string.
TEST(NumeroCLCC, MenosDeSeisCamposSinComillasEsError) {
  EXPECT_THROW(ExtraerNumeroCLCC("+CLCC: 1,1,4"), EErrorRespuesta);
  EXPECT_THROW(ExtraerNumeroCLCC("+CLCC: 1,1,4,0,0"), EErrorRespuesta);
  EXPECT_THROW(ExtraerNumeroCLCC(""), EErrorRespuesta);
}

// One expected call of a listing; the enums as their numbers, as the modem
// writes them.
struct TLlamadaEsperada {
  // Plain ints let a row be written with the modem's own digits; the test casts each enum to int
  // before it compares.
  int indice, direccion, estado, modo;
  bool multiparte;
  std::string numero;
  int tipo;
  std::string alfa;
};

struct TCasoListadoCLCC {
  const char* nombre;
  std::string cad_ant;
  std::vector<TLlamadaEsperada> llamadas;
  // Matched against TLlamadaCLCC::indice, not the position in the vector; 0 can mean "none"
  // because every row's call indices start at 1.
  int elegida;  // indice of the ringing call; 0: none rings
  // What ExtraerNumeroCLCC gives; nullopt: it raises, as for any single call
  // without a number field.
  std::optional<std::string> numero_extraido;
};

// gtest finds this PrintTo by argument-dependent lookup in this namespace and uses it to show a
// failing parameter; printing just the name keeps the message readable instead of a dump of the
// struct's bytes.
void PrintTo(const TCasoListadoCLCC& k, std::ostream* os) { *os << k.nombre; }

// Answers as the modems give them (information lines joined by CR LF).
const std::vector<TCasoListadoCLCC> kListadosCLCC = {
    {"simcom_sim800_una_entrante", "+CLCC: 1,1,4,0,0,\"600111222\",129,\"\"",
     {{1, 1, 4, 0, false, "600111222", 129, ""}}, 1, "600111222"},
    {"simcom_sim800_saliente_activa_y_entrante_en_espera",
     "+CLCC: 1,0,0,0,0,\"911000333\",129,\"\"\r\n+CLCC: 2,1,5,0,0,\"600111222\",129,\"\"",
     {{1, 0, 0, 0, false, "911000333", 129, ""}, {2, 1, 5, 0, false, "600111222", 129, ""}}, 2,
     "600111222"},
    {"quectel_ec25_retenida_y_nueva_entrante",
     "+CLCC: 1,1,1,0,0,\"+34600999888\",145\r\n+CLCC: 2,1,4,0,0,\"+34600111222\",145",
     {{1, 1, 1, 0, false, "+34600999888", 145, ""}, {2, 1, 4, 0, false, "+34600111222", 145, ""}}, 2,
     "+34600111222"},
    {"quectel_m95_entrante_tras_activa_entrante",
     "+CLCC: 1,1,0,0,0,\"600222333\",129\r\n+CLCC: 2,1,5,0,0,\"600111222\",129",
     {{1, 1, 0, 0, false, "600222333", 129, ""}, {2, 1, 5, 0, false, "600111222", 129, ""}}, 2,
     "600111222"},
    // The waiting caller withheld the number: nothing of the active call
    // may be taken for it.
    {"huawei_oculta_en_espera_junto_a_activa",
     "+CLCC: 1,0,0,0,0,\"911000333\",129\r\n+CLCC: 2,1,5,0,0,\"\",128",
     {{1, 0, 0, 0, false, "911000333", 129, ""}, {2, 1, 5, 0, false, "", 128, ""}}, 2, ""},
    {"wavecom_internacional", "+CLCC: 1,1,4,0,0,\"+34600111222\",145",
     {{1, 1, 4, 0, false, "+34600111222", 145, ""}}, 1, "+34600111222"},
    // The phone book name holds a comma of its own.
    {"telit_con_nombre_de_agenda", "+CLCC: 1,1,4,0,0,\"600111222\",129,\"Garcia, Ana\"",
     {{1, 1, 4, 0, false, "600111222", 129, "Garcia, Ana"}}, 1, "600111222"},
    // Priority and CLI validity after the name (later releases of 27.007).
    {"simcom_sim7600_campos_de_mas", "+CLCC: 1,1,4,0,0,\"600111222\",129,\"\",,0",
     {{1, 1, 4, 0, false, "600111222", 129, ""}}, 1, "600111222"},
    {"quectel_ec25_campos_de_mas_y_en_espera",
     "+CLCC: 1,0,0,0,0,\"911000333\",129,\"\",0,0\r\n+CLCC: 2,1,5,0,0,\"+34600111222\",145,\"\",0,0",
     {{1, 0, 0, 0, false, "911000333", 129, ""}, {2, 1, 5, 0, false, "+34600111222", 145, ""}}, 2,
     "+34600111222"},
    {"telit_oculto_sin_comillas", "+CLCC: 1,1,4,0,0,,128", {{1, 1, 4, 0, false, "", 128, ""}}, 1, ""},
    {"sin_comillas", "+CLCC: 1,1,4,0,0,600111222,129", {{1, 1, 4, 0, false, "600111222", 129, ""}}, 1,
     "600111222"},
    {"espacios_entre_campos", "+CLCC: 1, 1, 4, 0, 0, \" 600111222 \", 129",
     {{1, 1, 4, 0, false, "600111222", 129, ""}}, 1, "600111222"},
    // A RING and a +CLIP that crossed the answer are not calls.
    {"wavecom_ring_y_clip_entre_lineas",
     "RING\r\n+CLIP: \"600111222\",129,\"\",,\"\",0\r\n+CLCC: 1,1,4,0,0,\"600111222\",129",
     {{1, 1, 4, 0, false, "600111222", 129, ""}}, 1, "600111222"},
    {"quectel_m95_llamada_de_datos", "+CLCC: 1,1,4,1,0,\"600111222\",129",
     {{1, 1, 4, 1, false, "600111222", 129, ""}}, 1, "600111222"},
    // 27.007 leaves number and type out when there is no number at all.
    {"sin_numero", "+CLCC: 1,1,4,0,0", {{1, 1, 4, 0, false, "", 0, ""}}, 1, std::nullopt},
    // Nothing rings: with one call the wrapper still gives its number, as it
    // always did; with several, the first.
    {"simcom_sim800_solo_saliente_marcando", "+CLCC: 1,0,2,0,0,\"911000333\",129,\"\"",
     {{1, 0, 2, 0, false, "911000333", 129, ""}}, 0, "911000333"},
    {"telit_conferencia_sin_entrante",
     "+CLCC: 1,0,0,0,1,\"911000333\",129\r\n+CLCC: 2,0,0,0,1,\"911000444\",129",
     {{1, 0, 0, 0, true, "911000333", 129, ""}, {2, 0, 0, 0, true, "911000444", 129, ""}}, 0,
     "911000333"},
    // An incoming call rings before a waiting one is offered.
    {"entrante_antes_que_en_espera",
     "+CLCC: 1,1,5,0,0,\"600222333\",129\r\n+CLCC: 2,1,4,0,0,\"600111222\",129",
     {{1, 1, 5, 0, false, "600222333", 129, ""}, {2, 1, 4, 0, false, "600111222", 129, ""}}, 2,
     "600111222"},
    // Our own outgoing call alerting at the far end is not a caller.
    {"saliente_alertando_y_en_espera",
     "+CLCC: 1,0,3,0,0,\"911000333\",129\r\n+CLCC: 2,1,5,0,0,\"600111222\",129",
     {{1, 0, 3, 0, false, "911000333", 129, ""}, {2, 1, 5, 0, false, "600111222", 129, ""}}, 2,
     "600111222"},
};

class ListadoCLCC : public ::testing::TestWithParam<TCasoListadoCLCC> {};

// The size is asserted before the loop so it never indexes past either vector; SCOPED_TRACE labels
// each failure with the 1-based call it came from.
TEST_P(ListadoCLCC, CadaLlamadaConSusCampos) {
  const auto& k = GetParam();
  const std::vector<TLlamadaCLCC> r = AnalizarCLCC(k.cad_ant);
  ASSERT_EQ(r.size(), k.llamadas.size());
  for (size_t i = 0; i < r.size(); ++i) {
    SCOPED_TRACE("call " + std::to_string(i + 1));
    const auto& e = k.llamadas[i];
    EXPECT_EQ(r[i].indice, e.indice);
    // Enums are compared as numbers, so a row expecting direction 1 and state 5 reads exactly like
    // the +CLCC digits "1,5".
    EXPECT_EQ(static_cast<int>(r[i].direccion), e.direccion);
    EXPECT_EQ(static_cast<int>(r[i].estado), e.estado);
    EXPECT_EQ(static_cast<int>(r[i].modo), e.modo);
    EXPECT_EQ(r[i].multiparte, e.multiparte);
    EXPECT_EQ(r[i].numero, e.numero);
    EXPECT_EQ(r[i].tipo, e.tipo);
    EXPECT_EQ(r[i].alfa, e.alfa);
  }
}

// The chooser runs on the parsed listing, so a row passes only when parsing and choosing agree.
// For example, an active call at index 1 and a waiting call at index 2 must give 2.
TEST_P(ListadoCLCC, EligeLaQueSuena) {
  const auto& k = GetParam();
  const auto elegida = ElegirLlamadaEntrante(AnalizarCLCC(k.cad_ant));
  if (k.elegida == 0) {
    // gtest evaluates the streamed message only when the expectation fails, which happens only
    // when a call was chosen, so the optional is dereferenced only while it holds a value.
    EXPECT_FALSE(elegida.has_value()) << elegida->indice;
  } else {
    ASSERT_TRUE(elegida.has_value());
    EXPECT_EQ(elegida->indice, k.elegida);
  }
}

// A nullopt here marks the answer without number and type. In that case the wrapper raises, even
// though AnalizarCLCC still returns one call with an empty number and type 0.
TEST_P(ListadoCLCC, NumeroExtraido) {
  const auto& k = GetParam();
  if (k.numero_extraido) {
    EXPECT_EQ(ExtraerNumeroCLCC(k.cad_ant), *k.numero_extraido);
  } else {
    EXPECT_THROW(ExtraerNumeroCLCC(k.cad_ant), EErrorRespuesta);
  }
}

INSTANTIATE_TEST_SUITE_P(Respuestas, ListadoCLCC, ::testing::ValuesIn(kListadosCLCC),
                         [](const auto& i) { return std::string(i.param.nombre); });

// Text with no +CLCC line, including a lone RING or +CLIP, yields an empty listing rather than an
// error, and an empty listing chooses no call.
TEST(ListadoCLCC, SinLineasCLCCNoHayLlamadas) {
  for (const char* s : {"", "RING", "OK", "\r\n", "RING\r\n+CLIP: \"600111222\",129"}) {
    EXPECT_TRUE(AnalizarCLCC(s).empty()) << s;
  }
  EXPECT_FALSE(ElegirLlamadaEntrante({}).has_value());
}

// Every case must make the whole listing raise. The last case shows that a garbled line throws
// even after a good one, so no partial list is returned.
TEST(ListadoCLCC, LineaIlegibleEsError) {
  const struct {
    const char* por_que;
    const char* cad_ant;
  } casos[] = {
      {"three fields", "+CLCC: 1,1,4"},
      {"four fields", "+CLCC: 1,1,4,0"},
      {"index not a number", "+CLCC: x,1,4,0,0,\"600111222\",129"},
      {"negative state", "+CLCC: 1,1,-4,0,0,\"600111222\",129"},
      {"direction 2", "+CLCC: 1,2,4,0,0,\"600111222\",129"},
      {"multiparty 2", "+CLCC: 1,1,4,0,2,\"600111222\",129"},
      {"quote left open", "+CLCC: 1,1,4,0,0,\"600111222,129"},
      {"number quoted in part", "+CLCC: 1,1,4,0,0,600\"111222\",129"},
      {"type not a number", "+CLCC: 1,1,4,0,0,\"600111222\",abc"},
      {"a good line, then a garbled one",
       "+CLCC: 1,1,0,0,0,\"600222333\",129\r\n+CLCC: 2,1,5"},
  };
  for (const auto& k : casos) EXPECT_THROW(AnalizarCLCC(k.cad_ant), EErrorRespuesta) << k.por_que;
}

// The maker's name is recognised whatever its letter case and whatever follows it, such as _Ltd or
// MODEM; a maker outside the four gives an empty string.
TEST(Identificacion, FabricantePorRespuestaCGMI) {
  EXPECT_EQ(FabricanteDeCGMI("SIMCOM_Ltd"), "SIMCOM");
  EXPECT_EQ(FabricanteDeCGMI("Telit"), "TELIT");
  EXPECT_EQ(FabricanteDeCGMI("WAVECOM MODEM"), "WAVECOM");
  EXPECT_EQ(FabricanteDeCGMI("Quectel"), "QUECTEL");
  EXPECT_EQ(FabricanteDeCGMI("Quectel_Ltd"), "QUECTEL");
  EXPECT_EQ(FabricanteDeCGMI("Huawei"), "");
  EXPECT_EQ(FabricanteDeCGMI(""), "");
}

struct TCasoCGMR {
  const char* nombre;
  std::string cad_ant;
  std::string modelo, firmware;
};

// The expected firmware differs by maker. For SIMCOM it is six characters after "Revision:"
// (1008B13... gives 1008B1). For WAVECOM it is the text before the dot that precedes the marker.
// For QUECTEL it is the text after M66, in either case, upper-cased. Without a marker the whole
// answer is the firmware and the model stays empty.
const std::vector<TCasoCGMR> kCGMR = {
    {"simcom_sim300d", "Revision:1008B13SIM300D32_ST", "300D", "1008B1"},
    {"simcom_sim300c", "Revision:1007B05SIM300C", "300C", "1007B0"},
    {"wavecom_q2406b", "R7.43.0.201003231125.Q2406B 2132780 032310 11:25", "WISMO",
     "R7.43.0.201003231125"},
    {"wavecom_fastrack_supreme", "R7.46.0.201103141134.FSU001 1234567 031411 11:34", "SUPREME",
     "R7.46.0.201103141134"},
    {"quectel_m66", "Revision: M66FAR01A12", "M66", "FAR01A12"},
    {"quectel_m66_minusculas", "revision: m66far01a12", "M66", "FAR01A12"},
    {"sim800_sin_marcador", "Revision:1418B04SIM800L24", "", "Revision:1418B04SIM800L24"},
    {"telit_sin_marcador", "10.01.183", "", "10.01.183"},
    {"marcador_al_principio", "SIM300D", "300D", ""},
};

class ModeloFirmware : public ::testing::TestWithParam<TCasoCGMR> {};

TEST_P(ModeloFirmware, Corta) {
  // Model and firmware are checked together, because the position of the marker decides both.
  const TModeloFirmware r = AnalizarCGMR(GetParam().cad_ant);
  EXPECT_EQ(r.modelo, GetParam().modelo);
  EXPECT_EQ(r.firmware, GetParam().firmware);
}

INSTANTIATE_TEST_SUITE_P(Respuestas, ModeloFirmware, ::testing::ValuesIn(kCGMR),
                         [](const auto& i) { return std::string(i.param.nombre); });

// The answers shown as accepted have 19 or 20 characters, either bare or quoted after +CCID:.
// Eighteen characters, an unquoted +CCID: value or an empty answer give nullopt, which means the
// stored ICCID is kept. The telit flag reads the unquoted #CCID: form.
TEST(ICCID, PorFabricante) {
  EXPECT_EQ(ExtraerICCID("89340123456789012345", false).value_or("-"), "89340123456789012345");
  EXPECT_EQ(ExtraerICCID("+CCID: \"8934012345678901234F\"", false).value_or("-"),
            "8934012345678901234F");
  EXPECT_EQ(ExtraerICCID("8934012345678901234", false).value_or("-"), "8934012345678901234");
  EXPECT_FALSE(ExtraerICCID("893401234567890123", false).has_value());  // 18 characters
  EXPECT_FALSE(ExtraerICCID("+CCID: 89340123456789012345", false).has_value());
  EXPECT_FALSE(ExtraerICCID("", false).has_value());
  EXPECT_EQ(ExtraerICCID("#CCID: 89390100001234567890", true).value_or("-"),
            "89390100001234567890");
}

TEST(PIN, EstadosDeCPIN) {
  constexpr TEstadoPIN kDesconocido = TEstadoPIN::desconocido;
  // A good status line arrives in cad_ant while cad holds the final OK; the state passed in comes
  // back only when no text matches.
  EXPECT_EQ(EstadoPINDeCPIN("OK", "+CPIN: READY", kDesconocido), TEstadoPIN::lista);
  EXPECT_EQ(EstadoPINDeCPIN("OK", "+CPIN: SIM PIN", kDesconocido), TEstadoPIN::falta_pin);
  EXPECT_EQ(EstadoPINDeCPIN("OK", "+CPIN: SIM PUK", kDesconocido), TEstadoPIN::falta_puk);
  EXPECT_EQ(EstadoPINDeCPIN("OK", "+CPIN: SIM BLOCKED", kDesconocido), TEstadoPIN::bloqueada);
  // The error sits in cad, the final result, with nothing in cad_ant, and reads as no card,
  // whatever state was passed in.
  EXPECT_EQ(EstadoPINDeCPIN("+CME ERROR: 10", "", kDesconocido), TEstadoPIN::sin_sim);
  EXPECT_EQ(EstadoPINDeCPIN("OK", "+CPIN: PH-SIM PIN", TEstadoPIN::falta_pin), TEstadoPIN::falta_pin);
  // SIM PUK is tested before SIM PIN: "SIM PUK2" must not read as PIN.
  EXPECT_EQ(EstadoPINDeCPIN("OK", "+CPIN: SIM PUK2", kDesconocido), TEstadoPIN::falta_puk);
}

// SIMCOM reads the 0 or 1 after "+CLCK:", while WAVECOM searches its facility listing for the SC
// pair. An empty answer from QUECTEL is expected to read as locked.
TEST(PIN, BloqueoPorFabricante) {
  EXPECT_FALSE(UsaPinDeCLCK("SIMCOM", "+CLCK: 0"));
  EXPECT_TRUE(UsaPinDeCLCK("SIMCOM", "+CLCK: 1"));
  EXPECT_TRUE(UsaPinDeCLCK("QUECTEL", ""));
  EXPECT_FALSE(UsaPinDeCLCK("WAVECOM", "+CLCK: (\"PS\",0),(\"SC\",0),(\"FD\",0)"));
  EXPECT_TRUE(UsaPinDeCLCK("WAVECOM", "+CLCK: (\"PS\",0),(\"SC\",1),(\"FD\",0)"));
  // A match at the very first position does not count: in a real answer the
  // facility list always follows the "+CLCK: " prefix.
  EXPECT_TRUE(UsaPinDeCLCK("WAVECOM", "(\"SC\",0)"));
}

// SIMCOM and QUECTEL read the second value of "<n>,<inserted>", while WAVECOM and TELIT go by
// whether cad holds an error. A maker outside these four gives false even with a READY answer.
TEST(SIM, PresenciaPorFabricante) {
  EXPECT_TRUE(SimPresente("SIMCOM", "OK", "+CSMINS: 0,1"));
  EXPECT_FALSE(SimPresente("SIMCOM", "OK", "+CSMINS: 0,0"));
  EXPECT_TRUE(SimPresente("QUECTEL", "OK", "+QSIMSTAT: 0,1"));
  EXPECT_TRUE(SimPresente("WAVECOM", "OK", "+CPIN: READY"));
  EXPECT_FALSE(SimPresente("WAVECOM", "+CME ERROR: 10", ""));
  EXPECT_FALSE(SimPresente("TELIT", "ERROR", ""));
  EXPECT_FALSE(SimPresente("HUAWEI", "OK", "+CPIN: READY"));
}

// Only phone book entry 1 counts: entry 2 gives an empty string even though it has a number. For
// +CNUM the number is the second quoted field, after the name, and the fields after the type are
// ignored.
TEST(NumeroPropio, CPBRyCNUM) {
  EXPECT_EQ(NumeroDeCPBR("+CPBR: 1,\"+34600111222\",145,\"NUM. PROPIO\""), "+34600111222");
  EXPECT_EQ(NumeroDeCPBR("+CPBR: 1,\"600111222\",129,\"\""), "600111222");
  EXPECT_EQ(NumeroDeCPBR("+CPBR: 1,\"\",129,\"\""), "");
  EXPECT_EQ(NumeroDeCPBR("+CPBR: 2,\"600\",129,\"\""), "");
  EXPECT_EQ(NumeroDeCNUM("+CNUM: \"\",\"+34600111222\",145"), "+34600111222");
  EXPECT_EQ(NumeroDeCNUM("+CNUM: \"Propio\",\"600111222\",129,7,4"), "600111222");
  EXPECT_EQ(NumeroDeCNUM("+CNUM: "), "");
}

// The names keep their case, and an empty quoted name stays empty. The normaliser trims and
// upper-cases first, then finds an old brand anywhere inside a longer name, as in "E RETEVISION".
TEST(Operador, CSPNyCOPS) {
  EXPECT_EQ(OperadorDeCSPN("+CSPN: \"movistar\",0"), "movistar");
  EXPECT_EQ(OperadorDeCSPN("+CSPN: \"\",0"), "");
  EXPECT_EQ(OperadorDeCOPS("+COPS: 0,0,\"Movistar\""), "Movistar");
  EXPECT_EQ(OperadorDeCOPS("+COPS: 0,0,\"vodafone ES\",0"), "vodafone ES");
  EXPECT_EQ(OperadorDeCOPS("+COPS: 0"), "");
  EXPECT_EQ(NormalizarOperador(" amena "), "ORANGE");
  EXPECT_EQ(NormalizarOperador("E RETEVISION"), "ORANGE");
  EXPECT_EQ(NormalizarOperador("Movistar"), "MOVISTAR");
}

TEST(Red, CSCAyCREGyCSQyCCFC) {
  // An error in cad wins over a well-formed +CSCA line in cad_ant, giving an empty centre.
  EXPECT_EQ(CentroDeCSCA("OK", "+CSCA: \"+34609090909\",145"), "+34609090909");
  EXPECT_EQ(CentroDeCSCA("ERROR", "+CSCA: \"+34609090909\",145"), "");
  EXPECT_EQ(RegistroDeCREG("+CREG: 0,1"), 1);
  EXPECT_EQ(RegistroDeCREG("+CREG: 0,5"), 5);
  // With n=2, +CREG carries location fields after stat; only the digit after the first comma is
  // read, so 1 still comes back.
  EXPECT_EQ(RegistroDeCREG("+CREG: 2,1,\"1A2B\",\"3C4D\""), 1);
  EXPECT_EQ(RegistroDeCREG("+CREG: 0,x"), -1);
  EXPECT_EQ(RegistroDeCREG("+CREG: 0"), -1);
  // value_or(-1) tells nullopt apart from the 0 returned for an rssi that is not a number; only an
  // answer that is not a +CSQ line gives nullopt.
  EXPECT_EQ(CalidadDeCSQ("+CSQ: 20,0").value_or(-1), 20);
  EXPECT_EQ(CalidadDeCSQ("+CSQ: 99,99").value_or(-1), 99);
  EXPECT_EQ(CalidadDeCSQ("+CSQ: xx,0").value_or(-1), 0);
  EXPECT_FALSE(CalidadDeCSQ("OK").has_value());
  // The number is taken only when the first two fields are 1,1; a status of 0 gives an empty
  // string.
  EXPECT_EQ(NumeroDeCCFC("+CCFC: 1,1,\"+34600999888\",145,,,20"), "+34600999888");
  EXPECT_EQ(NumeroDeCCFC("+CCFC: 0,1"), "");
}

// The lines arrive joined without a separator, so the text runs from the quote closing the date to
// the next "+CMGL:". Here that gives "Hola mundo" for message 3, and message 4 is ignored.
TEST(SMS, ListadoPrimerMensaje) {
  const auto m = AnalizarCMGL(
      "+CMGL: 3,\"REC UNREAD\",\"+34600111222\",,\"24/01/05,10:20:30+04\"Hola mundo"
      "+CMGL: 4,\"REC UNREAD\",\"+34600999888\",,\"24/01/05,10:21:00+04\"Otro");
  EXPECT_EQ(m.indice, "3");
  EXPECT_EQ(m.remitente, "+34600111222");
  EXPECT_EQ(m.texto, "Hola mundo");
  // With a name in the fourth field and a short date the listing does not fit the expected layout:
  // the index survives, but the sender and text come back empty.
  const auto raro = AnalizarCMGL("+CMGL: 5,\"REC UNREAD\",\"600\",\"Ana\",\"24/01/05\"Hola");
  EXPECT_EQ(raro.indice, "5");
  EXPECT_EQ(raro.remitente, "");
  EXPECT_EQ(raro.texto, "");
  EXPECT_THROW(AnalizarCMGL("OK"), EErrorRespuesta);
}

TEST(SMS, SinCampoEntreComillasNoHayIndice) {
  // The index ends where the quoted status begins; without it there is no
  // index, so the message is not deleted (the header line joined with a text
  // line of digits must not name another message).
  EXPECT_EQ(AnalizarCMGL("+CMGL: 7").indice, "");
  EXPECT_EQ(AnalizarCMGL("+CMGL: 7123").indice, "");
}

}  // namespace
