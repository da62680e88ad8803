// What a real installation meets on its first day, against the GSM modem
// simulator over real pseudo-terminals with the real clock: a bit rate
// outside the termios table, a modem unplugged and plugged in again, a
// terminal without SIM card, a call already ringing when the service
// starts, one that starts in the middle of another command's answer, and a
// busy line that keeps ringing while the modem starts up.
#include <gmock/gmock.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "service/serie/prueba_escenario.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

using prueba_simgsm::Reloj;
using std::chrono::seconds;

class EscenarioCampo : public prueba_simgsm::EscenarioSimgsm {
 protected:
  int Avisos(const std::string& texto) {
    int n = 0;
    for (const auto& t : emisor.Textos()) n += t == texto;
    return n;
  }
};

TEST_F(EscenarioCampo, VelocidadFueraDeLaTabla) {
  Arrancar("COM3=SIMCOM");
  TConfigModem cfg = ConfigModemPorDefecto();
  cfg.comm_baudios = 14400;
  TModem& m = Modem("COM3", cfg);
  ASSERT_TRUE(EsperarHasta([&] { return m.Estado() == TEstadoModem::en_espera; }, seconds(40))) << m.MensajeEstado() << LogModem("COM3");
  EXPECT_THAT(LogModem("COM3"), HasSubstr("PUERTO ABIERTO A 14400 BAUD."));
  ASSERT_TRUE(Orden("llamar COM3 600111222"));
  ASSERT_TRUE(EsperarHasta([&] { return bd_.Cuantas("COM3") == 1; }, seconds(10)));
}

TEST_F(EscenarioCampo, ModemDesenchufadoYEnchufadoDeNuevo) {
  Arrancar("COM3=SIMCOM");
  TModem& m = Modem("COM3", ConfigModemPorDefecto());
  ASSERT_TRUE(EsperarHasta([&] { return m.Estado() == TEstadoModem::en_espera; }, seconds(40))) << m.MensajeEstado();

  // The device goes, its map entry with it: said at once, in the log and to
  // the monitors, and said for as long as it is missing.
  ASSERT_TRUE(Orden("desaparecer COM3"));
  const std::string perdido = "Puerto perdido: terminal desconectado.";
  ASSERT_TRUE(EsperarHasta([&] { return m.MensajeEstado() == perdido; }, seconds(3))) << m.MensajeEstado();
  EXPECT_THAT(LogModem("COM3"), HasSubstr("PUERTO PERDIDO: EL TERMINAL SE HA DESCONECTADO"));
  EXPECT_EQ(Avisos("1|COM3|" + perdido), 1);
  usleep(4000000);
  EXPECT_EQ(m.MensajeEstado(), perdido);
  const std::string log = LogModem("COM3");
  const std::string tras = log.substr(log.find("PUERTO PERDIDO"));
  EXPECT_THAT(tras, Not(HasSubstr("RESETEANDO")));
  EXPECT_THAT(tras, Not(HasSubstr("BUSCANDO TERMINAL")));

  // Plugged in again: opened and brought up without anyone's help.
  ASSERT_TRUE(Orden("reaparecer COM3"));
  ASSERT_TRUE(EsperarHasta([&] { return m.Estado() == TEstadoModem::en_espera; }, seconds(40))) << m.MensajeEstado();
  ASSERT_TRUE(Orden("llamar COM3 600111222"));
  ASSERT_TRUE(EsperarHasta([&] { return bd_.Cuantas("COM3") == 1; }, seconds(10)));
}

TEST_F(EscenarioCampo, SinTarjetaSIMSeDiceYVuelveSola) {
  Arrancar("COM3=SIMCOM");
  ASSERT_TRUE(Orden("sim COM3 ausente"));
  TModem& m = Modem("COM3", ConfigModemPorDefecto());
  ASSERT_TRUE(EsperarHasta([&] { return m.MensajeEstado() == "No hay tarjeta SIM."; }, seconds(30))) << m.MensajeEstado();
  // It stays said: no flip-flop between "Conectando ..." and "Conectando...".
  emisor.Vaciar();
  usleep(9000000);  // more than one tick of the waiting state (5 s pause each)
  EXPECT_EQ(m.MensajeEstado(), "No hay tarjeta SIM.");
  EXPECT_TRUE(emisor.Textos().empty()) << emisor.Textos().front();
  EXPECT_EQ(Campo("COM3", "abierto"), "1");

  ASSERT_TRUE(Orden("sim COM3 presente"));
  ASSERT_TRUE(EsperarHasta([&] { return m.MensajeEstado() == "Terminal conectado.  MOVISTAR"; }, seconds(40)))
      << m.MensajeEstado();
  EXPECT_EQ(m.Estado(), TEstadoModem::en_espera);
}

