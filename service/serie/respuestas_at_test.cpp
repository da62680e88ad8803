#include "service/serie/respuestas_at.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct TCasoCLCC {
  const char* nombre;
  std::string cad_ant;
  std::string numero;
};

const std::vector<TCasoCLCC> kCLCC = {
    {"simcom_sim800_nacional", "+CLCC: 1,1,4,0,0,\"600111222\",129,\"\"", "600111222"},
    {"wavecom_internacional", "+CLCC: 1,1,4,0,0,\"+34600111222\",145", "+34600111222"},
    {"quectel_m66_oculto", "+CLCC: 1,1,4,0,0,\"\",128", ""},
    {"telit_oculto_sin_comillas_numero", "+CLCC: 1,1,4,0,0,,128", ""},
    {"sin_comillas", "+CLCC: 1,1,4,0,0,600111222,129", "600111222"},
    {"llamada_en_espera_gana_la_primera",
     "+CLCC: 1,1,0,0,0,\"600111222\",129\r\n+CLCC: 2,1,5,0,0,\"699888777\",129", "600111222"},
    {"con_ring_delante", "RING\r\n+CLCC: 1,1,4,0,0,\"600111222\",129", "600111222"},
    {"espacios_en_numero", "+CLCC: 1,1,4,0,0,\" 600111222 \",129", "600111222"},
};

class NumeroCLCC : public ::testing::TestWithParam<TCasoCLCC> {};

TEST_P(NumeroCLCC, Extrae) { EXPECT_EQ(ExtraerNumeroCLCC(GetParam().cad_ant), GetParam().numero); }

INSTANTIATE_TEST_SUITE_P(Respuestas, NumeroCLCC, ::testing::ValuesIn(kCLCC),
                         [](const auto& i) { return std::string(i.param.nombre); });

TEST(NumeroCLCC, MenosDeSeisCamposSinComillasEsError) {
  EXPECT_THROW(ExtraerNumeroCLCC("+CLCC: 1,1,4"), EErrorRespuesta);
  EXPECT_THROW(ExtraerNumeroCLCC("+CLCC: 1,1,4,0,0"), EErrorRespuesta);
  EXPECT_THROW(ExtraerNumeroCLCC(""), EErrorRespuesta);
}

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
  const TModeloFirmware r = AnalizarCGMR(GetParam().cad_ant);
  EXPECT_EQ(r.modelo, GetParam().modelo);
  EXPECT_EQ(r.firmware, GetParam().firmware);
}

INSTANTIATE_TEST_SUITE_P(Respuestas, ModeloFirmware, ::testing::ValuesIn(kCGMR),
                         [](const auto& i) { return std::string(i.param.nombre); });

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
  EXPECT_EQ(EstadoPINDeCPIN("OK", "+CPIN: READY", kDesconocido), TEstadoPIN::lista);
  EXPECT_EQ(EstadoPINDeCPIN("OK", "+CPIN: SIM PIN", kDesconocido), TEstadoPIN::falta_pin);
  EXPECT_EQ(EstadoPINDeCPIN("OK", "+CPIN: SIM PUK", kDesconocido), TEstadoPIN::falta_puk);
  EXPECT_EQ(EstadoPINDeCPIN("OK", "+CPIN: SIM BLOCKED", kDesconocido), TEstadoPIN::bloqueada);
  EXPECT_EQ(EstadoPINDeCPIN("+CME ERROR: 10", "", kDesconocido), TEstadoPIN::sin_sim);
  EXPECT_EQ(EstadoPINDeCPIN("OK", "+CPIN: PH-SIM PIN", TEstadoPIN::falta_pin), TEstadoPIN::falta_pin);
  // SIM PUK is tested before SIM PIN: "SIM PUK2" must not read as PIN.
  EXPECT_EQ(EstadoPINDeCPIN("OK", "+CPIN: SIM PUK2", kDesconocido), TEstadoPIN::falta_puk);
}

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

TEST(SIM, PresenciaPorFabricante) {
  EXPECT_TRUE(SimPresente("SIMCOM", "OK", "+CSMINS: 0,1"));
  EXPECT_FALSE(SimPresente("SIMCOM", "OK", "+CSMINS: 0,0"));
  EXPECT_TRUE(SimPresente("QUECTEL", "OK", "+QSIMSTAT: 0,1"));
  EXPECT_TRUE(SimPresente("WAVECOM", "OK", "+CPIN: READY"));
  EXPECT_FALSE(SimPresente("WAVECOM", "+CME ERROR: 10", ""));
  EXPECT_FALSE(SimPresente("TELIT", "ERROR", ""));
  EXPECT_FALSE(SimPresente("HUAWEI", "OK", "+CPIN: READY"));
}

TEST(NumeroPropio, CPBRyCNUM) {
  EXPECT_EQ(NumeroDeCPBR("+CPBR: 1,\"+34600111222\",145,\"NUM. PROPIO\""), "+34600111222");
  EXPECT_EQ(NumeroDeCPBR("+CPBR: 1,\"600111222\",129,\"\""), "600111222");
  EXPECT_EQ(NumeroDeCPBR("+CPBR: 1,\"\",129,\"\""), "");
  EXPECT_EQ(NumeroDeCPBR("+CPBR: 2,\"600\",129,\"\""), "");
  EXPECT_EQ(NumeroDeCNUM("+CNUM: \"\",\"+34600111222\",145"), "+34600111222");
  EXPECT_EQ(NumeroDeCNUM("+CNUM: \"Propio\",\"600111222\",129,7,4"), "600111222");
  EXPECT_EQ(NumeroDeCNUM("+CNUM: "), "");
}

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
  EXPECT_EQ(CentroDeCSCA("OK", "+CSCA: \"+34609090909\",145"), "+34609090909");
  EXPECT_EQ(CentroDeCSCA("ERROR", "+CSCA: \"+34609090909\",145"), "");
  EXPECT_EQ(RegistroDeCREG("+CREG: 0,1"), 1);
  EXPECT_EQ(RegistroDeCREG("+CREG: 0,5"), 5);
  EXPECT_EQ(RegistroDeCREG("+CREG: 2,1,\"1A2B\",\"3C4D\""), 1);
  EXPECT_EQ(RegistroDeCREG("+CREG: 0,x"), -1);
  EXPECT_EQ(RegistroDeCREG("+CREG: 0"), -1);
  EXPECT_EQ(CalidadDeCSQ("+CSQ: 20,0").value_or(-1), 20);
  EXPECT_EQ(CalidadDeCSQ("+CSQ: 99,99").value_or(-1), 99);
  EXPECT_EQ(CalidadDeCSQ("+CSQ: xx,0").value_or(-1), 0);
  EXPECT_FALSE(CalidadDeCSQ("OK").has_value());
  EXPECT_EQ(NumeroDeCCFC("+CCFC: 1,1,\"+34600999888\",145,,,20"), "+34600999888");
  EXPECT_EQ(NumeroDeCCFC("+CCFC: 0,1"), "");
}

TEST(SMS, ListadoPrimerMensaje) {
  const auto m = AnalizarCMGL(
      "+CMGL: 3,\"REC UNREAD\",\"+34600111222\",,\"24/01/05,10:20:30+04\"Hola mundo"
      "+CMGL: 4,\"REC UNREAD\",\"+34600999888\",,\"24/01/05,10:21:00+04\"Otro");
  EXPECT_EQ(m.indice, "3");
  EXPECT_EQ(m.remitente, "+34600111222");
  EXPECT_EQ(m.texto, "Hola mundo");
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
