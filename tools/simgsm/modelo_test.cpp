/*
 * Tests drive TModeloModem through its text entry points (EjecutarLinea, RecibirBytes) and through
 * the clock it is fed (Avanzar, ProximoEvento), and compare the exact bytes a DTE would read.
 * TablaPerfiles builds a fresh modem per row from a maker profile and port 3, turns echo off, then
 * checks one command line's framed answer. The Modelo fixture keeps one SIMCOM modem with echo
 * off, a 3 s ring interval and an event log fed by al_evento, so scenario tests can follow calls,
 * registration, PIN and SMS state step by step. The last tests check the profile helpers, the
 * argument splitter, and that each maker takes its driver's commands and refuses the other makers'
 * own.
 */
#include "modelo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace simgsm;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// The answer a DTE reads after ATE0: information lines and the final result,
// each framed by CR LF.
std::string Marco(std::initializer_list<std::string> lineas) {
  // An empty list gives an empty string, which is what Avanzar is compared with when nothing is
  // due.
  std::string r;
  // Each line gets CR LF before and after, so Marco({"+CPAS: 0", "OK"}) is "\r\n+CPAS:
  // 0\r\n\r\nOK\r\n". A line that already holds CR LF inside it, as the ATI and +CMGL rows do, is
  // kept as it is.
  for (const auto& l : lineas) r += "\r\n" + l + "\r\n";
  return r;
}

// One table row: the maker whose profile builds the modem, the command line without its CR, and
// the whole answer expected after ATE0.
struct TCaso {
  TFabricante fabricante;
  const char* comando;
  std::string esperado;
};

// Gives gtest a readable name for a failing row (profile name and command) instead of a dump of
// the struct's bytes.
std::ostream& operator<<(std::ostream& o, const TCaso& c) {
  return o << PerfilDe(c.fabricante).nombre() << " " << c.comando;
}

class TablaPerfiles : public ::testing::TestWithParam<TCaso> {};

// A new modem per row keeps settings changed by one row, such as +CMGF or +CREG, out of the next.
// ATE0 runs first and must answer a bare OK, so the checked answer holds no echo.
TEST_P(TablaPerfiles, RespondeComoElFabricante) {
  const auto& c = GetParam();
  // Port 3 matches the port used to compute imei_simcom_com3 and iccid_com3 below; with another
  // number the identity rows would fail.
  TModeloModem modem(PerfilDe(c.fabricante), 3);
  EXPECT_EQ(modem.EjecutarLinea("ATE0"), Marco({"OK"}));
  EXPECT_EQ(modem.EjecutarLinea(c.comando), c.esperado);
}

// The expected identifiers come from the same helpers, profile and port the table's modems use, so
// these rows follow whatever CalcularImei and CalcularIccid produce instead of fixed digits.
const std::string imei_simcom_com3 = CalcularImei(PerfilDe(TFabricante::SIMCOM), 3);
const std::string iccid_com3 = CalcularIccid(3);

// Identity answers per maker. The lower-case "at+gsn" row shows the command name is matched
// without regard to case, and the ATI row expects three information lines joined into one framed
// block.
INSTANTIATE_TEST_SUITE_P(
    Identificacion, TablaPerfiles,
    ::testing::Values(
        TCaso{TFabricante::WAVECOM, "AT+CGMI", Marco({"WAVECOM MODEM", "OK"})},
        TCaso{TFabricante::WAVECOM, "AT+CGMR", Marco({"651b09gg.Q2406B 1266500 121805 17:05", "OK"})},
        TCaso{TFabricante::WAVECOM, "AT+CGMM", Marco({"MULTIBAND  900E  1800", "OK"})},
        TCaso{TFabricante::SIMCOM, "AT+CGMI", Marco({"SIMCOM_Ltd", "OK"})},
        TCaso{TFabricante::SIMCOM, "AT+CGMR", Marco({"Revision:1008B13SIM300D32_ST", "OK"})},
        TCaso{TFabricante::SIMCOM, "AT+CGSN", Marco({imei_simcom_com3, "OK"})},
        TCaso{TFabricante::SIMCOM, "at+gsn", Marco({imei_simcom_com3, "OK"})},
        TCaso{TFabricante::TELIT, "AT+CGMI", Marco({"Telit", "OK"})},
        TCaso{TFabricante::TELIT, "AT+CGMM", Marco({"GL865-DUAL V3", "OK"})},
        TCaso{TFabricante::QUECTEL, "AT+CGMR", Marco({"Revision: M66FAR01A12", "OK"})},
        TCaso{TFabricante::QUECTEL, "ATI", Marco({"Quectel_Ltd\r\nQuectel_M66\r\nRevision: M66FAR01A12", "OK"})}));

