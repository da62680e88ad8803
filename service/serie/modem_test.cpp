#include "service/serie/modem.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "common/prueba_espera.h"
#include "common/prueba_ficheros.h"
#include "common/reloj_simulado.h"
#include "service/funciones/funciones.h"
#include "service/funciones_datos/base_datos.h"
#include "service/funciones_datos/base_datos_memoria.h"
#include "service/funcionesred/alertas_memoria.h"
#include "service/funcionesred/emisor_memoria.h"
#include "service/nucleo/prueba_instalacion.h"
#include "service/serie/modem_falso.h"
#include "service/serie/prueba_estado_modem.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

class ModemTest : public ::testing::Test {
 protected:
  ModemTest() : inst_("modem_test", {.con_mapa = true}) {
    reloj_.Fijar(InstanteLocal(2024, 3, 5, 10, 0, 0));
    cfg_ = ConfigModemPorDefecto();
  }
  ~ModemTest() override { modem_.reset(); }

  void Crear(const std::string& fabricante = "SIMCOM") {
    auto p = std::make_unique<TPuertoMemoria>();
    puerto_ = p.get();
    falso_ = std::make_unique<TModemFalso>(*puerto_, reloj_, fabricante);
    modem_ = std::make_unique<TModem>(0, "COM3", ctx_, bd_, [this] {
      std::lock_guard<std::mutex> l(cerrojo_cfg_);
      return cfg_;
    }, std::move(p));
  }

  // Ticks until the condition holds; false after `max` ticks. Each tick
  // comes when the last one's interval has run out, as on the modem's thread.
  template <class F>
  bool Ticks(F condicion, int max = 50) {
    for (int i = 0; i < max; ++i) {
      if (condicion()) return true;
      reloj_.Avanzar(milliseconds(modem_->Intervalo()));
      modem_->TimerAutoTimer();
    }
    return condicion();
  }
  bool Conectar() {
    return Ticks([&] { return modem_->Estado() == TEstadoModem::en_espera; });
  }
  std::string Log() {
    return LeerTodo(modem_->FicheroActual());
  }
  std::vector<std::string> Notificaciones() { return emisor_.Textos(); }
  bool Notificado(const std::string& texto) {
    for (const auto& t : Notificaciones()) {
      if (t == texto) return true;
    }
    return false;
  }

  TInstalacionPrueba inst_;  // first: the modem goes before its folder and context
  TRelojSimulado& reloj_ = inst_.reloj;
  TEmisorMemoria& emisor_ = inst_.emisor;
  TAlertasMemoria& alertas_ = inst_.alertas;
  TContexto& ctx_ = *inst_.ctx;
  TBaseDatosMemoria bd_;
  std::mutex cerrojo_cfg_;  // guards cfg_
  TConfigModem cfg_;
  TPuertoMemoria* puerto_ = nullptr;
  std::unique_ptr<TModemFalso> falso_;
  std::unique_ptr<TModem> modem_;
};

TEST_F(ModemTest, ArrancaHastaEsperarLlamadas) {
  Crear();
  ASSERT_TRUE(Conectar());
  EXPECT_EQ(modem_->MensajeEstado(), "Terminal conectado. 600999000 MOVISTAR");
  EXPECT_TRUE(Notificado("1|COM3|Terminal conectado. 600999000 MOVISTAR"));
  EXPECT_TRUE(Notificado("1|COM3|cobertura=" + std::to_string(PorcentajeCobertura(20))));
  const auto f = modem_->Ficha();
  EXPECT_EQ(f.fabricante, "SIMCOM");
  EXPECT_EQ(f.modelo, "SIMCOM SIMCOM_SIM800L");
  EXPECT_EQ(f.iccid, "89340123456789012345");
  EXPECT_EQ(f.centro_sms, "+34609090909");
  // Start-up commands of the SIMCOM column, in order.
  const auto c = falso_->Comandos();
  const std::vector<std::string> orden = {"ATE0", "AT+CGMI", "AT+CIURC=0", "AT+CPAS", "AT+IPR?",
                                          "AT+CCID", "AT+CSPN?", "ATS0=0", "AT+CCWA=0",
                                          "AT+CSCS=\"8859-1\"", "AT+CSQ"};
  size_t desde = 0;
  for (const auto& o : orden) {
    const auto i = std::find(c.begin() + static_cast<long>(desde), c.end(), o);
    ASSERT_NE(i, c.end()) << o;
    desde = static_cast<size_t>(i - c.begin());
  }
  EXPECT_EQ(falso_->Cuenta("AT#DIALMODE=0"), 0);
  // The state text is announced once, not at every idle tick.
  Ticks([] { return false; }, 5);
  int veces = 0;
  for (const auto& t : Notificaciones()) veces += t == "1|COM3|Terminal conectado. 600999000 MOVISTAR";
  EXPECT_EQ(veces, 1);
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("] [2] TERMINAL CONECTADO. 600999000 MOVISTAR"));
  EXPECT_THAT(log, HasSubstr("PUERTO SIN LÍNEAS DE MÓDEM"));
  EXPECT_THAT(log, Not(HasSubstr("TX: ")));
  EXPECT_THAT(log, Not(HasSubstr("RX: ")));
}

TEST_F(ModemTest, LlamadaDesdeNumeroSeGrabaYSeCuelga) {
  Crear();
  ASSERT_TRUE(Conectar());
  falso_->Llamar("+34600111222");
  modem_->TimerAutoTimer();
  const auto l = bd_.Lecturas();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].puerto, "COM3");
  EXPECT_EQ(l[0].tel, "+34600111222");
  EXPECT_EQ(l[0].ter, "600999000");
  EXPECT_EQ(modem_->Estado(), TEstadoModem::en_espera);
  EXPECT_TRUE(Notificado("1|COM3|Contacto desde tel?fono +34600111222"));
  EXPECT_TRUE(Notificado("2||refresco"));
  const auto c = falso_->Comandos();
  const auto clcc = std::find(c.begin(), c.end(), "AT+CLCC");
  ASSERT_NE(clcc, c.end());
  EXPECT_NE(std::find(clcc, c.end(), "ATH"), c.end());
  EXPECT_EQ(falso_->Cuenta("ATA"), 0);
  // Back to waiting: the connected text is shown again.
  modem_->TimerAutoTimer();
  EXPECT_EQ(modem_->MensajeEstado(), "Terminal conectado. 600999000 MOVISTAR");
  EXPECT_EQ(bd_.Lecturas().size(), 1u);
}

