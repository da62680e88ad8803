// The real program against the GSM modem simulator, end to end: modems found
// through the serialcomm map, brought up, calls identified and hung up, rows
// in CONTACTOS of the embedded database. It broadcasts, so it runs only in the
// test script's network namespace.
#include <algorithm>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "common/prueba_espera.h"
#include "common/prueba_ficheros.h"
#include "common/prueba_logs.h"
#include "common/prueba_proceso.h"
#include "common/prueba_simgsm.h"
#include "service/funciones_datos/conexion_fb.h"
#include "service/main/prueba_servicio.h"

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

using prueba_simgsm::TSimuladorGsm;

class Extremo : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("NIMBO_NETNS") == nullptr) GTEST_SKIP() << "needs scripts/test (network namespace)";
    // Its own folder: /tmp is shared with other runs of this test on the
    // machine, whose services would write into it.
    dir_ = fs::path(::testing::TempDir()) /
           ("extremo_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
            std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    exe_ = (dir_ / "_OrbServNimbo").string();
    fs::copy_file(NIMBO_EXE, exe_);
    // Only the engine in the service's process: no server in the namespace.
    {
      std::ofstream d(dir_ / "despliegue.ini");
      d << "[red]\ndifusion=255.255.255.255\n[firebird]\npassword=" << kPassword << "\nacceso=embebido\n";
    }
    chmod((dir_ / "despliegue.ini").c_str(), 0600);
    simulador_ = std::make_unique<TSimuladorGsm>(SIMGSM, dir_);

    oyente_ = std::make_unique<TOyente>();
  }
  void TearDown() override {
    servicio_.Matar();
    simulador_.reset();
    if (!dir_.empty() && !HasFailure()) fs::remove_all(dir_);
  }

  void ArrancarSimulador(const std::string& perfiles) {
    ASSERT_TRUE(simulador_->Arrancar({"--perfiles", perfiles}, milliseconds(30000), SinDetectorDeInterbloqueos));
  }
  bool Orden(const std::string& orden) { return simulador_->OrdenOk(orden); }
  // How many times the service broadcast that text so far.
  int Avisos(const std::string& texto) {
    const auto a = oyente_->Avisos();
    return static_cast<int>(std::count(a.begin(), a.end(), texto));
  }

  static constexpr const char* kPassword = "ExtremoNimbo1";
  fs::path dir_;
  std::string exe_;
  std::unique_ptr<TOyente> oyente_;
  std::unique_ptr<TSimuladorGsm> simulador_;
  TProcesoPrueba servicio_;
};

