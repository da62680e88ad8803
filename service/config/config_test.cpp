#include "service/config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "common/prueba_ficheros.h"
#include "service/config/fichero_ini.h"
#include "service/log/tflog.h"

namespace fs = std::filesystem;

class Config : public ::testing::Test {
 protected:
  // Each test has its own folder, its log included: ctest runs tests of this
  // fixture side by side.
  static fs::path CarpetaDelCaso() {
    return fs::path(::testing::TempDir()) /
           ("config_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
            std::to_string(getpid()));
  }
  void SetUp() override {
    fs::create_directories(dir);
    ruta = (dir / "_OrbServNimbo.ini").string();
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::remove_all(dir_log, ec);
  }
  void Escribir(const std::string& texto) { std::ofstream(ruta, std::ios::binary) << texto; }
  std::string Contenido() { return LeerTodo(ruta); }
  std::string Log() {
    const std::string f = flog.FicheroActual();
    return f.empty() ? "" : LeerTodo(f);
  }
  fs::path dir = CarpetaDelCaso();
  fs::path dir_log = fs::path(dir.string() + "_log");
  std::string ruta;
  TFLog flog{"MAIN", dir_log.string()};
  TAlmacenConfig Almacen() { return TAlmacenConfig(ruta, &flog, [] { return "2.3.4"; }); }
};

TEST_F(Config, FicheroNuevoQuedaCompletoTrasLasLecturas) {
  auto c = Almacen();
  EXPECT_EQ(c.LeerNSerie(), "");
  EXPECT_EQ(c.LeerEmailAlertas(), "");
  EXPECT_FALSE(c.LeerRevisarBBDD());
  EXPECT_EQ(c.LeerVersionAnterior(), "");
  TConfigModem m;
  c.LeerConfigModem(m);
  EXPECT_EQ(m, ConfigModemPorDefecto());
  std::vector<std::string> lista{"basura"};
  c.LeerPuertosExcluir(lista);
  EXPECT_TRUE(lista.empty());
  EXPECT_EQ(c.LeerMaxIntentos(), 10);

  TFicheroIni ini(ruta);
  const std::pair<const char*, const char*> general[] = {
      {"nserie", ""}, {"email", ""}, {"revisar_bbdd", "0"}, {"version", "2.3.4"}};
  for (auto [k, v] : general) EXPECT_EQ(ini.Leer("general", k).value_or("?"), v) << k;
  const std::pair<const char*, const char*> modem[] = {
      {"debug", "0"}, {"check_sim", "1"}, {"max_intentos_conexion", "5"},
      {"comm_baudios", "115200"}, {"intervalo_aut", "750"}, {"retardo_at", "550"},
      {"plazo_sms", "16"}, {"check_control_cobertura", "0"}, {"mincobertura", "5"},
      {"minutos_cobertura", "4"}, {"check_no_creg", "0"}, {"Check_reconex", "1"},
      {"Check_rx_mensajes", "0"}, {"check_nodesvios", "1"}, {"Check_descolgar", "0"},
      {"segundos_sim", "180"}, {"retardo_colgar", "0"}, {"puertos_excluir", "COM1"}};
  for (auto [k, v] : modem) EXPECT_EQ(ini.Leer("modem", k).value_or("?"), v) << k;
  EXPECT_EQ(ini.Leer("envio", "max_intentos").value_or("?"), "10");
  // Later reads of the exclusion list see the written COM1.
  c.LeerPuertosExcluir(lista);
  EXPECT_EQ(lista, std::vector<std::string>{"COM1"});
}

TEST_F(Config, NSerie) {
  const std::pair<const char*, const char*> casos[] = {
      {"AB12", "ab12"}, {"ABC", ""}, {"ABCDE", ""}, {"", ""}, {"ñ12", ""}, {"Ñ123", "Ñ123"}};
  for (auto [guardado, leido] : casos) {
    Escribir(std::string("[GENERAL]\nNSERIE=") + guardado + "\n");
    EXPECT_EQ(Almacen().LeerNSerie(), leido) << guardado;
  }
}