// Maker-specific commands (+CSMINS, +QSIMSTAT, #CCID, +QCCID) answer only on their own maker and
// plain ERROR elsewhere, since CMEE is still 0. The ICCID has a different shape per maker: quoted
// with a prefix, bare, or with a #CCID or +QCCID prefix.
INSTANTIATE_TEST_SUITE_P(
    SimYPin, TablaPerfiles,
    ::testing::Values(
        TCaso{TFabricante::SIMCOM, "AT+CSMINS?", Marco({"+CSMINS: 0,1", "OK"})},
        TCaso{TFabricante::QUECTEL, "AT+QSIMSTAT?", Marco({"+QSIMSTAT: 0,1", "OK"})},
        TCaso{TFabricante::WAVECOM, "AT+CSMINS?", Marco({"ERROR"})},
        TCaso{TFabricante::TELIT, "AT+QSIMSTAT?", Marco({"ERROR"})},
        TCaso{TFabricante::WAVECOM, "AT+CPIN?", Marco({"+CPIN: READY", "OK"})},
        TCaso{TFabricante::WAVECOM, "AT+CLCK?",
              Marco({"+CLCK: (\"PS\",0),(\"SC\",0),(\"FD\",0),(\"PN\",0),(\"PU\",0),(\"PP\",0),(\"PC\",0)", "OK"})},
        TCaso{TFabricante::SIMCOM, "AT+CLCK=\"SC\",2", Marco({"+CLCK: 0", "OK"})},
        TCaso{TFabricante::TELIT, "AT+CLCK=\"SC\",2", Marco({"+CLCK: 0", "OK"})},
        TCaso{TFabricante::WAVECOM, "AT+CCID", Marco({"+CCID: \"" + iccid_com3 + "\"", "OK"})},
        TCaso{TFabricante::SIMCOM, "AT+CCID", Marco({iccid_com3, "OK"})},
        TCaso{TFabricante::TELIT, "AT#CCID", Marco({"#CCID: " + iccid_com3, "OK"})},
        TCaso{TFabricante::TELIT, "AT+CCID", Marco({"ERROR"})},
        TCaso{TFabricante::QUECTEL, "AT+QCCID", Marco({"+QCCID: " + iccid_com3, "OK"})},
        TCaso{TFabricante::SIMCOM, "AT+QCCID", Marco({"ERROR"})}));

// Defaults come from TAjustes and the member initialisers: +CSQ reports cobertura_ 20, +CSCA
// reports centro_sms_, +COPS reports operador_. In a chained line only the information of
// successful commands and one final result come back: "+CPAS;+BAD;+CSQ" stops at +BAD, keeps
// +CPAS's line, ends in ERROR and never shows +CSQ. ATA with no call answers NO CARRIER.
INSTANTIATE_TEST_SUITE_P(
    RedYConfiguracion, TablaPerfiles,
    ::testing::Values(
        TCaso{TFabricante::SIMCOM, "AT+CPAS", Marco({"+CPAS: 0", "OK"})},
        TCaso{TFabricante::SIMCOM, "AT+CSPN?", Marco({"+CSPN: \"movistar\",0", "OK"})},
        TCaso{TFabricante::WAVECOM, "AT+COPS?", Marco({"+COPS: 0,0,\"movistar\"", "OK"})},
        TCaso{TFabricante::WAVECOM, "AT+CSCA?", Marco({"+CSCA: \"+34609090909\",145", "OK"})},
        TCaso{TFabricante::WAVECOM, "AT+CREG?", Marco({"+CREG: 0,1", "OK"})},
        TCaso{TFabricante::WAVECOM, "AT+CSQ", Marco({"+CSQ: 20,0", "OK"})},
        TCaso{TFabricante::WAVECOM, "AT+CCFC=2,2", Marco({"+CCFC: 0,1", "OK"})},
        TCaso{TFabricante::WAVECOM, "AT+IPR?", Marco({"+IPR: 115200", "OK"})},
        TCaso{TFabricante::SIMCOM, "AT+IPR?", Marco({"+IPR: 0", "OK"})},
        TCaso{TFabricante::SIMCOM, "AT+CIURC=0", Marco({"OK"})},
        TCaso{TFabricante::WAVECOM, "AT+CIURC=0", Marco({"ERROR"})},
        TCaso{TFabricante::TELIT, "AT#DIALMODE=0", Marco({"OK"})},
        TCaso{TFabricante::QUECTEL, "AT+CBST=0,0,1", Marco({"OK"})},
        TCaso{TFabricante::SIMCOM, "AT+CBST=0,0,1", Marco({"ERROR"})},
        TCaso{TFabricante::TELIT, "AT&D1", Marco({"OK"})},
        TCaso{TFabricante::SIMCOM, "AT+COLP=1", Marco({"OK"})},
        TCaso{TFabricante::SIMCOM, "ATX1", Marco({"OK"})},
        TCaso{TFabricante::SIMCOM, "ATS0=0", Marco({"OK"})},
        TCaso{TFabricante::SIMCOM, "ATS0?", Marco({"000", "OK"})},
        TCaso{TFabricante::SIMCOM, "AT+CCWA=0", Marco({"OK"})},
        TCaso{TFabricante::SIMCOM, "AT+IFC=2,2", Marco({"OK"})},
        TCaso{TFabricante::SIMCOM, "AT&C1", Marco({"OK"})},
        TCaso{TFabricante::SIMCOM, "AT+CMGF=1", Marco({"OK"})},
        TCaso{TFabricante::SIMCOM, "AT+CPMS=\"SM\"", Marco({"+CPMS: 0,30,0,30,0,30", "OK"})},
        TCaso{TFabricante::SIMCOM, "AT+CSCS=\"8859-1\"", Marco({"OK"})},
        TCaso{TFabricante::SIMCOM, "AT+CPBS=\"ON\"", Marco({"OK"})},
        TCaso{TFabricante::SIMCOM, "AT+CLCC", Marco({"OK"})},
        TCaso{TFabricante::SIMCOM, "ATH", Marco({"OK"})},
        TCaso{TFabricante::SIMCOM, "ATA", Marco({"NO CARRIER"})},
        TCaso{TFabricante::SIMCOM, "AT+NOEXISTE", Marco({"ERROR"})},
        TCaso{TFabricante::SIMCOM, "AT", Marco({"OK"})},
        TCaso{TFabricante::SIMCOM, "AT+CMEE=1;+CPAS", Marco({"+CPAS: 0", "OK"})},
        TCaso{TFabricante::SIMCOM, "ATE0V1&C1", Marco({"OK"})},
        TCaso{TFabricante::SIMCOM, "AT+CPAS;+BAD;+CSQ", Marco({"+CPAS: 0", "ERROR"})}));

