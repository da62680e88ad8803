/*
 * Exercises TPoolModems through a factory that builds fake modems, with serial ports made as map
 * entries that link to one pseudo-terminal. Each fake counts itself in vivos and aborts the
 * process if any call reaches it after destruction, so a walk that outlives a modem shows as a
 * crash rather than a failed check. The tests cover numbering and exclusion on connect, the
 * disconnect in passes that leaves holes, how each datagram operation matches port names, the
 * lines sent to a monitor, and connect and disconnect running against datagram calls on a second
 * thread.
 */
#include "service/hilo_control/pool_modems.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/prueba_ficheros.h"
#include "service/nucleo/prueba_instalacion.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// Counts live fakes across the whole test binary; a test that reads it relies on earlier fixtures
// having destroyed their pool.
std::atomic<int> vivos{0};

// A modem as the pool sees it. Using one after its destruction is caught:
// the canary is cleared by the destructor and checked by every call.
class TModemPoolFalso final : public TModemBase {
 public:
  TModemPoolFalso(int numero, std::string puerto, std::string fichero)
      : numero_(numero), puerto_(std::move(puerto)), fichero_(std::move(fichero)) {
    ++vivos;
  }
  // Vivo runs before the canary is cleared, so a second destruction of the same fake aborts too.
  ~TModemPoolFalso() override {
    Vivo();
    canario_ = 0;
    --vivos;
  }
  void ArrancarModem() override { Vivo(); arrancado = true; }
  // Only with para_al_momento does the state become arranque, which the pool takes as stopped;
  // otherwise a test sets estado itself to say the modem has stopped since.
  void PararModem() override {
    Vivo();
    parando_ = true;
    // A modem that stops at once (idle and closed), or after its next tick.
    if (para_al_momento) estado = TEstadoModem::arranque;
  }
  bool parando() const override { Vivo(); return parando_; }
  int EstadoModem() const override { Vivo(); return static_cast<int>(estado.load()); }
  const std::string& puerto() const override { Vivo(); return puerto_; }
  std::string MensajeEstado() const override { Vivo(); return "Terminal conectado. 6001 MOVISTAR"; }
  std::string LeerNumeroSIM_Public() override { Vivo(); return numero_sim; }
  // Throwing on a non-manual reset makes the reset tests fail unless the pool asks for a manual
  // one.
  void ResetearDTR(bool manual) override {
    Vivo();
    if (!manual) throw std::logic_error("reset no manual");
    ++resets;
  }
  bool CambiarNumPropio(const std::string& n) override {
    Vivo();
    numero_sim = n;
    return true;
  }
  std::string FicheroActual() override { Vivo(); return fichero_; }

  // en_espera counts as still running for DesconectarModems, while arranque counts as stopped.
  std::atomic<TEstadoModem> estado{TEstadoModem::en_espera};
  std::atomic<bool> arrancado{false};
  std::atomic<int> resets{0};
  // A plain bool: the factory sets it before the pool receives the modem, and nothing changes it
  // afterwards.
  bool para_al_momento = false;
  std::string numero_sim;

 private:
  // Aborts instead of failing the test, since the memory of a destroyed object cannot be relied on
  // to report anything.
  void Vivo() const {
    if (canario_ != 0x5EA1) std::abort();
  }
  int canario_ = 0x5EA1;
  int numero_;
  std::string puerto_;
  std::string fichero_;
  std::atomic<bool> parando_{false};
};

class PoolTest : public ::testing::Test, protected TInstalacionPrueba {
 protected:
  void SetUp() override {
    Preparar("pool", "", true);
    reloj.Fijar(InstanteLocal(2024, 3, 5, 10, 0, 0));
  }
  // The pool goes first, so the fakes it still holds are destroyed while creados_, nombres_ and
  // the terminal remain.
  ~PoolTest() override {
    pool_.reset();
    if (terminal_ >= 0) close(terminal_);
  }
  // The map entries lead to a terminal, as a serial port's do (the fake
  // modems never open it).
  void Puertos(std::initializer_list<const char*> nombres) {
    // One pseudo-terminal master per test. grantpt and unlockpt must succeed before the slave path
    // from ptsname can be opened, and every map entry links to that same slave.
    if (terminal_ < 0) {
      terminal_ = posix_openpt(O_RDWR | O_NOCTTY);
      ASSERT_GE(terminal_, 0);
      ASSERT_EQ(grantpt(terminal_), 0);
      ASSERT_EQ(unlockpt(terminal_), 0);
    }
    for (const char* n : nombres) {
      std::filesystem::create_symlink(ptsname(terminal_), ctx->carpeta_mapa + "/" + n);
    }
  }
  void CrearPool(bool para_al_momento = false) {
    // The factory records every modem it builds. creados_ holds raw pointers, which are valid only
    // while the pool still owns that modem.
    pool_ = std::make_unique<TPoolModems>(*ctx, [this, para_al_momento](int n, const std::string& p) {
      auto m = std::make_unique<TModemPoolFalso>(n, p, fichero_log_);
      m->para_al_momento = para_al_momento;
      std::lock_guard<std::mutex> l(cerrojo_creados_);
      creados_.push_back(m.get());
      // Recorded as number:port, for example 0:COM3 for the first modem built.
      nombres_.push_back(std::to_string(n) + ":" + p);
      return m;
    });
  }
  std::string LogPrincipal() {
    return LeerTodo(flog->FicheroActual());
  }

