#include "service/serie/lineas_at.h"

#include <gtest/gtest.h>

#include "common/texto.h"

#include <string>
#include <vector>

namespace {

using TNoSolicitadas = std::vector<TNoSolicitada>;

// Feeds the bytes one by one; `no_solicitadas` gets what the answer
// assembler set apart, in order.
TEntradaSerie Alimentar(const std::string& bytes, bool listado = false,
                        TNoSolicitadas* no_solicitadas = nullptr) {
  TEntradaSerie e;
  for (unsigned char b : bytes) {
    if (listado) {
      TratarByteListado(e, b);
    } else if (const TNoSolicitada u = TratarByteAT(e, b); u != TNoSolicitada::ninguna && no_solicitadas) {
      no_solicitadas->push_back(u);
    }
  }
  return e;
}

struct TCaso {
  const char* nombre;
  std::string bytes;
  std::string cad, cad_ant, rona;
  TNoSolicitadas no_solicitadas = {};  // answer assembler only
};

constexpr TNoSolicitada kRing = TNoSolicitada::ring;
constexpr TNoSolicitada kCallReady = TNoSolicitada::call_ready;
constexpr TNoSolicitada kPrompt = TNoSolicitada::prompt;

// Answers as captured from modems (V.250 framing CR LF ... CR LF).
const std::vector<TCaso> kCasosAT = {
    {"csq_simcom_sim800", "\r\n+CSQ: 20,0\r\n\r\nOK\r\n", "OK", "+CSQ: 20,0", ""},
    {"cpas_wavecom_q2406", "\r\n+CPAS: 0\r\n\r\nOK\r\n", "OK", "+CPAS: 0", ""},
    {"eco_antes_de_ate0", "AT\r\r\nOK\r\n", "OK", "", "AT"},
    {"eco_de_comando_largo", "AT+CGMI\r\r\nSIMCOM_Ltd\r\n\r\nOK\r\n", "OK", "SIMCOM_Ltd", "AT+CGMI"},
    {"call_ready_en_medio", "\r\n+CPAS: 0\r\n\r\nCall Ready\r\n", "+CPAS: 0", "", "", {kCallReady}},
    {"call_ready_entre_lineas", "\r\n+CGMR: 1\r\n\r\nCall Ready\r\n\r\nOK\r\n", "OK", "+CGMR: 1", "",
     {kCallReady}},
    {"varias_lineas_informacion",
     "\r\n+CLCC: 1,1,4,0,0,\"+34600111222\",145\r\n\r\n+CLCC: 2,1,5,0,0,\"600333444\",129\r\n\r\nOK\r\n",
     "OK", "+CLCC: 1,1,4,0,0,\"+34600111222\",145\r\n+CLCC: 2,1,5,0,0,\"600333444\",129", ""},
    {"error_final", "\r\n+CME ERROR: 10\r\n", "+CME ERROR: 10", "", ""},
    {"ring_no_solicitado", "\r\nRING\r\n", "", "", "", {kRing}},
    // A call rings while the modem answers AT+CSQ: the answer reads as if
    // the RING had not come.
    {"ring_dentro_de_respuesta", "\r\n+CSQ: 20,0\r\n\r\nRING\r\n\r\nOK\r\n", "OK", "+CSQ: 20,0", "", {kRing}},
    {"ring_antes_de_respuesta", "\r\nRING\r\n\r\n+CLCC: 1,1,4,0,0,\"600\",129\r\n\r\nOK\r\n", "OK",
     "+CLCC: 1,1,4,0,0,\"600\",129", "", {kRing}},
    {"ring_tras_ok", "\r\nOK\r\n\r\nRING\r\n\r\nRING\r\n", "OK", "", "", {kRing, kRing}},
    // Only a whole line is the result code: these are answers.
    {"ring_dentro_de_otra_linea", "\r\n+CRING: VOICE\r\n\r\nRINGING\r\n", "RINGING", "+CRING: VOICE", ""},
    {"linea_sin_terminar", "\r\nOK", "", "", ""},
    {"espacios_recortados", "\r\n  OK  \r\n", "OK", "", ""},
    {"lineas_vacias", "\r\n\r\n\r\n", "", "", ""},
    {"prompt_cmgs", "\r\n> ", ">", "", "", {kPrompt}},
    {"cr_repetidos", "\r\r\r\nOK\r\n", "OK", "", ""},
    {"byte_tras_cr_rompe_linea", "\rX\nOK\r\n", "", "", "\nOK"},
    {"controles_ignorados", "\r\nO\x01K\x07\r\n", "OK", "", ""},
    {"latin1_a_utf8", "\r\nMOVISTAR Espa\xF1" "a\r\n", "MOVISTAR Espa\xC3\xB1" "a", "", ""},
};

class AsambladorAT : public ::testing::TestWithParam<TCaso> {};

TEST_P(AsambladorAT, ByteAByte) {
  const TCaso& c = GetParam();
  TNoSolicitadas no_solicitadas;
  const TEntradaSerie e = Alimentar(c.bytes, false, &no_solicitadas);
  EXPECT_EQ(e.cad, c.cad);
  EXPECT_EQ(e.cad_ant, c.cad_ant);
  EXPECT_EQ(e.rona, c.rona);
  EXPECT_EQ(no_solicitadas, c.no_solicitadas);
}

INSTANTIATE_TEST_SUITE_P(Respuestas, AsambladorAT, ::testing::ValuesIn(kCasosAT),
                         [](const auto& i) { return std::string(i.param.nombre); });

// Every split of an answer into two reads gives the same result as one read:
// the assembler keeps its state between calls.
TEST(AsambladorAT, RespuestaPartidaEnCualquierPunto) {
  const std::string r = "\r\n+CSQ: 20,0\r\n\r\nOK\r\n";
  for (size_t corte = 0; corte <= r.size(); ++corte) {
    TEntradaSerie e;
    for (unsigned char b : r.substr(0, corte)) TratarByteAT(e, b);
    for (unsigned char b : r.substr(corte)) TratarByteAT(e, b);
    EXPECT_EQ(e.cad, "OK") << corte;
    EXPECT_EQ(e.cad_ant, "+CSQ: 20,0") << corte;
  }
}

// However the reads cut an answer with a RING inside, the RING is set apart
// once and the answer is whole.
TEST(AsambladorAT, RingDentroDeRespuestaPartidaEnCualquierPunto) {
  const std::string r = "\r\n+CSQ: 20,0\r\n\r\nRING\r\n\r\nOK\r\n";
  for (size_t corte = 0; corte <= r.size(); ++corte) {
    TEntradaSerie e;
    TNoSolicitadas no_solicitadas;
    for (const std::string& parte : {r.substr(0, corte), r.substr(corte)}) {
      for (unsigned char b : parte) {
        if (const TNoSolicitada u = TratarByteAT(e, b); u != TNoSolicitada::ninguna) no_solicitadas.push_back(u);
      }
    }
    EXPECT_EQ(e.cad, "OK") << corte;
    EXPECT_EQ(e.cad_ant, "+CSQ: 20,0") << corte;
    EXPECT_EQ(no_solicitadas, TNoSolicitadas{kRing}) << corte;
  }
}

TEST(AsambladorAT, RespuestasJuntasAcumulan) {
  const TEntradaSerie e = Alimentar("\r\n+CPAS: 0\r\n\r\nOK\r\n\r\n+CSQ: 20,0\r\n\r\nOK\r\n");
  EXPECT_EQ(e.cad, "OK");
  EXPECT_EQ(e.cad_ant, "+CPAS: 0\r\nOK\r\n+CSQ: 20,0");
}

TEST(AsambladorAT, VaciarReiniciaTodo) {
  TEntradaSerie e = Alimentar("xx\r\nA\r\nB");
  ASSERT_FALSE(e.rona.empty());
  e.Vaciar();
  EXPECT_EQ(e.estado, 0);
  EXPECT_TRUE(e.cad.empty() && e.cad_ant.empty() && e.aux_cad.empty() && e.rona.empty());
}

TEST(AsambladorAT, RuidoNoCreceSinLimite) {
  std::string ruido;
  for (int i = 0; i < 1 << 20; ++i) ruido += static_cast<char>('A' + (i * 7) % 26);
  TEntradaSerie e = Alimentar(ruido);
  EXPECT_LE(e.rona.size(), 16u * 1024);
  // After the noise a real answer is still understood.
  for (unsigned char b : std::string("\r\nOK\r\n")) TratarByteAT(e, b);
  EXPECT_EQ(e.cad, "OK");
}

// Past its size limit a field drops its oldest half, but never half of a
// character: accented text (two bytes each in UTF-8) cut at any offset stays
// valid UTF-8, for the log and the database.
TEST(AsambladorAT, RecorteSinPartirCaracteres) {
  struct TCasoRecorte {
    const char* campo;
    std::string antes, repetido, despues;
  };
  const std::vector<TCasoRecorte> casos = {
      {"rona", "", "\xF1" "a", ""},
      {"rona", "x", "\xF1" "a", ""},
      {"rona", "xy", "\xF1" "a", ""},
      {"aux_cad", "\r\n", "\xE9" "e", ""},
      {"aux_cad", "\r\nab", "\xE9" "e", ""},
      {"cad", "\r\n", "\xF1" "a", "\r\n"},
      {"cad", "\r\nx", "\xF1" "a", "\r\n"},
      {"cad", "\r\nxy", "\xF1" "a", "\r\n"},
  };
  for (const auto& c : casos) {
    for (size_t n : {kMaxCampoSerie / 3 + 1, kMaxCampoSerie / 2 + 2, kMaxCampoSerie + 3}) {
      std::string bytes = c.antes;
      for (size_t i = 0; i < n; ++i) bytes += c.repetido;
      bytes += c.despues;
      const TEntradaSerie e = Alimentar(bytes);
      const std::string campo = std::string(c.campo) == "rona" ? e.rona
                                : std::string(c.campo) == "aux_cad" ? e.aux_cad
                                                                    : e.cad;
      EXPECT_TRUE(EsUtf8Valido(campo)) << c.campo << " " << c.antes.size() << " " << n;
      EXPECT_LE(campo.size(), kMaxCampoSerie) << c.campo;
      EXPECT_GE(campo.size(), kMaxCampoSerie / 2 - 1) << c.campo;
    }
  }
}

// Answers folded over many lines keep their newest lines whole.
TEST(AsambladorAT, RecorteDeLineasAnteriores) {
  std::string bytes;
  for (int i = 0; i < 3000; ++i) bytes += "\r\n+CMT: \xC1" + std::to_string(i) + "\r\n";
  bytes += "\r\nOK\r\n";
  const TEntradaSerie e = Alimentar(bytes);
  EXPECT_EQ(e.cad, "OK");
  EXPECT_TRUE(EsUtf8Valido(e.cad_ant));
  EXPECT_LE(e.cad_ant.size(), kMaxCampoSerie);
  EXPECT_TRUE(e.cad_ant.ends_with("+CMT: \xC3\x81" "2999"));
}

const std::vector<TCaso> kCasosListado = {
    {"un_mensaje_sim800",
     "\r\n+CMGL: 1,\"REC UNREAD\",\"+34600111222\",,\"24/01/05,10:20:30+04\"\r\nHola mundo\r\n\r\nOK\r\n",
     "OK", "+CMGL: 1,\"REC UNREAD\",\"+34600111222\",,\"24/01/05,10:20:30+04\"Hola mundo", ""},
    {"listado_vacio", "\r\nOK\r\n", "OK", "", ""},
    {"texto_con_ok_dentro", "\r\n+CMGL: 2,\"REC UNREAD\",\"1\",,\"t\"\r\nOK gracias\r\n\r\nOK\r\n",
     "OK", "+CMGL: 2,\"REC UNREAD\",\"1\",,\"t\"OK gracias", ""},
};

class AsambladorListado : public ::testing::TestWithParam<TCaso> {};

TEST_P(AsambladorListado, ByteAByte) {
  const TCaso& c = GetParam();
  const TEntradaSerie e = Alimentar(c.bytes, true);
  EXPECT_EQ(e.cad, c.cad);
  EXPECT_EQ(e.cad_ant, c.cad_ant);
}

INSTANTIATE_TEST_SUITE_P(Listados, AsambladorListado, ::testing::ValuesIn(kCasosListado),
                         [](const auto& i) { return std::string(i.param.nombre); });

}  // namespace
