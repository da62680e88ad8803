#include "service/funciones_datos/diario.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/prueba_ficheros.h"
#include "service/funciones_datos/prueba_firebird.h"

namespace {


TLlamada Contacto(std::string puerto, std::string tel, std::string ter = "600000000") {
  return TLlamada{.puerto = std::move(puerto),
                  .telefono = std::move(tel),
                  .terminal = std::move(ter),
                  .fh = "3.5.2014 09:07:02.045",
                  .utc = 2};
}

}  // namespace

TEST(Diario, LineaIdaYVuelta) {
  struct Caso {
    std::string puerto, tel, ter;
  } casos[] = {
      {"COM3", "600111222", "611222333"},
      {"CO'M", "", ""},
      {"a\tb", "x\\y", "l\r\nm"},
      {"\\t", "\\", "\t\t"},
  };
  for (const auto& k : casos) {
    TLlamada c = Contacto(k.puerto, k.tel, k.ter);
    c.clave = "k1";
    const std::string l = TDiarioContactos::Linea(c);
    ASSERT_EQ(l.back(), '\n');
    EXPECT_EQ(l.find('\n'), l.size() - 1) << "una línea por contacto";
    TLlamada d;
    ASSERT_TRUE(TDiarioContactos::DeLinea(l.substr(0, l.size() - 1), d));
    EXPECT_EQ(d.clave, "k1");
    EXPECT_EQ(d.fh, c.fh);
    EXPECT_EQ(d.utc, 2);
    EXPECT_EQ(d.puerto, k.puerto);
    EXPECT_EQ(d.telefono, k.tel);
    EXPECT_EQ(d.terminal, k.ter);
  }
}

// Lines as a running service writes them today. Journals outlive the
// program that wrote them (a call kept before an upgrade is replayed after
// it), so the order of the fields and their escapes never change.
TEST(Diario, LineasEscritasPorElServicioSeLeenIgual) {
  const struct {
    const char* caso;
    std::string linea;
    std::string clave, fh;
    int utc;
    std::string puerto, ter, tel;
  } casos[] = {
      {"national caller", "1714723622045123-4242-7\t3.5.2014 09:07:02.045\t2\tCOM3\t611222333\t600111222",
       "1714723622045123-4242-7", "3.5.2014 09:07:02.045", 2, "COM3", "611222333", "600111222"},
      {"withheld caller, SIM without own number", "1-1-1\t31.12.2023 23:59:59.999\t-3\tCOM12\t\t", "1-1-1",
       "31.12.2023 23:59:59.999", -3, "COM12", "", ""},
      {"escapes", "k\\\\1\t1.1.2020 00:00:00.000\t0\ta\\tb\t\\r\\n\t+34\\\\600", "k\\1",
       "1.1.2020 00:00:00.000", 0, "a\tb", "\r\n", "+34\\600"},
  };
  TCarpetaPrueba carpeta;
  TDiarioContactos diario(carpeta.ruta() + "pendientes.txt");
  {
    std::ofstream f(diario.ruta(), std::ios::binary);
    for (const auto& k : casos) f << k.linea << "\n";
  }
  const auto leidos = diario.Leer();
  ASSERT_EQ(leidos.size(), std::size(casos));
  for (size_t i = 0; i < std::size(casos); ++i) {
    const auto& k = casos[i];
    SCOPED_TRACE(k.caso);
    const auto& d = leidos[i];
    EXPECT_EQ(d.clave, k.clave);
    EXPECT_EQ(d.fh, k.fh);
    EXPECT_EQ(d.utc, k.utc);
    EXPECT_EQ(d.puerto, k.puerto);
    EXPECT_EQ(d.terminal, k.ter);
    EXPECT_EQ(d.telefono, k.tel);
    EXPECT_EQ(TDiarioContactos::Linea(d), k.linea + "\n") << "written back byte for byte";
  }
}

