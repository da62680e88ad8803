// Calls that arrive while the disk of data.fdb and of the journal is full.
//
// The folder of the database is a small tmpfs mounted in a private mount
// namespace of this test process (made in main, before any thread starts, so
// that the embedded engine's threads see the same mounts). The logs lie on
// another folder, which is not full.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "common/fechas.h"
#include "common/prueba_ficheros.h"
#include "common/reloj_simulado.h"
#include "service/funciones_datos/base_datos_firebird.h"
#include "service/funciones_datos/prueba_firebird.h"
#include "service/log/tflog.h"

namespace {

// Empty when this process has its own mount namespace, else why not.
std::string g_sin_espacio_propio = "no preparado";

std::string PrepararEspacioPropio() {
  if (unshare(CLONE_NEWNS) != 0)
    return std::string("unshare(CLONE_NEWNS) no permitido: ") + std::strerror(errno);
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("no se pueden hacer privados los montajes: ") + std::strerror(errno);
  return "";
}


off_t Tamano(const std::string& ruta) {
  struct stat st;
  return stat(ruta.c_str(), &st) == 0 ? st.st_size : -1;
}

bool Existe(const std::string& ruta) { return access(ruta.c_str(), F_OK) == 0; }

// "... values ('COM3', 'fh', '611', 'TEL', utc)" -> TEL
std::string TelDeError(const std::string& linea) {
  const std::string marca = "', '611', '";
  const auto p = linea.find(marca);
  if (p == std::string::npos) return "";
  const auto ini = p + marca.size();
  const auto fin = linea.find('\'', ini);
  return fin == std::string::npos ? "" : linea.substr(ini, fin - ini);
}

class DiscoLleno : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_sin_espacio_propio.empty()) GTEST_SKIP() << g_sin_espacio_propio;
    if (mount("tmpfs", disco.ruta().c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
              "size=16m,mode=0777") != 0)
      GTEST_SKIP() << "no se puede montar un tmpfs en " << disco.ruta() << ": "
                   << std::strerror(errno);
    montado = true;
    flog = std::make_unique<TFLog>("MAIN", fuera.ruta(), reloj);
    log_modem = std::make_unique<TFLog>("COM3", fuera.ruta(), reloj);
    bd = std::make_unique<TBaseDatosFirebird>(disco.ruta() + "data.fdb", *flog,
                                              [] { return PasswordPruebas(); }, reloj);
    bd->modo = [] { return TModoAccesoFB::embebido; };
    bd->alerta = [this](const std::string& t) { alertas.push_back(t); };
  }
  void TearDown() override {
    bd.reset();
    if (montado) umount2(disco.ruta().c_str(), MNT_DETACH);
  }

  // Fills the tmpfs until a write fails with ENOSPC.
  void Llenar() {
    const int fd = open(relleno().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const std::string bloque(65536, 'x');
    int error = 0;
    for (;;) {
      const ssize_t n = write(fd, bloque.data(), bloque.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        error = errno;
        break;
      }
    }
    close(fd);
    ASSERT_EQ(error, ENOSPC) << std::strerror(error);
    // Nothing more fits: a new file cannot take a single byte.
    const std::string sonda = disco.ruta() + "sonda";
    const int s = open(sonda.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(s, 0) << std::strerror(errno);
    EXPECT_EQ(write(s, "x", 1), -1);
    EXPECT_EQ(errno, ENOSPC);
    close(s);
    unlink(sonda.c_str());
  }
  std::string relleno() const { return disco.ruta() + "relleno"; }

  // Uses up the free pages that data.fdb already holds (the engine grows the
  // file ahead of need) and the room left in the pages of CONTACTOS, so that
  // the next call needs a page the disk cannot give. Rows of the table
  // RELLENO and calls with TEL "relleno". Batches first, for speed; then
  // single rows, since a failed batch gives back the pages it had taken.
  void LlenarBaseDatos() {
    const std::string grande = "insert into relleno values (rpad('', 4000, 'x'))";
    const std::string llamada =
        "insert into contactos (puerto, fh, ter, tel, utc) "
        "values ('R', current_timestamp, '0', 'relleno', 0)";
    const std::pair<std::string, int> fases[] = {{grande, 50}, {grande, 1}, {llamada, 200},
                                                 {llamada, 1}};
    for (const auto& [insercion, filas] : fases) {
      const std::string sql = "execute block as declare i int = 0; begin while (i < " +
                              std::to_string(filas) + ") do begin " + insercion +
                              "; i = i + 1; end end";
      for (int lotes = 0;; ++lotes) {
        ASSERT_LT(lotes, 5000) << "data.fdb never filled up";
        try {
          bd->Conectar()->Ejecutar(sql);
        } catch (const EErrorBD& e) {
          ASSERT_NE(std::string(e.what()).find("No space left on device"), std::string::npos)
              << e.what();
          break;
        }
      }
    }
  }

  std::vector<std::string> Telefonos() {
    std::vector<std::string> r;
    const char* sql = "select tel from contactos where tel <> 'relleno' order by id";
    for (const auto& f : bd->Conectar()->Consultar(sql, {}, true)) r.push_back(f[0].texto);
    return r;
  }
  std::string LogModem() {
    const std::string f = log_modem->FicheroActual();
    return f.empty() ? std::string() : LeerTodo(f);
  }

  TCarpetaPrueba disco, fuera;
  bool montado = false;
  TRelojSimulado reloj{InstanteLocal(2014, 5, 3, 9, 7, 2, 45)};
  std::unique_ptr<TFLog> flog, log_modem;
  std::unique_ptr<TBaseDatosFirebird> bd;
  std::vector<std::string> alertas;
};

}  // namespace

