// The call-handling settings of the modem against the GSM modem simulator,
// with the real clock: what the simulator's event log shows on the line (ATA,
// ATH and their times) and what is stored.
#include <gmock/gmock.h>

#include "service/serie/prueba_escenario.h"

using ::testing::HasSubstr;

namespace {

using prueba_simgsm::Reloj;
using std::chrono::seconds;

class EscenarioAjustes : public prueba_simgsm::EscenarioSimgsm {};

TEST_F(EscenarioAjustes, DescolgarAntesDeColgarYRetardoDeColgar) {
  Arrancar("COM3=SIMCOM,COM4=WAVECOM");
  TConfigModem descolgar = ConfigModemPorDefecto();
  descolgar.Check_descolgar = true;
  TConfigModem retardo = ConfigModemPorDefecto();
  retardo.retardo_colgar = 1500;
  TModem& m3 = Modem("COM3", descolgar);
  TModem& m4 = Modem("COM4", retardo);
  ASSERT_TRUE(EsperarHasta([&] { return m3.Estado() == TEstadoModem::en_espera && m4.Estado() == TEstadoModem::en_espera; }, seconds(40)))
      << m3.MensajeEstado() << " / " << m4.MensajeEstado();

  ASSERT_TRUE(Orden("llamar COM3 +34600111222"));
  ASSERT_TRUE(Orden("llamar COM4 600222333"));
  ASSERT_TRUE(EsperarHasta([&] { return bd_.Lecturas().size() == 2; }, seconds(15)));

  // Answered first: ATA after the identification, ATH after the 2 s pause.
  const auto clcc3 = Primero("COM3", "CLCC");
  const auto ata3 = Primero("COM3", "ATA");
  const auto ath3 = Primero("COM3", "ATH", clcc3);
  ASSERT_NE(ata3, Reloj::time_point{});
  ASSERT_NE(ath3, Reloj::time_point{});
  EXPECT_LT(clcc3, ata3);
  EXPECT_GE(Ms(ath3 - ata3), 2000);
  EXPECT_LT(Ms(ath3 - ata3), 3500);
  EXPECT_THAT(LogModem("COM3"), HasSubstr("DESCOLGANDO..."));
  bool aviso = false;
  for (const auto& t : emisor.Textos()) aviso = aviso || t == "1|COM3|Descolgando ...";
  EXPECT_TRUE(aviso);

  // Not answered, hung up 1.5 s after the identification.
  const auto clcc4 = Primero("COM4", "CLCC");
  const auto ath4 = Primero("COM4", "ATH", clcc4);
  ASSERT_NE(ath4, Reloj::time_point{});
  EXPECT_EQ(Primero("COM4", "ATA"), Reloj::time_point{});
  EXPECT_GE(Ms(ath4 - clcc4), 1500);
  EXPECT_LT(Ms(ath4 - clcc4), 2700);
  EXPECT_THAT(LogModem("COM4"), HasSubstr("RETARDO DE 1500 MILISEG..."));

  // Each call stored once, after its hang-up, with its caller.
  for (const auto& l : bd_.Lecturas()) {
    const auto ath = l.puerto == "COM3" ? ath3 : ath4;
    EXPECT_GE(l.cuando, ath) << l.puerto;
    EXPECT_EQ(l.tel, l.puerto == "COM3" ? "+34600111222" : "600222333");
  }
  // Back to waiting: the simulator's call is over and the modems take the next one.
  EXPECT_EQ(Campo("COM3", "llamada"), "ninguna");
  EXPECT_EQ(Campo("COM4", "llamada"), "ninguna");
  ASSERT_TRUE(EsperarHasta([&] { return m3.Estado() == TEstadoModem::en_espera && m4.Estado() == TEstadoModem::en_espera; }, seconds(5)));
  ASSERT_TRUE(Orden("llamar COM4 oculto"));
  ASSERT_TRUE(EsperarHasta([&] { return bd_.Cuantas("COM4") == 2; }, seconds(10)));
  EXPECT_EQ(bd_.Lecturas().back().tel, "");
}

}  // namespace
