// The modem pool over real modems on the GSM modem simulator's ptys: an
// excluded port is never opened, and a reconnection of all terminals (as the
// monitors' "reset_terminales" does: disconnect, 5 s, connect) hands every
// port to a new modem while the datagram thread keeps walking the pool.
#include <gmock/gmock.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "service/hilo_control/pool_modems.h"
#include "service/serie/prueba_escenario.h"

using ::testing::HasSubstr;

namespace {

using std::chrono::seconds;

class EscenarioPool : public prueba_simgsm::EscenarioSimgsm {
 protected:
  int Avisos(const std::string& texto, bool prefijo = false) {
    int n = 0;
    for (const auto& t : emisor.Textos()) n += prefijo ? t.rfind(texto, 0) == 0 : t == texto;
    return n;
  }
};

TEST_F(EscenarioPool, ReconexionConPuertoExcluido) {
  Arrancar("COM3=SIMCOM,COM4=SIMCOM,COM5=WAVECOM", "[modem]\npuertos_excluir=com4\n");
  TPoolModems pool(*ctx, FabricaModemsSerie(*ctx, bd_, [] { return ConfigModemPorDefecto(); }));
  pool.ConectarModems();
  EXPECT_EQ(pool.Longitud(), 2);
  const std::string log_main = LeerTodo(flog->FicheroActual());
  EXPECT_THAT(log_main, HasSubstr("El puerto COM4 está en la lista de excluidos"));
  EXPECT_THAT(log_main, HasSubstr("Modem iniciado 0 - COM3"));
  EXPECT_THAT(log_main, HasSubstr("Modem iniciado 1 - COM5"));
  ASSERT_TRUE(EsperarHasta([&] {
    return Avisos("1|COM3|Terminal conectado.", true) >= 1 && Avisos("1|COM5|Terminal conectado.", true) >= 1;
  }, seconds(40)));
  ASSERT_TRUE(Orden("llamar COM3 +34600111222"));
  ASSERT_TRUE(EsperarHasta([&] { return bd_.Cuantas("COM3") == 1; }, seconds(10)));

  // The reconnection on its own thread, the monitors' state requests on this one.
  emisor.Vaciar();
  std::atomic<bool> fin{false};
  int longitud_tras_desconectar = -1, longitud_final = -1;
  std::thread reset([&] {
    pool.DesconectarModems();
    longitud_tras_desconectar = pool.Longitud();
    std::this_thread::sleep_for(std::chrono::milliseconds(5000));
    pool.ConectarModems();
    longitud_final = pool.Longitud();
    fin = true;
  });
  int consultas = 0;
  while (!fin) {
    pool.NotificarEstadoCliente("127.0.0.1", 6336, "data.fdb", "X");
    ++consultas;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  reset.join();
  EXPECT_GT(consultas, 50);
  // Running modems are only asked to stop: they stay, stopped, ahead of the new ones.
  EXPECT_EQ(longitud_tras_desconectar, 2);
  EXPECT_EQ(longitud_final, 4);
  EXPECT_GE(Avisos("1|COM3|MODEM PARADO"), 1);
  EXPECT_GE(Avisos("1|COM5|MODEM PARADO"), 1);
  // The old modems said their last word before the pause ended; what comes
  // now is the new ones'. An old modem that had wound down by the time the
  // pool looked (the stop wakes it) went at once, its DESTROY said already.
  const int destruidos_com3 = Avisos("1|COM3|DESTROY"), destruidos_com5 = Avisos("1|COM5|DESTROY");
  emisor.Vaciar();
  ASSERT_TRUE(EsperarHasta([&] {
    return Avisos("1|COM3|Terminal conectado.", true) >= 1 && Avisos("1|COM5|Terminal conectado.", true) >= 1;
  }, seconds(40))) << LogModem("COM3");

  // Only the new modems answer the line: one row per call.
  ASSERT_TRUE(Orden("llamar COM3 600111333"));
  ASSERT_TRUE(Orden("llamar COM5 oculto"));
  ASSERT_TRUE(EsperarHasta([&] { return bd_.Cuantas("COM3") == 2 && bd_.Cuantas("COM5") == 1; }, seconds(10)))
      << bd_.Cuantas("COM3") << " " << bd_.Cuantas("COM5") << "\n"
      << LogModem("COM3") << LogModem("COM5") << Simulador().TextoEventos();
  usleep(2000000);
  EXPECT_EQ(bd_.Cuantas("COM3"), 2u);
  EXPECT_EQ(bd_.Cuantas("COM5"), 1u);

  // Excluded all along: never opened.
  for (const auto& e : Eventos("COM4")) EXPECT_NE(e.evento, "ABIERTO");
  EXPECT_EQ(Campo("COM4", "comandos"), "0");

  // Stop: the stopped old modems go at once, the new ones at the next call.
  // The stop wakes a waiting modem, which then winds down within a
  // millisecond: the new COM3 is kept busy by a request (its own number
  // written, answered slowly) so that it is still running when asked.
  ASSERT_TRUE(Orden("retardo COM3 1000"));
  std::thread ocupado([&] { pool.GrabarNumeroSIM("COM3", "600444555"); });
  ASSERT_TRUE(EsperarHasta([&] { return Respuesta("comandos COM3").find("600444555") != std::string::npos; },
                           seconds(10)));
  pool.DesconectarModems();
  EXPECT_FALSE(pool.Vacio());
  ocupado.join();
  ASSERT_TRUE(EsperarHasta([&] {
    pool.DesconectarModems();
    return pool.Vacio();
  }, seconds(10)));
  EXPECT_EQ(destruidos_com3 + Avisos("1|COM3|DESTROY"), 2);
  EXPECT_EQ(destruidos_com5 + Avisos("1|COM5|DESTROY"), 2);
  EXPECT_THAT(LeerTodo(flog->FicheroActual()), HasSubstr("Modems destruidos"));
  EXPECT_EQ(Campo("COM3", "abierto"), "0");
  EXPECT_EQ(Campo("COM5", "abierto"), "0");
}

TEST_F(EscenarioPool, EntradasExtraviadasYMinusculasEnElMapa) {
  Arrancar("COM3=SIMCOM,COM4=WAVECOM");
  namespace fs = std::filesystem;
  // What an installer leaves behind: a backup, a typo, a Windows name, links
  // to /dev/null, and a port entered in lower case.
  const auto pty3 = fs::read_symlink(ctx->carpeta_mapa + "/COM3");
  const auto pty4 = fs::read_symlink(ctx->carpeta_mapa + "/COM4");
  fs::create_symlink(pty3, ctx->carpeta_mapa + "/COM9.bak");
  fs::create_symlink(pty3, ctx->carpeta_mapa + "/COMX");
  fs::create_symlink("/dev/null", ctx->carpeta_mapa + "/Device0");
  fs::create_symlink("/dev/null", ctx->carpeta_mapa + "/COM8");
  fs::remove(ctx->carpeta_mapa + "/COM4");
  fs::create_symlink(pty4, ctx->carpeta_mapa + "/com4");

  TPoolModems pool(*ctx, FabricaModemsSerie(*ctx, bd_, [] { return ConfigModemPorDefecto(); }));
  pool.ConectarModems();
  EXPECT_EQ(pool.Longitud(), 2);
  const std::string log_main = LeerTodo(flog->FicheroActual());
  for (const char* n : {"COM9.bak", "COMX", "Device0", "COM8"})
    EXPECT_THAT(log_main, HasSubstr("Entrada no válida en el mapa de puertos serie: " + ctx->carpeta_mapa + "/" + n));
  EXPECT_THAT(log_main, HasSubstr("Modem iniciado 0 - COM3"));
  EXPECT_THAT(log_main, HasSubstr("Modem iniciado 1 - COM4"));
  // Each modem's own look at the list skips the strays too.
  ASSERT_TRUE(EsperarHasta([&] {
    return Avisos("1|COM3|Terminal conectado.", true) >= 1 && Avisos("1|COM4|Terminal conectado.", true) >= 1;
  }, seconds(40))) << LogModem("COM3") << LogModem("COM4");
  EXPECT_EQ(Avisos("1|COM3|Puerto no existe"), 0);
  ASSERT_TRUE(Orden("llamar COM4 600111222"));
  ASSERT_TRUE(EsperarHasta([&] { return bd_.Cuantas("COM4") == 1; }, seconds(10)));
  // The simulator removes its own links on exit; the renamed one is ours.
  fs::remove(ctx->carpeta_mapa + "/com4");
  fs::create_symlink(pty4, ctx->carpeta_mapa + "/COM4");
}

}  // namespace