TEST_F(ModemTest, LlamadaOcultaSeGrabaSinNumero) {
  Crear();
  ASSERT_TRUE(Conectar());
  falso_->Llamar("", true);
  modem_->TimerAutoTimer();
  const auto l = bd_.Lecturas();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].tel, "");
  EXPECT_EQ(l[0].ter, "600999000");
  EXPECT_TRUE(Notificado("1|COM3|Contacto desde tel?fono desconocido"));
  EXPECT_EQ(falso_->Cuenta("ATH"), 1);
}

TEST_F(ModemTest, DescolgarAntesDeColgar) {
  cfg_.Check_descolgar = true;
  Crear();
  ASSERT_TRUE(Conectar());
  falso_->Llamar("600111222");
  modem_->TimerAutoTimer();
  const auto c = falso_->Comandos();
  const auto ata = std::find(c.begin(), c.end(), "ATA");
  ASSERT_NE(ata, c.end());
  EXPECT_NE(std::find(ata, c.end(), "ATH"), c.end());
  EXPECT_TRUE(Notificado("1|COM3|Descolgando ..."));
  EXPECT_THAT(Log(), HasSubstr("DESCOLGANDO..."));
  EXPECT_EQ(bd_.Lecturas().size(), 1u);
}

TEST_F(ModemTest, RetardoColgarEsperaAntesDelATH) {
  cfg_.retardo_colgar = 3000;
  Crear();
  ASSERT_TRUE(Conectar());
  falso_->Llamar("600111222");
  modem_->TimerAutoTimer();
  TInstante clcc{}, ath{};
  for (const auto& o : falso_->Ordenes()) {
    if (o.comando == "AT+CLCC") clcc = o.cuando;
    if (o.comando == "ATH") ath = o.cuando;
  }
  ASSERT_NE(ath, TInstante{});
  EXPECT_GE(ath - clcc, milliseconds(3000));
  EXPECT_LT(ath - clcc, milliseconds(3000 + 1000));
  EXPECT_THAT(Log(), HasSubstr("RETARDO DE 3000 MILISEG..."));
}

TEST_F(ModemTest, TelitRechazadoFueraDeDepuracion) {
  Crear("TELIT");
  Ticks([&] { return modem_->Estado() == TEstadoModem::incompatible; });
  EXPECT_EQ(modem_->Estado(), TEstadoModem::incompatible);
  EXPECT_TRUE(modem_->parando());
  EXPECT_TRUE(Notificado("1|COM3|Terminal no compatible"));
  EXPECT_THAT(Log(), HasSubstr("TERMINAL NO COMPATIBLE EN COM3. SIN CONEXIÓN."));
  const size_t antes = falso_->Comandos().size();
  Ticks([] { return false; }, 10);
  EXPECT_EQ(falso_->Comandos().size(), antes);  // no further AT traffic
  EXPECT_EQ(modem_->Estado(), TEstadoModem::incompatible);
}

TEST_F(ModemTest, TelitAdmitidoEnDepuracionConSusOrdenes) {
  ctx_.depuracion = true;
  Crear("TELIT");
  ASSERT_TRUE(Conectar());
  EXPECT_EQ(falso_->Cuenta("AT#CCID"), 1);
  EXPECT_EQ(falso_->Cuenta("AT#DIALMODE=0"), 1);
  EXPECT_EQ(falso_->Cuenta("AT&D1"), 1);
  EXPECT_EQ(modem_->Ficha().iccid, "89390100001234567890");
}

TEST_F(ModemTest, WavecomYQuectelSeIdentifican) {
  Crear("WAVECOM");
  ASSERT_TRUE(Conectar());
  EXPECT_EQ(modem_->Ficha().modelo, "WAVECOM WISMO");
  EXPECT_EQ(modem_->Ficha().firmware, "R7.43.0.201003231125");
  EXPECT_EQ(modem_->Ficha().iccid, "8934012345678901234F");
  modem_.reset();
  ctx_.depuracion = true;
  Crear("QUECTEL");
  ASSERT_TRUE(Conectar());
  EXPECT_EQ(modem_->Ficha().modelo, "QUECTEL M66");
  EXPECT_EQ(modem_->Ficha().firmware, "FAR01A12");
  EXPECT_EQ(falso_->Cuenta("AT+CBST=0,0,1"), 1);
}

TEST_F(ModemTest, SinRespuestaConReconexionReseteaYReabre) {
  cfg_.Check_reconex = true;
  Crear();
  falso_->Silencio(true);
  modem_->TimerAutoTimer();
  EXPECT_TRUE(Notificado("1|COM3|Error de comunicaci?n"));
  EXPECT_TRUE(Notificado("1|COM3|Buscando terminal ..."));
  EXPECT_TRUE(Notificado("1|COM3|Reseteando..."));
  EXPECT_FALSE(modem_->PuertoAbierto());
  EXPECT_EQ(modem_->Estado(), TEstadoModem::arranque);
  modem_->TimerAutoTimer();
  EXPECT_EQ(puerto_->Aperturas(), 2);
  EXPECT_FALSE(modem_->parando());
  // The modem comes back: the next pass brings it up.
  falso_->Silencio(false);
  EXPECT_TRUE(Conectar());
}

TEST_F(ModemTest, SinRespuestaSinReconexionSeParaTrasSeisPasadas) {
  cfg_.Check_reconex = false;
  Crear();
  falso_->Silencio(true);
  for (int i = 0; i < 6; ++i) {
    EXPECT_FALSE(modem_->parando()) << i;
    modem_->TimerAutoTimer();
  }
  EXPECT_TRUE(modem_->parando());
  EXPECT_THAT(Log(), HasSubstr("RECIBIDA ORDEN DE PARO"));
  modem_->TimerAutoTimer();
  EXPECT_TRUE(Notificado("1|COM3|MODEM PARADO"));
  EXPECT_FALSE(modem_->PuertoAbierto());
  EXPECT_EQ(puerto_->Aperturas(), 1);
}

