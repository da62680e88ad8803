#pragma once
// Test kit of the core: a scratch installation and the TContexto over it,
// for every test that runs a component of the service in its own process
// (the modem, the pool, the control loop, the upload thread, the platform
// client). Its own folder (named after the running test, so cases run side
// by side never share one), the settings file, a despliegue.ini, the
// simulated clock, the main log, the in-memory datagram emitter and alerts.
// A fixture derives from it and calls Preparar in its SetUp, or holds one
// made ready at once.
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
  // What a case may choose of its installation.
  struct TOpciones {
    std::string despliegue{};  // the text of despliegue.ini
    std::string ajustes{};     // the text of _OrbServNimbo.ini as found (empty: no file yet)
    bool con_mapa = false;     // the context names a serial-port map folder, "serialcomm" inside it (made, empty)
    bool reloj_real = false;   // the context and the main log read the system clock, not `reloj`: a real
                               // program (the modem simulator) answers on the other end
  };

  TInstalacionPrueba() = default;
  // Made ready at once, for a fixture that holds it as a member.
  TInstalacionPrueba(const std::string& prefijo, const TOpciones& opciones) { Preparar(prefijo, opciones); }
  TInstalacionPrueba(const TInstalacionPrueba&) = delete;
  TInstalacionPrueba& operator=(const TInstalacionPrueba&) = delete;
  // A failed case leaves its folder to look at.
  ~TInstalacionPrueba() {
    if (!dir.empty() && !::testing::Test::HasFailure()) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  }

  // prefijo: start of the folder's name; despliegue_ini: the text of
  // despliegue.ini; con_mapa: see TOpciones.
  void Preparar(const std::string& prefijo, const std::string& despliegue_ini, bool con_mapa = false) {
    TOpciones o;
    o.despliegue = despliegue_ini;
    o.con_mapa = con_mapa;
    Preparar(prefijo, o);
  }
  // Local time is Madrid's and the simulated clock stands at 2024-05-10
  // 12:00 local.
  void Preparar(const std::string& prefijo, const TOpciones& opciones) {
    setenv("TZ", "Europe/Madrid", 1);
    tzset();
    // The running case and the process in the name: cases run side by side,
    // and /tmp is shared with other runs of the same tests on the machine.
    const auto* caso = ::testing::UnitTest::GetInstance()->current_test_info();
    dir = std::filesystem::path(::testing::TempDir()) /
          (prefijo + "_" + (caso ? std::string(caso->name()) + "_" : std::string()) + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    reloj.Fijar(InstanteLocal(2024, 5, 10, 12, 0, 0));
    reloj_ctx_ = opciones.reloj_real ? &RelojSistema() : &reloj;
    flog = std::make_unique<TFLog>("MAIN", dir.string(), *reloj_ctx_);
    if (!opciones.ajustes.empty()) std::ofstream(dir / "_OrbServNimbo.ini") << opciones.ajustes;
    config = std::make_unique<TAlmacenConfig>((dir / "_OrbServNimbo.ini").string(), flog.get(),
                                              [] { return std::string("1.0.0"); });
    notificador = std::make_unique<TNotificador>(emisor);
    mapa_ = opciones.con_mapa ? (dir / "serialcomm").string() : std::string();
    if (opciones.con_mapa) std::filesystem::create_directories(mapa_);
    CambiarDespliegue(opciones.despliegue);
  }

  // despliegue.ini written anew, and the context over it (a component made
  // before keeps the old one).
  void CambiarDespliegue(const std::string& despliegue_ini) {
    const std::string despl = (dir / "despliegue.ini").string();
    std::ofstream(despl) << despliegue_ini;
    chmod(despl.c_str(), 0600);  // readable by others, the service logs a warning
    despliegue = std::make_unique<TDespliegue>(despl, flog.get());
    ctx = std::make_unique<TContexto>(ContextoCon(*reloj_ctx_));
  }

  // A context over the same parts that reads another clock (a real thread
  // that sleeps for real while the test moves the simulated time, say) and,
  // when given, hands its alerts to another sender.
  TContexto ContextoCon(TReloj& otro_reloj, TAlertas* otras_alertas = nullptr) {
    TAlertas& a = otras_alertas ? *otras_alertas : alertas;
    return TContexto{otro_reloj, *flog, *config, *despliegue, *notificador, a, dir.string() + "/", mapa_, false, ""};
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
  TReloj* reloj_ctx_ = &reloj;
};
