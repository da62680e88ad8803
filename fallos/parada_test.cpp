// An orderly stop (SIGTERM) while the mail server never answers: the stop
// e-mail holds the stop for its whole `espera`, and the modems go on
// answering calls meanwhile. They are the last thing to stop, each stops
// whole (its log, the main log and the monitors say so) and the whole stop
// stays inside the unit's TimeoutStopSec. The service broadcasts: network
// namespace only.
#include <cstdlib>
#include <future>

#include "fallos/prueba_fallos.h"
#include "service/funciones_datos/prueba_firebird.h"

using namespace prueba_fallos;

TEST(ParadaOrdenada, LosModemsAtiendenHastaElFinalYParanEnteros) {
  if (std::getenv("NIMBO_NETNS") == nullptr) GTEST_SKIP() << "needs scripts/test (network namespace)";
  constexpr int kModems = 4;
  TPuertoMudo smtp(true);
  TInstalacion inst("fallos_parada");
  inst.Despliegue("[firebird]\npassword=" + PasswordPruebas() +
                  "\nacceso=embebido\n[correo]\nservidor=127.0.0.1\npuerto=" + std::to_string(smtp.puerto()) +
                  "\nusuario=alertas@orbanza.test\npassword=x\nsoporte=soporte@orbanza.test\nespera=8\n");
  inst.Ajustes("[general]\nnserie=AB12\nemail=ana@cliente.test\n");
  inst.Simulador(kModems);
  TOyente oyente;
  inst.ArrancarServicio();
  ASSERT_TRUE(inst.EsperarConectados(oyente, 0, seconds(120)));
  const size_t desde = oyente.Cuantos();

  const auto inicio = steady_clock::now();
  auto parada = std::async(std::launch::async, [&] { return inst.PararServicio(); });
  // Well into the stop, while the stop e-mail waits on the mail server.
  std::this_thread::sleep_for(seconds(4));
  ASSERT_EQ(inst.Orden("llamar COM4 600300300"), "OK");
  const int salida = parada.get();
  const auto duracion = steady_clock::now() - inicio;
  EXPECT_EQ(salida, 0);
  EXPECT_LT(duracion, seconds(20)) << "inside the unit's TimeoutStopSec, with room";

  // The call that rang during the stop was hung up at once and stored.
  const auto esperas = inst.RingAColgar();
  ASSERT_EQ(esperas.size(), 1u);
  EXPECT_LT(esperas[0], 1000) << "ring to hang-up";
  const auto guardadas = inst.Guardadas(TModoAccesoFB::embebido, PasswordPruebas());
  ASSERT_EQ(guardadas.size(), 1u);
  EXPECT_EQ(guardadas[0].tel, "600300300");

  // Every modem stopped whole, before the service said goodbye.
  const std::string log = inst.LogMain();
  const auto adios = log.find("ServiceDestroy -> ADIOS");
  ASSERT_NE(adios, std::string::npos) << log;
  const auto destruidos = log.find("Modems destruidos");
  EXPECT_LT(destruidos, adios) << log;
  for (int i = 0; i < kModems; ++i) {
    const std::string p = Puerto(i);
    const auto parado = log.find("Modem parado " + std::to_string(i) + " - " + p);
    EXPECT_LT(parado, destruidos) << p << "\n" << log;
    const std::string lp = inst.LogPuerto(p);
    const auto orden = lp.find("RECIBIDA ORDEN DE PARO");
    ASSERT_NE(orden, std::string::npos) << lp;
    EXPECT_NE(lp.find("MODEM PARADO", orden), std::string::npos) << lp;
  }
  EXPECT_EQ(static_cast<int>(oyente.PuertosCon("MODEM PARADO", desde).size()), kModems);
}

