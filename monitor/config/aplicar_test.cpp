/*
 * Checks ComandosAplicar against one fixed set of received values. Equal values and values that
 * differ only in letter case give no command. Each real change gives one command, in the service's
 * order. Received values that are empty or 0 count every non-empty text and any nonzero maximum as
 * a change.
 */
#include "monitor/config/aplicar.h"

#include <gtest/gtest.h>

TEST(AplicarConfig, UnComandoPorValorCambiadoEnSuOrden) {
  // Received values shared by every case; each case varies only the window's current values.
  const TValoresConfig recibidos{"COM1", "a@b.es", "abcd", 10};
  struct {
    const char* caso;
    TValoresConfig actuales;
    QStringList comandos;
  } casos[] = {
      {"sin cambios", recibidos, {}},
      {"solo mayúsculas", {"com1", "A@B.ES", "ABCD", 10}, {}},
      {"puertos con blancos", {"com3, com 4", "a@b.es", "abcd", 10}, {"puertos_excluir=COM3,COM4"}},
      {"10 -> 12 -> 10", {"COM1", "a@b.es", "abcd", 10}, {}},
      {"máximo", {"COM1", "a@b.es", "abcd", 12}, {"max_intentos=12"}},
      {"correo tal cual", {"COM1", "Otro@B.es", "abcd", 10}, {"email_alertas=Otro@B.es"}},
      {"todo",
       {"COM1,COM2", "x@y.es", "ZZ01", 5},
       {"puertos_excluir=COM1,COM2", "email_alertas=x@y.es", "nserie=ZZ01", "max_intentos=5"}},
      {"todo vaciado", {"", "", "", 10}, {"puertos_excluir=", "email_alertas=", "nserie="}},
  };
  for (const auto& c : casos) EXPECT_EQ(ComandosAplicar(c.actuales, recibidos), c.comandos) << c.caso;
}

// Email is empty on both sides, so it is the only setting left without a command.
TEST(AplicarConfig, SinValoresRecibidosTodoCuentaComoCambio) {
  // After a server change the remembered values are forgotten (empty and 0).
  EXPECT_EQ(ComandosAplicar({"COM1", "", "abcd", 10}, {}),
            (QStringList{"puertos_excluir=COM1", "nserie=abcd", "max_intentos=10"}));
}
