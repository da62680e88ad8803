// The mail server out of reach while calls come in: a port where nothing
// listens (refused at once) and a server that takes the connection and never
// speaks (the time-outs run out). The service starts, hangs up and stores
// every call as fast as usual, stops cleanly, and its main log says which
// alert could not go. Alerts are sent for real (no debug mode): the start and
// stop messages. The service broadcasts: network namespace only.
#include <iostream>

#include "fallos/prueba_fallos.h"
#include "service/funciones_datos/prueba_firebird.h"

using namespace prueba_fallos;

namespace {

struct TCaso {
  const char* nombre;
  bool escucha;
};

void PrintTo(const TCaso& c, std::ostream* os) { *os << c.nombre; }

class CorreoCaido : public ::testing::TestWithParam<TCaso> {};

}  // namespace

TEST_P(CorreoCaido, LasLlamadasNoEsperanAlCorreo) {
  if (std::getenv("NIMBO_NETNS") == nullptr) GTEST_SKIP() << "needs scripts/test (network namespace)";
  constexpr int kModems = 2;
  TPuertoMudo smtp(GetParam().escucha);
  TInstalacion inst(std::string("fallos_correo_") + GetParam().nombre);
  inst.Despliegue("[firebird]\npassword=" + PasswordPruebas() +
                  "\nacceso=embebido\n[correo]\nservidor=127.0.0.1\npuerto=" + std::to_string(smtp.puerto()) +
                  "\nusuario=alertas@orbanza.test\npassword=x\nsoporte=soporte@orbanza.test\nespera=4\n");
  inst.Ajustes("[general]\nnserie=AB12\nemail=ana@cliente.test\n");
  inst.Simulador(kModems);
  TOyente oyente;
  inst.ArrancarServicio();
  ASSERT_TRUE(inst.EsperarConectados(oyente, 0, seconds(120)));

  // Two rounds of calls while the start message is (or was) failing.
  for (int ronda = 0; ronda < 2; ++ronda) {
    const size_t antes = inst.Cuenta("ATH");
    for (int i = 0; i < kModems; ++i)
      ASSERT_EQ(inst.Orden("llamar " + Puerto(i) + " 6002000" + std::to_string(ronda) + std::to_string(i)), "OK");
    ASSERT_TRUE(EsperarHasta([&] { return inst.Cuenta("ATH") >= antes + kModems; }, seconds(15)));
  }
  EXPECT_EQ(inst.PararServicio(), 0);

  const auto esperas = inst.RingAColgar();
  ASSERT_EQ(esperas.size(), 2u * kModems);
  for (long long ms : esperas) EXPECT_LT(ms, 3000) << "ring to hang-up";
  EXPECT_EQ(inst.Guardadas(TModoAccesoFB::embebido, PasswordPruebas()).size(), 2u * kModems);

  const std::string log = inst.LogMain();
  EXPECT_NE(log.find("No se pudo enviar el correo de alerta \"" ), std::string::npos) << log;
  EXPECT_NE(log.find("SERVICIO INICIADO\" por el servidor 127.0.0.1:" + std::to_string(smtp.puerto())),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("password=x"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Fallos, CorreoCaido,
                         ::testing::Values(TCaso{"Rechaza", false}, TCaso{"NoContesta", true}),
                         [](const ::testing::TestParamInfo<TCaso>& i) { return std::string(i.param.nombre); });