TEST_F(Extremo, CadaLlamadaSimuladaEsUnaFilaDeContactos) {
  ArrancarSimulador("COM3=SIMCOM,COM4=WAVECOM,COM5=QUECTEL");
  ASSERT_TRUE(Orden("numero COM3 +34911000333"));
  ASSERT_TRUE(Orden("numero COM4 911000444"));

  servicio_.Lanzar({exe_}, nullptr, SinDetectorDeInterbloqueos);
  // QUECTEL is a development-tree terminal: this installation has no ".dpr".
  const bool arriba = EsperarHasta(
      [&] {
        return LogDe(dir_, "COM3").find("TERMINAL CONECTADO. +34911000333 MOVISTAR") != std::string::npos &&
               LogDe(dir_, "COM4").find("TERMINAL CONECTADO. 911000444 MOVISTAR") != std::string::npos &&
               LogDe(dir_, "COM5").find("TERMINAL NO COMPATIBLE") != std::string::npos;
      },
      seconds(45));
  ASSERT_TRUE(arriba) << "MAIN:\n" << LogDe(dir_, "MAIN") << "\nCOM3:\n" << LogDe(dir_, "COM3")
                      << "\nCOM4:\n" << LogDe(dir_, "COM4") << "\nCOM5:\n" << LogDe(dir_, "COM5");
  EXPECT_GE(Avisos("1|COM3|Terminal conectado. +34911000333 MOVISTAR"), 1);
  EXPECT_GE(Avisos("1|COM5|Terminal no compatible"), 1);

  // Two modems ringing at once, then the first one again once it is free.
  // The upload thread broadcasts "refresco" too (after each batch that had
  // records), so the calls are followed by their hang-ups in the
  // simulator's event log; the rows are counted at the end.
  const auto colgadas = [&](const std::string& puerto) { return simulador_->Cuenta("ATH", puerto); };
  ASSERT_TRUE(Orden("llamar COM3 +34600111222"));
  ASSERT_TRUE(Orden("llamar COM4 oculto"));
  ASSERT_TRUE(EsperarHasta(
      [&] { return colgadas("COM3") >= 1 && colgadas("COM4") >= 1 && Avisos("2||refresco") >= 2; }, seconds(15)))
      << LogDe(dir_, "COM3") << LogDe(dir_, "COM4");
  std::this_thread::sleep_for(milliseconds(500));  // the first call's insert, after its hang-up
  ASSERT_TRUE(Orden("llamar COM3 600123123"));
  ASSERT_TRUE(EsperarHasta([&] { return colgadas("COM3") >= 2 && Avisos("2||refresco") >= 3; }, seconds(15)))
      << LogDe(dir_, "COM3");
  // A call on the refused terminal is not recorded (three rows below).
  ASSERT_TRUE(Orden("llamar COM5 600999999"));
  std::this_thread::sleep_for(milliseconds(2500));

  EXPECT_EQ(servicio_.Terminar(seconds(40)), 0) << LogDe(dir_, "MAIN");
  const int final_simulador = simulador_->Parar(seconds(5));
  EXPECT_EQ(final_simulador, 0);

  // The embedded engine: read only now that the service has let go of the file.
  TAccesoFB acceso;
  acceso.ruta = (dir_ / "data.fdb").string();
  acceso.password = kPassword;
  acceso.modo = TModoAccesoFB::embebido;
  std::vector<TFilaFB> filas;
  ASSERT_NO_THROW({
    TConexionFB c(acceso);
    filas = c.Consultar("select puerto, ter, tel, fh, utc, web from contactos order by id", {}, true);
  });
  ASSERT_EQ(filas.size(), 3u);
  std::vector<std::vector<std::string>> esperado = {{"COM3", "+34911000333", "+34600111222"},
                                                    {"COM4", "911000444", ""},
                                                    {"COM3", "+34911000333", "600123123"}};
  // The calls are stored by the modems' own threads: under load the
  // withheld call's row may come after the third one, so the rows are
  // compared as a set.
  std::vector<std::vector<std::string>> leidas;
  for (size_t i = 0; i < filas.size(); ++i) {
    leidas.push_back({filas[i][0].texto, filas[i][1].texto, filas[i][2].texto});
    EXPECT_FALSE(filas[i][3].nulo) << i;
  }
  std::sort(leidas.begin(), leidas.end());
  std::sort(esperado.begin(), esperado.end());
  EXPECT_EQ(leidas, esperado);

  // Ring to hang-up, seen from the simulator: the CLCC and the ATH of each
  // call come before the network's second RING (3 s later), within about one
  // automaton tick (750 ms) plus the identification exchange.
  const auto eventos = simulador_->Eventos();
  struct TLlamada {
    system_clock::time_point ring, clcc, ath;
    std::string puerto;
    bool segundo_ring = false, ata = false;
  };
  std::vector<TLlamada> llamadas;
  std::map<std::string, size_t> abierta;
  for (const auto& e : eventos) {
    if (e.evento == "RING 1") {
      abierta[e.puerto] = llamadas.size();
      llamadas.push_back({e.t, {}, {}, e.puerto});
      continue;
    }
    auto it = abierta.find(e.puerto);
    if (it == abierta.end()) continue;
    TLlamada& l = llamadas[it->second];
    if (e.evento == "CLCC" && l.clcc == system_clock::time_point{}) l.clcc = e.t;
    if (e.evento == "RING 2") l.segundo_ring = true;
    if (e.evento == "ATA") l.ata = true;
    if (e.evento == "ATH") {
      l.ath = e.t;
      abierta.erase(it);
    }
  }
  ASSERT_EQ(llamadas.size(), 4u) << simulador_->TextoEventos();
  for (const auto& l : llamadas) {
    if (l.puerto == "COM5") {
      EXPECT_EQ(l.ath, system_clock::time_point{}) << "a refused terminal gets no AT traffic";
      continue;
    }
    ASSERT_NE(l.ath, system_clock::time_point{}) << l.puerto << " never hung up";
    EXPECT_FALSE(l.ata) << l.puerto;
    EXPECT_FALSE(l.segundo_ring) << l.puerto;
    EXPECT_LE(l.ring, l.clcc);
    EXPECT_LE(l.clcc, l.ath);
    const auto ms = duration_cast<milliseconds>(l.ath - l.ring).count();
    EXPECT_LT(ms, 2000) << l.puerto << " ring to hang-up " << ms << " ms";
  }
  // Each row's FH is the moment the call was written down, after its
  // identification and before its hang-up (FH holds milliseconds, the event
  // log microseconds).
  std::vector<const TLlamada*> atendidas;
  for (const auto& l : llamadas)
    if (l.puerto != "COM5") atendidas.push_back(&l);
  for (const auto& f : filas) {
    const TLlamada* l = nullptr;
    for (auto*& a : atendidas)
      if (a && a->puerto == f[0].texto) {
        l = a;
        a = nullptr;
        break;
      }
    ASSERT_NE(l, nullptr);
    EXPECT_GE(duration_cast<milliseconds>(f[3].instante - l->clcc).count(), -1) << f[0].texto;
    EXPECT_LE(duration_cast<milliseconds>(f[3].instante - l->ath).count(), 1) << f[0].texto;
  }
}