// What Debian's gammu-smsd and smstools send while they start and poll, as
// captured from them against this simulator; each stops at the first answer
// it does not expect (gammu-smsd gives up when AT+CFUN=1 is refused).
INSTANTIATE_TEST_SUITE_P(
    ArranqueDeLosPares, TablaPerfiles,
    ::testing::Values(
        TCaso{TFabricante::SIMCOM, "ATE1", Marco({"OK"})},
        TCaso{TFabricante::SIMCOM, "AT+CFUN=1", Marco({"OK"})},
        TCaso{TFabricante::SIMCOM, "AT+CSCS?", Marco({"+CSCS: \"IRA\"", "OK"})},
        TCaso{TFabricante::SIMCOM, "AT+CSCS=?",
              Marco({"+CSCS: (\"GSM\",\"IRA\",\"8859-1\",\"UCS2\",\"HEX\",\"PCCP437\")", "OK"})},
        TCaso{TFabricante::SIMCOM, "AT+CSCS=\"HEX\";+CSCS?", Marco({"+CSCS: \"HEX\"", "OK"})},
        TCaso{TFabricante::SIMCOM, "AT+CHUP=?", Marco({"OK"})},
        TCaso{TFabricante::WAVECOM, "AT+CHUP", Marco({"OK"})},
        TCaso{TFabricante::TELIT, "AT+CHUP=1", Marco({"ERROR"})},
        TCaso{TFabricante::SIMCOM, "AT+CLIP=1;+CRC=1;+CCWA=1", Marco({"OK"})},
        TCaso{TFabricante::SIMCOM, "AT+CNMI=2,1,0,2,0", Marco({"OK"})},
        TCaso{TFabricante::QUECTEL, "AT+CUSD=1", Marco({"OK"})},
        TCaso{TFabricante::QUECTEL, "AT+CUSD=1;+CUSD?", Marco({"+CUSD: 1", "OK"})},
        TCaso{TFabricante::SIMCOM, "AT+CUSD=?", Marco({"+CUSD: (0-2)", "OK"})},
        TCaso{TFabricante::SIMCOM, "AT+CUSD=3", Marco({"ERROR"})},
        TCaso{TFabricante::SIMCOM, "AT+CMMS=2", Marco({"OK"})},
        TCaso{TFabricante::SIMCOM, "AT+CMMS=2;+CMMS?", Marco({"+CMMS: 2", "OK"})},
        TCaso{TFabricante::TELIT, "AT+CMMS=?", Marco({"+CMMS: (0-2)", "OK"})},
        TCaso{TFabricante::TELIT, "AT+CMMS=3", Marco({"ERROR"})},
        TCaso{TFabricante::SIMCOM, "AT+CPMS=\"SM\",\"SM\"", Marco({"+CPMS: 0,30,0,30,0,30", "OK"})},
        TCaso{TFabricante::SIMCOM, "AT+CPMS?", Marco({"+CPMS: \"SM\",0,30,\"SM\",0,30,\"SM\",0,30", "OK"})},
        TCaso{TFabricante::SIMCOM, "AT+CMEE=1;+CREG=2", Marco({"OK"})},
        TCaso{TFabricante::SIMCOM, "AT+CREG=2;+CREG?", Marco({"+CREG: 2,1,\"0F1A\",\"2B3C\"", "OK"})},
        TCaso{TFabricante::TELIT, "AT+CGREG=2", Marco({"OK"})},
        TCaso{TFabricante::TELIT, "AT+CGREG?", Marco({"+CGREG: 0,1", "OK"})},
        TCaso{TFabricante::SIMCOM, "AT+CGREG=2;+CGREG?", Marco({"+CGREG: 2,1,\"0F1A\",\"2B3C\"", "OK"})},
        TCaso{TFabricante::SIMCOM, "AT+CGREG=?", Marco({"+CGREG: (0-2)", "OK"})},
        TCaso{TFabricante::SIMCOM, "AT+CGREG=3", Marco({"ERROR"})},
        TCaso{TFabricante::WAVECOM, "AT+CGATT?", Marco({"+CGATT: 1", "OK"})},
        TCaso{TFabricante::WAVECOM, "AT+CGATT=?", Marco({"+CGATT: (0,1)", "OK"})},
        TCaso{TFabricante::SIMCOM, "AT+COPS=3,2;+COPS?", Marco({"+COPS: 0,2,\"21407\"", "OK"})},
        TCaso{TFabricante::SIMCOM, "AT+CMGF=0", Marco({"OK"})},
        // Probes for other phone families: a GSM modem has none of them.
        TCaso{TFabricante::SIMCOM, "AT+MODE=2", Marco({"ERROR"})},
        TCaso{TFabricante::SIMCOM, "AT+CPROT=?", Marco({"ERROR"})}));

// Shared scenario fixture; each TEST_F gets a fresh instance, so state never carries between
// tests.
class Modelo : public ::testing::Test {
 protected:
  // Starts with the header defaults: SIM ready, registro_ 1, cobertura_ 20, no call.
  TModeloModem modem{PerfilDe(TFabricante::SIMCOM), 7};
  std::vector<std::string> eventos;
  // Taken once; tests pass t0 plus fixed offsets to Llamar and Avanzar, so ring timing is checked
  // exactly without waiting on the real clock.
  TInstante t0 = std::chrono::steady_clock::now();
  // The hook is installed before ATE0, yet the event lists checked later start with the call, so
  // ATE0 records no event.
  void SetUp() override {
    modem.al_evento = [this](const std::string& e) { eventos.push_back(e); };
    // Pinned here so the t0 + 3s, t0 + 6s steps in the call tests hold even if the default
    // interval changes.
    modem.FijarIntervaloRing(3000ms);
    ASSERT_EQ(modem.EjecutarLinea("ATE0"), Marco({"OK"}));
  }
};