TEST_F(EscenarioCampo, LlamadaQueYaSonabaAlArrancar) {
  Arrancar("COM3=SIMCOM");
  ASSERT_TRUE(Orden("numero COM3 +34911000333"));
  // The service restarts while a call rings.
  ASSERT_TRUE(Orden("llamar COM3 600111222"));
  const auto inicio = Reloj::now();
  TModem& m = Modem("COM3", ConfigModemPorDefecto());
  ASSERT_TRUE(EsperarHasta([&] { return bd_.Cuantas("COM3") == 1; }, seconds(40))) << LogModem("COM3");
  const auto l = bd_.Lecturas()[0];
  // Identified and hung up like any call, within the start-up's first
  // exchanges rather than after its waits.
  EXPECT_LT(Ms(l.cuando - inicio), 10000) << LogModem("COM3");
  EXPECT_EQ(l.tel, "600111222");
  EXPECT_EQ(l.ter, "+34911000333");
  EXPECT_NE(Primero("COM3", "ATH", inicio), Reloj::time_point{});
  EXPECT_EQ(Campo("COM3", "llamada"), "ninguna");
  // And then the start-up goes on to wait for the next one.
  ASSERT_TRUE(EsperarHasta([&] { return m.Estado() == TEstadoModem::en_espera; }, seconds(40))) << m.MensajeEstado();
  ASSERT_TRUE(Orden("llamar COM3 600111333"));
  ASSERT_TRUE(EsperarHasta([&] { return bd_.Cuantas("COM3") == 2; }, seconds(10)));
}

// A busy installation restarted: a call every 2 s from the moment the modem
// starts. Each call found during start-up is taken as any call, and the
// start-up goes on from where it was, so the terminal still comes up within
// 30 s and calls are hung up at once from then on. No call is lost.
TEST_F(EscenarioCampo, ArranqueConLlamadaCadaDosSegundos) {
  Arrancar("COM3=SIMCOM");
  ASSERT_TRUE(Orden("numero COM3 +34911000333"));
  std::atomic<bool> fin{false};
  std::thread llamadas([&] {
    for (int n = 0; !fin; ++n) {
      // Refused while the last one still rings: the next one comes 2 s later.
      Orden("llamar COM3 6001112" + std::to_string(10 + n % 90));
      EsperarHasta([&] { return fin.load(); }, seconds(2), std::chrono::milliseconds(100));
    }
  });
  const auto inicio = Reloj::now();
  TModem& m = Modem("COM3", ConfigModemPorDefecto());
  const bool conectado = EsperarHasta([&] { return m.MensajeEstado().rfind("Terminal conectado.", 0) == 0; }, seconds(30));
  const auto conexion = Reloj::now();
  if (conectado) usleep(12000000);  // calls go on once it waits for them
  fin = true;
  llamadas.join();
  ASSERT_TRUE(conectado) << m.MensajeEstado() << LogModem("COM3");

  // Every call the caller placed is hung up and stored, once.
  const auto eventos = Eventos("COM3");
  const auto hechas = std::count_if(eventos.begin(), eventos.end(),
                                    [](const auto& e) { return e.evento.rfind("LLAMADA", 0) == 0; });
  ASSERT_TRUE(EsperarHasta([&] { return bd_.Cuantas("COM3") == static_cast<size_t>(hechas); }, seconds(15)))
      << bd_.Cuantas("COM3") << " of " << hechas << LogModem("COM3");
  EXPECT_EQ(Campo("COM3", "llamada"), "ninguna");
  // The start-up was not begun anew by any call: the terminal was
  // identified and its PIN found ready once.
  const std::string log = LogModem("COM3");
  for (const std::string linea : {"] FABRICANTE: SIMCOM", "] PIN: OK"}) {
    size_t veces = 0;
    for (size_t p = log.find(linea); p != std::string::npos; p = log.find(linea, p + 1)) ++veces;
    EXPECT_EQ(veces, 1u) << linea << "\n" << log;
  }
  EXPECT_LT(Ms(conexion - inicio), 30000);

  // From the moment it waits for calls: RING to hang-up well under 100 ms.
  std::vector<long long> esperas;
  for (size_t i = 0; i < eventos.size(); ++i) {
    if (eventos[i].evento != "RING 1" || eventos[i].t < conexion) continue;
    for (size_t j = i + 1; j < eventos.size(); ++j)
      if (eventos[j].evento == "ATH") {
        esperas.push_back(Ms(eventos[j].t - eventos[i].t));
        break;
      }
  }
  ASSERT_GE(esperas.size(), 4u);
  std::sort(esperas.begin(), esperas.end());
  EXPECT_LT(esperas[esperas.size() / 2], 100) << "median of " << esperas.size() << " calls";
}

