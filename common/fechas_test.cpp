/*
 * Checks the pattern tokens and the split between local and UTC fields in one fixed time zone.
 */
#include "common/fechas.h"

#include <gtest/gtest.h>

#include <cstdlib>

class Fechas : public ::testing::Test {
 protected:
  void SetUp() override {
    // Fixing TZ and calling tzset makes local results the same on any machine.
    setenv("TZ", "Europe/Madrid", 1);
    tzset();
  }
};

TEST_F(Fechas, PatronesDelSistema) {
  const TInstante t = InstanteLocal(2019, 3, 4, 7, 5, 9, 42);
  struct {
    const char* patron;
    const char* esperado;
  } casos[] = {
      {"yyyy-mm-dd", "2019-03-04"},
      {"hh:mm:ss", "07:05:09"},
      {"d.m.yyyy HH:nn:ss.zzz", "4.3.2019 07:05:09.042"},
      {"yyyy-mm-dd HH:nn:ss", "2019-03-04 07:05:09"},
      {"dd/mm/yy HH:nn", "04/03/19 07:05"},
      {"yyyy.mm.dd.HHnn", "2019.03.04.0705"},
      {"dd/mm/yyyy HH:nn:ss", "04/03/2019 07:05:09"},
      {"dd/mm/yy hh:nn:ss", "04/03/19 07:05:09"},
  };
  // The last argument of InstanteLocal shows up as ".042", and "hh" and "HH" give the same hour.
  for (const auto& c : casos) EXPECT_EQ(FormatearFecha(c.patron, t), c.esperado) << c.patron;
}

TEST_F(Fechas, UTCYDiaLocal) {
  // 00:30 in Madrid in winter is 23:30 UTC of the day before.
  const TInstante t = InstanteLocal(2020, 1, 2, 0, 30, 0);
  // Formatting in UTC moves this instant back to the previous day, while its local fields keep it
  // after midnight.
  EXPECT_EQ(FormatearFechaUTC("yyyy-mm-dd HH:nn", t), "2020-01-01 23:30");
  // Two instants on either side of local midnight differ by one day, and both ends of one local
  // day share its number.
  EXPECT_EQ(NumeroDia(t) - NumeroDia(InstanteLocal(2020, 1, 1, 23, 59, 59)), 1);
  EXPECT_EQ(NumeroDia(InstanteLocal(2020, 1, 1, 0, 0, 0)),
            NumeroDia(InstanteLocal(2020, 1, 1, 23, 59, 59)));
}
