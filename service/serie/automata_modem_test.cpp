#include "service/serie/automata_modem.h"

#include <gtest/gtest.h>

namespace {

using E = TEstadoModem;
using P = TPasoModem;

struct TCaso {
  const char* nombre;
  TSituacionModem situacion;
  TEventoModem evento;
  TPasoModem paso;
};

// Where a RING becomes a call, and what a tick runs, state by state.
const TCaso kCasos[] = {
    {"ring_en_espera_es_llamada", {E::en_espera, false, false, false}, TEventoModem::ring, P::atender_llamada},
    {"ring_leido_al_configurar_se_comprueba", {E::en_espera, false, false, true}, TEventoModem::ring,
     P::comprobar_llamada},
    {"ring_esperando_red_se_comprueba", {E::arranque, false, true, false}, TEventoModem::ring, P::comprobar_llamada},
    {"ring_buscando_terminal_se_descarta", {E::arranque, false, false, false}, TEventoModem::ring,
     P::descartar_ring},
    {"ring_de_la_propia_llamada", {E::en_llamada, false, false, false}, TEventoModem::ring, P::descartar_ring},
    {"ring_configurando_espera_al_final", {E::configuracion, false, false, true}, TEventoModem::ring,
     P::descartar_ring},
    {"ring_en_cobertura_baja", {E::cobertura_baja, false, false, false}, TEventoModem::ring, P::descartar_ring},
    {"ring_esperando_sim", {E::esperando_sim, false, false, false}, TEventoModem::ring, P::descartar_ring},
    {"ring_reseteando", {E::reseteando, false, false, false}, TEventoModem::ring, P::descartar_ring},
    {"ring_parando", {E::en_espera, true, false, false}, TEventoModem::ring, P::descartar_ring},
    {"pasada_en_espera", {E::en_espera, false, false, false}, TEventoModem::pasada, P::mantenimiento},
    {"pasada_arrancando", {E::arranque, false, false, false}, TEventoModem::pasada, P::mantenimiento},
    {"pasada_parando_en_espera_aun_trabaja", {E::en_espera, true, false, false}, TEventoModem::pasada,
     P::mantenimiento},
    {"pasada_parado_en_cero", {E::arranque, true, false, false}, TEventoModem::pasada, P::ninguno},
    {"pasada_incompatible_parado", {E::incompatible, true, false, false}, TEventoModem::pasada, P::ninguno},
    {"fin_parado_en_cero_cierra", {E::arranque, true, false, false}, TEventoModem::fin_de_pasada,
     P::cerrar_parado},
    {"fin_parando_leyendo_mensajes", {E::leyendo_mensajes, true, false, false}, TEventoModem::fin_de_pasada,
     P::ninguno},
    {"fin_incompatible_queda_abierto", {E::incompatible, true, false, false}, TEventoModem::fin_de_pasada,
     P::ninguno},
    {"fin_sin_parar", {E::arranque, false, false, false}, TEventoModem::fin_de_pasada, P::ninguno},
};

class Automata : public ::testing::TestWithParam<TCaso> {};

TEST_P(Automata, Paso) {
  const TCaso& c = GetParam();
  EXPECT_EQ(PasoModem(c.situacion, c.evento), c.paso) << NombreEstado(c.situacion.estado);
}

INSTANTIATE_TEST_SUITE_P(Tabla, Automata, ::testing::ValuesIn(kCasos),
                         [](const auto& i) { return std::string(i.param.nombre); });

TEST(AutomataModem, IntervalosPorEstado) {
  struct {
    E estado;
    int intervalo_aut;
    bool parando;
    int ms;
  } const casos[] = {
      {E::en_espera, 750, false, 750},    {E::en_espera, 200, false, 600},  {E::en_llamada, 900, false, 900},
      {E::arranque, 750, false, 1000},    {E::esperando_sim, 750, false, 1000},
      {E::cobertura_baja, 750, false, 5000}, {E::incompatible, 750, false, 5000},
      {E::arranque, 750, true, 500},      {E::en_espera, 750, true, 375},
  };
  for (const auto& c : casos) {
    EXPECT_EQ(IntervaloModem(c.estado, c.intervalo_aut, c.parando), c.ms) << NombreEstado(c.estado);
  }
  // Waiting for calls on a line with nothing to poll: the tick is left the
  // periodic checks; a longer setting still holds, and only state 2 changes.
  EXPECT_EQ(IntervaloModem(E::en_espera, 750, false, true), kIntervaloSoloEventos);
  EXPECT_EQ(IntervaloModem(E::en_espera, 8000, false, true), 8000);
  EXPECT_EQ(IntervaloModem(E::en_espera, 750, true, true), kIntervaloSoloEventos / 2);
  EXPECT_EQ(IntervaloModem(E::arranque, 750, false, true), 1000);
}

TEST(AutomataModem, LineaVigiladaSoloDondeSeAtiendenLlamadas) {
  EXPECT_TRUE(VigilaLinea({E::en_espera, false, false, false}));
  EXPECT_TRUE(VigilaLinea({E::arranque, false, true, false}));
  EXPECT_FALSE(VigilaLinea({E::arranque, false, false, false}));
  EXPECT_FALSE(VigilaLinea({E::configuracion, false, false, false}));
  EXPECT_FALSE(VigilaLinea({E::en_espera, true, false, false}));
}

}  // namespace
