// Upload to the web platform, measured against the platform simulator over
// real TLS (names from dnsmasq), so it runs in the private network namespace:
//
//   scripts/netns-run build/dev/bench/plataforma/bench_plataforma [--registros 1000] [--envios 200]
//
// 1. Per-record cost of EnviarLectura: the WSDL read before every request
//    (two HTTPS exchanges) against the endpoint kept per resolution (one).
// 2. A backlog of N records in the call store (embedded engine) drained by
//    the upload thread: its batches driven one after another with the
//    injected clock (the work itself), and the real drain time that adds the
//    5 to 6 s between batches.
// 3. Ring to accepted by the platform: the real service with one simulated
//    modem, calls one after another, from the simulator's RING to the
//    reading in the platform simulator's record.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/fechas.h"
#include "common/prueba_espera.h"
#include "common/prueba_ficheros.h"
#include "common/prueba_logs.h"
#include "common/prueba_simgsm.h"
#include "common/reloj_simulado.h"
#include "service/funciones_datos/base_datos_firebird.h"
#include "service/funciones_datos/prueba_firebird.h"
#include "service/hilo_envios/hilo_envios.h"
#include "service/nucleo/prueba_instalacion.h"
#include "tools/simplataforma/prueba_plataforma.h"

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

// Takes the vector by value, so sorting leaves the caller's samples in order. Empty input gives 0.
// The index is p times the size, capped at the last element: with 200 samples, p 0.5 picks index
// 100 and p 0.99 picks index 198.
double Percentil(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// The identity of the measured installation: serial "ab12", resolved to the
// platform's FRESNO instance.
void Identificar(TIdentidad& identidad) {
  identidad.FijarInicio("ab12", "0A1B2C3D");
  identidad.FijarServidor("FRESNO");
}

// Runs the same number of uploads in each WSDL mode against the simulator, timed with the real
// clock. The first refused upload abandons the whole section, including any mode not yet printed.
void CosteporRegistro(const TSimPlataforma& sim, int envios) {
  TInstalacionPrueba inst("bench_plataforma_coste",
                          {.despliegue = sim.Despliegue("plataforma.prueba"), .reloj_real = true});
  TIdentidad identidad;
  Identificar(identidad);
  std::printf("\n1. EnviarLectura, %d uploads each\n", envios);
  std::printf("| WSDL | p50 ms | p99 ms | uploads/s |\n|---|---|---|---|\n");
  // Each mode gets a client of its own, so an endpoint kept by the first client cannot shorten the
  // second mode's requests.
  for (auto modo : {TClientePlataforma::TWsdl::siempre, TClientePlataforma::TWsdl::una_vez}) {
    TClientePlataforma c(*inst.ctx, identidad, modo);
    std::vector<double> ms;
    const auto t0 = steady_clock::now();
    for (int i = 0; i < envios; ++i) {
      const auto t = steady_clock::now();
      // Any result of zero or less counts as a refusal.
      if (c.EnviarLectura(2, "600111222", "611222333", system_clock::now()) <= 0) {
        std::fprintf(stderr, "upload refused\n");
        return;
      }
      ms.push_back(duration<double, std::milli>(steady_clock::now() - t).count());
    }
    // The throughput divides the upload count by the total wall time, which includes the sample
    // bookkeeping: 200 uploads in 4 s print 50.
    const double total = duration<double>(steady_clock::now() - t0).count();
    std::printf("| %s | %.2f | %.2f | %.0f |\n",
                modo == TClientePlataforma::TWsdl::siempre ? "read before every upload" : "endpoint kept",
                Percentil(ms, 0.5), Percentil(ms, 0.99), envios / total);
  }
}

// Fills an embedded Firebird store with `registros` readings under the injected clock. It then
// wakes the upload thread one batch at a time until a batch adds nothing to the simulator's
// readings.
void Atraso(const TSimPlataforma& sim, int registros) {
  // The deployment text is the Firebird password section followed by the simulator's own
  // deployment section.
  TInstalacionPrueba inst("bench_plataforma_atraso", {.despliegue = "[firebird]\npassword=" + PasswordPruebas() +
                                                                     "\n" + sim.Despliegue("plataforma.prueba")});
  TRelojSimulado& reloj = inst.reloj;
  reloj.Fijar(system_clock::now());
  TIdentidad identidad;
  Identificar(identidad);
  const std::string dir = inst.dir.string() + "/";
  TFLog log_modem("COM3", dir, reloj);
  TBaseDatosFirebird bd(dir + "data.fdb", *inst.flog, [] { return PasswordPruebas(); }, reloj);
  // Forces the embedded engine, so no Firebird server is involved.
  bd.modo = [] { return TModoAccesoFB::embebido; };
  bd.CrearBD();
  bd.CompruebaTablas();
  for (int i = 0; i < registros; ++i) {
    // Each reading is stamped 5 ms after the previous one, so 1000 readings span 5 s of simulated
    // time.
    reloj.Avanzar(milliseconds(5));
    bd.GrabarLectura("COM3", "6" + std::to_string(10000000 + i), "611222333", log_modem);
  }
  // The upload thread owns the client, built here without a WSDL mode.
  THiloEnvio envio(*inst.ctx, bd, std::make_unique<TClientePlataforma>(*inst.ctx, identidad));
  // The simulator already holds the readings from section 1, so uploads are counted from this
  // baseline.
  const size_t antes = sim.Lecturas().size();
  std::vector<double> lotes;
  const auto t0 = steady_clock::now();
  int vacios = 0;
  // Stops after the first batch that adds no reading to the simulator.
  while (vacios < 1) {
    const size_t n = sim.Lecturas().size();
    const auto t = steady_clock::now();
    // Spins until Despertar reports true; each such return is timed as one batch.
    while (!envio.Despertar()) {
    }
    lotes.push_back(duration<double>(steady_clock::now() - t).count());
    if (sim.Lecturas().size() == n) ++vacios;
  }
  const double trabajo = duration<double>(steady_clock::now() - t0).count();
  const size_t subidos = sim.Lecturas().size() - antes;
  // lotes always holds at least the final empty batch.
  const size_t n_lotes = lotes.size() - 1;  // the last one found nothing
  std::printf("\n2. Backlog of %d records (embedded engine)\n", registros);
  std::printf("| Measure | Result |\n|---|---|\n");
  std::printf("| records accepted by the platform | %zu |\n", subidos);
  std::printf("| batches | %zu |\n", n_lotes);
  std::printf("| work of all batches | %.1f s |\n", trabajo);
  // The median and maximum include the final empty batch.
  std::printf("| one batch of 10, p50 / max | %.2f s / %.2f s |\n", Percentil(lotes, 0.5),
              *std::max_element(lotes.begin(), lotes.end()));
  // Adds 5 s and 6 s for each gap between batches: 100 batches with 20 s of work print 515 to 614
  // s.
  std::printf("| real drain time (work + 5 to 6 s between batches) | %.0f to %.0f s |\n",
              trabajo + 5.0 * static_cast<double>(n_lotes - 1), trabajo + 6.0 * static_cast<double>(n_lotes - 1));
}


// Runs the real service executable beside its two ini files, with a simulated modem on COM3 and a
// simulator of its own that records readings to lecturas.jsonl. It places calls one at a time and
// times each until the simulator's reading count changes.
void TimbreAPlataforma(const std::string& base, int llamadas) {
  const std::string dir = base + "/servicio/";
  fs::create_directories(dir);
  const std::string exe = dir + "_OrbServNimbo";
  fs::copy_file(NIMBO_EXE, exe, fs::copy_options::overwrite_existing);
  const std::string registro = dir + "lecturas.jsonl";
  TSimPlataforma sim(dir + "sim", {{"FRESNO", "127.0.0.12", "fresno.plataforma.prueba", "fresno.plataforma.prueba"}},
                     {}, registro);
  // This deployment selects the embedded engine through the ini file, where section 2 sets it in
  // code.
  std::ofstream(dir + "despliegue.ini") << "[firebird]\npassword=" + PasswordPruebas() + "\nacceso=embebido\n" +
                                               sim.Despliegue("plataforma.prueba");
  // The file holds the database password, so only the owner may read or write it.
  chmod((dir + "despliegue.ini").c_str(), 0600);
  std::ofstream(dir + "_OrbServNimbo.ini") << "[general]\nnserie=ab12\n";
  // If the modem simulator fails to start, the section ends without printing a table.
  prueba_simgsm::TSimuladorGsm gsm(SIMGSM, dir);
  if (!gsm.Arrancar({"--perfiles", "COM3=SIMCOM"})) {
    std::fprintf(stderr, "simgsm did not start\n");
    return;
  }
  gsm.Orden("numero COM3 600100200");
  TProcesoPrueba servicio;
  servicio.Lanzar({exe});
  // Polls COM3's log every 100 ms for up to 60 s. The result is not checked, so the calls go ahead
  // even if the terminal never connects.
  EsperarHasta([&] { return LogDe(dir, "COM3").find("TERMINAL CONECTADO") != std::string::npos; }, seconds(60),
               milliseconds(100));
  std::vector<double> ms;
  for (int i = 0; i < llamadas; ++i) {
    const size_t antes = sim.Lecturas().size();
    const auto t0 = steady_clock::now();
    // Each call comes from its own number: the first is 620000000.
    gsm.Orden("llamar COM3 6" + std::to_string(20000000 + i));
    // The deadline is absolute, 30 s after the call is placed.
    EsperarHasta([&] { return sim.Lecturas().size() != antes; }, t0 + seconds(30), milliseconds(20));
    // Calls that time out are left out of the samples, and the heading reports how many of the
    // calls succeeded.
    if (sim.Lecturas().size() == antes) {
      std::fprintf(stderr, "call %d never reached the platform\n", i);
      continue;
    }
    ms.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
    std::this_thread::sleep_for(milliseconds(4000));  // the modem is free again
  }
  servicio.Terminar(std::chrono::milliseconds(40000));
  std::printf("\n3. Ring to accepted by the platform, 1 modem, %zu of %d calls\n", ms.size(), llamadas);
  // Both figures read 0 when no call succeeded.
  std::printf("| p50 ms | max ms |\n|---|---|\n| %.0f | %.0f |\n", Percentil(ms, 0.5),
              ms.empty() ? 0.0 : *std::max_element(ms.begin(), ms.end()));
}

}  // namespace

// Options are read in pairs. An unrecognised flag still consumes the value after it, a final flag
// with no value is ignored, and a non-numeric value reads as 0.
int main(int argc, char** argv) {
  int registros = 1000, envios = 200, llamadas = 10;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--registros")) registros = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--envios")) envios = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--llamadas")) llamadas = std::atoi(argv[i + 1]);
  }
  const std::string base = "/tmp/bench_plataforma";
  // Each run starts from an empty base directory.
  fs::remove_all(base);
  fs::create_directories(base);
  TDnsPrueba dns(std::vector<std::pair<std::string, std::string>>{{"plataforma.prueba", "127.0.0.12"}});
  {
    // This simulator is shared by sections 1 and 2 and is destroyed before section 3 builds its
    // own at the same address.
    TSimPlataforma sim(base + "/sim", {{"FRESNO", "127.0.0.12", "fresno.plataforma.prueba", "fresno.plataforma.prueba"}});
    CosteporRegistro(sim, envios);
    Atraso(sim, registros);
  }
  TimbreAPlataforma(base, llamadas);
  return 0;
}
