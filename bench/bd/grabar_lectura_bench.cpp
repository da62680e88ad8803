// Latency of GrabarLectura (one call record, committed together with the
// calls of other threads that arrive meanwhile) through the embedded engine
// and through a Firebird server on this machine (the tests' own, started by
// scripts/firebird-pruebas), with 1 and 32 modem threads inserting at once.
// Reports p50 and p99 per call. Also the cost that the modem adds before its
// hang-up: ApuntarLectura, the call appended to the journal and flushed to
// disk (the insert that follows is not timed).
//
//   scripts/firebird-pruebas build/bd/bench/bd/bench_grabar_lectura
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "service/funciones_datos/base_datos_firebird.h"
#include "service/funciones_datos/prueba_firebird.h"
#include "service/log/tflog.h"

namespace {

struct TBanco {
  explicit TBanco(TModoAccesoFB modo)
      : log("MAIN", carpeta.ruta()),
        log_modem("COM3", carpeta.ruta()),
        bd(carpeta.ruta() + "data.fdb", log, [] { return PasswordPruebas(); }) {
    bd.modo = [modo] { return modo; };
    bd.puerto_servidor = PuertoPruebas;
    bd.CrearBD();
    bd.CompruebaTablas();
  }
  TCarpetaPrueba carpeta;
  TFLog log, log_modem;
  TBaseDatosFirebird bd;
};

std::unique_ptr<TBanco> banco;
std::mutex cerrojo_muestras;  // guards muestras
std::vector<double> muestras;  // milliseconds per call

// Why the server runs cannot be measured (asked once); empty when they can.
const std::string& SinServidor() {
  static const std::string motivo = ServidorNoDisponible();
  return motivo;
}

void Medir(benchmark::State& state, TModoAccesoFB modo) {
  if (modo == TModoAccesoFB::servidor && !SinServidor().empty()) {
    // Every thread skips, and still passes the loop's start and end
    // barriers; no store is made, so nothing reaches any other server.
    state.SkipWithError(SinServidor().c_str());
    for (auto _ : state) {
    }
    return;
  }
  if (state.thread_index() == 0) {
    banco = std::make_unique<TBanco>(modo);
    muestras.clear();
  }
  // The start and the end of the loop are barriers for all threads, so
  // thread 0 has set up before anyone inserts and reads the samples after
  // everyone is done.
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!banco->bd.GrabarLectura("COM3", "600111222", "611222333", banco->log_modem))
      state.SkipWithError("GrabarLectura falló");
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    std::lock_guard<std::mutex> l(cerrojo_muestras);
    muestras.push_back(ms);
  }
}

void MedirApunte(benchmark::State& state) {
  if (state.thread_index() == 0) {
    banco = std::make_unique<TBanco>(TModoAccesoFB::embebido);
    muestras.clear();
  }
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const TLlamada a = banco->bd.ApuntarLectura(
        TLlamada{.puerto = "COM3", .telefono = "600111222", .terminal = "611222333"}, banco->log_modem);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (a.clave.empty()) state.SkipWithError("ApuntarLectura no anotó la llamada");
    {
      std::lock_guard<std::mutex> l(cerrojo_muestras);
      muestras.push_back(ms);
    }
    if (!banco->bd.GrabarLecturaApuntada(a, banco->log_modem)) state.SkipWithError("GrabarLecturaApuntada falló");
  }
}

void Percentiles(benchmark::State& state) {
  std::lock_guard<std::mutex> l(cerrojo_muestras);
  if (muestras.empty()) return;
  std::sort(muestras.begin(), muestras.end());
  auto p = [&](double q) {
    return muestras[std::min(muestras.size() - 1, static_cast<size_t>(q * muestras.size()))];
  };
  state.counters["p50_ms"] = p(0.50);
  state.counters["p99_ms"] = p(0.99);
  state.counters["llamadas"] = static_cast<double>(muestras.size());
}

void BM_Embebido(benchmark::State& state) {
  Medir(state, TModoAccesoFB::embebido);
  if (state.thread_index() == 0) Percentiles(state);
}
void BM_Servidor(benchmark::State& state) {
  Medir(state, TModoAccesoFB::servidor);
  if (state.thread_index() == 0) Percentiles(state);
}

void BM_ApuntarLectura(benchmark::State& state) {
  MedirApunte(state);
  if (state.thread_index() == 0) Percentiles(state);
}

}  // namespace

BENCHMARK(BM_ApuntarLectura)->Threads(1)->Iterations(200)->UseRealTime();
BENCHMARK(BM_ApuntarLectura)->Threads(32)->Iterations(20)->UseRealTime();
BENCHMARK(BM_Embebido)->Threads(1)->Iterations(200)->UseRealTime();
BENCHMARK(BM_Embebido)->Threads(32)->Iterations(20)->UseRealTime();
BENCHMARK(BM_Servidor)->Threads(1)->Iterations(200)->UseRealTime();
BENCHMARK(BM_Servidor)->Threads(32)->Iterations(20)->UseRealTime();
BENCHMARK_MAIN();
