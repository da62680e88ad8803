/*
 * Checks the choice of the announced address on fixed interface lists, then against this
 * computer's own interfaces.
 */
#include "common/datos_red.h"

#include <gtest/gtest.h>

TEST(DatosRed, ElegirIPv4) {
  using V = std::vector<TDireccionInterfaz>;
  const TDireccionInterfaz lo{"lo", "127.0.0.1", true, true};
  const TDireccionInterfaz eth0{"eth0", "192.168.1.20", true, false};
  const TDireccionInterfaz eth1{"eth1", "10.0.0.5", true, false};
  const TDireccionInterfaz caida{"eth2", "172.16.0.9", false, false};
  // This interface is up and not flagged loopback, yet its 127.x address must still be passed
  // over.
  const TDireccionInterfaz bucle_ajeno{"dummy0", "127.0.1.1", true, false};
  const struct {
    const char* caso;
    V direcciones;
    const char* esperada;
  } casos[] = {
      {"loopback first, then the LAN", V{lo, eth0}, "192.168.1.20"},
      {"first qualifying one wins", V{lo, eth1, eth0}, "10.0.0.5"},
      {"an interface that is down is skipped", V{lo, caida, eth0}, "192.168.1.20"},
      {"a 127.x address on another interface", V{bucle_ajeno, eth1}, "10.0.0.5"},
      {"only loopback", V{lo}, ""},
      {"only a down interface", V{lo, caida}, ""},
      {"nothing at all", V{}, ""},
  };
  // Order matters: the first address that is up, not loopback and outside 127.x wins, and empty
  // text means none qualified.
  for (const auto& c : casos) EXPECT_EQ(ElegirIPv4(c.direcciones), c.esperada) << c.caso;
}

// On this computer: the address is one of its interfaces' and never loopback
// when some interface other than loopback is up.
TEST(DatosRed, LeerDatosRedDaUnaDireccionDeInterfaz) {
  const auto direcciones = DireccionesInterfaces();
  const std::string elegida = ElegirIPv4(direcciones);
  // The check needs a qualifying interface, so it is skipped on a machine without one.
  if (elegida.empty()) GTEST_SKIP() << "no interface other than loopback is up here";
  const TDatosRed r = LeerDatosRed();
  // With a qualifying interface, LeerDatosRed never falls back to resolving the host name.
  EXPECT_EQ(r.IP, elegida);
  EXPECT_NE(r.IP.rfind("127.", 0), 0u);
  EXPECT_FALSE(r.nombre.empty());
}