// Uses its own WAVECOM modem because the fixture's modem has echo off already. Bytes are echoed as
// they arrive, before a CR ends the line, and no answer appears until the CR.
TEST_F(Modelo, EcoCaracterACaracterHastaATE0) {
  TModeloModem nuevo(PerfilDe(TFabricante::WAVECOM), 3);
  auto s = nuevo.RecibirBytes("AT");
  EXPECT_EQ(s.eco, "AT");
  EXPECT_TRUE(s.respuestas.empty());
  s = nuevo.RecibirBytes("E0\r");
  // After this line echo is off, so the next line's echo is empty while its answer still arrives.
  EXPECT_EQ(s.eco, "E0\r");  // the line that turns echo off is still echoed
  ASSERT_EQ(s.respuestas.size(), 1u);
  EXPECT_EQ(s.respuestas[0], Marco({"OK"}));
  s = nuevo.RecibirBytes("AT\r");
  EXPECT_EQ(s.eco, "");
  EXPECT_EQ(s.respuestas.at(0), Marco({"OK"}));
}

// Bytes before "AT" are dropped, the LF after a CR starts nothing, and a line without the AT
// prefix or an empty one gets no answer, so one chunk with three CRs yields a single answer. The
// command is remembered without the leading junk.
TEST_F(Modelo, BasuraAntesDeATYLineasSinPrefijo) {
  auto s = modem.RecibirBytes("\x7f\x01xxAT+CPAS\r\nhola\r\r");
  ASSERT_EQ(s.respuestas.size(), 1u);
  EXPECT_EQ(s.respuestas[0], Marco({"+CPAS: 0", "OK"}));
  EXPECT_EQ(modem.UltimosComandos().back(), "AT+CPAS");
}

TEST_F(Modelo, RetrocesoCorrigeLaLinea) {
  // The backspace removes the buffered X, so the line run is AT+CSQ.
  auto s = modem.RecibirBytes("AT+CSX\bQ\r");
  EXPECT_EQ(s.respuestas.at(0), Marco({"+CSQ: 20,0", "OK"}));
}

// With V0 the final result is a digit followed by CR only, with no CR LF in front, while
// information lines keep their text form: "+CPAS: 0\r\n0\r". An unknown command gives 4, the
// numeric ERROR.
TEST_F(Modelo, ResultadosNumericosConV0) {
  EXPECT_EQ(modem.EjecutarLinea("ATV0"), "0\r");
  EXPECT_EQ(modem.EjecutarLinea("AT+CPAS"), "+CPAS: 0\r\n0\r");
  EXPECT_EQ(modem.EjecutarLinea("AT+XX"), "4\r");
  EXPECT_EQ(modem.EjecutarLinea("ATV1"), Marco({"OK"}));
}

// The same SIM fault answers plain ERROR, a number or a text depending on +CMEE 0, 1 or 2. +CSMINS
// still answers, reporting the card as absent, because it exists to report presence.
TEST_F(Modelo, ErroresCmeSegunCMEE) {
  modem.FijarSim(TEstadoSim::ausente);
  EXPECT_EQ(modem.EjecutarLinea("AT+CPIN?"), Marco({"ERROR"}));
  modem.EjecutarLinea("AT+CMEE=1");
  EXPECT_EQ(modem.EjecutarLinea("AT+CPIN?"), Marco({"+CME ERROR: 10"}));
  modem.EjecutarLinea("AT+CMEE=2");
  EXPECT_EQ(modem.EjecutarLinea("AT+CPIN?"), Marco({"+CME ERROR: SIM not inserted"}));
  EXPECT_EQ(modem.EjecutarLinea("AT+CSMINS?"), Marco({"+CSMINS: 0,0", "OK"}));
  EXPECT_EQ(modem.EjecutarLinea("AT+CCID"), Marco({"+CME ERROR: SIM not inserted"}));
  // Unknown commands stay plain ERROR even with CMEE on.
  EXPECT_EQ(modem.EjecutarLinea("AT+FOO"), Marco({"ERROR"}));
}

// While the PIN is awaited, CLCK reports the lock as on, the phone book refuses with 11 and
// registration reads 0 even though registro_ is 1. A wrong PIN gives 16; the right one makes the
// card ready and registration reappears.
TEST_F(Modelo, PinPukYBloqueo) {
  modem.EjecutarLinea("AT+CMEE=1");
  modem.FijarPin("4321");
  modem.FijarSim(TEstadoSim::espera_pin);
  EXPECT_EQ(modem.EjecutarLinea("AT+CPIN?"), Marco({"+CPIN: SIM PIN", "OK"}));
  EXPECT_EQ(modem.EjecutarLinea("AT+CLCK=\"SC\",2"), Marco({"+CLCK: 1", "OK"}));
  EXPECT_EQ(modem.EjecutarLinea("AT+CPBR=1"), Marco({"+CME ERROR: 11"}));
  EXPECT_EQ(modem.EjecutarLinea("AT+CREG?"), Marco({"+CREG: 0,0", "OK"}));
  EXPECT_EQ(modem.EjecutarLinea("AT+CPIN=\"0000\""), Marco({"+CME ERROR: 16"}));
  EXPECT_EQ(modem.EjecutarLinea("AT+CPIN=\"4321\""), Marco({"OK"}));
  EXPECT_EQ(modem.EjecutarLinea("AT+CPIN?"), Marco({"+CPIN: READY", "OK"}));
  EXPECT_EQ(modem.EjecutarLinea("AT+CREG?"), Marco({"+CREG: 0,1", "OK"}));

  modem.FijarSim(TEstadoSim::espera_pin);
  // Wrong PINs use up the tries counted in intentos_pin_ and leave the card waiting for the PUK;
  // the PUK with a new PIN returns it to ready.
  for (int i = 0; i < 3; ++i) modem.EjecutarLinea("AT+CPIN=\"9999\"");
  EXPECT_EQ(modem.EjecutarLinea("AT+CPIN?"), Marco({"+CPIN: SIM PUK", "OK"}));
  EXPECT_EQ(modem.EjecutarLinea("AT+CPIN=\"12345678\",\"1111\""), Marco({"OK"}));
  EXPECT_EQ(modem.EstadoSim(), TEstadoSim::lista);

  modem.FijarSim(TEstadoSim::bloqueada);
  EXPECT_EQ(modem.EjecutarLinea("AT+CPIN?"), Marco({"+CPIN: SIM BLOCK", "OK"}));
}

