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

// Which state follows each state when something happens: every write of the
// modem's state goes through this table.
TEST(AutomataModem, EstadoTrasCadaSuceso) {
  using S = TSucesoModem;
  const E todos[] = {E::incompatible, E::arranque,      E::configuracion,    E::en_espera, E::en_llamada,
                     E::cobertura_baja, E::leyendo_mensajes, E::reseteando, E::esperando_sim};
  // Events whose next state does not depend on the current one.
  const struct {
    S suceso;
    E siguiente;
  } fijos[] = {
      {S::linea_caida, E::arranque},         {S::reinicio, E::arranque},
      {S::incompatible, E::incompatible},    {S::esperar_sim, E::esperando_sim},
      {S::red_lista, E::configuracion},      {S::configurado, E::en_espera},
      {S::cobertura_normal, E::en_espera},   {S::reset, E::reseteando},
      {S::cobertura_baja, E::cobertura_baja}, {S::llamada, E::en_llamada},
      {S::lectura_mensajes, E::leyendo_mensajes},
  };
  for (const E actual : todos)
    for (const auto& f : fijos)
      EXPECT_EQ(EstadoTras(actual, f.suceso), f.siguiente)
          << NombreEstado(actual) << " suceso " << static_cast<int>(f.suceso);

  // Those that look at it.
  const struct {
    E actual;
    S suceso;
    E vuelta;
    E siguiente;
  } casos[] = {
      // DCD on: only the command-mode states start over.
      {E::arranque, S::portadora, E::arranque, E::arranque},
      {E::configuracion, S::portadora, E::arranque, E::arranque},
      {E::en_espera, S::portadora, E::arranque, E::arranque},
      {E::esperando_sim, S::portadora, E::arranque, E::arranque},
      {E::en_llamada, S::portadora, E::arranque, E::en_llamada},
      {E::cobertura_baja, S::portadora, E::arranque, E::cobertura_baja},
      {E::leyendo_mensajes, S::portadora, E::arranque, E::leyendo_mensajes},
      {E::reseteando, S::portadora, E::arranque, E::reseteando},
      {E::incompatible, S::portadora, E::arranque, E::incompatible},
      // A stop: back to state 0, but the routines that put the modem back
      // themselves keep their state.
      {E::en_espera, S::parada, E::arranque, E::arranque},
      {E::cobertura_baja, S::parada, E::arranque, E::arranque},
      {E::esperando_sim, S::parada, E::arranque, E::arranque},
      {E::incompatible, S::parada, E::arranque, E::arranque},
      {E::leyendo_mensajes, S::parada, E::arranque, E::leyendo_mensajes},
      {E::reseteando, S::parada, E::arranque, E::reseteando},
      // The end of a call goes back where the call began, unless the line
      // failed meanwhile.
      {E::en_llamada, S::fin_llamada, E::en_espera, E::en_espera},
      {E::en_llamada, S::fin_llamada, E::arranque, E::arranque},
      {E::en_llamada, S::fin_llamada, E::esperando_sim, E::esperando_sim},
      {E::arranque, S::fin_llamada, E::en_espera, E::arranque},
      // The end of a reading goes back, whatever happened meanwhile.
      {E::leyendo_mensajes, S::fin_lectura, E::en_espera, E::en_espera},
      {E::arranque, S::fin_lectura, E::en_espera, E::en_espera},
      {E::leyendo_mensajes, S::fin_lectura, E::cobertura_baja, E::cobertura_baja},
  };
  for (const auto& c : casos)
    EXPECT_EQ(EstadoTras(c.actual, c.suceso, c.vuelta), c.siguiente)
        << NombreEstado(c.actual) << " suceso " << static_cast<int>(c.suceso) << " vuelta "
        << NombreEstado(c.vuelta);
}

TEST(AutomataModem, MarcaDeRing) {
  TMarcaRing m;
  EXPECT_FALSE(m.Pendiente());
  m.Marcar(E::en_espera);
  EXPECT_TRUE(m.Pendiente());
  EXPECT_FALSE(m.DeArranque());
  // One read while configuring makes the pending ones a start-up's, also
  // when more come later in another state.
  m.Marcar(E::configuracion);
  m.Marcar(E::en_espera);
  EXPECT_TRUE(m.Pendiente());
  EXPECT_TRUE(m.DeArranque());
  m.Olvidar();
  EXPECT_FALSE(m.Pendiente());
  EXPECT_FALSE(m.DeArranque());
}

}  // namespace
