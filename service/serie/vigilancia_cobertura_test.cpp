#include "common/reloj_simulado.h"
#include "service/serie/vigilancia_cobertura.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using V = TVigilanciaCobertura::TVeredicto;
using A = TVigilanciaCobertura::TAviso;
using std::chrono::minutes;
using std::chrono::seconds;

// One reading: the time since the previous one, the signal, what the watch says.
struct TPaso {
  seconds tras;
  int cobertura;
  V veredicto;
  A aviso;
};

struct TCaso {
  const char* nombre;
  bool controlar;
  std::vector<TPaso> pasos;
};

// Minimum 30 %, alert after 5 minutes of low signal; readings a minute apart
// as the modem takes them while waiting for calls.
const TCaso kCasos[] = {
    {"siempre bien", true,
     {{seconds(0), 80, V::normal, A::ninguno}, {minutes(1), 30, V::normal, A::ninguno}}},
    {"la primera lectura baja solo empieza la racha", true,
     {{seconds(0), 10, V::sin_cambio, A::ninguno},
      {minutes(1), 10, V::baja, A::ninguno},
      {minutes(1), 50, V::normal, A::ninguno}}},
    {"racha larga: un aviso y luego el de recuperación", true,
     {{seconds(0), 10, V::sin_cambio, A::ninguno},
      {minutes(3), 10, V::baja, A::ninguno},
      {minutes(2), 10, V::baja, A::ninguno},  // exactly 5 minutes: not longer
      {seconds(1), 10, V::baja, A::baja},
      {minutes(6), 10, V::baja, A::ninguno},  // given once per spell
      {minutes(1), 29, V::baja, A::ninguno},
      {minutes(1), 30, V::normal, A::recuperada},
      {minutes(1), 80, V::normal, A::ninguno}}},
    {"una racha nueva vuelve a avisar", true,
     {{seconds(0), 0, V::sin_cambio, A::ninguno},
      {minutes(6), 0, V::baja, A::baja},
      {minutes(1), 90, V::normal, A::recuperada},
      {minutes(1), 0, V::sin_cambio, A::ninguno},
      {minutes(6), 0, V::baja, A::baja}}},
    {"sin control solo se ve la recuperación", false,
     {{seconds(0), 10, V::sin_cambio, A::ninguno},
      {minutes(10), 10, V::sin_cambio, A::ninguno},
      {minutes(1), 90, V::normal, A::ninguno}}},
};

TEST(VigilanciaCobertura, Lecturas) {
  for (const auto& c : kCasos) {
    TRelojSimulado reloj(InstanteLocal(2024, 3, 5, 10, 0, 0));
    TVigilanciaCobertura v;
    int n = 0;
    for (const auto& p : c.pasos) {
      reloj.Avanzar(p.tras);
      const auto r = v.Lectura(p.cobertura, 30, c.controlar, minutes(5), reloj.Ahora());
      EXPECT_EQ(r.veredicto, p.veredicto) << c.nombre << ", lectura " << n;
      EXPECT_EQ(r.aviso, p.aviso) << c.nombre << ", lectura " << n;
      ++n;
    }
  }
}

TEST(VigilanciaCobertura, ReiniciarOlvidaRachaYAviso) {
  TRelojSimulado reloj(InstanteLocal(2024, 3, 5, 10, 0, 0));
  TVigilanciaCobertura v;
  v.Lectura(0, 30, true, minutes(5), reloj.Ahora());
  reloj.Avanzar(minutes(6));
  EXPECT_EQ(v.Lectura(0, 30, true, minutes(5), reloj.Ahora()).aviso, A::baja);
  EXPECT_TRUE(v.avisado());
  v.Reiniciar();
  EXPECT_FALSE(v.avisado());
  // No all-clear for an alert of before the restart, and the spell starts over.
  EXPECT_EQ(v.Lectura(90, 30, true, minutes(5), reloj.Ahora()).aviso, A::ninguno);
  EXPECT_EQ(v.Lectura(0, 30, true, minutes(5), reloj.Ahora()).veredicto, V::sin_cambio);
}

}  // namespace