TEST_F(Config, MaxIntentos) {
  const std::pair<const char*, int> casos[] = {{"0", 10}, {"-3", 10}, {"diez", 10}, {"1", 1}, {"", 10}};
  for (auto [guardado, leido] : casos) {
    Escribir(std::string("[envio]\nmax_intentos=") + guardado + "\n");
    EXPECT_EQ(Almacen().LeerMaxIntentos(), leido) << guardado;
  }
}

TEST_F(Config, PuertosExcluir) {
  const std::pair<const char*, std::vector<std::string>> casos[] = {
      {"com3; COM4 ,com5", {"COM3", "COM4", "COM5"}},
      {"COM3,,COM4", {"COM3", "", "COM4"}},
      {"COM3 COM4", {"COM3 COM4"}},
  };
  for (const auto& [guardado, lista] : casos) {
    Escribir(std::string("[modem]\npuertos_excluir=") + guardado + "\n");
    std::vector<std::string> l;
    Almacen().LeerPuertosExcluir(l);
    EXPECT_EQ(l, lista) << guardado;
  }
  EXPECT_EQ(TAlmacenConfig::TextoListaComas({"COM3", "COM 4", "", "a\"b"}),
            "COM3,\"COM 4\",,\"a\"\"b\"");
}

TEST_F(Config, RevisarBBDDSeSirveUnaVez) {
  Escribir("[general]\nrevisar_bbdd=1\n");
  auto c = Almacen();
  EXPECT_TRUE(c.LeerRevisarBBDD());
  EXPECT_FALSE(c.LeerRevisarBBDD());
}

TEST_F(Config, SeccionModemAntigua) {
  // Every key but retardo_colgar: only that key is added.
  const std::string antiguo =
      "[modem]\ndebug=1\ncheck_sim=0\nmax_intentos_conexion=3\ncomm_baudios=9600\n"
      "intervalo_aut=800\nretardo_at=600\nplazo_sms=20\ncheck_control_cobertura=1\n"
      "mincobertura=10\nminutos_cobertura=2\ncheck_no_creg=1\nCheck_reconex=0\n"
      "Check_rx_mensajes=1\ncheck_nodesvios=0\nCheck_descolgar=1\nsegundos_sim=60\n";
  Escribir(antiguo);
  TConfigModem m;
  Almacen().LeerConfigModem(m);
  EXPECT_TRUE(m.debug && m.check_no_creg && m.Check_descolgar && !m.Check_reconex);
  EXPECT_EQ(m.comm_baudios, 9600);
  EXPECT_EQ(m.segundos_sim, 60);
  EXPECT_EQ(Contenido(), antiguo + "retardo_colgar=0\n");
}

TEST_F(Config, SeccionModemSinDebugSeCompleta) {
  Escribir("[modem]\ncomm_baudios=9600\nintervalo_aut=yes\ncheck_sim=true\n");
  TConfigModem m;
  Almacen().LeerConfigModem(m);
  EXPECT_EQ(m.comm_baudios, 9600);
  EXPECT_EQ(m.intervalo_aut, 750);  // a word reads as the default
  EXPECT_TRUE(m.check_sim);         // "true" is not an integer: default
  TFicheroIni ini(ruta);
  EXPECT_EQ(ini.Leer("modem", "comm_baudios").value_or(""), "9600");
  EXPECT_EQ(ini.Leer("modem", "intervalo_aut").value_or(""), "750");
  EXPECT_EQ(ini.Leer("modem", "debug").value_or(""), "0");
  EXPECT_EQ(ini.Leer("modem", "retardo_colgar").value_or(""), "0");
}

TEST_F(Config, FicheroConBasuraYClavesDuplicadas) {
  Escribir("esto no es un ini\n\x01\x02\n[general\nnserie=zz\n[envio]\nmax_intentos=3\n"
           "max_intentos=4\n=sin clave\n[modem]\nretardo_at=abc\n");
  auto c = Almacen();
  EXPECT_EQ(c.LeerMaxIntentos(), 4);  // the last of duplicated keys wins
  TConfigModem m;
  c.LeerConfigModem(m);
  EXPECT_EQ(m.retardo_at, 550);
  EXPECT_EQ(c.LeerNSerie(), "");
}