TEST_F(ModemTest, PararModemEnReposo) {
  Crear();
  ASSERT_TRUE(Conectar());
  modem_->PararModem();
  modem_->TimerAutoTimer();
  EXPECT_EQ(modem_->Estado(), TEstadoModem::arranque);
  EXPECT_TRUE(Notificado("1|COM3|MODEM PARADO"));
  EXPECT_FALSE(modem_->PuertoAbierto());
  EXPECT_EQ(modem_->Intervalo(), 500);  // 1000 halved while stopping
}

TEST_F(ModemTest, ClccSinComillasYConPocosCamposAunCuelgaYGraba) {
  Crear();
  ASSERT_TRUE(Conectar());
  falso_->ClccCrudo("+CLCC: 1,1,4");
  falso_->Llamar("600111222");
  modem_->TimerAutoTimer();
  EXPECT_THAT(Log(), HasSubstr("ERROR EN AUTOMATAMODEM COM3. ESTADO 2: "));
  EXPECT_EQ(falso_->Cuenta("ATH"), 1);
  EXPECT_EQ(modem_->Estado(), TEstadoModem::en_espera);
  ASSERT_EQ(bd_.Lecturas().size(), 1u);
  EXPECT_EQ(bd_.Lecturas()[0].tel, "");
  // And the next call is handled normally.
  falso_->ClccCrudo("");
  falso_->Llamar("600111333");
  Ticks([&] { return bd_.Lecturas().size() == 2; }, 5);
  ASSERT_EQ(bd_.Lecturas().size(), 2u);
  EXPECT_EQ(bd_.Lecturas()[1].tel, "600111333");
}

// With a call already up, AT+CLCC lists it first: the caller recorded is
// the one that rings, even when that caller withheld the number.
TEST_F(ModemTest, ConOtraLlamadaEnCursoSeGrabaLaQueSuena) {
  Crear();
  ASSERT_TRUE(Conectar());
  const struct {
    const char* listado;
    const char* tel;
  } casos[] = {
      {"+CLCC: 1,0,0,0,0,\"911000333\",129\r\n\r\n+CLCC: 2,1,5,0,0,\"600111222\",129", "600111222"},
      {"+CLCC: 1,1,1,0,0,\"600222333\",129\r\n\r\n+CLCC: 2,1,5,0,0,\"\",128", ""},
  };
  for (size_t i = 0; i < std::size(casos); ++i) {
    falso_->ClccCrudo(casos[i].listado);
    falso_->Llamar("600999999");
    Ticks([&] { return bd_.Lecturas().size() == i + 1; }, 5);
    ASSERT_EQ(bd_.Lecturas().size(), i + 1) << casos[i].listado;
    EXPECT_EQ(bd_.Lecturas()[i].tel, casos[i].tel) << casos[i].listado;
  }
  EXPECT_EQ(falso_->Cuenta("ATH"), 2);
}

TEST_F(ModemTest, ModemQueCallaEnMitadDeLlamada) {
  Crear();
  ASSERT_TRUE(Conectar());
  falso_->SilencioTras("AT+CLCC");
  falso_->Fijar("AT+CLCC", "");
  falso_->Silencio(true);
  falso_->Llamar("600111222");
  modem_->TimerAutoTimer();
  EXPECT_EQ(modem_->Estado(), TEstadoModem::en_espera);
  ASSERT_EQ(bd_.Lecturas().size(), 1u);
  EXPECT_EQ(bd_.Lecturas()[0].tel, "");
  EXPECT_EQ(falso_->Cuenta("AT+CLCC"), 3);
  EXPECT_EQ(falso_->Cuenta("ATH"), 1);
}

TEST_F(ModemTest, FalloAlGrabarSeAnotaYSigue) {
  bd_.resultado = false;
  Crear();
  ASSERT_TRUE(Conectar());
  falso_->Llamar("600111222");
  modem_->TimerAutoTimer();
  EXPECT_THAT(Log(), HasSubstr("ERROR AL INSERTAR REGISTRO EN BBDD"));
  EXPECT_FALSE(Notificado("2||refresco"));
  EXPECT_EQ(modem_->Estado(), TEstadoModem::en_espera);
}

TEST_F(ModemTest, MegaDeRuidoNoImpideLaSiguienteLlamada) {
  Crear();
  ASSERT_TRUE(Conectar());
  std::string ruido;
  ruido.reserve(1 << 20);
  unsigned x = 12345;
  for (int i = 0; i < 1 << 20; ++i) {
    x = x * 1103515245 + 12345;
    ruido += static_cast<char>((x >> 16) & 0xFF);
  }
  puerto_->Entregar(ruido);
  Ticks([] { return false; }, 20);
  EXPECT_EQ(modem_->Estado(), TEstadoModem::en_espera);
  falso_->Llamar("600111222");
  ASSERT_TRUE(Ticks([&] { return !bd_.Lecturas().empty(); }, 30));
  EXPECT_EQ(bd_.Lecturas()[0].tel, "600111222");
}

TEST_F(ModemTest, ErrorDeLineaCierraYReabre) {
  Crear();
  ASSERT_TRUE(Conectar());
  puerto_->fallo_cola = true;
  modem_->TimerAutoTimer();
  EXPECT_EQ(modem_->Estado(), TEstadoModem::arranque);
  EXPECT_FALSE(modem_->PuertoAbierto());
  EXPECT_THAT(Log(), HasSubstr("ERROR EN RXSERIE -> CLEARCOMMERROR"));
  puerto_->fallo_cola = false;
  EXPECT_TRUE(Conectar());
  EXPECT_EQ(puerto_->Aperturas(), 2);
}

TEST_F(ModemTest, PuertoInexistente) {
  Crear();
  puerto_->existe = false;
  modem_->TimerAutoTimer();
  EXPECT_TRUE(Notificado("1|COM3|Puerto no existe"));
  EXPECT_THAT(Log(), HasSubstr("NO EXISTE PUERTO"));
  EXPECT_EQ(modem_->AbrirPuertoModem(), -2);
}

TEST_F(ModemTest, PuertoOcupado) {
  Crear();
  puerto_->abrible = false;
  modem_->TimerAutoTimer();
  EXPECT_TRUE(Notificado("1|COM3|Ocupado por otro proceso."));
  EXPECT_THAT(Log(), HasSubstr("PUERTO CERRADO"));
}

