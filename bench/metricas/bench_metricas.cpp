// What the service's figures cost: the facts a modem's thread records on the
// road of one call (its RING counted, hang-up and stored record timed), the
// port state each tick publishes (unchanged, the usual case), and, off the
// road, the control loop's heartbeat: the status line, and the whole text of
// the metrics file for 97 ports.
//
//   build/dev/bench/metricas/bench_metricas
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "common/reloj.h"
#include "service/metricas/metricas.h"

namespace {

const TInstante kAhora = std::chrono::system_clock::now();

std::vector<std::string> Puertos(int n) {
  std::vector<std::string> r;
  for (int i = 0; i < n; ++i) r.push_back("COM" + std::to_string(3 + i));
  return r;
}

void LlenarPuertos(TMetricas& m, const std::vector<std::string>& puertos) {
  for (const auto& p : puertos) m.Puerto(p, {.estado = 2, .cobertura = 70, .sim = 1, .conectado = true});
}

// The three facts of one call, from the modem's thread; with every thread
// of the benchmark recording at once, as calls that ring together do.
void BM_LlamadaEnElCamino(benchmark::State& s) {
  static TMetricas m;
  const std::string puerto = "COM" + std::to_string(3 + s.thread_index());
  for (auto _ : s) {
    m.LlamadaRecibida(puerto, "600111222", kAhora);
    m.Colgada(0.012);
    m.Guardada(0.120);
  }
  s.SetItemsProcessed(s.iterations());
}
BENCHMARK(BM_LlamadaEnElCamino)->Threads(1)->Threads(8)->Threads(32)->UseRealTime();

// A tick of each of 97 modems, nothing changed.
void BM_TickSinCambios(benchmark::State& s) {
  TMetricas m;
  const auto puertos = Puertos(97);
  LlenarPuertos(m, puertos);
  size_t i = 0;
  for (auto _ : s) {
    m.Puerto(puertos[i], {.estado = 2, .cobertura = 70, .sim = 1, .conectado = true});
    i = (i + 1) % puertos.size();
  }
}
BENCHMARK(BM_TickSinCambios);

// The heartbeat while systemd listens: a copy of the figures and the status line.
void BM_LineaEstado(benchmark::State& s) {
  TMetricas m;
  LlenarPuertos(m, Puertos(97));
  for (int i = 0; i < 97; ++i) m.LlamadaRecibida("COM" + std::to_string(3 + i), "6001" + std::to_string(i), kAhora);
  for (auto _ : s) benchmark::DoNotOptimize(LineaEstado(m.Foto(), kAhora));
}
BENCHMARK(BM_LineaEstado);

// The metrics file's text, 97 ports with a terminal each.
void BM_TextoPrometheus(benchmark::State& s) {
  TMetricas m;
  LlenarPuertos(m, Puertos(97));
  for (int i = 0; i < 97; ++i) m.LlamadaRecibida("COM" + std::to_string(3 + i), "6001" + std::to_string(i), kAhora);
  size_t bytes = 0;
  for (auto _ : s) {
    const std::string t = TextoPrometheus(m.Foto(), kAhora);
    bytes = t.size();
    benchmark::DoNotOptimize(t.data());
  }
  s.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_TextoPrometheus);

}  // namespace

BENCHMARK_MAIN();