TEST_F(Config, ValorConSaltoDeLineaNoCreaClaves) {
  auto c = Almacen();
  c.GrabarEmailAlertas("a@b.c\r\n[envio]\nmax_intentos=1");
  EXPECT_EQ(c.LeerMaxIntentos(), 10);
  EXPECT_EQ(c.LeerEmailAlertas(), "a@b.c  [envio] max_intentos=1");
}

TEST_F(Config, GrabadoresGuardanSinComprobar) {
  auto c = Almacen();
  c.GrabarNSerie("abcdef");
  c.GrabarMaxIntentos(-2);
  c.GrabarPuertosExcluir("com3;com4");
  TFicheroIni ini(ruta);
  EXPECT_EQ(ini.Leer("general", "nserie").value_or(""), "abcdef");
  EXPECT_EQ(ini.Leer("envio", "max_intentos").value_or(""), "-2");
  EXPECT_EQ(ini.Leer("modem", "puertos_excluir").value_or(""), "com3;com4");
}

// Files left broken by hand: a section line without "]" and a NUL byte.
// Writing a key keeps every other key where a reader finds it, the keys
// after a broken section line stay unread as they were, and the file does
// not grow from one write to the next.
TEST_F(Config, EscribirEnFicheroRotoNoCambiaLoDemas) {
  struct TCasoRoto {
    const char* nombre;
    std::string texto;
    std::vector<std::pair<std::string, std::string>> visibles;  // "seccion/clave", value
    std::vector<std::string> invisibles;
  };
  const std::vector<TCasoRoto> casos = {
      {"seccion_sin_cerrar", "[general\nnserie=zz\nemail=q\n[envio]\nmax_intentos=3\n",
       {{"envio/max_intentos", "3"}}, {"general/nserie", "general/email"}},
      {"seccion_sin_cerrar_con_blancos", "[envio]\nmax_intentos=3\n  [modem \r\nretardo_at=5\r\n",
       {{"envio/max_intentos", "3"}}, {"modem/retardo_at"}},
      // The reader skips line breaks after "[": this section is closed.
      {"corchete_en_su_linea", "[\nmodem]\nretardo_at=5\n[\ngeneral\nnserie=zz\n",
       {{"modem/retardo_at", "5"}}, {"general/nserie"}},
      {"utf8_con_marca", "\xEF\xBB\xBF[general\nnserie=zz\n[envio]\nmax_intentos=3\n",
       {{"envio/max_intentos", "3"}}, {"general/nserie"}},
      // A mark left in the middle of the file belongs to the key that follows
      // it; written out first, it must not be taken for the file's own mark.
      {"marca_utf8_en_medio", "sin igual\n\xEF\xBB\xBF" "clave=1\n[envio]\nmax_intentos=3\n",
       {{"/\xEF\xBB\xBF" "clave", "1"}, {"envio/max_intentos", "3"}}, {"/clave"}},
      {"nul_en_medio", std::string("[envio]\nmax_intentos=3\n\0\n[modem]\nretardo_at=5\n", 46),
       {{"envio/max_intentos", "3"}, {"modem/retardo_at", "5"}}, {}},
      {"nul_en_un_valor", std::string("[general]\nnserie=A\0B\nemail=c@d.es\n", 34),
       {{"general/nserie", "A B"}, {"general/email", "c@d.es"}}, {}},
  };
  for (const auto& c : casos) {
    Escribir(c.texto);
    TFicheroIni ini(ruta);
    std::string anterior;
    for (int vez = 0; vez < 3; ++vez) {
      ini.Escribir("otra", "clave", "1");
      for (const auto& [nombre, valor] : c.visibles) {
        const size_t barra = nombre.find('/');
        EXPECT_EQ(ini.Leer(nombre.substr(0, barra), nombre.substr(barra + 1)).value_or("-"), valor)
            << c.nombre << " " << nombre;
      }
      for (const auto& nombre : c.invisibles) {
        const size_t barra = nombre.find('/');
        EXPECT_FALSE(ini.Leer(nombre.substr(0, barra), nombre.substr(barra + 1)).has_value())
            << c.nombre << " " << nombre;
      }
      EXPECT_EQ(ini.Leer("otra", "clave").value_or("-"), "1") << c.nombre;
      if (vez > 0) {
        EXPECT_EQ(Contenido(), anterior) << c.nombre;
      }
      anterior = Contenido();
    }
  }
}

