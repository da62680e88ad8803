// A call that the modem has hung up survives a kill -9 of the service: the
// driver runs in a child process on the GSM modem simulator with a real
// Firebird server behind it (the tests' own), and is killed the moment the
// simulator receives the ATH. The service's next start inserts the call,
// exactly once.
#include <gmock/gmock.h>
#include <signal.h>
#include <sys/wait.h>

#include "service/funciones_datos/base_datos_firebird.h"
#include "service/funciones_datos/prueba_firebird.h"
#include "service/serie/prueba_escenario.h"

namespace {

using prueba_simgsm::Reloj;
using std::chrono::seconds;

class EscenarioDurabilidad : public prueba_simgsm::EscenarioSimgsm {
 protected:
  void TearDown() override {
    if (hijo_ > 0) {
      kill(hijo_, SIGKILL);
      waitpid(hijo_, nullptr, 0);
    }
    EscenarioSimgsm::TearDown();
  }
  std::unique_ptr<TBaseDatosFirebird> BaseDatos() {
    auto bd = std::make_unique<TBaseDatosFirebird>(bd_carpeta_.ruta() + "data.fdb", *flog,
                                                   [] { return PasswordPruebas(); });
    bd->modo = [] { return TModoAccesoFB::servidor; };
    bd->puerto_servidor = PuertoPruebas;
    return bd;
  }
  // The service's modem on COM3, alone in a process of its own. The parent
  // touches neither threads nor the Firebird client before the fork.
  void ArrancarHijo() {
    hijo_ = fork();
    if (hijo_ != 0) return;
    auto bd = BaseDatos();
    if (!bd->CompruebaConexion() && !bd->CrearBD()) _exit(2);
    bd->CompruebaTablas();
    TConfigModem cfg = ConfigModemPorDefecto();
    cfg.retardo_at = 3000;  // the answers are held back below
    TModem m(0, "COM3", *ctx, *bd, [cfg] { return cfg; }, std::make_unique<TPuertoTermios>(ctx->carpeta_mapa));
    m.ArrancarModem();
    for (;;) pause();
  }

  TCarpetaPrueba bd_carpeta_;
  pid_t hijo_ = -1;
};

TEST_F(EscenarioDurabilidad, LlamadaColgadaSobreviveAKill9) {
  if (const std::string motivo = ServidorNoDisponible(); !motivo.empty()) GTEST_SKIP() << motivo;
  Arrancar("COM3=SIMCOM");
  ASSERT_TRUE(Orden("numero COM3 +34911000333"));
  ArrancarHijo();
  ASSERT_TRUE(EsperarHasta([&] { return LogModem("COM3").find("TERMINAL CONECTADO.") != std::string::npos; }, seconds(60)))
      << LogModem("COM3");

  // Every answer 0.7 s late: when the ATH reaches the modem, the service is
  // still waiting for its OK, and has not stored the call the old way.
  ASSERT_TRUE(Orden("retardo COM3 700"));
  const auto antes = Reloj::now();
  ASSERT_TRUE(Orden("llamar COM3 600111222"));
  ASSERT_TRUE(EsperarHasta([&] { return Primero("COM3", "ATH", antes) != Reloj::time_point{}; }, seconds(20),
                           std::chrono::milliseconds(2)))
      << LogModem("COM3");
  kill(hijo_, SIGKILL);
  waitpid(hijo_, nullptr, 0);
  hijo_ = -1;

  // On disk when the caller heard the line drop.
  TDiarioContactos diario(bd_carpeta_.ruta() + "contactos_pendientes.txt");
  ASSERT_EQ(diario.Leer().size(), 1u) << LogModem("COM3");

  // The service starts again: the call goes in once, and only once.
  auto bd = BaseDatos();
  EXPECT_EQ(bd->VolcarPendientes(), 1);
  EXPECT_EQ(bd->VolcarPendientes(), 0);
  EXPECT_EQ(BaseDatos()->VolcarPendientes(), 0);
  const auto filas = bd->Conectar()->Consultar("select puerto, ter, tel from contactos", {}, true);
  ASSERT_EQ(filas.size(), 1u);
  EXPECT_EQ(filas[0][0].texto, "COM3");
  EXPECT_EQ(filas[0][1].texto, "+34911000333");
  EXPECT_EQ(filas[0][2].texto, "600111222");
  EXPECT_TRUE(diario.Leer().empty());
}

}  // namespace
