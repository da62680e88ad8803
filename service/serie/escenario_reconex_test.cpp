// Check_reconex against the GSM modem simulator, with the real clock: a
// terminal that never answers is reset again and again when the setting is
// on, and stopped for good after six failed searches when it is off.
#include <gmock/gmock.h>

#include "service/serie/prueba_escenario.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

using std::chrono::seconds;

class EscenarioReconexion : public prueba_simgsm::EscenarioSimgsm {};

TEST_F(EscenarioReconexion, ReconexionActivaReseteaYDesactivadaPara) {
  Arrancar("COM3=SIMCOM,COM4=SIMCOM");
  // Hung terminals from the start: the port opens, nothing answers.
  ASSERT_TRUE(Orden("silencio COM3 on"));
  ASSERT_TRUE(Orden("silencio COM4 on"));
  TConfigModem sin = ConfigModemPorDefecto();
  sin.Check_reconex = false;
  TConfigModem con = ConfigModemPorDefecto();
  con.Check_reconex = true;
  TModem& m3 = Modem("COM3", sin);
  TModem& m4 = Modem("COM4", con);

  // Off: six failed searches in a row, then the modem stops for good and
  // lets the port go.
  ASSERT_TRUE(EsperarHasta([&] { return m3.MensajeEstado() == "MODEM PARADO"; }, seconds(40))) << m3.MensajeEstado();
  EXPECT_TRUE(m3.parando());
  EXPECT_EQ(m3.Estado(), TEstadoModem::arranque);
  EXPECT_THAT(LogModem("COM3"), HasSubstr("RECIBIDA ORDEN DE PARO"));
  EXPECT_THAT(LogModem("COM3"), Not(HasSubstr("RESETEANDO")));
  EXPECT_EQ(Campo("COM3", "abierto"), "0");

  // On: every failed search ends in a reset (port closed and opened again)
  // and the modem never stops.
  ASSERT_TRUE(EsperarHasta([&] { return LogModem("COM4").find("RESETEANDO...") != std::string::npos; }, seconds(20)));
  EXPECT_FALSE(m4.parando());

  ASSERT_TRUE(Orden("silencio COM3 off"));
  ASSERT_TRUE(Orden("silencio COM4 off"));
  const std::string comandos3 = Respuesta("comandos COM3");
  ASSERT_TRUE(EsperarHasta([&] { return m4.MensajeEstado() == "Terminal conectado.  MOVISTAR"; }, seconds(40)))
      << m4.MensajeEstado();
  EXPECT_EQ(m4.Estado(), TEstadoModem::en_espera);
  // The stopped modem stayed silent on its line meanwhile.
  EXPECT_EQ(Respuesta("comandos COM3"), comandos3);
  EXPECT_EQ(m3.MensajeEstado(), "MODEM PARADO");
  // Closed and reopened on COM4 by the resets.
  int cerrados = 0;
  for (const auto& e : Eventos("COM4")) cerrados += e.evento == "CERRADO";
  EXPECT_GE(cerrados, 1);

  ASSERT_TRUE(Orden("llamar COM4 600444555"));
  ASSERT_TRUE(EsperarHasta([&] { return bd_.Cuantas("COM4") == 1; }, seconds(10)));
  EXPECT_EQ(bd_.Cuantas("COM3"), 0u);
}

}  // namespace
