// Scenarios over real pseudo-terminals against the real program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "common/prueba_ficheros.h"
#include "perfiles.h"
#include "prueba_pty.h"

using namespace simgsm;
using namespace simgsm::prueba;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

// Counts overlapping matches, because each search restarts one byte after the previous hit: "aaa"
// holds "aa" twice.
int Contar(const std::string& texto, const std::string& trozo) {
  int n = 0;
  for (size_t p = texto.find(trozo); p != std::string::npos; p = texto.find(trozo, p + 1)) ++n;
  return n;
}

TEST(Escenario, EnlacesEcoEIdentificacion) {
  TSimuladorGsm sim(SIMGSM);
  // Ports are numbered from COM3 by default, so two modems give COM3 and COM4; only COM4 gets the
  // WAVECOM profile, and COM3's SIMCOM identity below shows the default.
  ASSERT_TRUE(sim.Arrancar({"--modems", "2", "--perfiles", "COM4=WAVECOM"}));
  ASSERT_TRUE(fs::is_symlink(sim.Enlace("COM3")));
  ASSERT_TRUE(fs::is_symlink(sim.Enlace("COM4")));
  EXPECT_THAT(fs::read_symlink(sim.Enlace("COM3")).string(), StartsWith("/dev/pts/"));

  TTerminal com3(sim.Enlace("COM3"));
  ASSERT_TRUE(com3.Abierto());
  // V.250 echo of the command line, then the framed result.
  EXPECT_EQ(com3.Comando("AT"), "AT\r\r\nOK\r\n");
  // ATE0 itself is still echoed, because each character is echoed as it arrives, before the line
  // runs and turns echo off.
  EXPECT_EQ(com3.Comando("ATE0"), "ATE0\r\r\nOK\r\n");
  // From here on there is no echo: information text and the result code each get their own CR LF
  // frame.
  EXPECT_EQ(com3.Comando("AT+CGMI"), "\r\nSIMCOM_Ltd\r\n\r\nOK\r\n");
  // Kept aside and checked after COM4, to show each port has its own IMEI.
  const std::string imei3 = com3.Comando("AT+CGSN");

  TTerminal com4(sim.Enlace("COM4"));
  // Only turns echo off; the reply is not checked.
  com4.Comando("ATE0");
  EXPECT_EQ(com4.Comando("AT+CGMR"), "\r\n651b09gg.Q2406B 1266500 121805 17:05\r\n\r\nOK\r\n");
  // The IMEI is derived from both profile and port number, so COM3 and COM4 never share one.
  EXPECT_EQ(com4.Comando("AT+CGSN"), "\r\n" + CalcularImei(PerfilDe(TFabricante::WAVECOM), 4) + "\r\n\r\nOK\r\n");
  EXPECT_EQ(imei3, "\r\n" + CalcularImei(PerfilDe(TFabricante::SIMCOM), 3) + "\r\n\r\nOK\r\n");

  // The control socket replies "OK " and then every command line the port received, in order and
  // comma-joined.
  EXPECT_EQ(sim.Orden("comandos COM3"), "OK AT,ATE0,AT+CGMI,AT+CGSN");
  EXPECT_THAT(sim.Orden("estado COM3"), HasSubstr("perfil=SIMCOM"));
  EXPECT_THAT(sim.Orden("estado COM3"), HasSubstr("ultimo=AT+CGSN"));
}

