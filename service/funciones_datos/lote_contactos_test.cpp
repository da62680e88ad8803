// The batching of the modems' inserts without a database: the queue that
// turns simultaneous calls into batches, and the rules of one batch on a
// scripted connection.
#include "service/funciones_datos/lote_contactos.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/prueba_espera.h"
#include "service/funciones_datos/cola_lotes.h"

namespace {

// A connection whose failures are written down in advance. Rows are told
// apart by TEL; a TEL in `rechazados` is refused for its values.
class TConexionGuionada final : public TConexionLote {
 public:
  // Where one transaction's scripted failure strikes: while inserting, on commit before anything
  // is stored, or after the rows are stored and counted. The last one makes the caller see an
  // error for a commit that went through.
  enum class TFallo { ninguno, al_insertar, al_confirmar, tras_confirmar };

  std::set<std::string> rechazados;
  // The failures of the next transactions, one per transaction, in order.
  std::deque<TFallo> fallos;
  bool abrir_falla = false;
  // Abrir returns true and counts a connection only when it opens the attachment here; a case can
  // start with one already open to stand for a kept attachment.
  bool abierta = false;

  std::map<std::string, int> guardadas;  // committed rows by TEL
  int conexiones = 0, confirmadas = 0, inserciones = 0;

  bool Abrir() override {
    if (abierta) return false;
    if (abrir_falla) throw EErrorBD("Unable to complete network request", 335544721, "08006");
    abierta = true;
    ++conexiones;
    return true;
  }
  void Descartar() override { abierta = false; }
  // Each transaction takes the next scripted failure off the front. Once the list is empty,
  // transactions run clean.
  void Iniciar() override {
    ASSERT_TRUE(abierta);
    pendientes_.clear();
    fallo_ = TFallo::ninguno;
    if (!fallos.empty()) {
      fallo_ = fallos.front();
      fallos.pop_front();
    }
  }
  void Insertar(const TLlamada& c) override {
    // Counted before any failure, so inserciones counts attempts rather than stored rows.
    ++inserciones;
    if (fallo_ == TFallo::al_insertar) Caida();
    if (rechazados.count(c.telefono))
      throw EErrorBD("string right truncation", 335544321, "22001");
    pendientes_.push_back(c.telefono);
  }
  bool Existe(const TLlamada& c) override { return guardadas.count(c.telefono) > 0; }
  void Confirmar() override {
    // al_confirmar fails before the pending rows reach guardadas; tras_confirmar stores them and
    // counts confirmadas first.
    if (fallo_ == TFallo::al_confirmar) Caida();
    for (const auto& t : pendientes_) ++guardadas[t];
    pendientes_.clear();
    ++confirmadas;
    // Committed, and the answer lost with the line.
    if (fallo_ == TFallo::tras_confirmar) Caida();
  }
  void Deshacer() override { pendientes_.clear(); }

 private:
  // Also closes the attachment, so the next Abrir opens a new one and returns true.
  [[noreturn]] void Caida() {
    abierta = false;
    throw EErrorBD("connection shutdown", 335544856, "08003");
  }
  std::vector<std::string> pendientes_;
  TFallo fallo_ = TFallo::ninguno;
};

// Call i gets port COM(3+i), TEL "60"+i (600, 601, ...) and a millisecond of its own, so TEL alone
// names a row.
std::vector<TLlamada> Llamadas(int n) {
  std::vector<TLlamada> r;
  for (int i = 0; i < n; ++i)
    r.push_back(TLlamada{.puerto = "COM" + std::to_string(3 + i),
                         .telefono = "60" + std::to_string(i),
                         .terminal = "611",
                         .fh = "3.5.2014 09:07:02.0" + std::to_string(10 + i),
                         .utc = 1});
  return r;
}

// 'G' stored, 'D' refused for its values, 'J' left to the journal.
std::string Resumen(const std::vector<TResultadoInsercion>& r) {
  std::string s;
  for (const auto& x : r) {
    s += x.grabada ? 'G' : x.de_datos ? 'D' : 'J';
    // Marks a result whose error text contradicts its outcome: stored with an error, or not stored
    // without one.
    if (x.grabada != x.error.empty()) s += '!';  // an error exactly when not stored
  }
  return s;
}

}  // namespace

