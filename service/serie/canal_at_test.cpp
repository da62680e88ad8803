/*
 * Tests the AT channel over an in-memory port and a simulated clock. The fixture builds one
 * channel and writes down every log line, unsolicited notice and line failure that would reach its
 * owner; its failure handler closes the port, as the modem does. A table of exchanges checks how
 * answers, information lines and unsolicited lines are split apart. Single tests cover a cut
 * write, the time-out, cancelling, debug logging, the line modes, line failures, probing and
 * Latin-1 on the wire.
 */
#include "service/serie/canal_at.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/reloj.h"
#include "common/reloj_simulado.h"
#include "service/serie/puerto_memoria.h"

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

namespace {

// A channel over the memory port, with what it tells its owner written down.
class CanalAT : public ::testing::Test {
 protected:
  // Time is measured only as the sleep the clock has been asked for (Dormido), so the tests need
  // no real waiting.
  CanalAT() : reloj_(InstanteLocal(2024, 3, 5, 10, 0, 0)) {
    auto p = std::make_unique<TPuertoMemoria>();
    // The raw pointer is taken before ownership moves into the channel; it stays valid for as long
    // as canal_ lives.
    puerto_ = p.get();
    canal_ = std::make_unique<TCanalAT>(
        std::move(p), reloj_,
        TCanalAT::TEnlace{
            [this](const std::string& t) { log_.push_back(t); },
            [this](TNoSolicitada u) { no_solicitadas_.push_back(u); },
            [this](TFalloLinea f) {
              fallos_.push_back(f);
              // Closing here is why a failure test then expects Abierto() to be false.
              canal_->Cerrar();  // what the modem does with a line it cannot trust
            },
            [this] { return modo_; },
            [this] { return cancelado_; },
        });
    // A successful Abrir also resets the line assembler, so each test starts between lines.
    EXPECT_TRUE(canal_->Abrir("COM3", 115200));
  }

  // The modem answers `respuesta` to every command line it receives.
  void Responder(const std::string& respuesta) {
    // The answer is handed over only when a command line is written, so every write brings exactly
    // one answer. Responder("") makes the modem stay silent.
    puerto_->al_recibir = [this, respuesta](const std::string&) { puerto_->Entregar(respuesta); };
  }
  bool Logueado(const std::string& inicio) {
    for (const auto& l : log_) {
      // rfind from position 0 can only match at the start, so this is a prefix test.
      if (l.rfind(inicio, 0) == 0) return true;
    }
    return false;
  }