TEST_F(EscenarioCampo, RingDespiertaAlModemEntreTicks) {
  Arrancar("COM3=SIMCOM");
  TConfigModem cfg = ConfigModemPorDefecto();
  cfg.intervalo_aut = 600000;  // no tick of the waiting state within the test
  TModem& m = Modem("COM3", cfg);
  ASSERT_TRUE(EsperarHasta([&] { return m.Estado() == TEstadoModem::en_espera && m.Intervalo() == 600000; }, seconds(40)))
      << m.MensajeEstado();
  ASSERT_TRUE(Orden("llamar COM3 600111222"));
  ASSERT_TRUE(EsperarHasta([&] { return bd_.Cuantas("COM3") == 1; }, seconds(10))) << LogModem("COM3");
  EXPECT_EQ(bd_.Lecturas()[0].tel, "600111222");
  EXPECT_EQ(Campo("COM3", "llamada"), "ninguna");
  ASSERT_TRUE(Orden("llamar COM3 600111333"));
  ASSERT_TRUE(EsperarHasta([&] { return bd_.Cuantas("COM3") == 2; }, seconds(10))) << LogModem("COM3");
}

// A call starts while another thread's exchange (a monitor's request) waits
// for a slow answer: its RING comes before that answer. The answer stays
// whole, and the modem's own thread, asleep between two far-apart ticks,
// takes the call at once, before the network's second RING (3 s later).
TEST_F(EscenarioCampo, RingDentroDeOtraOrdenSeAtiendeSinEsperarAlSiguiente) {
  Arrancar("COM3=SIMCOM");
  ASSERT_TRUE(Orden("numero COM3 +34911000333"));
  TConfigModem cfg = ConfigModemPorDefecto();
  cfg.intervalo_aut = 600000;  // no tick of the waiting state within the test
  cfg.retardo_at = 3000;
  TModem& m = Modem("COM3", cfg);
  ASSERT_TRUE(EsperarHasta([&] { return m.Estado() == TEstadoModem::en_espera && m.Intervalo() == 600000; }, seconds(40)))
      << m.MensajeEstado();
  ASSERT_TRUE(Orden("retardo COM3 1000"));  // answers held back; RINGs are not
  auto csq = std::async(std::launch::async, [&] { return m.EnviarComando("AT+CSQ", "OK"); });
  usleep(300000);
  const auto llamada = Reloj::now();
  ASSERT_TRUE(Orden("llamar COM3 600111222"));
  const TRespuestaAT r = csq.get();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.info, "+CSQ: 20,0");
  ASSERT_TRUE(EsperarHasta([&] { return bd_.Cuantas("COM3") == 1; }, seconds(10))) << LogModem("COM3");
  EXPECT_EQ(bd_.Lecturas()[0].tel, "600111222");
  const auto ring1 = Primero("COM3", "RING 1", llamada);
  const auto ath = Primero("COM3", "ATH", llamada);
  ASSERT_NE(ring1, Reloj::time_point{});
  ASSERT_NE(ath, Reloj::time_point{});
  // The answer that held the RING is checked above; this is about the wait.
  const auto ring2 = Primero("COM3", "RING 2", llamada);
  EXPECT_TRUE(ring2 == Reloj::time_point{} || ath < ring2)
      << "hung up " << Ms(ath - ring1) << " ms after the first RING";
}

}  // namespace
