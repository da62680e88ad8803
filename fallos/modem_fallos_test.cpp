// Faults of the modems under the real service: noise on an idle line, noise
// in the middle of a call, a hung modem (no echo, no answer, no RING) that
// comes back with a call waiting, and the device unplugged and plugged in
// again. Each port takes a call
// before its fault and one after it; the monitors are told the right state
// texts. The service broadcasts: network namespace only.
#include "fallos/prueba_fallos.h"
#include "service/funciones_datos/prueba_firebird.h"

using namespace prueba_fallos;

namespace {

const std::string kConectado = "Terminal conectado.";

class ModemFallos : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("NIMBO_NETNS") == nullptr) GTEST_SKIP() << "needs scripts/test (network namespace)";
    inst = std::make_unique<TInstalacion>("fallos_modem");
    inst->Despliegue("[firebird]\npassword=" + PasswordPruebas() + "\nacceso=embebido\n");
    inst->Simulador(4);
    oyente = std::make_unique<TOyente>();
    inst->ArrancarServicio();
    ASSERT_TRUE(inst->EsperarConectados(*oyente, 0, seconds(120)));
  }
  // A call on the port, hung up by the service.
  void Llamar(const std::string& puerto, const std::string& numero) {
    const size_t antes = inst->Cuenta("ATH", puerto);
    ASSERT_EQ(inst->Orden("llamar " + puerto + " " + numero), "OK");
    ASSERT_TRUE(EsperarHasta([&] { return inst->Cuenta("ATH", puerto) > antes; }, seconds(15)))
        << puerto << " " << numero << ": " << inst->LogPuerto(puerto);
  }
  // The last state text announced for the port.
  std::string Ultimo(const std::string& puerto) {
    const auto e = oyente->Estados(puerto);
    return e.empty() ? "" : e.back();
  }
  bool EsperarEstado(const std::string& puerto, const std::string& prefijo, seconds plazo) {
    return EsperarHasta([&] { return Ultimo(puerto).rfind(prefijo, 0) == 0; }, plazo);
  }

  std::unique_ptr<TInstalacion> inst;
  std::unique_ptr<TOyente> oyente;
};

}  // namespace