// The database out of reach from the start (acceso=servidor, and no server
// answers in the test namespace): the modems are searched and brought up all
// the same, a call goes to the journal, the log says so once and never tries
// to create the file; when the database can be reached (here: the deployment
// switched to the embedded engine) the change is logged, the file is created
// and the kept call becomes its row, once.
TEST_F(Extremo, SinServidorDeBaseDeDatosLasLlamadasVanAlDiario) {
  {
    std::ofstream d(dir_ / "despliegue.ini");
    d << "[red]\ndifusion=255.255.255.255\n[firebird]\npassword=" << kPassword << "\nacceso=servidor\n";
  }
  ArrancarSimulador("COM3=SIMCOM");
  ASSERT_TRUE(Orden("numero COM3 +34911000333"));
  servicio_.Lanzar({exe_}, nullptr, SinDetectorDeInterbloqueos);
  const std::string aviso = "No se puede acceder a la base de datos -> Los contactos se guardan en contactos_pendientes.txt";
  ASSERT_TRUE(EsperarHasta(
      [&] {
        return LogDe(dir_, "COM3").find("TERMINAL CONECTADO. +34911000333") != std::string::npos &&
               LogDe(dir_, "MAIN").find(aviso) != std::string::npos;
      },
      seconds(45)))
      << "MAIN:\n" << LogDe(dir_, "MAIN") << "\nCOM3:\n" << LogDe(dir_, "COM3");

  ASSERT_TRUE(Orden("llamar COM3 600111222"));
  const fs::path diario = dir_ / "contactos_pendientes.txt";
  ASSERT_TRUE(EsperarHasta([&] { return LeerTodo(diario).find("600111222") != std::string::npos; }, seconds(15)))
      << LogDe(dir_, "COM3");
  // A few more passes: still one line, and no attempt to create the file.
  std::this_thread::sleep_for(milliseconds(12000));
  const std::string main = LogDe(dir_, "MAIN");
  size_t veces = 0;
  for (size_t p = 0; (p = main.find(aviso, p)) != std::string::npos; ++p) ++veces;
  EXPECT_EQ(veces, 1u) << main;
  EXPECT_EQ(main.find("No existe la base de datos"), std::string::npos) << main;
  EXPECT_FALSE(fs::exists(dir_ / "data.fdb"));
  EXPECT_EQ(Avisos("2||refresco"), 0);

  {
    std::ofstream d(dir_ / "despliegue.ini");
    d << "[red]\ndifusion=255.255.255.255\n[firebird]\npassword=" << kPassword << "\nacceso=embebido\n";
  }
  ASSERT_TRUE(EsperarHasta([&] { return Avisos("2||refresco") >= 1; }, seconds(25))) << LogDe(dir_, "MAIN");
  const std::string despues = LogDe(dir_, "MAIN");
  const size_t de_nuevo = despues.find("] Base de datos accesible de nuevo");
  ASSERT_NE(de_nuevo, std::string::npos) << despues;
  EXPECT_LT(de_nuevo, despues.find("] Base de datos creada."));
  EXPECT_EQ(LeerTodo(diario).find("600111222"), std::string::npos) << "replayed and forgotten";

  EXPECT_EQ(servicio_.Terminar(seconds(40)), 0) << LogDe(dir_, "MAIN");
  TAccesoFB acceso;
  acceso.ruta = (dir_ / "data.fdb").string();
  acceso.password = kPassword;
  acceso.modo = TModoAccesoFB::embebido;
  std::vector<TFilaFB> filas;
  ASSERT_NO_THROW({
    TConexionFB c(acceso);
    filas = c.Consultar("select puerto, ter, tel from contactos", {}, true);
  });
  ASSERT_EQ(filas.size(), 1u);
  EXPECT_EQ(filas[0][0].texto, "COM3");
  EXPECT_EQ(filas[0][1].texto, "+34911000333");
  EXPECT_EQ(filas[0][2].texto, "600111222");
}

}  // namespace