TEST(Escenario, LlamadaRingClccAthConRegistro) {
  // Rings far enough apart that a third one cannot slip in before ATH, even
  // in a sanitizer build on a loaded machine.
  TSimuladorGsm sim(SIMGSM);
  // The ring interval is in milliseconds.
  ASSERT_TRUE(sim.Arrancar({"--intervalo-ring", "700"}));
  TTerminal com3(sim.Enlace("COM3"));
  com3.Comando("ATE0");
  ASSERT_EQ(sim.Orden("llamar COM3 +34600111222"), "OK");
  // Each read waits up to 2000 ms, well over one 700 ms interval.
  EXPECT_EQ(com3.LeerHasta("RING\r\n", 2000), "\r\nRING\r\n");
  EXPECT_EQ(com3.LeerHasta("RING\r\n", 2000), "\r\nRING\r\n");  // the network rings again
  EXPECT_THAT(sim.Orden("estado COM3"), HasSubstr("llamada=sonando numero=+34600111222"));
  // An incoming (4), mobile-terminated (1) voice call; type 145 because the number starts with
  // "+".
  EXPECT_EQ(com3.Comando("AT+CLCC"), "\r\n+CLCC: 1,1,4,0,0,\"+34600111222\",145\r\n\r\nOK\r\n");
  EXPECT_EQ(com3.Comando("ATH"), "\r\nOK\r\n");
  // Hung up: no RING any more (two intervals), and CLCC lists no call.
  EXPECT_THAT(com3.LeerDurante(1500), Not(HasSubstr("RING")));
  EXPECT_EQ(com3.Comando("AT+CLCC"), "\r\nOK\r\n");

  const std::string ev = sim.TextoEventos();
  std::smatch m;
  // Each event line starts with a UTC timestamp in microseconds, then the port and the event.
  EXPECT_TRUE(std::regex_search(ev, m, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z COM3 RING 1\n)"))) << ev;
  EXPECT_THAT(ev, HasSubstr(" COM3 RING 2\n"));
  EXPECT_THAT(ev, HasSubstr(" COM3 CLCC\n"));
  EXPECT_THAT(ev, HasSubstr(" COM3 ATH\n"));
  EXPECT_THAT(ev, HasSubstr(" COM3 ABIERTO\n"));
  // The first ring must be logged before the hang-up.
  EXPECT_LT(ev.find("RING 1"), ev.find("ATH"));
  // " RING " with both spaces matches only the numbered ring events, so a count of 3 would mean a
  // ring slipped in before ATH.
  EXPECT_EQ(Contar(ev, " RING "), 2) << ev;
}

TEST(Escenario, LlamanteOcultoYAbandono) {
  TSimuladorGsm sim(SIMGSM);
  ASSERT_TRUE(sim.Arrancar({"--intervalo-ring", "200"}));
  TTerminal com3(sim.Enlace("COM3"));
  com3.Comando("ATE0");
  ASSERT_EQ(sim.Orden("llamar COM3 oculto"), "OK");
  com3.LeerHasta("RING\r\n", 1000);
  // A withheld caller shows an empty number with type 128.
  EXPECT_EQ(com3.Comando("AT+CLCC"), "\r\n+CLCC: 1,1,4,0,0,\"\",128\r\n\r\nOK\r\n");
  // "colgar" is the caller giving up; while the call only rang, no NO CARRIER is expected, just
  // the end of the RINGs.
  ASSERT_EQ(sim.Orden("colgar COM3"), "OK");
  // 450 ms covers two 200 ms ring intervals.
  EXPECT_THAT(com3.LeerDurante(450), Not(HasSubstr("RING")));
  EXPECT_EQ(com3.Comando("AT+CLCC"), "\r\nOK\r\n");
  // With the call gone there is nothing left to abandon.
  EXPECT_EQ(sim.Orden("colgar COM3"), "ERROR no hay llamada");
}

TEST(Escenario, AtaContestaHastaATH) {
  TSimuladorGsm sim(SIMGSM);
  ASSERT_TRUE(sim.Arrancar({"--intervalo-ring", "200"}));
  TTerminal com3(sim.Enlace("COM3"));
  com3.Comando("ATE0");
  sim.Orden("llamar COM3 600111222");
  com3.LeerHasta("RING\r\n", 1000);
  // ATA turns the ringing call active.
  EXPECT_EQ(com3.Comando("ATA"), "\r\nOK\r\n");
  // Status 0 is an active call; type 129 because the number has no "+".
  EXPECT_EQ(com3.Comando("AT+CLCC"), "\r\n+CLCC: 1,1,0,0,0,\"600111222\",129\r\n\r\nOK\r\n");
  // An answered call no longer rings.
  EXPECT_THAT(com3.LeerDurante(300), Not(HasSubstr("RING")));
  EXPECT_EQ(com3.Comando("ATH"), "\r\nOK\r\n");
  EXPECT_THAT(sim.TextoEventos(), HasSubstr(" COM3 ATA\n"));
}

TEST(Escenario, CerrarYReabrirElPuertoSinPerderElModem) {
  TSimuladorGsm sim(SIMGSM);
  ASSERT_TRUE(sim.Arrancar({}));
  {
    TTerminal a(sim.Enlace("COM3"));
    EXPECT_EQ(a.Comando("ATE0"), "ATE0\r\r\nOK\r\n");
  }
  // What the modem says while nobody holds the port is lost, as on a serial line.
  sim.Orden("callready COM3");
  // Leaves time for Call Ready to be produced and dropped while no terminal holds the port.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  TTerminal c(sim.Enlace("COM3"));
  ASSERT_TRUE(c.Abierto());
  // Echo stays off from the ATE0 sent through the first terminal.
  EXPECT_EQ(c.Comando("AT"), "\r\nOK\r\n");  // same modem: echo still off
  EXPECT_FALSE(c.ErrorLectura());
  const std::string ev = sim.TextoEventos();
  // Two opens but one close, since terminal c is still open when the log is read.
  EXPECT_EQ(Contar(ev, " COM3 ABIERTO"), 2) << ev;
  EXPECT_EQ(Contar(ev, " COM3 CERRADO"), 1) << ev;
}

TEST(Escenario, DesaparecerYReaparecer) {
  TSimuladorGsm sim(SIMGSM);
  ASSERT_TRUE(sim.Arrancar({"--modems", "2"}));
  TTerminal com3(sim.Enlace("COM3"));
  com3.Comando("ATE0");
  ASSERT_EQ(sim.Orden("desaparecer COM3"), "OK");
  // symlink_status does not follow the link, so this holds only once the link itself is gone, not
  // merely dangling.
  EXPECT_FALSE(fs::exists(fs::symlink_status(sim.Enlace("COM3"))));
  EXPECT_TRUE(fs::is_symlink(sim.Enlace("COM4")));
  // The unplugged device: reads end in hang-up.
  com3.LeerDurante(300);
  // Reading from the unplugged pseudo-terminal ends in an error rather than silence.
  EXPECT_TRUE(com3.ErrorLectura());
  EXPECT_THAT(sim.Orden("llamar COM3 1"), StartsWith("OK"));  // the network still calls the SIM...
  EXPECT_THAT(sim.Orden("estado COM3"), HasSubstr("presente=0"));

  const std::string r = sim.Orden("reaparecer COM3");
  ASSERT_THAT(r, StartsWith("OK /dev/pts/"));
  // The reply is "OK " and the new pseudo-terminal path; substr(3) drops the "OK " so the path can
  // be compared with the new link.
  EXPECT_EQ(fs::read_symlink(sim.Enlace("COM3")).string(), r.substr(3));
  TTerminal nuevo(sim.Enlace("COM3"));
  // ...but a modem that was power-cycled starts afresh: echo on, no call.
  EXPECT_EQ(nuevo.Comando("AT"), "AT\r\r\nOK\r\n");
  // +CLCC gives only OK: the call placed while the port was away did not survive the power cycle.
  EXPECT_EQ(nuevo.Comando("ATE0;+CLCC"), "ATE0;+CLCC\r\r\nOK\r\n");
  // The port is already back, so a second "reaparecer" is refused.
  EXPECT_EQ(sim.Orden("reaparecer COM3"), "ERROR el puerto está presente");
}

TEST(Escenario, RuidoYCallReady) {
  TSimuladorGsm sim(SIMGSM);
  ASSERT_TRUE(sim.Arrancar({}));
  TTerminal com3(sim.Enlace("COM3"));
  com3.Comando("ATE0");
  // Asks for 200 bytes of noise on COM3.
  ASSERT_EQ(sim.Orden("ruido COM3 200"), "OK");
  std::string ruido;
  // Reads in 50 ms slices, at most 20 of them (about one second), stopping once 200 bytes have
  // come.
  for (int i = 0; i < 20 && ruido.size() < 200; ++i) ruido += com3.LeerDurante(50);
  // Exactly the requested amount: no more and no less.
  EXPECT_EQ(ruido.size(), 200u);
  ASSERT_EQ(sim.Orden("callready COM3"), "OK");
  EXPECT_EQ(com3.LeerHasta("Call Ready\r\n", 1000), "\r\nCall Ready\r\n");
  // After the noise the modem still answers (noise may hold an AT prefix, so
  // start with a clean line).
  com3.Enviar("\r");
  // Drains whatever answer the lone CR may have provoked.
  com3.LeerDurante(100);
  // HasSubstr, since leftovers from the noise line may still come before the answer.
  EXPECT_THAT(com3.Comando("AT+CSQ"), HasSubstr("+CSQ: 20,0\r\n\r\nOK\r\n"));
}

TEST(Escenario, RetardoYSilencio) {
  TSimuladorGsm sim(SIMGSM);
  ASSERT_TRUE(sim.Arrancar({}));
  TTerminal com3(sim.Enlace("COM3"));
  com3.Comando("ATE0");
  ASSERT_EQ(sim.Orden("retardo COM3 300"), "OK");
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(com3.Comando("AT"), "\r\nOK\r\n");
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  // Set at 300 ms; 10 ms of slack allows for timer rounding, and the 1000 ms ceiling catches a
  // delay applied more than once.
  EXPECT_GE(ms, 290);
  EXPECT_LT(ms, 1000);
  // Delay back to zero so the silence checks below are not slowed.
  sim.Orden("retardo COM3 0");

  ASSERT_EQ(sim.Orden("silencio COM3 on"), "OK");
  com3.Enviar("AT\r");
  // A silent modem neither echoes nor answers.
  EXPECT_EQ(com3.LeerDurante(300), "");
  ASSERT_EQ(sim.Orden("silencio COM3 off"), "OK");
  EXPECT_EQ(com3.Comando("AT"), "\r\nOK\r\n");
  // The AT sent during silence is still recorded, which makes three ATs after ATE0.
  EXPECT_EQ(sim.Orden("comandos COM3"), "OK ATE0,AT,AT,AT");
}

TEST(Escenario, SimCoberturaSmsYNumeroPorControl) {
  TSimuladorGsm sim(SIMGSM);
  // Every port takes the QUECTEL profile, which answers AT+QSIMSTAT.
  ASSERT_TRUE(sim.Arrancar({"--perfil", "QUECTEL"}));
  TTerminal com3(sim.Enlace("COM3"));
  com3.Comando("ATE0");
  EXPECT_EQ(sim.Orden("sim COM3 ausente"), "OK");
  EXPECT_EQ(com3.Comando("AT+QSIMSTAT?"), "\r\n+QSIMSTAT: 0,0\r\n\r\nOK\r\n");
  EXPECT_EQ(sim.Orden("sim COM3 pin"), "OK");
  // Sets the PIN the card expects; the command below must match it.
  EXPECT_EQ(sim.Orden("pin COM3 4321"), "OK");
  EXPECT_EQ(com3.Comando("AT+CPIN?"), "\r\n+CPIN: SIM PIN\r\n\r\nOK\r\n");
  EXPECT_EQ(com3.Comando("AT+CPIN=\"4321\""), "\r\nOK\r\n");
  EXPECT_EQ(sim.Orden("cobertura COM3 99"), "OK");
  // Coverage 99 shows as +CSQ 99,99.
  EXPECT_EQ(com3.Comando("AT+CSQ"), "\r\n+CSQ: 99,99\r\n\r\nOK\r\n");
  EXPECT_EQ(sim.Orden("registro COM3 5"), "OK");
  // State 5 is registered while roaming.
  EXPECT_EQ(com3.Comando("AT+CREG?"), "\r\n+CREG: 0,5\r\n\r\nOK\r\n");
  EXPECT_EQ(sim.Orden("numero COM3 +34600999888"), "OK");
  EXPECT_EQ(com3.Comando("AT+CNUM"), "\r\n+CNUM: \"\",\"+34600999888\",145\r\n\r\nOK\r\n");
  // Everything after the sender, spaces included, becomes the message text.
  EXPECT_EQ(sim.Orden("sms COM3 +34611000111 Alarma puerta abierta"), "OK");
  EXPECT_EQ(sim.Orden("mensajes COM3"), "OK 1");
  // Text mode (+CMGF=1) must come before the listing so +CMGL takes a status string.
  EXPECT_THAT(com3.Comando("AT+CMGF=1;+CMGL=\"REC UNREAD\""),
              HasSubstr("+CMGL: 1,\"REC UNREAD\",\"+34611000111\",,\""));
  EXPECT_EQ(com3.Comando("AT+CMGD=1"), "\r\nOK\r\n");
  // Deleting index 1 empties the store.
  EXPECT_EQ(sim.Orden("mensajes COM3"), "OK 0");
}

TEST(Escenario, OrdenesDeControlErroneas) {
  TSimuladorGsm sim(SIMGSM);
  ASSERT_TRUE(sim.Arrancar({}));
  EXPECT_EQ(sim.Orden("llamar COM9 1"), "ERROR puerto desconocido: COM9");
  EXPECT_EQ(sim.Orden("volar COM3"), "ERROR orden desconocida: volar");
  // A number with a letter is rejected.
  EXPECT_THAT(sim.Orden("llamar COM3 12a"), StartsWith("ERROR"));
  // A coverage of 40 is out of range.
  EXPECT_THAT(sim.Orden("cobertura COM3 40"), StartsWith("ERROR"));
  EXPECT_THAT(sim.Orden("sim COM3 rota"), StartsWith("ERROR"));
  // Registration state 6 is refused.
  EXPECT_THAT(sim.Orden("registro COM3 6"), StartsWith("ERROR"));
  EXPECT_EQ(sim.Orden("sim COM3 ausente"), "OK");
  // Calls are refused while the SIM is not ready, even with a valid port and number.
  EXPECT_EQ(sim.Orden("llamar COM3 1"), "ERROR SIM no lista");
}

TEST(Escenario, ClienteEnviarPorLineaDeOrdenes) {
  TSimuladorGsm sim(SIMGSM);
  ASSERT_TRUE(sim.Arrancar({}));
  // In --enviar mode the program sends one control order and prints the reply.
  const std::string cmd = std::string(SIMGSM) + " --enviar " + sim.Control() + " mensajes COM3";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char b[128] = {};
  ASSERT_NE(fgets(b, sizeof b, p), nullptr);
  EXPECT_STREQ(b, "OK 0\n");
  // The client exits 0 only when the reply starts with "OK".
  EXPECT_EQ(pclose(p), 0);
  const std::string malo = std::string(SIMGSM) + " --enviar " + sim.Control() + " mensajes COM77 >/dev/null";
  // An unknown port gives an ERROR reply, so the exit status is not zero.
  EXPECT_NE(std::system(malo.c_str()), 0);
}

TEST(Escenario, SigtermQuitaEnlacesYSocket) {
  TSimuladorGsm sim(SIMGSM);
  ASSERT_TRUE(sim.Arrancar({"--modems", "3"}));
  ASSERT_TRUE(fs::is_symlink(sim.Enlace("COM5")));
  // Parar stops the program with SIGTERM, which must end it with status 0 after it removes what it
  // created.
  EXPECT_EQ(sim.Parar(), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(sim.Enlace("COM3"))));
  EXPECT_FALSE(fs::exists(fs::symlink_status(sim.Enlace("COM5"))));
  EXPECT_FALSE(fs::exists(fs::symlink_status(sim.Control())));
}