// The ON book starts empty, so reading entry 1 and +CNUM give only OK. A written entry is read
// back and reported by +CNUM. After FijarNumeroPropio entry 1 shows the new number with type 145
// because it starts with '+', where "600111222" had 129. Index 9 is refused.
TEST_F(Modelo, NumeroPropioPorAgendaONYCNUM) {
  EXPECT_EQ(modem.EjecutarLinea("AT+CPBS=\"ON\""), Marco({"OK"}));
  EXPECT_EQ(modem.EjecutarLinea("AT+CPBR=1"), Marco({"OK"}));
  EXPECT_EQ(modem.EjecutarLinea("AT+CNUM"), Marco({"OK"}));
  EXPECT_EQ(modem.EjecutarLinea("AT+CPBW=1,\"600111222\",129,\"NUM. PROPIO\""), Marco({"OK"}));
  EXPECT_EQ(modem.EjecutarLinea("AT+CPBR=1"), Marco({"+CPBR: 1,\"600111222\",129,\"NUM. PROPIO\"", "OK"}));
  EXPECT_EQ(modem.EjecutarLinea("AT+CNUM"), Marco({"+CNUM: \"NUM. PROPIO\",\"600111222\",129", "OK"}));
  modem.FijarNumeroPropio("+34600999888");
  EXPECT_EQ(modem.EjecutarLinea("AT+CPBR=1"), Marco({"+CPBR: 1,\"+34600999888\",145,\"NUM. PROPIO\"", "OK"}));
  EXPECT_EQ(modem.EjecutarLinea("AT+CPBR=9"), Marco({"ERROR"}));
}

// +COPS=3,2 switches the operator format to numeric, so mcc_mnc_ is shown. With registration 2 the
// answer drops the operator and +CREG reports 2.
TEST_F(Modelo, OperadorNumericoYSinRegistro) {
  EXPECT_EQ(modem.EjecutarLinea("AT+COPS=3,2;+COPS?"), Marco({"+COPS: 0,2,\"21407\"", "OK"}));
  modem.FijarRegistro(2);
  EXPECT_EQ(modem.EjecutarLinea("AT+COPS?"), Marco({"+COPS: 0", "OK"}));
  EXPECT_EQ(modem.EjecutarLinea("AT+CREG?"), Marco({"+CREG: 0,2", "OK"}));
}

// +CREG=1 turns the unsolicited report on; a change queued by FijarRegistro comes out on the next
// Avanzar, and setting the same value again queues nothing.
TEST_F(Modelo, AvisoCREGAlCambiarElRegistro) {
  modem.EjecutarLinea("AT+CREG=1");
  modem.FijarRegistro(5);
  EXPECT_EQ(modem.Avanzar(t0), Marco({"+CREG: 5"}));
  modem.FijarRegistro(5);
  EXPECT_EQ(modem.Avanzar(t0), "");
}

// The first RING is due at the call's own instant, the next one interval later; between them
// Avanzar gives nothing and ProximoEvento names the next ring. While ringing +CPAS reads 3 and
// +CLCC shows the call incoming. After ATH no ring is due and ProximoEvento is empty. The event
// log also records each +CLCC query.
TEST_F(Modelo, LlamadaEntranteRingClccYATH) {
  ASSERT_EQ(modem.Llamar("+34600111222", false, t0), "");
  EXPECT_EQ(modem.Avanzar(t0), Marco({"RING"}));
  EXPECT_EQ(modem.Avanzar(t0 + 1s), "");
  EXPECT_EQ(*modem.ProximoEvento(), t0 + 3s);
  EXPECT_EQ(modem.Avanzar(t0 + 3s), Marco({"RING"}));
  EXPECT_EQ(modem.EjecutarLinea("AT+CPAS"), Marco({"+CPAS: 3", "OK"}));
  EXPECT_EQ(modem.EjecutarLinea("AT+CLCC"), Marco({"+CLCC: 1,1,4,0,0,\"+34600111222\",145", "OK"}));
  EXPECT_EQ(modem.EjecutarLinea("ATH"), Marco({"OK"}));
  EXPECT_EQ(modem.EjecutarLinea("AT+CLCC"), Marco({"OK"}));
  EXPECT_EQ(modem.Avanzar(t0 + 6s), "");
  EXPECT_FALSE(modem.ProximoEvento());
  EXPECT_EQ(eventos, (std::vector<std::string>{"LLAMADA +34600111222", "RING 1", "RING 2", "CLCC", "ATH", "CLCC"}));
}

// The number type follows the leading '+': 129 without it, 145 with it, and a hidden call shows an
// empty number with type 128.
TEST_F(Modelo, NumeroNacionalTipo129YOcultoTipo128) {
  modem.Llamar("600111222", false, t0);
  EXPECT_EQ(modem.EjecutarLinea("AT+CLCC"), Marco({"+CLCC: 1,1,4,0,0,\"600111222\",129", "OK"}));
  modem.EjecutarLinea("ATH");
  modem.Llamar("", true, t0);
  EXPECT_EQ(modem.EjecutarLinea("AT+CLCC"), Marco({"+CLCC: 1,1,4,0,0,\"\",128", "OK"}));
}