TEST_F(Config, FicheroDeSoloLectura) {
  Escribir("[envio]\nmax_intentos=7\n");
  chmod(ruta.c_str(), 0444);
  auto c = Almacen();
  c.GrabarMaxIntentos(3);
  EXPECT_EQ(c.LeerMaxIntentos(), 7);
  EXPECT_NE(Log().find("Error en GrabarMaxIntentos: "), std::string::npos);
  // A reader that has to write a missing key fails towards its caller.
  EXPECT_THROW(c.LeerNSerie(), EErrorConfig);
  chmod(ruta.c_str(), 0644);
}

// The control pass writes revisar_bbdd=0 at every turn: the same value again
// leaves the file as it is (the rewrite goes through a new file, so a new
// inode shows one), even a read-only one; a new value is written.
TEST_F(Config, MismoValorNoReescribeElFichero) {
  Escribir("[general]\nrevisar_bbdd=0\nnserie=A B\n");
  const auto Inodo = [&] {
    struct stat st {};
    EXPECT_EQ(stat(ruta.c_str(), &st), 0);
    return st.st_ino;
  };
  TFicheroIni ini(ruta);
  const auto inodo = Inodo();
  ini.Escribir("general", "revisar_bbdd", "0");
  ini.Escribir("GENERAL", "NSerie", "A\nB");  // line breaks are written as blanks
  EXPECT_EQ(Inodo(), inodo);
  chmod(ruta.c_str(), 0444);
  EXPECT_NO_THROW(ini.Escribir("general", "revisar_bbdd", "0"));
  EXPECT_THROW(ini.Escribir("general", "revisar_bbdd", "1"), EErrorConfig);
  chmod(ruta.c_str(), 0644);
  ini.Escribir("general", "revisar_bbdd", "1");
  EXPECT_NE(Inodo(), inodo);
  EXPECT_EQ(ini.Leer("general", "revisar_bbdd").value_or(""), "1");
  EXPECT_EQ(ini.Leer("general", "nserie").value_or(""), "A B");
}

TEST_F(Config, AccesosConcurrentesNoPierdenClaves) {
  auto c = Almacen();
  std::vector<std::thread> hilos;
  for (int h = 0; h < 4; ++h)
    hilos.emplace_back([&, h] {
      TFicheroIni ini(ruta);
      for (int i = 0; i < 50; ++i) ini.Escribir("general", "k" + std::to_string(h), std::to_string(i));
    });
  for (auto& h : hilos) h.join();
  TFicheroIni ini(ruta);
  for (int h = 0; h < 4; ++h) EXPECT_EQ(ini.Leer("general", "k" + std::to_string(h)).value_or(""), "49");
}

TEST_F(Config, VelocidadNoValidaSeAnotaUnaVezYUsaLaDeDefecto) {
  const struct {
    const char* valor;
    int esperado;
    bool anotado;
  } casos[] = {{"-1", 115200, true},   {"0", 115200, true},   {"rapido", 115200, true},
               {"", 115200, true},     {"9600", 9600, false}, {"14400", 14400, false},
               {" 250000 ", 250000, false}};
  for (const auto& c : casos) {
    fs::remove_all(dir_log / "logs");
    Escribir(std::string("[modem]\ndebug=0\ncomm_baudios=") + c.valor + "\n");
    auto almacen = Almacen();
    TConfigModem m;
    // The settings are read at every control pass: one line, not one per read.
    for (int i = 0; i < 3; ++i) almacen.LeerConfigModem(m);
    EXPECT_EQ(m.comm_baudios, c.esperado) << c.valor;
    const std::string log = Log();
    size_t veces = 0;
    for (auto p = log.find("comm_baudios"); p != std::string::npos; p = log.find("comm_baudios", p + 1)) ++veces;
    EXPECT_EQ(veces, c.anotado ? 1u : 0u) << c.valor << "\n" << log;
    if (c.anotado) {
      EXPECT_NE(log.find(std::string("Valor no válido en la clave comm_baudios de la sección modem: \"") +
                         c.valor + "\". Se usa 115200"),
                std::string::npos)
          << log;
    }
    // The file keeps what the operator wrote.
    std::string valor = c.valor;
    while (!valor.empty() && valor.front() == ' ') valor.erase(0, 1);
    while (!valor.empty() && valor.back() == ' ') valor.pop_back();
    EXPECT_NE(Contenido().find("comm_baudios=" + valor + "\n"), std::string::npos) << c.valor;
  }
}