  std::string fichero_log_;
  int terminal_ = -1;  // master of the pseudo-terminal the map entries lead to
  std::mutex cerrojo_creados_;  // guards creados_ and nombres_
  std::vector<TModemPoolFalso*> creados_;
  std::vector<std::string> nombres_;
  std::unique_ptr<TPoolModems> pool_;
};

TEST_F(PoolTest, UnModemPorPuertoEnOrdenConSuNumero) {
  Puertos({"COM1", "COM3", "COM4"});
  CrearPool();
  pool_->ConectarModems();
  // Numbers count only the modems built, not the port digits: COM3 gets 0 and COM4 gets 1.
  EXPECT_THAT(nombres_, ElementsAre("0:COM3", "1:COM4"));  // COM1 is never a modem
  EXPECT_EQ(pool_->Longitud(), 2);
  EXPECT_TRUE(creados_[0]->arrancado && creados_[1]->arrancado);
  const std::string log = LogPrincipal();
  const auto a = log.find("Creando modem en COM3...");
  const auto b = log.find("Modem iniciado 0 - COM3");
  const auto c = log.find("Creando modem en COM4...");
  const auto d = log.find("Modem iniciado 1 - COM4");
  ASSERT_NE(d, std::string::npos);
  EXPECT_TRUE(a < b && b < c && c < d);
  // Only a lower bound: two ports at 10 ms each give 20 ms, and any pause for COM1 only adds to
  // it.
  EXPECT_GE(reloj.Dormido(), milliseconds(20));  // 10 ms after each port
}

TEST_F(PoolTest, PuertoExcluidoEnMinusculas) {
  Puertos({"COM3", "COM4"});
  // Exclusion compares names ignoring case, so com3 drops COM3 and COM4 becomes number 0.
  config->GrabarPuertosExcluir("com3");
  CrearPool();
  pool_->ConectarModems();
  EXPECT_THAT(nombres_, ElementsAre("0:COM4"));
  EXPECT_THAT(LogPrincipal(), HasSubstr("El puerto COM3 está en la lista de excluidos"));
}

TEST_F(PoolTest, SinPuertos) {
  CrearPool();
  pool_->ConectarModems();
  EXPECT_TRUE(pool_->Vacio());
  EXPECT_THAT(LogPrincipal(), HasSubstr("No hay modems conectados"));
}

// Three passes. The first only asks both modems to stop, the second destroys modem 0 and leaves
// its slot, and the third destroys modem 1 and empties the pool.
TEST_F(PoolTest, DesconectarEnDosPasadas) {
  Puertos({"COM3", "COM4"});
  CrearPool();
  pool_->ConectarModems();
  pool_->DesconectarModems();  // the modems are still running: only asked to stop
  EXPECT_EQ(pool_->Longitud(), 2);
  EXPECT_EQ(vivos.load(), 2);
  EXPECT_THAT(LogPrincipal(), HasSubstr("Parando modem 1 - COM4"));
  EXPECT_THAT(LogPrincipal(), HasSubstr("Parando modem 0 - COM3"));
  creados_[0]->estado = TEstadoModem::arranque;  // one of them has stopped since
  pool_->DesconectarModems();
  EXPECT_EQ(vivos.load(), 1);
  EXPECT_EQ(pool_->Longitud(), 2);  // a hole stays until all are gone
  EXPECT_THAT(LogPrincipal(), HasSubstr("Modem destruido 0 - COM3"));
  creados_[1]->estado = TEstadoModem::arranque;
  pool_->DesconectarModems();
  EXPECT_EQ(vivos.load(), 0);
  EXPECT_TRUE(pool_->Vacio());
  EXPECT_THAT(LogPrincipal(), HasSubstr("Modems destruidos"));
}

TEST_F(PoolTest, ReconexionDejaElViejoDelanteDelNuevo) {
  Puertos({"COM3"});
  CrearPool();
  pool_->ConectarModems();
  pool_->DesconectarModems();  // not stopped yet: stays
  // The caller (datagram handler) pauses 5 s here, without the pool locked.
  pool_->ConectarModems();
  // The modem that is still stopping keeps slot 0, and the new one for the same port takes slot 1.
  EXPECT_EQ(pool_->Longitud(), 2);
  EXPECT_THAT(nombres_, ElementsAre("0:COM3", "1:COM3"));
  creados_[0]->numero_sim = "600";
  creados_[1]->numero_sim = "600";
  pool_->NotificarEstadoCliente("10.0.0.9", 6336, "/opt/data.fdb", "ABCD0123");
  // Service lines with code 0 come first, then for each modem its number prefixed with = and its
  // state, in slot order. This is why COM3 appears twice.
  EXPECT_THAT(emisor.Textos(), ElementsAre("0|ruta_datos|/opt/data.fdb", "0|codinst|ABCD0123",
                                            "1|COM3|=600", "1|COM3|Terminal conectado. 6001 MOVISTAR",
                                            "1|COM3|=600", "1|COM3|Terminal conectado. 6001 MOVISTAR"));
}