  TRelojSimulado reloj_;
  TPuertoMemoria* puerto_ = nullptr;
  std::unique_ptr<TCanalAT> canal_;
  std::vector<std::string> log_;
  std::vector<TNoSolicitada> no_solicitadas_;
  std::vector<TFalloLinea> fallos_;
  TModoLinea modo_ = TModoLinea::respuestas;
  bool cancelado_ = false;
};

constexpr TNoSolicitada kRing = TNoSolicitada::ring;
constexpr TNoSolicitada kCallReady = TNoSolicitada::call_ready;
constexpr TNoSolicitada kPrompt = TNoSolicitada::prompt;

// One exchange: the final line and the information lines the answer must carry, and the
// unsolicited lines the handler must get, in order.
struct TCasoIntercambio {
  const char* nombre;
  std::string antes;      // already on the line when the command is sent
  std::string respuesta;  // the modem's answer to the command
  std::string esperado;
  bool ok;
  std::string final, info;
  std::vector<TNoSolicitada> no_solicitadas;
};

const std::vector<TCasoIntercambio> kCasos = {
    {"informacion_y_ok", "", "\r\n+CSQ: 20,0\r\n\r\nOK\r\n", "OK", true, "OK", "+CSQ: 20,0", {}},
    {"ring_dentro_de_la_respuesta", "", "\r\n+CSQ: 20,0\r\n\r\nRING\r\n\r\nOK\r\n", "OK", true, "OK",
     "+CSQ: 20,0", {kRing}},
    {"ring_tras_el_ok", "", "\r\n+CPAS: 0\r\n\r\nOK\r\n\r\nRING\r\n", "OK", true, "OK", "+CPAS: 0", {kRing}},
    {"ring_esperando_en_la_linea", "\r\nRING\r\n", "\r\n+CLCC: 1,1,4,0,0,\"600111222\",129\r\n\r\nOK\r\n", "OK",
     true, "OK", "+CLCC: 1,1,4,0,0,\"600111222\",129", {kRing}},
    {"call_ready_dentro", "", "\r\n+CPAS: 0\r\n\r\nCall Ready\r\n\r\nOK\r\n", "OK", true, "OK", "+CPAS: 0",
     {kCallReady}},
    {"cualquier_respuesta", "", "\r\n+CPIN: READY\r\n", "*", true, "+CPIN: READY", "", {}},
    {"error_donde_se_esperaba_ok", "", "\r\n+CMS: 1\r\n\r\nERROR\r\n", "OK", false, "ERROR", "+CMS: 1", {}},
    {"solo_un_ring", "", "\r\nRING\r\n", "*", false, "", "", {kRing}},
    {"prompt_de_mensaje", "", "\r\n> ", ">", true, ">", "", {kPrompt}},
    {"sin_respuesta", "", "", "OK", false, "", "", {}},
    {"eco_antes_de_ate0", "", "AT+CGMI\r\r\nSIMCOM_Ltd\r\n\r\nOK\r\n", "OK", true, "OK", "SIMCOM_Ltd", {}},
};

class IntercambioAT : public CanalAT, public ::testing::WithParamInterface<TCasoIntercambio> {};

TEST_P(IntercambioAT, RespuestaComoValorYNoSolicitadasAparte) {
  const TCasoIntercambio& c = GetParam();
  // Whatever is in antes is taken by the drain that Intercambio runs before writing, so a RING
  // waiting there reaches the handler before the command goes out.
  puerto_->Entregar(c.antes);
  Responder(c.respuesta);
  const TRespuestaAT r = canal_->Intercambio("AT+X", c.esperado);
  EXPECT_EQ(r.ok, c.ok);
  EXPECT_EQ(r.final, c.final);
  EXPECT_EQ(r.info, c.info);
  EXPECT_EQ(no_solicitadas_, c.no_solicitadas);
  EXPECT_EQ(puerto_->Escrito(), "AT+X\r");
  EXPECT_EQ(puerto_->Escrituras(), 1) << "the whole command in one write";
  // Only an answer that was not found, with something received, is logged.
  EXPECT_EQ(Logueado("Sin respuesta para AT+X\resperado: " + c.esperado), !c.ok && !c.final.empty());
  EXPECT_THAT(fallos_, IsEmpty());
  EXPECT_TRUE(canal_->Abierto());
}

INSTANTIATE_TEST_SUITE_P(Respuestas, IntercambioAT, ::testing::ValuesIn(kCasos),
                         [](const auto& i) { return std::string(i.param.nombre); });

TEST_F(CanalAT, OrdenCortadaNoEspera) {
  // With only 3 bytes writable, "AT+CSQ\r" is cut after "AT+", so EnviarLinea fails and the answer
  // is never waited for.
  puerto_->escribibles = 3;
  Responder("\r\nOK\r\n");
  const milliseconds antes = reloj_.Dormido();
  const TRespuestaAT r = canal_->Intercambio("AT+CSQ", "OK");
  EXPECT_FALSE(r.ok);
  // 550 ms is the default retardo_at, which a full wait would reach.
  EXPECT_LT(reloj_.Dormido() - antes, milliseconds(550));
  EXPECT_TRUE(Logueado("ERROR en TXCad. Enviado: AT+"));
  EXPECT_EQ(puerto_->Escrituras(), 1);
}

TEST_F(CanalAT, EsperaLoQueDiceRetardoAt) {
  Responder("");
  for (int retardo : {550, 2000}) {
    canal_->Ajustar(false, retardo);
    const milliseconds antes = reloj_.Dormido();
    EXPECT_FALSE(canal_->Intercambio("AT", "OK"));
    const milliseconds espera = reloj_.Dormido() - antes;
    EXPECT_GE(espera, milliseconds(retardo)) << retardo;
    // The deadline is checked only between rounds, and a round is two looks of up to 40 ms each,
    // so the wait can run past retardo_at; the 200 ms margin allows for that.
    EXPECT_LE(espera, milliseconds(retardo + 200)) << retardo;
  }
}

TEST_F(CanalAT, ParadaNoEscribeNiEspera) {
  // Once cancelled, Intercambio returns an empty answer before it drains, writes or sleeps.
  cancelado_ = true;
  Responder("\r\nOK\r\n");
  EXPECT_FALSE(canal_->Intercambio("AT", "OK"));
  EXPECT_EQ(puerto_->Escrituras(), 0);
  EXPECT_EQ(reloj_.Dormido(), milliseconds(0));
}

TEST_F(CanalAT, DepuracionAnotaLoEnviadoYLoRecibido) {
  canal_->Ajustar(true, 550);
  Responder("\r\n+CSQ: 20,0\r\n\r\nRING\r\n\r\nOK\r\n");
  ASSERT_TRUE(canal_->Intercambio("AT+CSQ", "OK"));
  EXPECT_THAT(log_, Contains("TX: AT+CSQ"));
  EXPECT_THAT(log_, Contains("RX: RING"));
  // AnotarRX joins the final line and the information lines with " / ".
  EXPECT_THAT(log_, Contains("RX: OK / +CSQ: 20,0"));
  canal_->Ajustar(false, 550);
  log_.clear();
  ASSERT_TRUE(canal_->Intercambio("AT+CSQ", "OK"));
  EXPECT_THAT(log_, IsEmpty());
}

TEST_F(CanalAT, ModosDeLaLinea) {
  const std::string listado = "\r\n+CMGL: 1,\"REC UNREAD\",\"+34600111222\",,\"t\"\r\nRING\r\n\r\nOK\r\n";
  Responder(listado);
  // In listing mode no RING reaches the handler: its text stays in the answer's information lines.
  modo_ = TModoLinea::listado;
  // In a listing every line is text, a RING too (it may be a message's).
  TRespuestaAT r = canal_->Intercambio("AT+CMGL=\"REC UNREAD\"", "OK");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.info, "+CMGL: 1,\"REC UNREAD\",\"+34600111222\",,\"t\"RING");
  EXPECT_THAT(no_solicitadas_, IsEmpty());
  // A refused modem is read and not listened to.
  modo_ = TModoLinea::descartar;
  Responder("\r\nRING\r\n\r\nOK\r\n");
  r = canal_->Intercambio("AT", "OK");
  EXPECT_FALSE(r.ok);
  EXPECT_THAT(no_solicitadas_, IsEmpty());
  uint32_t errores = 0;
  int en_cola = -1;
  ASSERT_TRUE(puerto_->EstadoCola(errores, en_cola));
  EXPECT_EQ(en_cola, 0);
}