TEST_F(DiscoLleno, LlamadasConElDiscoLleno) {
  // A first call kept while the database does not exist yet: the journal then
  // holds part of a block, so that some of the calls below still fit in it,
  // one is cut at the block's end and the rest find no room at all.
  EXPECT_FALSE(bd->GrabarLectura("COM3", "600000000", "611", *log_modem));
  ASSERT_EQ(bd->Diario().Leer().size(), 1u) << LogModem();
  ASSERT_TRUE(bd->CrearBD());
  bd->CompruebaTablas();
  ASSERT_TRUE(bd->CompruebaConexion());
  ASSERT_TRUE(Telefonos().empty());
  bd->Conectar()->Ejecutar("create table relleno (x varchar(4000) character set octets)");

  ASSERT_NO_FATAL_FAILURE(Llenar());
  ASSERT_NO_FATAL_FAILURE(LlenarBaseDatos());
  EXPECT_NO_THROW(bd->CompruebaConexion());
  EXPECT_NO_THROW(bd->CompruebaTablas());

  // Calls the journal took, and calls kept in memory as nothing on disk took them.
  std::set<std::string> guardados{"600000000"}, en_memoria;
  int grabados = 0;
  for (int i = 1; i <= 90; ++i) {
    reloj.Avanzar(milliseconds(7));
    const std::string tel = "6" + std::string(8 - std::to_string(i).size(), '0') +
                            std::to_string(i) + "123456789";  // 18 digits
    const std::string log_antes = LogModem();
    const off_t tam_antes = Tamano(bd->RutaDiario());
    const bool ok = bd->GrabarLectura("COM3", tel, "611", *log_modem);
    const std::string nuevo = LogModem().substr(log_antes.size());
    const off_t tam = Tamano(bd->RutaDiario());
    if (ok) {
      ++grabados;  // it fitted in a page the file already had
      EXPECT_EQ(nuevo, "") << tel;
      EXPECT_EQ(tam, tam_antes) << tel;
      continue;
    }
    ASSERT_NE(nuevo.find("] Error en GrabarLectura: "), std::string::npos) << nuevo;
    EXPECT_EQ(TelDeError(nuevo), tel) << nuevo;
    const bool guardado = nuevo.find("] Contacto guardado en \"" + bd->RutaDiario() + "\"") !=
                          std::string::npos;
    const bool fallo = nuevo.find("] Error en GrabarLectura -> Diario: ") != std::string::npos;
    ASSERT_NE(guardado, fallo) << "exactly one of the two lines: " << nuevo;
    if (guardado) {
      guardados.insert(tel);
      EXPECT_GT(tam, tam_antes) << tel;
      const auto leidos = bd->Diario().Leer();
      ASSERT_FALSE(leidos.empty());
      EXPECT_EQ(leidos.back().telefono, tel);
      const std::string todo = LeerTodo(bd->RutaDiario());
      EXPECT_EQ(todo.back(), '\n');
    } else {
      en_memoria.insert(tel);
      // Kept in memory, and the log says so: the journal is as it was, with
      // no piece of the call that a later pass could take for a call.
      EXPECT_EQ(tam, tam_antes) << tel << " " << nuevo;
      EXPECT_NE(nuevo.find("] Contacto guardado en memoria hasta que el disco lo admita (" +
                           std::to_string(en_memoria.size()) + " en memoria)"),
                std::string::npos)
          << nuevo;
      EXPECT_EQ(bd->LlamadasEnMemoria(), en_memoria.size());
    }
  }
  EXPECT_EQ(grabados, 0) << "a full disk took some calls";
  EXPECT_GT(guardados.size(), 1u) << "some calls fit in the journal's last block";
  EXPECT_FALSE(en_memoria.empty()) << "later calls find the journal's disk full";
  // Said once by an alert, and in the main log for each call.
  EXPECT_EQ(alertas.size(), 1u);
  {
    const std::string main_log = LeerTodo(flog->FicheroActual());
    size_t n = 0;
    for (size_t p = main_log.find("] COM3: Contacto guardado en memoria"); p != std::string::npos;
         p = main_log.find("] COM3: Contacto guardado en memoria", p + 1))
      ++n;
    EXPECT_EQ(n, en_memoria.size());
  }
  {
    std::set<std::string> en_diario;
    for (const auto& c : bd->Diario().Leer()) en_diario.insert(c.telefono);
    EXPECT_EQ(en_diario, guardados);
  }

  // A control pass while the disk is still full loses nothing.
  EXPECT_NO_THROW(bd->VolcarPendientes());
  const auto insertados_lleno = Telefonos();
  EXPECT_EQ(bd->Diario().Leer().size() + insertados_lleno.size() + bd->LlamadasEnMemoria(),
            guardados.size() + en_memoria.size());

  // Space comes back.
  ASSERT_EQ(unlink(relleno().c_str()), 0);
  reloj.Avanzar(milliseconds(1000));
  // A call kept after that (the database unreachable for another reason)
  // must come out whole, and no piece of an earlier one with it.
  TLlamada otra{.puerto = "COM3",
                .telefono = "688888888",
                .terminal = "611",
                .fh = FormatearFecha("d.m.yyyy HH:nn:ss.zzz", reloj.Ahora())};
  bd->Diario().Anotar(otra);
  guardados.insert(otra.telefono);
  EXPECT_EQ(bd->Diario().Leer().size(), guardados.size() - insertados_lleno.size());
  reloj.Avanzar(milliseconds(1000));
  EXPECT_TRUE(bd->GrabarLectura("COM3", "699999999", "611", *log_modem)) << LogModem();
  bd->VolcarPendientes();
  EXPECT_FALSE(Existe(bd->RutaDiario())) << LeerTodo(bd->RutaDiario());
  EXPECT_EQ(bd->VolcarPendientes(), 0);

  std::map<std::string, int> veces;
  for (const auto& t : Telefonos()) ++veces[t];
  const auto Veces = [&](const std::string& t) {
    const auto v = veces.find(t);
    return v == veces.end() ? 0 : v->second;
  };
  for (const auto& t : guardados) EXPECT_EQ(Veces(t), 1) << t;
  for (const auto& t : en_memoria) EXPECT_EQ(Veces(t), 1) << t;
  EXPECT_EQ(bd->LlamadasEnMemoria(), 0u);
  EXPECT_EQ(Veces("699999999"), 1);
  EXPECT_EQ(veces.size(), guardados.size() + en_memoria.size() + 1) << "no other rows";
  for (const auto& [t, n] : veces)
    EXPECT_TRUE(guardados.count(t) || en_memoria.count(t) || t == "699999999") << "unexpected row " << t;
}

