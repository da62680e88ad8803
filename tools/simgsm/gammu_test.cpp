// Checked against an AT client we did not write: Debian's gammu must
// identify every profile with its maker, model, firmware and IMEI.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <future>

#include "perfiles.h"
#include "prueba_pty.h"

using namespace simgsm;
using namespace simgsm::prueba;
using ::testing::HasSubstr;

namespace {

std::string Ejecutar(const std::string& orden) {
  std::string salida;
  FILE* p = popen(orden.c_str(), "r");
  if (!p) return salida;
  char b[512];
  while (fgets(b, sizeof b, p)) salida += b;
  pclose(p);
  return salida;
}

// The value gammu prints after "<campo>   : ".
std::string Campo(const std::string& salida, const std::string& campo) {
  size_t p = salida.find(campo);
  if (p == std::string::npos) return {};
  p = salida.find(": ", p);
  size_t fin = salida.find('\n', p);
  return salida.substr(p + 2, fin - p - 2);
}

TEST(Gammu, IdentificaCadaPerfil) {
  if (std::system("command -v gammu >/dev/null 2>&1") != 0) GTEST_SKIP() << "gammu no está instalado";
  TSimuladorGsm sim(SIMGSM);
  ASSERT_TRUE(sim.Arrancar({"--perfiles", "COM3=WAVECOM,COM4=SIMCOM,COM5=TELIT,COM6=QUECTEL"}));
  struct TEsperado {
    const char* puerto;
    TFabricante fabricante;
    int numero;
    const char* firmware;  // the part of AT+CGMR gammu keeps
  };
  const TEsperado esperados[] = {{"COM3", TFabricante::WAVECOM, 3, "651b09gg.Q2406B"},
                                 {"COM4", TFabricante::SIMCOM, 4, "1008B13SIM300D32_ST"},
                                 {"COM5", TFabricante::TELIT, 5, "16.01.152"},
                                 {"COM6", TFabricante::QUECTEL, 6, "M66FAR01A12"}};
  // gammu paces its own exchanges (about 3 s per identify): run the four at once.
  std::vector<std::future<std::string>> salidas;
  for (const auto& e : esperados) {
    const std::string rc = sim.Mapa() + "/../gammurc_" + e.puerto;
    FILE* f = std::fopen(rc.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fprintf(f, "[gammu]\nport = %s\nconnection = at\n", fs::read_symlink(sim.Enlace(e.puerto)).c_str());
    std::fclose(f);
    salidas.push_back(std::async(std::launch::async, Ejecutar, "timeout 30 gammu -c " + rc + " identify 2>&1"));
  }
  for (size_t i = 0; i < salidas.size(); ++i) {
    const auto& e = esperados[i];
    const TPerfil& perfil = PerfilDe(e.fabricante);
    const std::string s = salidas[i].get();
    SCOPED_TRACE(s);
    // gammu writes known makers its own way ("Wavecom"); the maker's name
    // must still be there, as our driver looks for it.
    std::string fabricante = Campo(s, "Manufacturer");
    for (auto& c : fabricante) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_THAT(fabricante, HasSubstr(std::string(perfil.nombre())));
    EXPECT_THAT(Campo(s, "Model"), HasSubstr(std::string(perfil.cgmm)));
    EXPECT_THAT(Campo(s, "Firmware"), HasSubstr(e.firmware));
    EXPECT_EQ(Campo(s, "IMEI"), CalcularImei(perfil, e.numero));
    EXPECT_EQ(Campo(s, "SIM IMSI"), CalcularImsi(e.numero));
  }
  // gammu's own start-up reached the modem as sent.
  EXPECT_THAT(sim.Orden("comandos COM4"), HasSubstr("ATE1,"));
  EXPECT_THAT(sim.Orden("comandos COM4"), HasSubstr("AT+CMEE=1"));
}

}  // namespace