TEST_F(CanalAT, ErrorDeLineaYPuertoPerdidoSeDicenAlDueno) {
  // A failing queue query stands for a line error: it is logged and handed to fallo, whose handler
  // closes the port.
  puerto_->fallo_cola = true;
  canal_->Drenar();
  EXPECT_EQ(fallos_, std::vector<TFalloLinea>{TFalloLinea::error_linea});
  EXPECT_THAT(log_, Contains("Error en RXSerie -> ClearCommError"));
  EXPECT_FALSE(canal_->Abierto());

  puerto_->fallo_cola = false;
  ASSERT_TRUE(canal_->Abrir("COM3", 115200));
  fallos_.clear();
  log_.clear();
  // A lost device is reported as puerto_perdido without the ClearCommError line, which is left for
  // the owner to word.
  puerto_->desenchufado = true;
  Responder("\r\nOK\r\n");
  EXPECT_FALSE(canal_->Intercambio("AT", "OK"));
  EXPECT_EQ(fallos_, std::vector<TFalloLinea>{TFalloLinea::puerto_perdido});
  // The owner says a lost device in its own words.
  EXPECT_THAT(log_, Not(Contains("Error en RXSerie -> ClearCommError")));
}

TEST_F(CanalAT, SondeoDeUnPuertoRecienAbierto) {
  Responder("\r\nOK\r\n");
  // Sondear sleeps its whole espera, so two probes add exactly 2000 ms to the clock.
  EXPECT_TRUE(canal_->Sondear(milliseconds(1000)));
  EXPECT_EQ(puerto_->Escrito(), "AT\r");
  Responder("");
  // The probe clears the last answer before writing, so the first probe's OK cannot make this
  // silent one succeed.
  EXPECT_FALSE(canal_->Sondear(milliseconds(1000)));
  // An old OK does not answer a new probe.
  EXPECT_EQ(reloj_.Dormido(), milliseconds(2000));
}

TEST_F(CanalAT, TextoLatin1EnLaLinea) {
  Responder("\r\nOK\r\n");
  ASSERT_TRUE(canal_->Intercambio("AT+CPBW=1,\"600\",129,\"Ñu\"", "OK"));
  // The text goes out as ISO 8859-1, so the UTF-8 "Ñ" becomes the single byte 0xD1.
  EXPECT_EQ(puerto_->Escrito(), "AT+CPBW=1,\"600\",129,\"\xD1u\"\r");
}

}  // namespace