// A stop while uploads wait on a silent platform: they get their grace
// first (cut by the stop, counted, sent at the next start), and the modems
// go on answering meanwhile. A call that rings a second into the stop is
// hung up and stored, and every modem stops after the upload thread ended.
TEST(ParadaOrdenada, ConLaPlataformaMudaLosModemsParanDespuesDeLosEnvios) {
  if (std::getenv("NIMBO_NETNS") == nullptr) GTEST_SKIP() << "needs scripts/test (network namespace)";
  constexpr int kModems = 4;
  const std::string dominio = "plataforma.prueba";
  TInstalacion inst("fallos_parada_plataforma");
  TDnsPrueba dns({{dominio, "127.0.0.12"}});
  TSimPlataforma plataforma((inst.dir() / "plataforma").string(),
                            {{"FRESNO", "127.0.0.12", "fresno." + dominio, "fresno." + dominio}});
  inst.Despliegue("[firebird]\npassword=" + PasswordPruebas() + "\nacceso=embebido\n" +
                  plataforma.Despliegue(dominio, 60));
  inst.Ajustes("[general]\nnserie=ab12\n");
  inst.Simulador(kModems);
  plataforma.Orden("modo silencio");
  TOyente oyente;
  inst.ArrancarServicio();
  ASSERT_TRUE(inst.EsperarConectados(oyente, 0, seconds(120)));
  // Two calls: their uploads hang on the platform. Committed together they
  // go in one batch, side by side; apart, the second waits behind the first.
  for (int i = 0; i < 2; ++i) ASSERT_EQ(inst.Orden("llamar " + Puerto(i) + " 62000010" + std::to_string(i)), "OK");
  const auto envios_recibidos = [&] {
    const std::string cuentas = plataforma.Orden("cuentas");
    const auto p = cuentas.find("envios ");
    return p == std::string::npos ? 0 : std::atoi(cuentas.c_str() + p + 7);
  };
  ASSERT_TRUE(EsperarHasta([&] { return envios_recibidos() >= 1; }, seconds(60))) << plataforma.Orden("cuentas");
  ASSERT_TRUE(EsperarHasta([&] { return inst.Cuenta("ATH") >= 2; }, seconds(30)));

  const auto inicio = steady_clock::now();
  auto parada = std::async(std::launch::async, [&] { return inst.PararServicio(); });
  std::this_thread::sleep_for(seconds(1));
  ASSERT_EQ(inst.Orden("llamar " + Puerto(3) + " 600300300"), "OK");
  const int salida = parada.get();
  EXPECT_EQ(salida, 0);
  EXPECT_LT(steady_clock::now() - inicio, seconds(20)) << "inside the unit's TimeoutStopSec, with room";

  const auto esperas = inst.RingAColgar();
  ASSERT_EQ(esperas.size(), 3u);
  EXPECT_LT(esperas[2], 1000) << "ring to hang-up of the call during the stop";
  const auto guardadas = inst.Guardadas(TModoAccesoFB::embebido, PasswordPruebas());
  ASSERT_EQ(guardadas.size(), 3u);
  EXPECT_EQ(guardadas[2].tel, "600300300");

  // In the main log: the uploads cut, the upload thread ended, then each
  // modem stopped, then goodbye.
  const std::string log = inst.LogMain();
  const auto cortado = log.find("envío cortado por la parada del servicio");
  const auto fin_envios = log.rfind("Hilo de envío correctamente terminado");
  const auto adios = log.find("ServiceDestroy -> ADIOS");
  ASSERT_NE(cortado, std::string::npos) << log;
  ASSERT_NE(fin_envios, std::string::npos) << log;
  ASSERT_NE(adios, std::string::npos) << log;
  EXPECT_LT(cortado, fin_envios) << log;
  for (int i = 0; i < kModems; ++i) {
    const auto parado = log.find("Modem parado " + std::to_string(i) + " - " + Puerto(i));
    ASSERT_NE(parado, std::string::npos) << Puerto(i) << "\n" << log;
    EXPECT_LT(fin_envios, parado) << Puerto(i) << "\n" << log;
    EXPECT_LT(parado, adios) << Puerto(i) << "\n" << log;
  }
}