TEST(Diario, LineasMalFormadasSeIgnoran) {
  TLlamada d;
  for (const char* l : {"", "k\t3.5.2014\tx\tCOM3\t1\t2", "k\tf\t1\tCOM3\t1", "\tf\t1\ta\tb\tc",
                        "k\tf\t1\ta\\q\tb\tc", "k\tf\t1\ta\tb\tc\td"})
    EXPECT_FALSE(TDiarioContactos::DeLinea(l, d)) << l;
}

TEST(Diario, AnotaLeeYQuitaEnOrden) {
  TCarpetaPrueba carpeta;
  TDiarioContactos diario(carpeta.ruta() + "pendientes.txt");
  EXPECT_TRUE(diario.Leer().empty());
  std::vector<TLlamada> anotados;
  for (int i = 0; i < 5; ++i) {
    auto c = Contacto("COM" + std::to_string(i), std::to_string(600000000 + i));
    diario.Anotar(c);
    anotados.push_back(c);
  }
  struct stat st;
  ASSERT_EQ(stat(diario.ruta().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the callers' numbers are private";

  auto leidos = diario.Leer();
  ASSERT_EQ(leidos.size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(leidos[i].clave, anotados[i].clave);
    EXPECT_EQ(leidos[i].puerto, anotados[i].puerto);
  }
  std::set<std::string> claves;
  for (auto& c : anotados) claves.insert(c.clave);
  EXPECT_EQ(claves.size(), 5u) << "keys are unique";

  diario.Quitar({anotados[0].clave, anotados[2].clave});
  leidos = diario.Leer();
  ASSERT_EQ(leidos.size(), 3u);
  EXPECT_EQ(leidos[0].puerto, "COM1");
  EXPECT_EQ(leidos[1].puerto, "COM3");
  EXPECT_EQ(leidos[2].puerto, "COM4");

  diario.Quitar({anotados[1].clave, anotados[3].clave, anotados[4].clave});
  EXPECT_TRUE(diario.Leer().empty());
  EXPECT_NE(stat(diario.ruta().c_str(), &st), 0) << "an empty journal leaves no file";
}

// Calls ringing together on many modems share the journal's flushes while
// the store removes the calls it has inserted: every call that Anotar
// returned for is in the journal exactly once until it is removed, none is
// lost to a flush or a rewrite running beside it.
TEST(Diario, AnotacionesSimultaneasYQuitarALaVez) {
  TCarpetaPrueba carpeta;
  TDiarioContactos diario(carpeta.ruta() + "pendientes.txt");
  constexpr int kHilos = 16, kPorHilo = 40;
  std::mutex cerrojo;  // guards anotadas
  std::vector<std::string> anotadas;
  std::atomic<bool> fin{false};
  std::set<std::string> quitadas;
  std::thread quitador([&] {
    while (!fin) {
      std::set<std::string> lote;
      {
        std::lock_guard<std::mutex> l(cerrojo);
        for (size_t i = quitadas.size(); i < anotadas.size() && lote.size() < 7; ++i) lote.insert(anotadas[i]);
      }
      diario.Quitar(lote);
      {
        std::lock_guard<std::mutex> l(cerrojo);
        quitadas.insert(lote.begin(), lote.end());
      }
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> hilos;
  for (int h = 0; h < kHilos; ++h) {
    hilos.emplace_back([&, h] {
      for (int i = 0; i < kPorHilo; ++i) {
        auto c = Contacto("COM" + std::to_string(h + 3), std::to_string(600000000 + h * 1000 + i));
        diario.Anotar(c);
        std::lock_guard<std::mutex> l(cerrojo);
        anotadas.push_back(c.clave);
      }
    });
  }
  for (auto& t : hilos) t.join();
  fin = true;
  quitador.join();
  std::set<std::string> esperadas(anotadas.begin(), anotadas.end());
  ASSERT_EQ(esperadas.size(), static_cast<size_t>(kHilos * kPorHilo));
  for (const auto& q : quitadas) esperadas.erase(q);
  std::multiset<std::string> leidas;
  for (const auto& c : diario.Leer()) leidas.insert(c.clave);
  EXPECT_EQ(leidas, std::multiset<std::string>(esperadas.begin(), esperadas.end()));
  EXPECT_GT(quitadas.size(), 0u);
}

TEST(Diario, LineaCortadaPorUnaCaidaNoSeTraga) {
  TCarpetaPrueba carpeta;
  TDiarioContactos diario(carpeta.ruta() + "pendientes.txt");
  auto a = Contacto("COM3", "600000001");
  diario.Anotar(a);
  {  // a crash in the middle of the next write
    std::ofstream f(diario.ruta(), std::ios::app | std::ios::binary);
    f << "123-4-5\t3.5.2014 09:0";
  }
  ASSERT_EQ(diario.Leer().size(), 1u);
  auto b = Contacto("COM4", "600000002");
  diario.Anotar(b);
  const auto leidos = diario.Leer();
  ASSERT_EQ(leidos.size(), 2u) << LeerTodo(diario.ruta());
  EXPECT_EQ(leidos[0].clave, a.clave);
  EXPECT_EQ(leidos[1].clave, b.clave);
}

TEST(Diario, CarpetaInexistenteFalla) {
  TDiarioContactos diario("/proc/version/pendientes.txt");
  auto c = Contacto("COM3", "1");
  EXPECT_THROW(diario.Anotar(c), EErrorDiario);
}

// A link planted in place of the journal (or of its rewrite's temporary
// file) is not followed: the file it points at stays as it was.
TEST(Diario, EnlacePlantadoNoSeSigue) {
  const std::string dir = ::testing::TempDir() + "diario_enlace_" + std::to_string(getpid());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string victima = dir + "/victima.txt";
  std::ofstream(victima) << "intacto";
  const std::string ruta = dir + "/contactos_pendientes.txt";
  std::filesystem::create_symlink(victima, ruta);
  TDiarioContactos diario(ruta);
  auto c = Contacto("COM3", "1");
  EXPECT_THROW(diario.Anotar(c), EErrorDiario);
  EXPECT_EQ(LeerTodo(victima), "intacto");
  std::filesystem::remove_all(dir);
}

// The journal keeps its file open from one call to the next; whatever
// happens to the file between two calls, the next call lands in the file of
// that name and reads back with the calls still kept.
TEST(Diario, ElFicheroCambiadoEntreDosLlamadas) {
  namespace fs = std::filesystem;
  struct {
    const char* que;
    std::function<void(TDiarioContactos& d, const std::string& clave)> cambiar;
    size_t quedan;  // calls of before still kept
  } casos[] = {
      {"removed by hand", [](TDiarioContactos& d, const std::string&) { fs::remove(d.ruta()); }, 0},
      {"replaced by a copy (an editor's save)",
       [](TDiarioContactos& d, const std::string&) {
         fs::copy_file(d.ruta(), d.ruta() + ".copia");
         fs::rename(d.ruta() + ".copia", d.ruta());
       },
       1},
      {"emptied by a Quitar of every call", [](TDiarioContactos& d, const std::string& clave) { d.Quitar({clave}); },
       0},
      {"left alone", [](TDiarioContactos&, const std::string&) {}, 1},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.que);
    TCarpetaPrueba carpeta;
    TDiarioContactos diario(carpeta.ruta() + "pendientes.txt");
    auto a = Contacto("COM3", "600000001");
    diario.Anotar(a);
    c.cambiar(diario, a.clave);
    auto b = Contacto("COM4", "600000002");
    diario.Anotar(b);
    const auto leidos = diario.Leer();
    ASSERT_EQ(leidos.size(), c.quedan + 1) << LeerTodo(diario.ruta());
    EXPECT_EQ(leidos.back().clave, b.clave);
    if (c.quedan) {
      EXPECT_EQ(leidos.front().clave, a.clave);
    }
    // And a Quitar of the new one leaves the older as it was.
    diario.Quitar({b.clave});
    EXPECT_EQ(diario.Leer().size(), c.quedan);
  }
}