TEST_F(ModemTest, SinSIMYPinPedido) {
  Crear();
  // No SIM: the waiting state 100 says so for as long as the card is
  // missing, with the port open, no reset and no "Conectando" flip-flop.
  falso_->Fijar("AT+CSMINS?", "+CSMINS: 0,0");
  modem_->TimerAutoTimer();
  EXPECT_EQ(modem_->Estado(), TEstadoModem::esperando_sim);
  const size_t avisos_antes = Notificaciones().size();
  // State 100 first waits 5 s for the modem, on the thread's own time.
  ASSERT_TRUE(Ticks([&] { return modem_->MensajeEstado() == "No hay tarjeta SIM."; }, 10));
  for (int i = 0; i < 30; ++i) {
    modem_->TimerAutoTimer();
    reloj_.Avanzar(milliseconds(1000));
    EXPECT_EQ(modem_->MensajeEstado(), "No hay tarjeta SIM.") << i;
    EXPECT_EQ(modem_->Estado(), TEstadoModem::esperando_sim) << i;
  }
  EXPECT_TRUE(modem_->PuertoAbierto());
  EXPECT_EQ(puerto_->Aperturas(), 1);
  const auto avisos = Notificaciones();
  EXPECT_EQ(std::vector<std::string>(avisos.begin() + static_cast<long>(avisos_antes), avisos.end()),
            std::vector<std::string>{"1|COM3|No hay tarjeta SIM."});
  EXPECT_TRUE(bd_.Lecturas().empty());
  // The card is inserted: the modem comes up by itself.
  falso_->Fijar("AT+CSMINS?", "+CSMINS: 0,1");
  EXPECT_TRUE(Conectar());
  EXPECT_EQ(modem_->MensajeEstado(), "Terminal conectado. 600999000 MOVISTAR");

  modem_.reset();
  Crear();
  falso_->Fijar("AT+CLCK=\"SC\",2", "+CLCK: 1");
  falso_->Fijar("AT+CPIN?", "+CPIN: SIM PIN");
  Ticks([&] { return modem_->MensajeEstado() == "Falta PIN. (haga doble clic para introducirlo.)"; }, 20);
  EXPECT_EQ(modem_->MensajeEstado(), "Falta PIN. (haga doble clic para introducirlo.)");
  // After more than 50 s waiting the modem is reset through DTR.
  Ticks([&] { return Notificado("1|COM3|Reseteando..."); }, 80);
  EXPECT_TRUE(Notificado("1|COM3|Reseteando..."));
}

TEST_F(ModemTest, PuertoAusenteSePliegaEnElLog) {
  Crear();
  puerto_->existe = false;
  // Twenty-five minutes of one attempt a second.
  for (int i = 0; i < 1500; ++i) {
    modem_->TimerAutoTimer();
    reloj_.Avanzar(milliseconds(1000));
  }
  const std::string log = Log();
  auto contar = [&](const std::string& t) {
    size_t n = 0;
    for (auto p = log.find(t); p != std::string::npos; p = log.find(t, p + 1)) ++n;
    return n;
  };
  // The first line, then one line per 10 minutes with the count folded.
  EXPECT_EQ(contar("NO EXISTE PUERTO"), 3u) << log;
  EXPECT_EQ(contar("ABRIENDO PUERTO ..."), 3u);
  EXPECT_THAT(log, HasSubstr("] [0] NO EXISTE PUERTO (599 REPETICIONES OMITIDAS DESDE LAS 10:00:00)"));
  EXPECT_THAT(log, HasSubstr("] [0] NO EXISTE PUERTO (599 REPETICIONES OMITIDAS DESDE LAS 10:10:00)"));
  // The monitor's state text as ever, announced once.
  EXPECT_EQ(modem_->MensajeEstado(), "Puerto no existe");
  int veces = 0;
  for (const auto& t : Notificaciones()) veces += t == "1|COM3|Puerto no existe";
  EXPECT_EQ(veces, 1);
  // The port comes back: the repeats still pending are counted, then the
  // change back is written.
  puerto_->existe = true;
  ASSERT_TRUE(Conectar());
  const std::string despues = Log();
  EXPECT_THAT(despues, HasSubstr("] [0] NO EXISTE PUERTO (299 REPETICIONES OMITIDAS DESDE LAS 10:20:00)"));
  EXPECT_LT(despues.find("REPETICIONES OMITIDAS DESDE LAS 10:20:00"), despues.find("TERMINAL CONECTADO"));
  EXPECT_THAT(despues, HasSubstr("PUERTO ABIERTO A 115200 BAUD."));
}

TEST_F(ModemTest, TerminalSinRespuestaConReconexionPliegaElCiclo) {
  cfg_.Check_reconex = true;
  Crear();
  falso_->Silencio(true);
  for (int i = 0; i < 200; ++i) modem_->TimerAutoTimer();  // each cycle sleeps on the test clock
  const std::string log = Log();
  size_t reseteos = 0;
  for (auto p = log.find("RESETEANDO..."); p != std::string::npos; p = log.find("RESETEANDO...", p + 1)) ++reseteos;
  // Resets go on (Check_reconex); their lines and their announcements fold,
  // the current text is still there for a state request.
  EXPECT_GE(puerto_->Aperturas(), 50);
  EXPECT_LE(reseteos, 4u) << log;
  int avisos = 0;
  for (const auto& t : Notificaciones()) avisos += t.rfind("1|COM3|", 0) == 0;
  EXPECT_LE(avisos, 12) << "three texts a cycle, each at most once per 10 minutes";
  EXPECT_TRUE(modem_->MensajeEstado() == "Reseteando..." || modem_->MensajeEstado() == "Error de comunicación" ||
              modem_->MensajeEstado() == "Buscando terminal ...")
      << modem_->MensajeEstado();
  falso_->Silencio(false);
  EXPECT_TRUE(Conectar());
}