// +CLIP=1 adds the caller line after each ring; +CRC=1 turns RING into +CRING: VOICE, and with
// +CLIP off no caller line follows.
TEST_F(Modelo, ClipYCrcCambianElTimbre) {
  modem.EjecutarLinea("AT+CLIP=1");
  modem.Llamar("+34600111222", false, t0);
  EXPECT_EQ(modem.Avanzar(t0), Marco({"RING"}) + Marco({"+CLIP: \"+34600111222\",145,\"\",,\"\",0"}));
  modem.EjecutarLinea("AT+CRC=1;+CLIP=0");
  EXPECT_EQ(modem.Avanzar(t0 + 3s), Marco({"+CRING: VOICE"}));
}

// +CHUP clears a ringing call like ATH, so the ring due at t0 + 3s never comes out; it also clears
// an answered call.
TEST_F(Modelo, CHUPCuelgaComoATH) {
  modem.Llamar("+34600111222", false, t0);
  EXPECT_EQ(modem.Avanzar(t0), Marco({"RING"}));
  EXPECT_EQ(modem.EjecutarLinea("AT+CHUP"), Marco({"OK"}));
  EXPECT_EQ(modem.EstadoLlamada(), TEstadoLlamada::ninguna);
  EXPECT_EQ(modem.EjecutarLinea("AT+CLCC"), Marco({"OK"}));
  EXPECT_EQ(modem.Avanzar(t0 + 3s), "");
  // An answered call ends the same way.
  modem.Llamar("600111222", false, t0 + 4s);
  modem.EjecutarLinea("ATA");
  EXPECT_EQ(modem.EjecutarLinea("AT+CHUP"), Marco({"OK"}));
  EXPECT_EQ(modem.EstadoLlamada(), TEstadoLlamada::ninguna);
  EXPECT_EQ(eventos, (std::vector<std::string>{"LLAMADA +34600111222", "RING 1", "CHUP", "CLCC",
                                               "LLAMADA 600111222", "ATA", "CHUP"}));
}

// A hidden caller gives type 128 and a final 1 in the +CLIP line, where a shown one gives 0.
TEST_F(Modelo, TimbreConCrcYClipComoLoPideGammuSmsd) {
  // gammu-smsd turns on +CRC and +CLIP and waits for the caller's number
  // after every ring before it hangs up.
  ASSERT_EQ(modem.EjecutarLinea("AT+CLIP=1;+CRC=1;+CCWA=1"), Marco({"OK"}));
  modem.Llamar("612345678", false, t0);
  const std::string timbre = Marco({"+CRING: VOICE"}) + Marco({"+CLIP: \"612345678\",129,\"\",,\"\",0"});
  EXPECT_EQ(modem.Avanzar(t0), timbre);
  EXPECT_EQ(modem.Avanzar(t0 + 3s), timbre);
  modem.EjecutarLinea("AT+CHUP");
  modem.Llamar("", true, t0 + 4s);
  EXPECT_EQ(modem.Avanzar(t0 + 4s), Marco({"+CRING: VOICE"}) + Marco({"+CLIP: \"\",128,\"\",,\"\",1"}));
}

// +CGREG follows FijarRegistro as +CREG does, and +CGATT reads 1 for registration 5 as for 1 but 0
// for 0. A card waiting for its PIN forces packet registration to 0 whatever registro_ holds.
TEST_F(Modelo, RegistroDePaquetesSigueAlDeCircuitos) {
  modem.EjecutarLinea("AT+CGREG=1");
  modem.FijarRegistro(0);
  EXPECT_EQ(modem.Avanzar(t0), Marco({"+CGREG: 0"}));
  EXPECT_EQ(modem.EjecutarLinea("AT+CGREG?"), Marco({"+CGREG: 1,0", "OK"}));
  EXPECT_EQ(modem.EjecutarLinea("AT+CGATT?"), Marco({"+CGATT: 0", "OK"}));
  modem.FijarRegistro(5);
  EXPECT_EQ(modem.Avanzar(t0), Marco({"+CGREG: 5"}));
  EXPECT_EQ(modem.EjecutarLinea("AT+CGATT?"), Marco({"+CGATT: 1", "OK"}));
  // Without a ready card there is no attachment either.
  modem.FijarSim(TEstadoSim::espera_pin);
  EXPECT_EQ(modem.EjecutarLinea("AT+CGREG=2;+CGREG?"), Marco({"+CGREG: 2,0", "OK"}));
}

// A USSD request is refused with CME error 4 and does not turn the result code switch on, so
// +CUSD? still reads 0.
TEST_F(Modelo, PeticionUssdRechazada) {
  modem.EjecutarLinea("AT+CMEE=1");
  EXPECT_EQ(modem.EjecutarLinea("AT+CUSD=1,\"*123#\",15"), Marco({"+CME ERROR: 4"}));
  EXPECT_EQ(modem.EjecutarLinea("AT+CUSD?"), Marco({"+CUSD: 0", "OK"}));
  // 2 cancels a session and leaves the result code switch alone.
  EXPECT_EQ(modem.EjecutarLinea("AT+CUSD=1;+CUSD=2;+CUSD?"), Marco({"+CUSD: 1", "OK"}));
}

// After ATA the call state in +CLCC goes from 4 to 0 and no rings follow. AbandonarLlamada then
// queues NO CARRIER and returns true; with no call left a second call returns false.
TEST_F(Modelo, ATAContestaYElLlamanteCuelga) {
  modem.Llamar("+34600111222", false, t0);
  modem.Avanzar(t0);
  EXPECT_EQ(modem.EjecutarLinea("ATA"), Marco({"OK"}));
  EXPECT_EQ(modem.EjecutarLinea("AT+CLCC"), Marco({"+CLCC: 1,1,0,0,0,\"+34600111222\",145", "OK"}));
  EXPECT_EQ(modem.Avanzar(t0 + 10s), "");  // an answered call does not ring
  EXPECT_TRUE(modem.AbandonarLlamada());
  EXPECT_EQ(modem.Avanzar(t0 + 10s), Marco({"NO CARRIER"}));
  EXPECT_FALSE(modem.AbandonarLlamada());
}