// Returns the user plus system CPU time of a process, in clock ticks.
long TicsCpu(pid_t pid) {
  const std::string s = LeerTodo("/proc/" + std::to_string(pid) + "/stat");
  // The command name may contain spaces and parentheses, so fields are split only after the last
  // ")" and its space, starting at field 3 (the state).
  std::istringstream campos(s.substr(s.rfind(')') + 2));
  std::vector<std::string> v;
  for (std::string c; campos >> c;) v.push_back(c);
  // Counting from field 3, index 11 is field 14 (utime) and index 12 is field 15 (stime).
  return std::stol(v.at(11)) + std::stol(v.at(12));  // utime + stime
}

TEST(Escenario, CientoVeintiochoModemsOciososNoGastanCpu) {
  TSimuladorGsm sim(SIMGSM);
  // 128 ports starting at COM3 end at COM130 (3 + 127).
  ASSERT_TRUE(sim.Arrancar({"--modems", "128", "--primer-puerto", "3"}));
  ASSERT_TRUE(fs::is_symlink(sim.Enlace("COM130")));
  TTerminal ultimo(sim.Enlace("COM130"));
  // The last port answers, so every port is up before idle time is measured.
  EXPECT_EQ(ultimo.Comando("AT"), "AT\r\r\nOK\r\n");
  const long antes = TicsCpu(sim.pid());
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_LE(TicsCpu(sim.pid()) - antes, 2);  // clock ticks (1/100 s) in a second of idleness
}

}  // namespace