TEST_F(ModemTest, ModemDesenchufadoEsPuertoPerdido) {
  cfg_.Check_reconex = true;
  Crear();
  ASSERT_TRUE(Conectar());
  // Unplugged: the line hangs up and the device (and its map entry) is gone.
  puerto_->desenchufado = true;
  puerto_->existe = false;
  modem_->TimerAutoTimer();
  EXPECT_FALSE(modem_->PuertoAbierto());
  EXPECT_EQ(modem_->Estado(), TEstadoModem::arranque);
  EXPECT_EQ(modem_->MensajeEstado(), "Puerto perdido: terminal desconectado.");
  EXPECT_THAT(Log(), HasSubstr("PUERTO PERDIDO: EL TERMINAL SE HA DESCONECTADO"));
  for (int i = 0; i < 10; ++i) modem_->TimerAutoTimer();
  EXPECT_EQ(modem_->MensajeEstado(), "Puerto perdido: terminal desconectado.");
  EXPECT_THAT(Log(), Not(HasSubstr("RESETEANDO")));
  EXPECT_THAT(Log(), Not(HasSubstr("COMM ERROR")));
  // Plugged in again: opened and brought up by itself.
  puerto_->existe = true;
  EXPECT_TRUE(Conectar());
  falso_->Llamar("600111222");
  ASSERT_TRUE(Ticks([&] { return !bd_.Lecturas().empty(); }, 5));
}

TEST_F(ModemTest, VelocidadRechazadaSeDiceEnPalabras) {
  cfg_.comm_baudios = 14400;
  Crear();
  puerto_->abrible = false;
  puerto_->aviso_apertura = "El controlador del puerto no admite la velocidad de 14400 baudios (comm_baudios): Invalid argument";
  for (int i = 0; i < 5; ++i) modem_->TimerAutoTimer();
  EXPECT_THAT(Log(), HasSubstr("EL CONTROLADOR DEL PUERTO NO ADMITE LA VELOCIDAD DE 14400 BAUDIOS"));
}

TEST_F(ModemTest, OtroProcesoEnElPuertoSeDiceUnaVezEnElLogPrincipal) {
  Crear();
  puerto_->abrible = false;
  const std::string aviso = "Puerto COM3 (/dev/ttyUSB0) abierto también por: 812 (ModemManager)";
  puerto_->aviso_apertura = aviso;
  puerto_->otros_en_puerto = aviso;
  Ticks([] { return false; }, 6);  // each tick tries the port again
  const std::string main = LeerTodo(ctx_.flog.FicheroActual());
  size_t veces = 0;
  for (size_t p = main.find(aviso); p != std::string::npos; p = main.find(aviso, p + 1)) ++veces;
  EXPECT_EQ(veces, 1u) << main;
  EXPECT_THAT(Log(), HasSubstr("ABIERTO TAMBIÉN POR: 812 (MODEMMANAGER)"));
}

TEST_F(ModemTest, DepuracionEscribeTXyRXConControlesEscapados) {
  cfg_.debug = true;
  Crear();
  ASSERT_TRUE(Conectar());
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("TX: AT+CGMI"));
  EXPECT_THAT(log, HasSubstr("RX: OK / SIMCOM_LTD"));
  // An ERROR where OK was expected: the whole answer on one line, the
  // separators escaped.
  EXPECT_FALSE(modem_->EnviarComando("AT+XYZ", "OK"));
  EXPECT_THAT(Log(), HasSubstr("SIN RESPUESTA PARA AT+XYZ\\rESPERADO: OK\\rRECIBIDO: ERROR / "));
  // Nothing at all received: no line.
  falso_->Silencio(true);
  EXPECT_FALSE(modem_->EnviarComando("AT+ABC", "OK"));
  EXPECT_THAT(Log(), Not(HasSubstr("SIN RESPUESTA PARA AT+ABC")));
}

TEST_F(ModemTest, OrdenCortadaAlEscribirNoEsperaYAnotaLoQueHabia) {
  Crear();
  ASSERT_TRUE(Conectar());
  // The line takes two bytes of the command and then no more.
  puerto_->escribibles = 2;
  const milliseconds antes = reloj_.Dormido();
  EXPECT_FALSE(modem_->EnviarComando("AT+CSQ", "OK"));
  EXPECT_LT(reloj_.Dormido() - antes, milliseconds(cfg_.retardo_at));  // no waiting
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("ERROR EN TXCAD. ENVIADO: AT"));
  // What the answer fields still held is reported as for any unanswered command.
  EXPECT_THAT(log, HasSubstr("SIN RESPUESTA PARA AT+CSQ\\rESPERADO: OK\\rRECIBIDO: "));
}

TEST_F(ModemTest, CambiarNumPropioYLeerloDesdeOtroHilo) {
  Crear();
  ASSERT_TRUE(Conectar());
  EXPECT_TRUE(modem_->CambiarNumPropio("+34600555666"));
  EXPECT_EQ(falso_->Cuenta("AT+CPBW=1,\"+34600555666\",129,\"NUM. PROPIO\""), 1);
  const size_t antes = falso_->Comandos().size();
  EXPECT_EQ(modem_->LeerNumeroSIM_Public(), "+34600555666");
  EXPECT_EQ(falso_->Comandos().size(), antes);  // no need to ask the SIM
  // A number that would break the command line is refused.
  EXPECT_FALSE(modem_->CambiarNumPropio("1\r\nATD112;"));
  EXPECT_THAT(Log(), HasSubstr("ERROR EN CAMBIARNUMPROPIO:"));
}

TEST_F(ModemTest, ResetManualDesdeOtroHilo) {
  Crear();
  ASSERT_TRUE(Conectar());
  modem_->ResetearDTR(true);
  EXPECT_THAT(Log(), HasSubstr("RESET ORDENADO POR EL USUARIO"));
  EXPECT_EQ(modem_->Estado(), TEstadoModem::arranque);
  EXPECT_FALSE(modem_->PuertoAbierto());
  EXPECT_TRUE(Conectar());
}

TEST_F(ModemTest, HiloPropioYDestruccion) {
  Crear();
  modem_->ArrancarModem();
  EsperarHasta([&] { return modem_->Estado() == TEstadoModem::en_espera; }, std::chrono::seconds(2), milliseconds(1));
  ASSERT_EQ(modem_->Estado(), TEstadoModem::en_espera);
  // Other threads' calls while the thread runs.
  EXPECT_EQ(modem_->LeerNumeroSIM_Public(), "600999000");
  EXPECT_TRUE(modem_->CambiarNumPropio("600111000"));
  falso_->Llamar("600222333");
  EsperarHasta([&] { return !bd_.Lecturas().empty(); }, std::chrono::seconds(2), milliseconds(1));
  ASSERT_EQ(bd_.Lecturas().size(), 1u);
  EXPECT_EQ(bd_.Lecturas()[0].ter, "600111000");
  const std::string fichero = modem_->FicheroActual();
  modem_.reset();
  EXPECT_TRUE(Notificado("1|COM3|DESTROY"));
  const std::string log = LeerTodo(fichero);
  EXPECT_THAT(log, HasSubstr("HILO TERMINADO"));
  EXPECT_THAT(log, HasSubstr("INICIADO HILO DE COM3."));
}