// A log line that meets the full disk halfway: the file keeps what it had,
// never the first half of a line (nor half of an accented character).
TEST_F(DiscoLleno, LineaDeLogEnteraONada) {
  TFLog log("COM3", disco.ruta(), reloj);
  log.Add("[0] ABRIENDO PUERTO ...");
  const std::string ruta = log.FicheroActual();
  ASSERT_FALSE(ruta.empty());
  ASSERT_NO_FATAL_FAILURE(Llenar());
  // The file's last page still has room: the line fills it and runs out.
  std::string larga = "[0] SIN CONEXIÓN.";
  while (larga.size() < 3 * 4096) larga += " LÍNEAS DE MÓDEM";
  const std::string antes = LeerTodo(ruta);
  EXPECT_THROW(log.Add(larga), std::exception);
  EXPECT_EQ(LeerTodo(ruta), antes);
  // Space comes back: the next line goes in whole, right after the last.
  ASSERT_EQ(unlink(relleno().c_str()), 0);
  log.Add(larga);
  const std::string despues = LeerTodo(ruta);
  ASSERT_EQ(despues.compare(0, antes.size(), antes), 0);
  EXPECT_EQ(despues.substr(antes.size() + 11), larga + "\r\n");
}

int main(int argc, char** argv) {
  // Before anything starts a thread: a mount namespace is per thread.
  g_sin_espacio_propio = PrepararEspacioPropio();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