// A link planted where the rewrite's temporary file goes is not followed:
// the write fails, the file it points at and the settings stay as they were.
TEST_F(Config, EnlacePlantadoNoSeSigue) {
  Escribir("[envio]\nmax_intentos=7\n");
  const fs::path victima = dir / "victima.txt";
  std::ofstream(victima) << "intacto";
  fs::create_symlink(victima, ruta + ".tmp");
  auto c = Almacen();
  c.GrabarMaxIntentos(3);
  EXPECT_EQ(LeerTodo(victima), "intacto");
  EXPECT_EQ(c.LeerMaxIntentos(), 7);
  EXPECT_NE(Log().find("Error en GrabarMaxIntentos: "), std::string::npos);
}

// A file read once is not loaded again while nobody touches it; whatever
// touches it is seen at the next read, even a change of the same size
// within the file system's clock tick, or one whose times were set back.
TEST(FicheroIni, UnCambioSeVeSiempreEnLaLecturaSiguiente) {
  const fs::path dir = fs::path(::testing::TempDir()) / ("fichero_ini_" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string ruta = (dir / "x.ini").string();
  const auto escribir = [&](const std::string& texto) { std::ofstream(ruta, std::ios::trunc) << texto; };
  const timespec ayer[2] = {{time(nullptr) - 86400, 0}, {time(nullptr) - 86400, 0}};
  struct {
    const char* que;
    std::function<void()> cambiar;
    std::optional<std::string> esperado;
  } casos[] = {
      {"same size, at once", [&] { escribir("[a]\nk=2\n"); }, "2"},
      {"same size, its times set back to the old ones",
       [&] {
         escribir("[a]\nk=3\n");
         utimensat(AT_FDCWD, ruta.c_str(), ayer, 0);
       },
       "3"},
      {"replaced by rename",
       [&] {
         std::ofstream((dir / "y.ini").string()) << "[a]\nk=44\n";
         fs::rename(dir / "y.ini", ruta);
       },
       "44"},
      {"removed", [&] { fs::remove(ruta); }, std::nullopt},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.que);
    escribir("[a]\nk=1\n");
    // A day old: the store may keep it.
    ASSERT_EQ(utimensat(AT_FDCWD, ruta.c_str(), ayer, 0), 0);
    TFicheroIni ini(ruta);
    EXPECT_EQ(ini.Leer("a", "k"), std::optional<std::string>("1"));
    EXPECT_EQ(ini.Leer("a", "k"), std::optional<std::string>("1"));
    c.cambiar();
    EXPECT_EQ(ini.Leer("a", "k"), c.esperado);
    EXPECT_EQ(TFicheroIni(ruta).Leer("a", "k"), c.esperado) << "another reader of the same file";
  }
  fs::remove_all(dir);
}

// What is written goes through a new file of the original's mode: a file
// left behind by an earlier write, with a wider mode, never holds the new
// contents (a key written into despliegue.ini is never readable by others).
TEST_F(Config, EscrituraNuncaPorUnFicheroMasAbierto) {
  const std::filesystem::path p = std::filesystem::path(ruta).parent_path() / "secreto.ini";
  std::ofstream(p) << "[red]\nmonitores=\n";
  std::filesystem::permissions(p, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const std::filesystem::path tmp = p.string() + ".tmp";
  std::ofstream(tmp) << "resto";
  std::filesystem::permissions(tmp, std::filesystem::perms::all);
  TFicheroIni ini(p.string());
  ini.Escribir("red", "clave", std::string(64, 'a'));
  EXPECT_EQ(std::filesystem::status(p).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_FALSE(std::filesystem::exists(tmp));
  EXPECT_EQ(ini.Leer("red", "clave").value_or(""), std::string(64, 'a'));
}