// Requests of other threads at once (the own number written and read, a
// command) while the modem waits on its line: each gets its answer, and
// only the modem's own thread ever writes to the line.
TEST_F(ModemTest, PeticionesDeOtrosHilosLasHaceElHiloDelModem) {
  Crear();
  modem_->ArrancarModem();
  EsperarHasta([&] { return modem_->Estado() == TEstadoModem::en_espera; }, std::chrono::seconds(2), milliseconds(1));
  ASSERT_EQ(modem_->Estado(), TEstadoModem::en_espera);
  bool cambiado = false;
  std::string numero;
  TRespuestaAT csq;
  std::set<std::thread::id> pidieron{std::this_thread::get_id()};
  std::mutex cerrojo;
  {
    std::vector<std::jthread> hilos;
    hilos.emplace_back([&] { cambiado = modem_->CambiarNumPropio("600111000"); });
    hilos.emplace_back([&] { csq = modem_->EnviarComando("AT+CSQ", "OK"); });
    hilos.emplace_back([&] { numero = modem_->LeerNumeroSIM_Public(); });
    for (const auto& h : hilos) {
      std::lock_guard<std::mutex> l(cerrojo);
      pidieron.insert(h.get_id());
    }
  }
  EXPECT_TRUE(cambiado);
  EXPECT_EQ(csq.info, "+CSQ: 20,0");
  EXPECT_TRUE(numero == "600999000" || numero == "600111000") << numero;
  EXPECT_EQ(modem_->LeerNumeroSIM_Public(), "600111000");
  const auto escritores = puerto_->Escritores();
  EXPECT_EQ(escritores.size(), 1u) << "one thread owns the line";
  for (const auto& id : pidieron) EXPECT_EQ(escritores.count(id), 0u) << "a requesting thread wrote to the line";
  // The thread still takes calls after serving them.
  falso_->Llamar("600222333");
  EsperarHasta([&] { return !bd_.Lecturas().empty(); }, std::chrono::seconds(2), milliseconds(1));
  ASSERT_EQ(bd_.Lecturas().size(), 1u);
  EXPECT_EQ(bd_.Lecturas()[0].ter, "600111000");
}

// Idle ticks until `cuenta` changes; -1 when it does not within `max`.
int TicksHastaCambio(TModem& modem, const std::function<int()>& cuenta, int max) {
  const int antes = cuenta();
  for (int i = 1; i <= max; ++i) {
    modem.TimerAutoTimer();
    if (cuenta() != antes) return i;
  }
  return -1;
}

TEST_F(ModemTest, ComprobacionesPeriodicasContandoTicks) {
  Crear();
  ASSERT_TRUE(Conectar());
  ASSERT_EQ(modem_->Intervalo(), 750);
  // 180 s of SIM check at 750 ms: the 241st idle tick.
  EXPECT_EQ(TicksHastaCambio(*modem_, [&] { return falso_->Cuenta("AT+CSMINS?"); }, 400), 241);
  modem_.reset();
  cfg_.check_sim = false;
  cfg_.check_control_cobertura = true;
  Crear();
  ASSERT_TRUE(Conectar());
  EXPECT_EQ(TicksHastaCambio(*modem_, [&] { return falso_->Cuenta("AT+CREG?"); }, 400), 81);
  modem_.reset();
  cfg_.check_control_cobertura = false;
  cfg_.Check_rx_mensajes = true;
  Crear();
  ASSERT_TRUE(Conectar());
  EXPECT_EQ(
      TicksHastaCambio(*modem_, [&] { return falso_->Cuenta("AT+CMGL=\"REC UNREAD\""); }, 400), 67);
}

TEST_F(ModemTest, RingEntreTicksSeAtiendeSinContarTick) {
  // Before the modem waits for calls, input between ticks is left to the tick.
  Crear();
  modem_->AtenderEntrada();
  EXPECT_TRUE(falso_->Comandos().empty());
  ASSERT_TRUE(Conectar());
  const size_t ordenes = falso_->Comandos().size();
  modem_->AtenderEntrada();  // nothing on the line: no exchange
  EXPECT_EQ(falso_->Comandos().size(), ordenes);

  falso_->Llamar("600111222");
  modem_->AtenderEntrada();
  ASSERT_EQ(bd_.Lecturas().size(), 1u);
  EXPECT_EQ(bd_.Lecturas()[0].tel, "600111222");
  EXPECT_EQ(falso_->Cuenta("ATH"), 1);
  EXPECT_EQ(modem_->Estado(), TEstadoModem::en_espera);
  // The monitors see the modem waiting again at once, not at its next tick.
  EXPECT_EQ(modem_->MensajeEstado(), "Terminal conectado. 600999000 MOVISTAR");
  const auto avisos = Notificaciones();
  ASSERT_GE(avisos.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(avisos.end() - 3, avisos.end()),
            (std::vector<std::string>{"1|COM3|Contacto desde tel?fono 600111222", "2||refresco",
                                      "1|COM3|Terminal conectado. 600999000 MOVISTAR"}));
  EXPECT_EQ(modem_->Intervalo(), 750);
  // The wake-up was no tick: the SIM check still falls on the 241st tick.
  EXPECT_EQ(TicksHastaCambio(*modem_, [&] { return falso_->Cuenta("AT+CSMINS?"); }, 400), 241);
}