TEST(InsertarLote, CadaLlamadaConSuResultado) {
  using F = TConexionGuionada::TFallo;
  // Example, "a commit lost with the line": three inserts commit, then the line drops. The retry
  // attaches again (conexiones 1), finds all three through Existe, inserts none and commits empty.
  // That gives confirmadas 2 and inserciones 3.
  const struct {
    const char* caso;
    int llamadas;
    bool conexion_guardada;  // an attachment kept from an earlier batch
    std::set<std::string> rechazados;
    std::deque<F> fallos;
    bool abrir_falla;
    std::string esperado;
    int conexiones, confirmadas, inserciones;
  } casos[] = {
      {"all in one transaction", 5, true, {}, {}, false, "GGGGG", 0, 1, 5},
      {"a lone call on a new attachment", 1, false, {}, {}, false, "G", 1, 1, 1},
      {"one refused: the rest one by one", 4, true, {"601"}, {}, false, "GDGG", 0, 3, 2 + 4},
      {"a lone refused call is tried once", 1, true, {"600"}, {}, false, "D", 0, 0, 1},
      {"all refused", 3, true, {"600", "601", "602"}, {}, false, "DDD", 0, 0, 1 + 3},
      {"a stale kept attachment is made again once", 3, true, {}, {F::al_insertar}, false, "GGG", 1,
       1, 1 + 3},
      {"a commit lost with the line is not repeated", 3, true, {}, {F::tras_confirmar}, false, "GGG",
       1, 2, 3},
      {"the new attachment fails too", 3, true, {}, {F::al_confirmar, F::al_confirmar}, false, "JJJ",
       1, 0, 6},
      {"no second attempt on an attachment just made", 3, false, {}, {F::al_insertar}, false, "JJJ",
       1, 0, 1},
      {"no attachment at all", 3, false, {}, {}, true, "JJJ", 0, 0, 0},
      {"connection lost one by one: attached again, the calls go on", 4, true, {"600"},
       {F::ninguno, F::ninguno, F::ninguno, F::al_insertar}, false, "DGGG", 1, 3, 1 + 1 + 1 + 2 + 1},
      {"connection lost one by one: attached again once, then the rest waits", 4, true, {"600"},
       {F::ninguno, F::ninguno, F::ninguno, F::al_insertar, F::al_confirmar}, false, "DGJJ", 1, 1,
       1 + 1 + 1 + 2},
  };
  // Example, "attached again, the calls go on": the batch stops at the refused 600 (1 insert). One
  // by one, 600 is refused (1) and 601 stored (1). 602 drops on insert and goes in after attaching
  // again (2). 603 is looked for and inserted on the new attachment (1): six inserts.
  for (const auto& c : casos) {
    SCOPED_TRACE(c.caso);
    TConexionGuionada con;
    con.abierta = c.conexion_guardada;
    con.rechazados = c.rechazados;
    con.fallos = c.fallos;
    con.abrir_falla = c.abrir_falla;
    const auto llamadas = Llamadas(c.llamadas);
    const auto r = InsertarLote(con, llamadas);
    EXPECT_EQ(Resumen(r), c.esperado);
    EXPECT_EQ(con.conexiones, c.conexiones);
    EXPECT_EQ(con.confirmadas, c.confirmadas);
    EXPECT_EQ(con.inserciones, c.inserciones);
    for (size_t i = 0; i < r.size(); ++i) {
      // A call must be committed exactly once when reported stored, and never otherwise, so no
      // retry inserts a row twice.
      EXPECT_EQ(con.guardadas.count(llamadas[i].telefono) ? con.guardadas.at(llamadas[i].telefono) : 0,
                r[i].grabada ? 1 : 0)
          << "stored exactly once when reported stored: " << llamadas[i].telefono;
      if (r[i].de_datos) {
        EXPECT_EQ(r[i].error, "string right truncation");
      }
    }
  }
}

