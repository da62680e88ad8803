#include "service/log/tflog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "common/prueba_ficheros.h"
#include "common/reloj_simulado.h"

namespace fs = std::filesystem;

class Log : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "Europe/Madrid", 1);
    tzset();
    reloj.Fijar(InstanteLocal(2019, 3, 14, 23, 59, 59));
    base = fs::path(::testing::TempDir()) /
           ("tflog_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(base);
    fs::create_directories(base);
  }
  fs::path base;
  TRelojSimulado reloj{TInstante{}};
};

// The folder that holds "logs" (a copy run by hand) or the logs folder itself
// (the package's /var/log/orbanza-nimbo): the same file name, made where asked.
TEST_F(Log, CarpetaBaseOCarpetaDeLogs) {
  const struct {
    const char* caso;
    std::function<std::unique_ptr<TFLog>(const fs::path&)> crear;
    fs::path fichero;
  } casos[] = {
      {"base", [&](const fs::path& b) { return std::make_unique<TFLog>("MAIN", b.string(), reloj); },
       fs::path("logs") / "2019-03-14_MAIN_log.txt"},
      {"base con barra", [&](const fs::path& b) { return std::make_unique<TFLog>("MAIN", b.string() + "/", reloj); },
       fs::path("logs") / "2019-03-14_MAIN_log.txt"},
      {"carpeta de logs",
       [&](const fs::path& b) { return std::make_unique<TFLog>("MAIN", TCarpetaLogs{(b / "var_log").string()}, reloj); },
       fs::path("var_log") / "2019-03-14_MAIN_log.txt"},
      {"carpeta de logs con barra",
       [&](const fs::path& b) {
         return std::make_unique<TFLog>("COM3", TCarpetaLogs{(b / "var_log").string() + "/"}, reloj);
       },
       fs::path("var_log") / "2019-03-14_COM3_log.txt"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.caso);
    fs::remove_all(base);
    fs::create_directories(base);
    auto log = c.crear(base);
    log->Add("x");
    EXPECT_EQ(LeerTodo(base / c.fichero), "[23:59:59] x\r\n");
    EXPECT_EQ(log->FicheroActual(), (base / c.fichero).string());
  }
}

TEST_F(Log, NombreFormatoYCarpetaCreada) {
  TFLog main("MAIN", base.string(), reloj);
  main.Add("SERVICIO CREADO");
  main.Add("");
  main.AddTab("x");
  main.Add("dos\nlineas");
  const fs::path f = base / "logs" / "2019-03-14_MAIN_log.txt";
  ASSERT_TRUE(fs::exists(f));
  EXPECT_EQ(LeerTodo(f),
            "[23:59:59] SERVICIO CREADO\r\n[23:59:59] \r\n[23:59:59] \tx\r\n[23:59:59] dos\nlineas\r\n");
}

TEST_F(Log, CambioDeDiaYFicheroActual) {
  TFLog envios("ENVÍOS", base.string(), reloj);
  EXPECT_EQ(envios.FicheroActual(), "");  // nothing written today yet
  envios.Add("a");
  const std::string ayer = (base / "logs" / "2019-03-14_ENVÍOS_log.txt").string();
  EXPECT_EQ(envios.FicheroActual(), ayer);
  reloj.Avanzar(std::chrono::seconds(2));  // 00:00:01 of the next day
  EXPECT_EQ(envios.FicheroActual(), "");    // yesterday's file is not today's
  envios.Add("b");
  EXPECT_EQ(LeerTodo(base / "logs" / "2019-03-15_ENVÍOS_log.txt"), "[00:00:01] b\r\n");
  EXPECT_EQ(LeerTodo(ayer), "[23:59:59] a\r\n");
}

TEST_F(Log, CarpetaBorradaDuranteElDiaSeRehace) {
  TFLog log("COM3", base.string(), reloj);
  log.Add("a");
  fs::remove_all(base / "logs");
  log.Add("b");
  EXPECT_EQ(LeerTodo(base / "logs" / "2019-03-14_COM3_log.txt"), "[23:59:59] b\r\n");
}

TEST_F(Log, FalloDeEscrituraLanzaError) {
  // A regular file where the logs folder should be: nothing can be created.
  std::ofstream(base / "logs") << "x";
  TFLog log("MAIN", base.string(), reloj);
  EXPECT_THROW(log.Add("a"), EErrorES);
  // The error handlers' form drops the failure.
  EXPECT_NO_THROW(log.AddSeguro("a"));
}

TEST_F(Log, AddSeguroEscribeComoAdd) {
  TFLog log("MAIN", base.string(), reloj);
  log.AddSeguro("Error en ServiceStop: x");
  EXPECT_EQ(LeerTodo(base / "logs" / "2019-03-14_MAIN_log.txt"), "[23:59:59] Error en ServiceStop: x\r\n");
}

TEST_F(Log, DosObjetosMismoFicheroNoMezclanLineas) {
  TFLog viejo("COM3", base.string(), reloj), nuevo("COM3", base.string(), reloj);
  const std::string largo(3000, 'x');
  std::vector<std::thread> hilos;
  for (TFLog* l : {&viejo, &nuevo})
    hilos.emplace_back([l, &largo] {
      for (int i = 0; i < 200; ++i) l->Add(largo);
    });
  for (auto& h : hilos) h.join();
  std::ifstream f(base / "logs" / "2019-03-14_COM3_log.txt", std::ios::binary);
  std::string linea;
  int n = 0;
  while (std::getline(f, linea)) {
    ++n;
    EXPECT_EQ(linea, "[23:59:59] " + largo + "\r");
  }
  EXPECT_EQ(n, 400);
}

// A link planted where today's file goes is not followed: the file it points
// at stays as it was.
TEST_F(Log, EnlacePlantadoNoSeSigue) {
  fs::create_directories(base / "logs");
  const fs::path victima = base / "victima.txt";
  std::ofstream(victima) << "intacto";
  fs::create_symlink(victima, base / "logs" / "2019-03-14_MAIN_log.txt");
  TFLog log("MAIN", base.string(), reloj);
  EXPECT_THROW(log.Add("a"), EErrorES);
  EXPECT_EQ(LeerTodo(victima), "intacto");
}

// A logs folder replaced by a link to another folder is neither written
// through nor read: nothing lands where it points, and there is no current
// file to send to a monitor.
TEST_F(Log, CarpetaCambiadaPorEnlaceNoSeSigue) {
  const fs::path otra = base / "otra";
  fs::create_directories(otra);
  for (const bool con_fichero : {false, true}) {
    fs::remove_all(base / "logs");
    if (con_fichero) std::ofstream(otra / "2019-03-14_MAIN_log.txt") << "ajeno\r\n";
    fs::create_directory_symlink(otra, base / "logs");
    TFLog log("MAIN", base.string(), reloj);
    EXPECT_THROW(log.Add("a"), EErrorES) << con_fichero;
    log.AddSeguro("b");
    EXPECT_EQ(log.FicheroActual(), "") << con_fichero;
    EXPECT_EQ(fs::exists(otra / "2019-03-14_MAIN_log.txt"), con_fichero);
    if (con_fichero) {
      EXPECT_EQ(LeerTodo(otra / "2019-03-14_MAIN_log.txt"), "ajeno\r\n");
    }
  }
  // A real folder again: written as ever.
  fs::remove(base / "logs");
  TFLog log("MAIN", base.string(), reloj);
  log.Add("c");
  EXPECT_EQ(LeerTodo(base / "logs" / "2019-03-14_MAIN_log.txt"), "[23:59:59] c\r\n");
}