// A call that starts while the modem answers one of its periodic checks:
// its RING comes inside that answer. It is handled in the same tick, right
// after the check, without waiting for the network's next RING, and the
// check's own answer reads as if the RING had not come.
TEST_F(ModemTest, RingDentroDeOtraOrdenSeAtiendeEnElMismoTick) {
  struct TCaso {
    const char* orden;
    std::function<void(TConfigModem&)> ajustar;
  };
  const std::vector<TCaso> casos = {
      {"AT+CSQ", [](TConfigModem& c) { c.check_control_cobertura = true; }},
      {"AT+CSMINS?", [](TConfigModem& c) { c.check_sim = true; }},
      {"AT+CPBR=1", [](TConfigModem&) {}},  // own number still unknown: asked at every idle tick
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.orden);
    modem_.reset();
    const size_t grabadas = bd_.Lecturas().size();
    cfg_ = ConfigModemPorDefecto();
    cfg_.check_sim = false;
    c.ajustar(cfg_);
    Crear();
    if (std::string(c.orden) == "AT+CPBR=1") {
      falso_->Fijar("AT+CPBR=1", "");
      falso_->Fijar("AT+CNUM", "");
    }
    ASSERT_TRUE(Conectar());
    falso_->LlamarDurante(c.orden, "600111222");
    const int antes = falso_->Cuenta(c.orden);
    ASSERT_TRUE(Ticks([&] { return falso_->Cuenta(c.orden) > antes; }, 300));
    ASSERT_EQ(bd_.Lecturas().size(), grabadas + 1);
    EXPECT_EQ(bd_.Lecturas().back().tel, "600111222");
    EXPECT_EQ(falso_->Cuenta("ATH"), 1);
    EXPECT_EQ(falso_->Rings(), 1);
    EXPECT_EQ(modem_->Estado(), TEstadoModem::en_espera);
    const auto o = falso_->Comandos();
    const auto orden = std::find(o.rbegin(), o.rend(), c.orden);
    EXPECT_NE(std::find(o.rbegin(), orden, "AT+CLCC"), orden) << "the call after the check";
    // Nothing left over for the next tick.
    Ticks([] { return false; }, 3);
    EXPECT_EQ(bd_.Lecturas().size(), grabadas + 1);
    EXPECT_EQ(falso_->Cuenta("AT+CLCC"), 1);
  }
}

TEST_F(ModemTest, CoberturaLeidaBienConUnRingDentro) {
  cfg_.check_control_cobertura = true;
  cfg_.check_sim = false;
  Crear();
  ASSERT_TRUE(Conectar());
  falso_->Fijar("AT+CSQ", "+CSQ: 1,0");
  falso_->LlamarDurante("AT+CSQ", "600111222");
  // Two low readings in a row make the coverage low: the RING inside the
  // first one's answer must not stand in for its reading.
  for (int lecturas = 0; lecturas < 2; ++lecturas) {
    const int a = falso_->Cuenta("AT+CSQ");
    ASSERT_TRUE(Ticks([&] { return falso_->Cuenta("AT+CSQ") > a; }, 100));
  }
  EXPECT_EQ(bd_.Lecturas().size(), 1u);
  EXPECT_EQ(modem_->Estado(), TEstadoModem::cobertura_baja);
  EXPECT_EQ(modem_->MensajeEstado(), "Cobertura muy baja: 2%");
}

// A RING read by an exchange of another thread (a monitor's request) is
// not lost with that exchange: the modem's own thread takes the call when
// it is woken, without a tick and without another RING.
TEST_F(ModemTest, RingLeidoPorOtroHiloLoAtiendeElModem) {
  Crear();
  ASSERT_TRUE(Conectar());
  falso_->LlamarDurante("AT+CSQ", "600111222");
  const TRespuestaAT r = modem_->EnviarComando("AT+CSQ", "OK");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.info, "+CSQ: 20,0");
  EXPECT_TRUE(bd_.Lecturas().empty());
  modem_->AtenderEntrada();
  ASSERT_EQ(bd_.Lecturas().size(), 1u);
  EXPECT_EQ(bd_.Lecturas()[0].tel, "600111222");
  EXPECT_EQ(falso_->Rings(), 1);
}

// The next call rings while the last one is hung up: its RING, read by the
// ATH exchange, is not taken for the last call's.
TEST_F(ModemTest, LlamadaQueSuenaAlColgarLaAnterior) {
  Crear();
  ASSERT_TRUE(Conectar());
  falso_->Llamar("600111222");
  falso_->LlamarDurante("ATH", "600222333");
  modem_->AtenderEntrada();
  ASSERT_EQ(bd_.Lecturas().size(), 2u);
  EXPECT_EQ(bd_.Lecturas()[0].tel, "600111222");
  EXPECT_EQ(bd_.Lecturas()[1].tel, "600222333");
  EXPECT_EQ(falso_->Cuenta("ATH"), 2);
}

// A RING read while the modem starts up is no call to record once it waits
// for calls: the call may be long gone (start-up finds a ringing call
// through AT+CPAS).
TEST_F(ModemTest, RingDeLaPuestaEnMarchaNoSeGrabaDespues) {
  Crear();
  puerto_->Entregar("\r\nRING\r\n");
  ASSERT_TRUE(Conectar());
  Ticks([] { return false; }, 3);
  modem_->AtenderEntrada();
  EXPECT_TRUE(bd_.Lecturas().empty());
  EXPECT_EQ(falso_->Cuenta("AT+CLCC"), 0);
}

// The ring indicator says a call rings as the RING text does: a wake-up
// of the sleeping modem takes it without waiting for the tick.
TEST_F(ModemTest, LineaRIDespiertaComoElTextoRing) {
  Crear();
  puerto_->sin_lineas = false;  // a real serial port, with its modem lines
  ASSERT_TRUE(Conectar());
  modem_->AtenderEntrada();
  EXPECT_TRUE(bd_.Lecturas().empty());
  falso_->Llamar("600111222", false, false);
  puerto_->lineas.ring = true;
  modem_->AtenderEntrada();
  ASSERT_EQ(bd_.Lecturas().size(), 1u);
  EXPECT_EQ(bd_.Lecturas()[0].tel, "600111222");
  EXPECT_EQ(falso_->Cuenta("ATH"), 1);
  EXPECT_EQ(falso_->Rings(), 0);
  puerto_->lineas.ring = false;
  modem_->AtenderEntrada();
  EXPECT_EQ(bd_.Lecturas().size(), 1u);
}

