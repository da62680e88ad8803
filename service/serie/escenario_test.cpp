// The driver against the GSM modem simulator over real pseudo-terminals,
// with the real clock: what the service does in production, minus the
// database (a fake records the calls).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "common/prueba_ficheros.h"
#include "service/serie/prueba_escenario.h"

using ::testing::HasSubstr;

namespace {

using std::chrono::seconds;

class EscenarioSimulador : public prueba_simgsm::EscenarioSimgsm {
 protected:
  void SetUp() override { Arrancar("COM3=SIMCOM,COM4=TELIT,COM5=WAVECOM"); }
  TModem& Modem(const std::string& puerto) { return EscenarioSimgsm::Modem(puerto, ConfigModemPorDefecto()); }
};

TEST_F(EscenarioSimulador, LlamadasDesdeNumeroYOcultaSeGraban) {
  ASSERT_TRUE(Orden("numero COM3 +34600999000"));
  TModem& simcom = Modem("COM3");
  TModem& telit = Modem("COM4");
  TModem& wavecom = Modem("COM5");
  ASSERT_TRUE(EsperarHasta([&] { return simcom.Estado() == TEstadoModem::en_espera && wavecom.Estado() == TEstadoModem::en_espera; }, seconds(40)))
      << simcom.MensajeEstado() << " / " << wavecom.MensajeEstado();
  // The driver sets the state a moment before its text: a slow build can read in between.
  EXPECT_TRUE(EsperarHasta([&] { return simcom.MensajeEstado() == "Terminal conectado. +34600999000 MOVISTAR"; }, seconds(5)))
      << simcom.MensajeEstado();
  // TELIT outside a development tree is refused.
  EXPECT_EQ(telit.Estado(), TEstadoModem::incompatible);
  EXPECT_EQ(telit.MensajeEstado(), "Terminal no compatible");

  ASSERT_TRUE(Orden("llamar COM3 +34600111222"));
  ASSERT_TRUE(EsperarHasta([&] { return bd_.Lecturas().size() == 1; }, seconds(10)));
  EXPECT_EQ(bd_.Lecturas()[0].puerto, "COM3");
  EXPECT_EQ(bd_.Lecturas()[0].tel, "+34600111222");
  EXPECT_EQ(bd_.Lecturas()[0].ter, "+34600999000");

  ASSERT_TRUE(Orden("llamar COM5 oculto"));
  ASSERT_TRUE(EsperarHasta([&] { return bd_.Lecturas().size() == 2; }, seconds(10)));
  EXPECT_EQ(bd_.Lecturas()[1].puerto, "COM5");
  EXPECT_EQ(bd_.Lecturas()[1].tel, "");

  // Noise and a vanished port: the modem comes back and takes the next call.
  ASSERT_TRUE(Orden("ruido COM3 65536"));
  ASSERT_TRUE(Orden("desaparecer COM3"));
  ASSERT_TRUE(EsperarHasta([&] { return simcom.Estado() != TEstadoModem::en_espera; }, seconds(5)));
  ASSERT_TRUE(Orden("reaparecer COM3"));
  ASSERT_TRUE(EsperarHasta([&] { return simcom.Estado() == TEstadoModem::en_espera; }, seconds(40))) << simcom.MensajeEstado();
  ASSERT_TRUE(Orden("llamar COM3 600123123"));
  ASSERT_TRUE(EsperarHasta([&] { return bd_.Lecturas().size() == 3; }, seconds(10)));
  EXPECT_EQ(bd_.Lecturas()[2].tel, "600123123");

  const std::string eventos = Simulador().TextoEventos();
  EXPECT_THAT(eventos, HasSubstr("COM3 ATH"));
  EXPECT_THAT(eventos, HasSubstr("COM5 ATH"));
}

}  // namespace