// Abandoning a call that is still ringing stops the rings and queues no NO CARRIER, unlike
// abandoning an answered call.
TEST_F(Modelo, AbandonoMientrasSuenaSoloCallaLosRing) {
  modem.Llamar("+34600111222", false, t0);
  modem.Avanzar(t0);
  EXPECT_TRUE(modem.AbandonarLlamada());
  EXPECT_EQ(modem.Avanzar(t0 + 3s), "");
  EXPECT_EQ(modem.EjecutarLinea("AT+CLCC"), Marco({"OK"}));
}

// With a limit of 2 the ring that would be third, due at t0 + 6s, is not sent and the call ends
// instead.
TEST_F(Modelo, TimbresMaximos) {
  modem.FijarTimbresMaximos(2);
  modem.Llamar("+34600111222", false, t0);
  EXPECT_EQ(modem.Avanzar(t0), Marco({"RING"}));
  EXPECT_EQ(modem.Avanzar(t0 + 3s), Marco({"RING"}));
  EXPECT_EQ(modem.Avanzar(t0 + 6s), "");
  EXPECT_EQ(modem.EstadoLlamada(), TEstadoLlamada::ninguna);
}

// Llamar returns a non-empty reason when the modem is not registered, when a call is already
// ringing, or when the card is not ready; registration 5 is enough to ring.
TEST_F(Modelo, LlamadaRechazadaSinRedOSinSimOOcupado) {
  modem.FijarRegistro(0);
  EXPECT_NE(modem.Llamar("1", false, t0), "");
  modem.FijarRegistro(5);
  EXPECT_EQ(modem.Llamar("1", false, t0), "");
  EXPECT_NE(modem.Llamar("2", false, t0), "");
  modem.EjecutarLinea("ATH");
  modem.FijarSim(TEstadoSim::espera_pin);
  EXPECT_NE(modem.Llamar("1", false, t0), "");
}

// Silence drops echo and answers but still records each command; ATE1 is not run, so echo stays
// off. Rings are withheld too. Turning silence off answers again at once.
TEST_F(Modelo, SilencioNoContestaPeroRecuerdaLosComandos) {
  modem.FijarSilencio(true);
  auto s = modem.RecibirBytes("ATE1\rAT\r");
  EXPECT_EQ(s.eco, "");
  EXPECT_TRUE(s.respuestas.empty());
  EXPECT_EQ(modem.UltimosComandos().back(), "AT");
  EXPECT_FALSE(modem.Ajustes().eco);  // the command was not run
  modem.Llamar("1", false, t0);
  EXPECT_EQ(modem.Avanzar(t0), "");
  modem.FijarSilencio(false);
  EXPECT_EQ(modem.EjecutarLinea("AT"), Marco({"OK"}));
}

// With CNMI's second value 1 a stored message is announced by +CMTI with storage and index.
// Listing needs text mode, giving CMS error 303 before +CMGF=1. The UTF-8 text is converted to the
// +CSCS set when listed. Listing marks messages read, +CMGD removes one, and reading a removed
// index gives 321.
TEST_F(Modelo, ListadoDeSmsEnModoTexto) {
  const auto cuando = std::chrono::system_clock::from_time_t(1714557600);  // 2024-05-01 10:00:00 UTC
  modem.EjecutarLinea("AT+CNMI=2,1,0,0,0");
  ASSERT_TRUE(modem.GuardarSms("+34600111222", "Hola qué tal", cuando));
  EXPECT_EQ(modem.Avanzar(t0), Marco({"+CMTI: \"SM\",1"}));
  modem.EjecutarLinea("AT+CMEE=1");
  EXPECT_EQ(modem.EjecutarLinea("AT+CMGL=\"REC UNREAD\""), Marco({"+CMS ERROR: 303"}));  // still PDU mode
  modem.EjecutarLinea("AT+CMGF=1;+CSCS=\"8859-1\"");
  EXPECT_EQ(modem.EjecutarLinea("AT+CMGL=\"REC UNREAD\""),
            Marco({"+CMGL: 1,\"REC UNREAD\",\"+34600111222\",,\"24/05/01,10:00:00+00\"\r\nHola qu\xe9 tal", "OK"}));
  // Listed once, the message is read and no longer unread.
  EXPECT_EQ(modem.EjecutarLinea("AT+CMGL=\"REC UNREAD\""), Marco({"OK"}));
  EXPECT_EQ(modem.EjecutarLinea("AT+CMGL=\"ALL\""),
            Marco({"+CMGL: 1,\"REC READ\",\"+34600111222\",,\"24/05/01,10:00:00+00\"\r\nHola qu\xe9 tal", "OK"}));
  EXPECT_EQ(modem.EjecutarLinea("AT+CMGD=1"), Marco({"OK"}));
  EXPECT_EQ(modem.MensajesGuardados(), 0u);
  EXPECT_EQ(modem.EjecutarLinea("AT+CMGR=1"), Marco({"+CMS ERROR: 321"}));
}

// Storage holds capacidad_sms messages; one more is refused until +CMGD frees an index, here 7.
TEST_F(Modelo, MemoriaDeSmsLlena) {
  for (size_t i = 0; i < TModeloModem::capacidad_sms; ++i)
    ASSERT_TRUE(modem.GuardarSms("1", "x", std::chrono::system_clock::now()));
  EXPECT_FALSE(modem.GuardarSms("1", "x", std::chrono::system_clock::now()));
  modem.EjecutarLinea("AT+CMGD=7");
  EXPECT_TRUE(modem.GuardarSms("1", "y", std::chrono::system_clock::now()));
}