TEST_F(ModemTest, RafagaSeLeeSinPausasEntreLecturas) {
  Crear();
  ASSERT_TRUE(Conectar());
  modem_->TimerAutoTimer();
  auto dormido = reloj_.Dormido();
  modem_->TimerAutoTimer();
  const auto tick_tranquilo = reloj_.Dormido() - dormido;
  // 60 kB of noise queued at once (five seconds of line at 115200 baud).
  puerto_->Entregar(std::string(60 * 1024, 'x'));
  dormido = reloj_.Dormido();
  modem_->TimerAutoTimer();
  EXPECT_EQ(reloj_.Dormido() - dormido, tick_tranquilo);
  uint32_t errores = 0;
  int en_cola = -1;
  ASSERT_TRUE(puerto_->EstadoCola(errores, en_cola));
  EXPECT_EQ(en_cola, 0);
  falso_->Llamar("600111222");
  ASSERT_TRUE(Ticks([&] { return !bd_.Lecturas().empty(); }, 5));
}

TEST_F(ModemTest, EnItineranciaElTextoLoDice) {
  Crear();
  falso_->Fijar("AT+CREG?", "+CREG: 0,5");
  ASSERT_TRUE(Conectar());
  Ticks([] { return false; }, 3);
  EXPECT_EQ(modem_->MensajeEstado(), "Terminal conectado. 600999000 MOVISTAR - ROAMING !");
  int veces = 0;
  for (const auto& t : Notificaciones())
    veces += t == "1|COM3|Terminal conectado. 600999000 MOVISTAR - ROAMING !";
  EXPECT_EQ(veces, 1);
}

TEST_F(ModemTest, CoberturaBajaAvisaUnaVezYAnunciaLaRecuperacion) {
  cfg_.check_control_cobertura = true;
  cfg_.check_sim = false;
  Crear();
  ASSERT_TRUE(Conectar());
  auto medir = [&] {
    const int a = falso_->Cuenta("AT+CSQ");
    Ticks([&] { return falso_->Cuenta("AT+CSQ") > a; }, 100);
  };
  falso_->Fijar("AT+CSQ", "+CSQ: 1,0");
  medir();
  EXPECT_EQ(modem_->Estado(), TEstadoModem::en_espera);  // one low reading changes nothing
  medir();
  EXPECT_EQ(modem_->Estado(), TEstadoModem::cobertura_baja);
  EXPECT_EQ(modem_->MensajeEstado(), "Cobertura muy baja: 2%");
  for (int k = 0; k < 10 && alertas_.Enviadas().empty(); ++k) {
    reloj_.Avanzar(std::chrono::minutes(1));
    medir();
  }
  ASSERT_EQ(alertas_.Enviadas().size(), 1u);
  EXPECT_EQ(alertas_.Enviadas()[0],
            "CLIENTE|Alerta cobertura muy baja durante mas de 4 minutos en terminal COM3 (600999000)");
  reloj_.Avanzar(std::chrono::minutes(5));
  medir();
  EXPECT_EQ(alertas_.Enviadas().size(), 1u);
  falso_->Fijar("AT+CSQ", "+CSQ: 20,0");
  medir();
  EXPECT_EQ(modem_->Estado(), TEstadoModem::en_espera);
  ASSERT_EQ(alertas_.Enviadas().size(), 2u);
  EXPECT_EQ(alertas_.Enviadas()[1],
            "CLIENTE|Recuperado nivel normal de cobertura en terminal COM3 (600999000)");
  EXPECT_THAT(Log(), HasSubstr("RECUPERADO NIVEL NORMAL DE COBERTURA EN TERMINAL COM3 (600999000)"));
}

TEST_F(ModemTest, AvisoDeConexionTrasLosIntentosFallidos) {
  Crear();
  falso_->Fijar("AT+CPAS", "+CPAS: 4");  // never ready
  Ticks([&] { return !alertas_.Enviadas().empty(); }, 300);
  ASSERT_EQ(alertas_.Enviadas().size(), 1u);
  EXPECT_EQ(alertas_.Enviadas()[0],
            "CLIENTE|COM3: Alerta de conexión del terminal: Han fallado los últimos 5 intentos");
  EXPECT_THAT(Log(), HasSubstr("] [99] ALERTA DE CONEXIÓN DEL TERMINAL: HAN FALLADO LOS ÚLTIMOS 5 INTENTOS"));
  Ticks([] { return false; }, 60);
  EXPECT_EQ(alertas_.Enviadas().size(), 1u);  // once until the next start-up
}

TEST_F(ModemTest, MensajeRecibidoSeAnotaYSeBorra) {
  cfg_.Check_rx_mensajes = true;
  cfg_.check_sim = false;
  Crear();
  falso_->Fijar("AT+CMGL=\"REC UNREAD\"",
                "+CMGL: 3,\"REC UNREAD\",\"+34600111222\",,\"24/03/05,10:00:00+04\"\r\nHola que tal");
  ASSERT_TRUE(Conectar());
  Ticks([&] { return falso_->Cuenta("AT+CMGD=3") > 0; }, 100);
  EXPECT_EQ(falso_->Cuenta("AT+CMGD=3"), 1);
  EXPECT_THAT(Log(), HasSubstr("RECIBIDO SMS DESDE +34600111222: HOLA QUE TAL"));
  EXPECT_EQ(modem_->Estado(), TEstadoModem::en_espera);
}

TEST_F(ModemTest, VelocidadFijaPasaAAutomaticaYSeGuarda) {
  Crear();
  falso_->Fijar("AT+IPR?", "+IPR: 115200");
  falso_->Fijar("AT+IPR=0", "");
  ASSERT_TRUE(Conectar());
  const auto c = falso_->Comandos();
  const auto ipr = std::find(c.begin(), c.end(), "AT+IPR=0");
  ASSERT_NE(ipr, c.end());
  EXPECT_EQ(*(ipr + 1), "AT&W");
}

TEST_F(ModemTest, DesviosLeidosAlArrancar) {
  cfg_.check_nodesvios = false;
  Crear();
  falso_->Fijar("AT+CCFC=2,2", "+CCFC: 1,1,\"+34600777888\",145");
  ASSERT_TRUE(Conectar());
  EXPECT_EQ(modem_->Ficha().desvios, "+34600777888");
  EXPECT_EQ(falso_->Cuenta("AT+CCFC=1,2"), 0);
  modem_.reset();
  Crear();
  falso_->Fijar("AT+CCFC=1,2", "+CCFC: 1,1,\"+34600777888\",145");
  ASSERT_TRUE(Conectar());
  EXPECT_EQ(modem_->Ficha().desvios, "*");  // forwarded on busy only
}

}  // namespace