namespace {

// doble and quien are written by whichever thread runs the batch, which tells the leader apart
// from the caller.
struct TPeticion {
  int valor = 0;
  int doble = 0;  // written by the batch
  std::thread::id quien;
};

// Holds the first batch until told to go on, and notes every batch.
class TProcesador {
 public:
  void operator()(const std::vector<TPeticion*>& lote) {
    std::unique_lock<std::mutex> l(m_);
    lotes.push_back(lote.size());
    // Only the first batch waits for Seguir. The wait releases m_, so Lotes can still be read
    // while it is held.
    if (lotes.size() == 1) cv_.wait(l, [&] { return seguir_; });
    for (TPeticion* p : lote) {
      p->doble = 2 * p->valor;
      p->quien = std::this_thread::get_id();
    }
    // fallar_en counts batches from 1, and 0 never fails. The throw comes after the results are
    // written, so doble is still checked on a failed batch.
    if (fallar_en == static_cast<int>(lotes.size())) throw std::runtime_error("lote fallido");
  }
  void Seguir() {
    std::lock_guard<std::mutex> l(m_);
    seguir_ = true;
    cv_.notify_all();
  }
  std::vector<size_t> Lotes() {
    std::lock_guard<std::mutex> l(m_);
    return lotes;
  }
  int fallar_en = 0;

 private:
  std::mutex m_;  // guards lotes and seguir_
  std::condition_variable cv_;
  std::vector<size_t> lotes;
  bool seguir_ = false;
};

}  // namespace

TEST(ColaLotes, UnaPeticionSolaLaAtiendeSuLlamante) {
  TColaLotes<TPeticion> cola;
  TProcesador p;
  // Seguir comes first, so this lone batch does not block in the processor.
  p.Seguir();
  TPeticion a{21, 0, {}};
  cola.Procesar(a, std::ref(p));
  EXPECT_EQ(a.doble, 42);
  EXPECT_EQ(a.quien, std::this_thread::get_id());
  EXPECT_EQ(p.Lotes(), std::vector<size_t>{1});
  EXPECT_EQ(cola.EnEspera(), 0u);
}

TEST(ColaLotes, LasQueLleganDuranteUnLoteVanJuntasEnElSiguiente) {
  for (const int fallar_en : {0, 2}) {
    SCOPED_TRACE(fallar_en ? "the second batch fails" : "no failure");
    constexpr int kHilos = 12;
    TColaLotes<TPeticion> cola;
    TProcesador p;
    p.fallar_en = fallar_en;
    std::vector<TPeticion> peticiones(kHilos);
    std::vector<int> fallidas(kHilos, 0);
    std::vector<std::thread> hilos;
    const auto lanzar = [&](int i) {
      peticiones[i].valor = i;
      // Each thread takes its index by value. The vectors are sized beforehand, so the references
      // into them stay valid.
      hilos.emplace_back([&, i] {
        try {
          cola.Procesar(peticiones[i], std::ref(p));
        } catch (const std::runtime_error& e) {
          // 1 for the processor's own failure and 2 for any other runtime_error, so a stray error
          // does not pass for the batch's.
          fallidas[i] = std::string(e.what()) == "lote fallido" ? 1 : 2;
        }
      });
    };
    lanzar(0);
    // Thread 0's batch has started and is held in the processor, so every later request must queue
    // behind it.
    ASSERT_TRUE(EsperarHasta([&] { return p.Lotes().size() == 1; },
                             std::chrono::seconds(10), std::chrono::milliseconds(5)));
    for (int i = 1; i < kHilos; ++i) lanzar(i);
    // All eleven are waiting before the first batch is released, so they are expected to form one
    // batch of 11.
    ASSERT_TRUE(EsperarHasta([&] { return cola.EnEspera() == kHilos - 1; },
                             std::chrono::seconds(10), std::chrono::milliseconds(5)));
    p.Seguir();
    for (auto& h : hilos) h.join();
    EXPECT_EQ(p.Lotes(), (std::vector<size_t>{1, kHilos - 1}));
    EXPECT_EQ(fallidas[0], 0) << "the first batch did not fail";
    for (int i = 0; i < kHilos; ++i) {
      EXPECT_EQ(peticiones[i].doble, 2 * i) << i;
      if (i == 0) continue;
      EXPECT_EQ(peticiones[i].quien, peticiones[1].quien) << "one leader for the batch";
      // With fallar_en 2, every request of the failed second batch gets its exception, not only
      // the thread that ran it.
      EXPECT_EQ(fallidas[i], fallar_en == 2 ? 1 : 0) << i;
    }
    EXPECT_NE(peticiones[0].quien, peticiones[1].quien);
    // The queue serves again after a failed batch.
    TPeticion otra{5, 0, {}};
    // This is the third batch, past fallar_en, so it runs without throwing even in the failing
    // round.
    cola.Procesar(otra, std::ref(p));
    EXPECT_EQ(otra.doble, 10);
  }
}
