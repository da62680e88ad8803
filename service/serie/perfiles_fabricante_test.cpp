/*
 * Checks the maker table three ways. Each profile's lookups and command texts are compared against
 * a hand-written row. Name lookup is checked for letter case and for rejection of unknown names.
 * AceptaComandoPropio is checked for its name matching. The last test drives TModemFalso over a
 * TPuertoMemoria for each maker, writing every command the table would send and reading back what
 * was queued. It shows that the modem answers its own maker's commands and refuses every other
 * maker's.
 */
#include "service/serie/perfiles_fabricante.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/reloj.h"
#include "common/reloj_simulado.h"
#include "service/serie/modem_falso.h"
#include "service/serie/puerto_memoria.h"

namespace {

// One expected row per maker: the exact strings each form must produce, and whether
// FabricanteAdmitido passes with depuracion false.
struct TCasoPerfil {
  const char* nombre;
  TFabricante fabricante;
  const char* presencia;
  const char* bloqueo;
  const char* iccid;
  bool admitido_en_produccion;
};

// What each maker's column of the start-up sequence sends.
const TCasoPerfil kCasos[] = {
    {"WAVECOM", TFabricante::WAVECOM, "AT+CPIN?", "AT+CLCK?", "AT+CCID", true},
    {"SIMCOM", TFabricante::SIMCOM, "AT+CSMINS?", "AT+CLCK=\"SC\",2", "AT+CCID", true},
    {"TELIT", TFabricante::TELIT, "AT+CPIN?", "AT+CLCK=\"SC\",2", "AT#CCID", false},
    {"QUECTEL", TFabricante::QUECTEL, "AT+QSIMSTAT?", "AT+CLCK=\"SC\",2", "AT+CCID", false},
};

TEST(PerfilesFabricante, CadaFabricanteConSusOrdenes) {
  // The counts are compared first, so a profile added to the table without a row here fails.
  ASSERT_EQ(PerfilesFabricante().size(), std::size(kCasos));
  for (const auto& c : kCasos) {
    SCOPED_TRACE(c.nombre);
    const TPerfilFabricante* p = PerfilDeNombre(c.nombre);
    ASSERT_NE(p, nullptr);
    // Pointer equality: both lookups must land on the same table entry.
    EXPECT_EQ(p, &PerfilDeFabricante(c.fabricante));
    EXPECT_EQ(p->nombre, c.nombre);
    EXPECT_EQ(ComandoPresenciaSim(p->presencia_sim), c.presencia);
    EXPECT_EQ(ComandoBloqueoPin(p->bloqueo_pin), c.bloqueo);
    EXPECT_EQ(ComandoIccid(p->forma_iccid), c.iccid);
    EXPECT_EQ(FabricanteAdmitido(*p, false), c.admitido_en_produccion);
    // With depuracion true, every maker is admitted.
    EXPECT_TRUE(FabricanteAdmitido(*p, true));
  }
}

TEST(PerfilesFabricante, NombresEnCualquierCajaYDesconocidos) {
  EXPECT_EQ(PerfilDeNombre("quectel"), &PerfilDeFabricante(TFabricante::QUECTEL));
  EXPECT_EQ(PerfilDeNombre("Telit"), &PerfilDeFabricante(TFabricante::TELIT));
  // Empty, unknown, trailing-space and prefix names all miss, because matching is whole-name.
  for (const char* n : {"", "HUAWEI", "SIMCOM ", "SIM"}) EXPECT_EQ(PerfilDeNombre(n), nullptr) << n;
}

TEST(PerfilesFabricante, OrdenesPropiasDeCadaFabricante) {
  // "+CBS" fails for QUECTEL because 'T' follows it in "AT+CBST=...". "&D" passes for TELIT
  // through the digit after it in "AT&D1".
  const struct {
    TFabricante fabricante;
    const char* orden;
    bool acepta;
  } casos[] = {
      {TFabricante::SIMCOM, "+CIURC", true},     {TFabricante::SIMCOM, "#DIALMODE", false},
      {TFabricante::TELIT, "#DIALMODE", true},   {TFabricante::TELIT, "&D", true},
      {TFabricante::TELIT, "+CIURC", false},     {TFabricante::QUECTEL, "+CBST", true},
      {TFabricante::QUECTEL, "+CBS", false},     {TFabricante::WAVECOM, "+CBST", false},
      {TFabricante::WAVECOM, "+CIURC", false},
  };
  for (const auto& c : casos) {
    const auto& p = PerfilDeFabricante(c.fabricante);
    EXPECT_EQ(AceptaComandoPropio(p, c.orden), c.acepta) << p.nombre << " " << c.orden;
  }
}

// The in-memory test modem answers every command the table makes the driver
// send to its maker, and refuses the other makers' own commands.
TEST(PerfilesFabricante, ElModemFalsoSigueLaTabla) {
  for (const auto& p : PerfilesFabricante()) {
    SCOPED_TRACE(std::string(p.nombre));
    TRelojSimulado reloj{TInstante{}};
    TPuertoMemoria puerto;
    // A fresh clock, port and fake modem per maker, so no state carries between profiles.
    TModemFalso falso(puerto, reloj, std::string(p.nombre));
    // The port must be open, since Escribir returns -1 on a closed one.
    ASSERT_TRUE(puerto.Abrir("COM3", 115200));
    auto responde = [&](std::string_view orden) {
      const std::string o(orden);
      // The CR is appended because the memory port hands over a line only when it ends in CR.
      puerto.Escribir(reinterpret_cast<const unsigned char*>((o + "\r").data()),
                      static_cast<int>(o.size() + 1));
      std::string r;
      uint32_t errores = 0;
      int en_cola = 0;
      // Reads until the queue is empty. The simulated clock is never advanced, so only bytes
      // queued by the time Escribir returned are seen.
      while (puerto.EstadoCola(errores, en_cola) && en_cola > 0) {
        std::vector<unsigned char> b(static_cast<size_t>(en_cola));
        const int n = puerto.Leer(b.data(), en_cola);
        if (n <= 0) break;
        r.append(b.begin(), b.begin() + n);
      }
      // Answered means an OK somewhere and no ERROR anywhere in what was read.
      return r.find("ERROR") == std::string::npos && r.find("OK") != std::string::npos;
    };
    EXPECT_TRUE(responde(ComandoPresenciaSim(p.presencia_sim)));
    EXPECT_TRUE(responde(ComandoBloqueoPin(p.bloqueo_pin)));
    EXPECT_TRUE(responde(ComandoIccid(p.forma_iccid)));
    // AT+CSPN? must succeed exactly for makers with operador_cspn set, which in the table is
    // SIMCOM alone.
    EXPECT_EQ(responde("AT+CSPN?"), p.operador_cspn);
    for (const auto& otro : PerfilesFabricante()) {
      for (const auto lista : {otro.tras_pin, otro.tras_atx1, otro.tras_ac1}) {
        for (const auto& c : lista) {
          // Each maker's own commands must succeed only on the modem of that same profile,
          // compared by address.
          EXPECT_EQ(responde(c.comando), &otro == &p) << c.comando;
        }
      }
    }
  }
}

}  // namespace
