#include "service/main/transferencias.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

using namespace std::chrono;

namespace {

// Streams that last until the test lets them go.
class TCompuerta {
 public:
  TTransferencias::TTrabajo Trabajo(const std::string& nombre) {
    return [this, nombre](const std::atomic<bool>& cancelada) {
      std::unique_lock<std::mutex> l(m_);
      ++empezados_;
      cv_.notify_all();
      cv_.wait(l, [&] { return abierta_ || cancelada; });
      hechos_.push_back(nombre + (cancelada ? " cancelado" : ""));
    };
  }
  void Abrir() {
    std::lock_guard<std::mutex> l(m_);
    abierta_ = true;
    cv_.notify_all();
  }
  void Despertar() {
    std::lock_guard<std::mutex> l(m_);
    cv_.notify_all();
  }
  void EsperarEmpezados(int n) {
    std::unique_lock<std::mutex> l(m_);
    cv_.wait(l, [&] { return empezados_ >= n; });
  }
  std::vector<std::string> Hechos() {
    std::lock_guard<std::mutex> l(m_);
    return hechos_;
  }

 private:
  std::mutex m_;  // guards everything below
  std::condition_variable cv_;
  bool abierta_ = false;
  int empezados_ = 0;
  std::vector<std::string> hechos_;
};

}  // namespace

// One stream per requester and a cap on those in flight; a finished stream
// frees its requester and its place.
TEST(Transferencias, UnaPorSolicitanteYUnTope) {
  using R = TTransferencias::TResultado;
  TCompuerta compuerta;
  TTransferencias t(3);
  const struct {
    const char* solicitante;
    R esperado;
  } pasos[] = {
      {"10.0.0.1", R::aceptada}, {"10.0.0.1", R::en_curso}, {"10.0.0.2", R::aceptada},
      {"::1", R::aceptada},      {"10.0.0.3", R::saturado}, {"10.0.0.2", R::en_curso},
  };
  for (const auto& p : pasos)
    EXPECT_EQ(t.Encargar(p.solicitante, compuerta.Trabajo(p.solicitante)), p.esperado) << p.solicitante;
  compuerta.EsperarEmpezados(3);
  EXPECT_EQ(t.EnCurso(), 3u);
  compuerta.Abrir();
  t.Esperar();
  EXPECT_EQ(t.EnCurso(), 0u);
  auto hechos = compuerta.Hechos();
  std::sort(hechos.begin(), hechos.end());
  EXPECT_EQ(hechos, (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "::1"}));
  EXPECT_EQ(t.Encargar("10.0.0.1", compuerta.Trabajo("otra vez")), R::aceptada);
  t.Esperar();
  EXPECT_EQ(compuerta.Hechos().back(), "otra vez");
}

// Stopping cuts the streams short, waits for them and refuses new ones.
TEST(Transferencias, DetenerCancela) {
  TCompuerta compuerta;
  TTransferencias t(4);
  ASSERT_EQ(t.Encargar("a", compuerta.Trabajo("a")), TTransferencias::TResultado::aceptada);
  ASSERT_EQ(t.Encargar("b", compuerta.Trabajo("b")), TTransferencias::TResultado::aceptada);
  compuerta.EsperarEmpezados(2);
  std::thread despertador([&] {
    // The streams wait on the test's condition: wake them once cancelled.
    while (compuerta.Hechos().size() < 2) {
      compuerta.Despertar();
      std::this_thread::yield();
    }
  });
  t.Detener();
  despertador.join();
  auto hechos = compuerta.Hechos();
  std::sort(hechos.begin(), hechos.end());
  EXPECT_EQ(hechos, (std::vector<std::string>{"a cancelado", "b cancelado"}));
  EXPECT_EQ(t.Encargar("c", compuerta.Trabajo("c")), TTransferencias::TResultado::detenido);
}

// The first lines of each key in a window are written, the rest counted and
// reported with the key's next line once a new window begins.
TEST(PlegadoLineas, VentanaPorClave) {
  const TInstante t0 = TInstante{} + hours(1000);
  TPlegadoLineas p(2, seconds(60), 3);
  const struct {
    const char* caso;
    const char* clave;
    seconds cuando;
    bool escribir;
    uint64_t omitidas;
  } pasos[] = {
      {"first", "a", seconds(0), true, 0},
      {"second in the window", "a", seconds(1), true, 0},
      {"third: folded", "a", seconds(2), false, 0},
      {"fourth: folded", "a", seconds(59), false, 0},
      {"another key is not held back", "b", seconds(59), true, 0},
      {"new window: the count comes with the line", "a", seconds(60), true, 2},
      {"and is not reported twice", "a", seconds(61), true, 0},
      {"a clock set back opens a new window", "a", seconds(10), true, 0},
      {"third key", "c", seconds(70), true, 0},
      {"beyond the remembered keys: expired ones are forgotten", "d", seconds(200), true, 0},
  };
  for (const auto& s : pasos) {
    const auto d = p.Decidir(s.clave, t0 + s.cuando);
    EXPECT_EQ(d.escribir, s.escribir) << s.caso;
    EXPECT_EQ(d.omitidas, s.omitidas) << s.caso;
  }
}

// Spoofed senders without end: beyond the remembered keys they share one
// count, so memory stays bounded and the flood still folds.
TEST(PlegadoLineas, RemitentesSinFin) {
  const TInstante t0 = TInstante{} + hours(1000);
  TPlegadoLineas p(1, seconds(60), 4);
  int escritas = 0;
  for (int i = 0; i < 10000; ++i)
    escritas += p.Decidir("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256), t0).escribir;
  EXPECT_EQ(escritas, 5);  // four remembered senders and the shared count
  // The shared count is reported as such once its window is over.
  const auto d = p.Decidir("10.9.9.9", t0 + seconds(61));
  EXPECT_TRUE(d.escribir);
  EXPECT_FALSE(d.compartida);
  // Two more senders fill the remembered keys again (the shared count is one of them).
  for (int i = 0; i < 2; ++i) p.Decidir("10.8.0." + std::to_string(i), t0 + seconds(61));
  const auto compartida = p.Decidir("10.7.0.1", t0 + seconds(62));
  EXPECT_TRUE(compartida.escribir);
  EXPECT_TRUE(compartida.compartida);
  EXPECT_EQ(compartida.omitidas, 10000u - 5u);
}

// A flood that stopped is reported once its window is over, even if its
// sender never comes back; and only once.
TEST(PlegadoLineas, VencidasSeInformanUnaVez) {
  const TInstante t0 = TInstante{} + hours(1000);
  TPlegadoLineas p(1, seconds(60));
  for (int i = 0; i < 5; ++i) p.Decidir("10.0.0.1", t0 + seconds(i));
  p.Decidir("10.0.0.2", t0 + seconds(30));
  EXPECT_TRUE(p.Vencidas(t0 + seconds(59)).empty());
  using V = std::vector<std::pair<std::string, uint64_t>>;
  EXPECT_EQ(p.Vencidas(t0 + seconds(60)), (V{{"10.0.0.1", 4}}));
  EXPECT_TRUE(p.Vencidas(t0 + seconds(61)).empty());
  EXPECT_TRUE(p.Vencidas(t0 + seconds(95)).empty()) << "10.0.0.2 had nothing left out";
  // Its sender, back later, is not reported a second time.
  EXPECT_EQ(p.Decidir("10.0.0.1", t0 + seconds(200)).omitidas, 0u);
}