TEST_F(ModemFallos, LlamadasAntesYDespuesDeCadaFallo) {
  // Before: one call on each port.
  for (int i = 0; i < 4; ++i) Llamar(Puerto(i), "60010000" + std::to_string(i));

  // COM3: noise on the idle line.
  ASSERT_EQ(inst->Orden("ruido COM3 4096"), "OK");
  // COM4: noise while a call rings; the call is still taken.
  ASSERT_EQ(inst->Orden("llamar COM4 600200001"), "OK");
  ASSERT_EQ(inst->Orden("ruido COM4 512"), "OK");
  // COM5: hung, then back.
  ASSERT_EQ(inst->Orden("silencio COM5 on"), "OK");
  // COM6: unplugged, then plugged in again.
  const size_t marca = oyente->Cuantos();
  ASSERT_EQ(inst->Orden("desaparecer COM6"), "OK");
  ASSERT_TRUE(EsperarEstado("COM6", "Puerto perdido: terminal desconectado.", seconds(10))) << Ultimo("COM6");

  ASSERT_TRUE(EsperarHasta([&] { return inst->Cuenta("ATH", "COM4") >= 2; }, seconds(15))) << inst->LogPuerto("COM4");
  // The noise behind COM4's RING does not hide it: the call is hung up
  // before the network's second RING.
  EXPECT_EQ(inst->Cuenta("RING 2", "COM4"), 0u) << inst->LogPuerto("COM4");
  // A call while COM5 is hung: its RINGs are lost until the modem speaks
  // again, then the call is taken like any other.
  ASSERT_EQ(inst->Orden("llamar COM5 600200002"), "OK");
  std::this_thread::sleep_for(seconds(4));
  EXPECT_EQ(inst->Cuenta("ATH", "COM5"), 1u) << "nothing hung up while the modem is silent";
  if (Largos()) {
    EXPECT_TRUE(EsperarHasta([&] { return Ultimo("COM5").rfind(kConectado, 0) != 0; }, seconds(300)))
        << "a modem hung for five minutes is still shown as connected";
  }
  const std::string colgado = Ultimo("COM5");
  ASSERT_EQ(inst->Orden("silencio COM5 off"), "OK");
  ASSERT_TRUE(EsperarHasta([&] { return inst->Cuenta("ATH", "COM5") >= 2; }, seconds(20))) << inst->LogPuerto("COM5");
  ASSERT_EQ(inst->Orden("reaparecer COM6").rfind("OK /dev/pts/", 0), 0u);
  for (const char* p : {"COM3", "COM5", "COM6"})
    EXPECT_TRUE(EsperarEstado(p, kConectado, seconds(90))) << p << ": " << Ultimo(p);
  EXPECT_TRUE(oyente->PuertosCon(kConectado, marca).count("COM6")) << "COM6 announced connected again";

  // After: one more call on each port.
  for (int i = 0; i < 4; ++i) Llamar(Puerto(i), "60030000" + std::to_string(i));

  // The state texts each port announced, in order (datagrams are 7-bit
  // ASCII: "é" arrives as "?"). The last call's "Terminal conectado." may
  // still be on its way.
  const std::string c1 = "Conectando ...", c2 = "Conectando...";
  const auto conectado = [](int i) { return "Terminal conectado. 91100000" + std::to_string(i) + " MOVISTAR"; };
  const auto contacto = [](const std::string& n) { return "Contacto desde tel?fono " + n; };
  const std::vector<std::vector<std::string>> esperados = {
      {c1, c2, conectado(0), contacto("600100000"), conectado(0), contacto("600300000")},
      {c1, c2, conectado(1), contacto("600100001"), contacto("600200001"), conectado(1), contacto("600300001")},
      {c1, c2, conectado(2), contacto("600100002"), conectado(2), contacto("600200002"), conectado(2),
       contacto("600300002")},
      // A handled call gives way to the idle text at once, before the unplug.
      {c1, c2, conectado(3), contacto("600100003"), conectado(3), "Puerto perdido: terminal desconectado.", c1, c2,
       conectado(3), contacto("600300003")},
  };
  for (int i = 0; i < 4; ++i) {
    std::vector<std::string> vistos;
    for (const auto& e : oyente->Estados(Puerto(i)))
      if (e.rfind("Conectando", 0) == 0 || e.rfind("Terminal", 0) == 0 || e.rfind("Contacto", 0) == 0 ||
          e.rfind("Puerto", 0) == 0)
        vistos.push_back(e);
    if (i == 1) {
      // COM4's second call rings a moment after its first one was hung up
      // and is taken at its first RING: whether an idle tick showed the
      // connected text in between is a matter of timing.
      const auto p = std::find(vistos.begin(), vistos.end(), contacto("600100001"));
      if (p != vistos.end() && p + 1 != vistos.end() && *(p + 1) == conectado(1)) vistos.erase(p + 1);
    }
    if (vistos.size() == esperados[i].size() + 1 && vistos.back() == conectado(i)) vistos.pop_back();
    if (Largos() && i == 2) {
      // Hung for minutes, COM5 went through the searches: only its end is fixed.
      ASSERT_GE(vistos.size(), 2u);
      EXPECT_EQ(std::vector<std::string>(vistos.end() - 2, vistos.end()),
                (std::vector<std::string>{conectado(2), contacto("600300002")}));
      continue;
    }
    EXPECT_EQ(vistos, esperados[i]) << Puerto(i);
  }
  // A few seconds of silence go unnoticed between two polls of the modem.
  if (!Largos()) {
    EXPECT_EQ(colgado, conectado(2)) << "what a monitor sees of the hung modem";
  }
  EXPECT_EQ(inst->PararServicio(), 0);
  std::multiset<std::string> guardadas;
  for (const auto& g : inst->Guardadas(TModoAccesoFB::embebido, PasswordPruebas())) guardadas.insert(g.puerto + " " + g.tel);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(guardadas.count(Puerto(i) + " 60010000" + std::to_string(i)), 1u) << Puerto(i);
    EXPECT_EQ(guardadas.count(Puerto(i) + " 60030000" + std::to_string(i)), 1u) << Puerto(i);
  }
  EXPECT_EQ(guardadas.count("COM4 600200001"), 1u);
  EXPECT_EQ(guardadas.count("COM5 600200002"), 1u);
  EXPECT_EQ(guardadas.size(), 10u);
}