// &W stores the current settings, including echo off from SetUp and IPR 115200; ATZ brings them
// back over the later IPR 9600 and E1, while &F restores the factory ones: echo on and IPR 0.
TEST_F(Modelo, PerfilGuardadoConAmpWYATZ) {
  modem.EjecutarLinea("AT+IPR=115200;&W");
  modem.EjecutarLinea("AT+IPR=9600;E1");
  EXPECT_EQ(modem.EjecutarLinea("ATZ"), Marco({"OK"}));
  EXPECT_EQ(modem.EjecutarLinea("AT+IPR?"), Marco({"+IPR: 115200", "OK"}));
  EXPECT_FALSE(modem.Ajustes().eco);
  modem.EjecutarLinea("AT&F");
  EXPECT_TRUE(modem.Ajustes().eco);
  EXPECT_EQ(modem.Ajustes().ipr, 0);
}

// Call Ready is due at TInstante::min(), so any time passed to Avanzar, t0 here, emits it.
TEST_F(Modelo, CallReadyPendiente) {
  modem.EmitirCallReady();
  EXPECT_EQ(modem.ProximoEvento(), TInstante::min());
  EXPECT_EQ(modem.Avanzar(t0), Marco({"Call Ready"}));
}

TEST(Perfiles, ImeiIccidValidosYDistintosPorPuerto) {
  // True when the Luhn digit computed over all characters but the last equals the last one; it
  // expects a non-empty string.
  auto luhn_ok = [](const std::string& n) {
    return DigitoLuhn(std::string_view(n).substr(0, n.size() - 1)) == n.back();
  };
  // For each maker the IMEI is 15 digits with a valid check digit, and moving from port 3 to port
  // 4 gives a different one.
  for (auto f : {TFabricante::WAVECOM, TFabricante::SIMCOM, TFabricante::TELIT, TFabricante::QUECTEL}) {
    auto a = CalcularImei(PerfilDe(f), 3), b = CalcularImei(PerfilDe(f), 4);
    EXPECT_EQ(a.size(), 15u);
    EXPECT_TRUE(luhn_ok(a)) << a;
    EXPECT_NE(a, b);
  }
  EXPECT_EQ(DigitoLuhn("49015420323751"), '8');  // IMEI example of GSM 03.03 annex
  EXPECT_EQ(CalcularIccid(3).size(), 20u);
  EXPECT_TRUE(luhn_ok(CalcularIccid(3)));
  // A lower-case name finds its maker, while a maker without a profile yields an empty result.
  EXPECT_EQ(FabricanteDeNombre("quectel"), TFabricante::QUECTEL);
  EXPECT_FALSE(FabricanteDeNombre("HUAWEI"));
}

// Quotes are removed, a comma inside quotes stays in its argument, an empty quoted argument
// remains as an empty element, and empty input gives no elements.
TEST(SepararParametros, ComillasYVacios) {
  EXPECT_EQ(SepararParametros("\"SC\",2"), (std::vector<std::string>{"SC", "2"}));
  EXPECT_EQ(SepararParametros("1,\"a,b\",129,\"\""), (std::vector<std::string>{"1", "a,b", "129", ""}));
  EXPECT_EQ(SepararParametros(""), std::vector<std::string>{});
}

}  // namespace

// The simulator takes from the driver's maker profile table what each maker
// does differently: every command the table makes the driver send to a maker
// is answered by that maker's simulated modem, and the other makers' own
// commands are refused.
TEST(Perfiles, AceptaLasOrdenesQueElControladorEnviaACadaFabricante) {
  // Accepted means an OK and no ERROR anywhere in the answer, so +CME ERROR and +CMS ERROR also
  // count as refusals.
  auto acepta = [](TModeloModem& m, std::string_view orden) {
    const std::string r = m.EjecutarLinea(std::string(orden));
    return r.find("ERROR") == std::string::npos && r.find("OK") != std::string::npos;
  };
  // One modem per maker profile, with the maker's SIM presence, PIN lock and ICCID commands
  // required to succeed and +CSPN to succeed exactly when the profile says the maker has it.
  for (const auto& comun : PerfilesFabricante()) {
    SCOPED_TRACE(std::string(comun.nombre));
    TModeloModem modem(PerfilDe(comun.fabricante), 3);
    ASSERT_EQ(modem.EjecutarLinea("ATE0"), Marco({"OK"}));
    EXPECT_TRUE(acepta(modem, ComandoPresenciaSim(comun.presencia_sim)));
    EXPECT_TRUE(acepta(modem, ComandoBloqueoPin(comun.bloqueo_pin)));
    EXPECT_TRUE(acepta(modem, ComandoIccid(comun.forma_iccid)));
    EXPECT_EQ(acepta(modem, "AT+CSPN?"), comun.operador_cspn);
    // Every command that any profile sends after PIN, ATX1 or AT&C1 must be accepted by this maker
    // only when the list belongs to this maker's own profile.
    for (const auto& otro : PerfilesFabricante()) {
      for (const auto lista : {otro.tras_pin, otro.tras_atx1, otro.tras_ac1}) {
        for (const auto& c : lista) {
          // AT&D is V.250's own and every maker takes it.
          if (c.comando.substr(0, 4) == "AT&D") continue;
          // Comparing addresses works because both loops walk the same container by reference, so
          // &otro equals &comun only for the same profile entry.
          EXPECT_EQ(acepta(modem, c.comando), &otro == &comun) << c.comando;
        }
      }
    }
  }
}