TEST_F(PoolTest, ResetGrabarNumeroYEventosPorNombreDePuerto) {
  Puertos({"COM3", "COM4"});
  fichero_log_ = (dir / "com3.txt").string();
  // The blank line in the events file yields no notice: two lines of text in, two events out.
  std::ofstream(fichero_log_) << "[10:00:00] [0] CREADO MODEM 0 PARA COM3\n\n[10:00:01] [2] OTRA\n";
  CrearPool();
  pool_->ConectarModems();
  pool_->ResetearModem("com3");  // letter case ignored
  EXPECT_EQ(creados_[0]->resets.load(), 1);
  EXPECT_EQ(creados_[1]->resets.load(), 0);
  pool_->GrabarNumeroSIM("com3", "600");  // exact name only
  EXPECT_EQ(creados_[0]->numero_sim, "");
  pool_->GrabarNumeroSIM("COM3", "600");
  EXPECT_EQ(creados_[0]->numero_sim, "600");
  pool_->NotificarEventosModem("10.0.0.9", 6336, "com3");
  EXPECT_TRUE(emisor.Textos().empty());
  pool_->NotificarEventosModem("10.0.0.9", 6336, "COM3");
  EXPECT_THAT(emisor.Textos(), ElementsAre("4|eventos|[10:00:00] [0] CREADO MODEM 0 PARA COM3",
                                            "4|eventos|[10:00:01] [2] OTRA"));
}

TEST_F(PoolTest, ErrorAlCrearLlegaAlLlamanteYDejaHueco) {
  Puertos({"COM3", "COM4"});
  pool_ = std::make_unique<TPoolModems>(*ctx, [](int, const std::string& p) -> std::unique_ptr<TModemBase> {
    if (p == "COM4") throw std::runtime_error("sin memoria");
    return std::make_unique<TModemPoolFalso>(0, p, "");
  });
  // The factory error reaches the caller after COM3 was added and COM4's slot reserved, so the
  // pool has length 2 with a hole.
  EXPECT_THROW(pool_->ConectarModems(), std::runtime_error);
  EXPECT_EQ(pool_->Longitud(), 2);
  pool_->ResetearModem("COM4");  // the hole is skipped
  pool_->NotificarEstadoCliente("10.0.0.9", 6336, "r", "c");
  // Two service lines plus COM3's state give 2 + 1 = 3; there is no = line because its SIM number
  // is empty.
  EXPECT_EQ(emisor.Textos().size(), 3u);
}

// The control thread connects and disconnects while the datagram thread
// walks the pool and calls into its modems: no modem is used after it was
// destroyed (the fake aborts), nothing deadlocks, every modem is gone at the end.
TEST_F(PoolTest, HilosDeControlYDatagramasALaVez) {
  Puertos({"COM3", "COM4", "COM5", "COM6"});
  // These fakes stop at once, so the two disconnects of each round can empty the pool, and the
  // count of live fakes returns to zero.
  CrearPool(true);
  std::atomic<bool> fin{false};
  // Loops over every operation that walks the pool until fin is set.
  std::thread datagramas([&] {
    while (!fin) {
      pool_->NotificarEstadoCliente("10.0.0.9", 6336, "r", "c");
      pool_->ResetearModem("COM4");
      pool_->GrabarNumeroSIM("COM5", "600");
      pool_->NotificarEventosModem("10.0.0.9", 6336, "COM6");
      (void)pool_->Vacio();
    }
  });
  // Runs 200 rounds of one connect then two disconnects on this thread while the other thread
  // walks the pool.
  for (int i = 0; i < 200; ++i) {
    pool_->ConectarModems();
    pool_->DesconectarModems();
    pool_->DesconectarModems();
  }
  fin = true;
  datagramas.join();
  EXPECT_TRUE(pool_->Vacio());
  EXPECT_EQ(vivos.load(), 0);
}

}  // namespace

TEST_F(PoolTest, EventosDeUnTerminalCortanTambienEnRetornoDeCarro) {
  Puertos({"COM3"});
  fichero_log_ = (dir / "com3.txt").string();
  // Binary mode keeps the carriage returns exactly as written.
  std::ofstream(fichero_log_, std::ios::binary)
      << "[10:00:00] Error en DesconectarModems para terminal 0 - COM3:\rpuerto cerrado\r\n"
         "[10:00:01] OTRA\r\n";
  CrearPool();
  pool_->ConectarModems();
  pool_->NotificarEventosModem("10.0.0.9", 6336, "COM3");
  // A lone carriage return also ends a line, and a carriage return before a newline gives one
  // break rather than an empty event: three events from two lines.
  EXPECT_THAT(emisor.Textos(),
              ElementsAre("4|eventos|[10:00:00] Error en DesconectarModems para terminal 0 - COM3:",
                          "4|eventos|puerto cerrado", "4|eventos|[10:00:01] OTRA"));
}
