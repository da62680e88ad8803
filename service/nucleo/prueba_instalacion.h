#pragma once
// Test kit of the core: a scratch installation for the tests of the
// service's threads. Its own folder (named after the running test, so cases
// run side by side never share one), the settings file, a despliegue.ini,
// the simulated clock, the main log, the in-memory datagram emitter and
// alerts, the TContexto over them, and the reader of the event logs.
// A fixture derives from it and calls Preparar in its SetUp.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/prueba_logs.h"
#include "common/reloj.h"
#include "common/reloj_simulado.h"
#include "service/funcionesred/alertas_memoria.h"
#include "service/funcionesred/emisor_memoria.h"
#include "service/nucleo/contexto.h"

class TInstalacionPrueba {
 public:
  // A failed case leaves its folder to look at.
  ~TInstalacionPrueba() {
    if (!dir.empty() && !::testing::Test::HasFailure()) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  }
  // prefijo: start of the folder's name; despliegue_ini: the text of
  // despliegue.ini; con_mapa: the context names a serial-port map folder,
  // "serialcomm" inside it (made, empty). Local time is Madrid's and the
  // clock stands at 2024-05-10 12:00 local.
  void Preparar(const std::string& prefijo, const std::string& despliegue_ini, bool con_mapa = false) {
    setenv("TZ", "Europe/Madrid", 1);
    tzset();
    // The process in the name too: /tmp is shared with other runs of the
    // same tests on the machine.
    dir = std::filesystem::path(::testing::TempDir()) /
          (prefijo + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_" +
           std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    reloj.Fijar(InstanteLocal(2024, 5, 10, 12, 0, 0));
    flog = std::make_unique<TFLog>("MAIN", dir.string(), reloj);
    config = std::make_unique<TAlmacenConfig>((dir / "_OrbServNimbo.ini").string(), flog.get(),
                                              [] { return std::string("1.0.0"); });
    notificador = std::make_unique<TNotificador>(emisor);
    mapa_ = con_mapa ? (dir / "serialcomm").string() : std::string();
    if (con_mapa) std::filesystem::create_directories(mapa_);
    CambiarDespliegue(despliegue_ini);
  }

  // despliegue.ini written anew, and the context over it (a component made
  // before keeps the old one).
  void CambiarDespliegue(const std::string& despliegue_ini) {
    const std::string despl = (dir / "despliegue.ini").string();
    std::ofstream(despl) << despliegue_ini;
    chmod(despl.c_str(), 0600);  // readable by others, the service logs a warning
    despliegue = std::make_unique<TDespliegue>(despl, flog.get());
    ctx = std::make_unique<TContexto>(TContexto{reloj, *flog, *config, *despliegue, *notificador,
                                                alertas, dir.string() + "/", mapa_, false});
  }

  // Today's main log, as lines without time stamps.
  std::vector<std::string> LineasMain() const { return LineasLog(flog->FicheroActual()); }

  std::filesystem::path dir;
  TRelojSimulado reloj{TInstante{}};
  std::unique_ptr<TFLog> flog;
  std::unique_ptr<TAlmacenConfig> config;
  std::unique_ptr<TDespliegue> despliegue;
  TEmisorMemoria emisor;
  std::unique_ptr<TNotificador> notificador;
  TAlertasMemoria alertas;
  std::unique_ptr<TContexto> ctx;

 private:
  std::string mapa_;
};
