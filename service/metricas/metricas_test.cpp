/*
 * Tests TMetricas, its two formatters and TPublicadorMetricas against a fixed instant. Each case
 * builds its own TMetricas instead of using Metricas(), records facts, takes a Foto and checks
 * whole lines of the exposition text or the exact status line. The publisher tests drive a
 * TRelojSimulado and call Latido() by hand, counting file writes and status lines step by step.
 * The last two tests run promtool over the written text and over the alerting rules, and they skip
 * when promtool is not installed.
 */
#include "service/metricas/metricas.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <vector>

#include "common/fechas.h"
#include "common/prueba_ficheros.h"
#include "common/reloj_simulado.h"
#include "service/metricas/publicador.h"

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

// Midday, far from any local midnight.
const TInstante kMediodia = system_clock::from_time_t(1796212800);  // 2026-12-01 12:00 UTC

// A folder in the system temp directory, with the process id in its name so concurrent runs don't
// share it. It is emptied first of anything a crashed run left behind.
fs::path CarpetaPrueba(const std::string& nombre) {
  const fs::path p = fs::temp_directory_path() / ("metricas_" + nombre + "_" + std::to_string(getpid()));
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

bool Contiene(const std::string& texto, const std::string& linea) {
  // Matches only a whole line. The leading newline lets the first line match, and the trailing one
  // requires the line to end there, so "..._count 1" does not match "..._count 12".
  return ("\n" + texto).find("\n" + linea + "\n") != std::string::npos;
}

// promtool from Debian's prometheus package (scripts/deps installs it).
std::string Promtool() {
  for (const char* p : {"/usr/bin/promtool", "/usr/local/bin/promtool"})
    if (access(p, X_OK) == 0) return p;
  // Empty when neither path is executable; the callers skip on it.
  return "";
}

int Ejecutar(const std::string& orden, std::string& salida) {
  salida.clear();
  // stderr is merged into the captured output, so promtool's messages show in the failure text.
  FILE* f = popen((orden + " 2>&1").c_str(), "r");
  if (!f) return -1;
  char b[512];
  while (fgets(b, sizeof b, f)) salida += b;
  const int r = pclose(f);
  // The command's exit status, or -1 when popen fails or the shell did not exit normally.
  return WIFEXITED(r) ? WEXITSTATUS(r) : -1;
}

}  // namespace

// Each duration lands in the first bucket whose bound holds it; the written
// buckets are cumulative.
TEST(Metricas, CubosDelHistograma) {
  struct TCaso {
    double segundos;
    const char* cubo;  // the smallest le that counts it
  };
  // 0.26 passes 0.25 and first fits 0.5. 61 exceeds the last bound, 60, so every finite bucket
  // shows 0 and only +Inf counts it. -4 is clamped to 0.
  const std::vector<TCaso> casos = {
      {0, "0.25"}, {0.25, "0.25"}, {0.26, "0.5"}, {1.5, "2"}, {3, "3"},
      {59.9, "60"}, {60, "60"},    {61, "+Inf"}, {-4, "0.25"},  // a clock set back counts as 0
  };
  for (const TCaso& c : casos) {
    SCOPED_TRACE(c.segundos);
    // A fresh instance per case, so every count starts at zero.
    TMetricas m;
    m.Colgada(c.segundos);
    const std::string t = TextoPrometheus(m.Foto(), kMediodia);
    bool visto = false;
    for (double le : kCubosLlamada) {
      char b[32];
      // Formatted the way Numero does it, so the label text matches what TextoPrometheus wrote.
      std::snprintf(b, sizeof b, "%.10g", le);
      // Once the expected bucket is reached, every later bucket is cumulative and shows 1; earlier
      // buckets show 0.
      const bool cuenta = visto || std::string(b) == c.cubo;
      visto = cuenta;
      EXPECT_TRUE(Contiene(t, std::string("orbservnimbo_llamada_colgado_seconds_bucket{le=\"") + b + "\"} " +
                                  (cuenta ? "1" : "0")))
          << "le=" << b << "\n" << t;
    }
    EXPECT_TRUE(Contiene(t, "orbservnimbo_llamada_colgado_seconds_bucket{le=\"+Inf\"} 1"));
    EXPECT_TRUE(Contiene(t, "orbservnimbo_llamada_colgado_seconds_count 1"));
    // Colgada touches only its own histogram.
    EXPECT_TRUE(Contiene(t, "orbservnimbo_llamada_guardado_seconds_count 0"));
  }
}

// Each fact recorded shows in its own line of the text.
TEST(Metricas, CadaHechoEnSuLinea) {
  struct TCaso {
    const char* nombre;
    std::function<void(TMetricas&)> hecho;
    std::vector<std::string> lineas;
  };
  // The arranque case starts 30 s before the writing instant, so its inicio line reads 30 less
  // than the metricas line.
  const std::vector<TCaso> casos = {
      {"arranque", [](TMetricas& m) { m.Iniciar(kMediodia - seconds(30), "1.4.0.7"); },
       {"orbservnimbo_info{version=\"1.4.0.7\"} 1", "orbservnimbo_inicio_timestamp_seconds 1796212770",
        "orbservnimbo_metricas_timestamp_seconds 1796212800"}},
      {"llamadas por terminal",
       [](TMetricas& m) {
         // Two calls with the same port and terminal add to one series. An empty terminal still
         // gets a series of its own, with terminal="".
         m.LlamadaRecibida("COM3", "600111222", kMediodia);
         m.LlamadaRecibida("COM3", "600111222", kMediodia);
         m.LlamadaRecibida("COM4", "", kMediodia);
       },
       {"orbservnimbo_llamadas_recibidas_total{puerto=\"COM3\",terminal=\"600111222\"} 2",
        "orbservnimbo_llamadas_recibidas_total{puerto=\"COM4\",terminal=\"\"} 1"}},
      {"etiqueta con comillas",
       [](TMetricas& m) { m.LlamadaRecibida("CO\"M\\9", "6\n1", kMediodia); },
       {"orbservnimbo_llamadas_recibidas_total{puerto=\"CO\\\"M\\\\9\",terminal=\"6\\n1\"} 1"}},
      {"aceptada",
       [](TMetricas& m) {
         // The later call sets ultima_aceptacion. 4.5 s lands in le=5 and 7200 s in le=14400, so
         // the cumulative le=3600 shows 1, le=14400 shows 2, and the sum is 7204.5.
         m.Aceptada(4.5, kMediodia - seconds(10));
         m.Aceptada(7200, kMediodia);
       },
       {"orbservnimbo_llamada_aceptado_seconds_bucket{le=\"5\"} 1",
        "orbservnimbo_llamada_aceptado_seconds_bucket{le=\"3600\"} 1",
        "orbservnimbo_llamada_aceptado_seconds_bucket{le=\"14400\"} 2",
        "orbservnimbo_llamada_aceptado_seconds_sum 7204.5", "orbservnimbo_llamada_aceptado_seconds_count 2",
        "orbservnimbo_ultima_aceptacion_timestamp_seconds 1796212800", "orbservnimbo_plataforma_fallando 0"}},
      {"fallos por tipo",
       [](TMetricas& m) {
         // The second failure keeps fallando_desde set, so the gauge stays 1. IntentosAgotados has
         // its own counter, apart from the failure types.
         m.FalloEnvio(TFalloPlataforma::transporte, kMediodia);
         m.FalloEnvio(TFalloPlataforma::transporte, kMediodia);
         m.FalloEnvio(TFalloPlataforma::rechazo, kMediodia);
         m.IntentosAgotados();
       },
       {"orbservnimbo_fallos_plataforma_total{tipo=\"rechazo\"} 1",
        "orbservnimbo_fallos_plataforma_total{tipo=\"respuesta\"} 0",
        "orbservnimbo_fallos_plataforma_total{tipo=\"transporte\"} 2", "orbservnimbo_plataforma_fallando 1",
        "orbservnimbo_intentos_agotados_total 1"}},
      {"fallo y luego nada pendiente",
       [](TMetricas& m) {
         m.FalloEnvio(TFalloPlataforma::rechazo, kMediodia);
         // No records waiting ends the failure run, even without an acceptance.
         m.Pendientes(0);
       },
       {"orbservnimbo_plataforma_fallando 0", "orbservnimbo_registros_pendientes 0"}},
      {"fallo y luego aceptada",
       [](TMetricas& m) {
         m.FalloEnvio(TFalloPlataforma::respuesta, kMediodia);
         // An acceptance clears the gauge, but the failure counter keeps its 1.
         m.Aceptada(1, kMediodia);
       },
       {"orbservnimbo_plataforma_fallando 0", "orbservnimbo_fallos_plataforma_total{tipo=\"respuesta\"} 1"}},
      {"pendientes, diario y alertas",
       [](TMetricas& m) {
         m.Pendientes(12);
         m.LineasDiario(3);
         m.AlertaEnviada();
         m.AlertaPerdida(TAlertaPerdida::cola_llena);
         m.AlertaPerdida(TAlertaPerdida::rechazada);
         m.AlertaPerdida(TAlertaPerdida::rechazada);
       },
       {"orbservnimbo_registros_pendientes 12", "orbservnimbo_diario_lineas_pendientes 3",
        "orbservnimbo_alertas_enviadas_total 1", "orbservnimbo_alertas_descartadas_total{motivo=\"cola_llena\"} 1",
        "orbservnimbo_alertas_descartadas_total{motivo=\"rechazada\"} 2"}},
      {"puertos",
       [](TMetricas& m) {
         // Designated initialisers leave unnamed fields at their defaults, so COM5 gets sim 99 and
         // conectado false.
         m.Puerto("COM3", {.estado = 2, .cobertura = 21, .sim = 1, .conectado = true});
         m.Puerto("COM4", {.estado = 100, .cobertura = 0, .sim = -1, .conectado = false});
         m.Puerto("COM5", {.estado = 0});
         // COM5 is removed again; the loop below checks that it appears nowhere.
         m.QuitarPuerto("COM5");
       },
       {"orbservnimbo_puertos_configurados 2", "orbservnimbo_puerto_conectado{puerto=\"COM3\"} 1",
        "orbservnimbo_puerto_conectado{puerto=\"COM4\"} 0", "orbservnimbo_puerto_estado{puerto=\"COM4\"} 100",
        "orbservnimbo_puerto_cobertura_ratio{puerto=\"COM3\"} 0.21", "orbservnimbo_sim_estado{puerto=\"COM4\"} -1"}},
  };
  for (const TCaso& c : casos) {
    SCOPED_TRACE(c.nombre);
    TMetricas m;
    c.hecho(m);
    const std::string t = TextoPrometheus(m.Foto(), kMediodia);
    for (const std::string& l : c.lineas) EXPECT_TRUE(Contiene(t, l)) << l << "\n" << t;
    // Checked for every case; only the ports case ever adds COM5.
    EXPECT_EQ(t.find("COM5"), std::string::npos);
  }
}

// Records not counted yet and no accepted upload: no line rather than a
// made-up zero.
TEST(Metricas, SinDatoNoHayLinea) {
  TMetricas m;
  const std::string t = TextoPrometheus(m.Foto(), kMediodia);
  // The trailing space also matches the HELP and TYPE lines, so this also shows that the family
  // header is left out.
  EXPECT_EQ(t.find("orbservnimbo_registros_pendientes "), std::string::npos);
  EXPECT_EQ(t.find("orbservnimbo_ultima_aceptacion_timestamp_seconds "), std::string::npos);
  m.Pendientes(0);
  EXPECT_TRUE(Contiene(TextoPrometheus(m.Foto(), kMediodia), "orbservnimbo_registros_pendientes 0"));
}

TEST(Metricas, LaGeneracionSoloCambiaConUnHecho) {
  TMetricas m;
  const uint64_t g0 = m.Generacion();
  m.Puerto("COM3", {.estado = 2, .conectado = true});
  const uint64_t g1 = m.Generacion();
  EXPECT_GT(g1, g0);
  m.Puerto("COM3", {.estado = 2, .conectado = true});  // the same as before
  // Equal to the initial -1, with no failure run open, so Pendientes returns early.
  m.Pendientes(-1);                                   // as it was
  m.LineasDiario(0);
  EXPECT_EQ(m.Generacion(), g1);
  // Only cobertura differs, and that alone is a change.
  m.Puerto("COM3", {.estado = 2, .cobertura = 5, .conectado = true});
  EXPECT_GT(m.Generacion(), g1);
}

TEST(Metricas, LineaDeEstado) {
  struct TCaso {
    const char* nombre;
    std::function<void(TMetricas&)> hecho;
    TInstante ahora;
    std::string linea;
  };
  const std::string base = "Módems conectados: ";
  const std::vector<TCaso> casos = {
      {"recién arrancado", [](TMetricas&) {}, kMediodia,
       base + "0/0; llamadas hoy: 0; por enviar: ?; último envío aceptado: ninguno; plataforma: sin envíos aún"},
      {"un módem de dos y dos llamadas",
       [](TMetricas& m) {
         // COM4 defaults to conectado false, so one port of two counts as connected.
         m.Puerto("COM3", {.estado = 2, .conectado = true});
         m.Puerto("COM4", {.estado = 100});
         m.LlamadaRecibida("COM3", "6001", kMediodia - minutes(5));
         m.LlamadaRecibida("COM3", "6001", kMediodia - minutes(4));
         m.Pendientes(1);
         // Accepted 250 s before the line's instant, which truncates to 4 whole minutes.
         m.Aceptada(3, kMediodia - minutes(4) - seconds(10));
       },
       kMediodia,
       base + "1/2; llamadas hoy: 2; por enviar: 1; último envío aceptado: hace 4 min; plataforma: responde"},
      {"al día siguiente las de ayer no cuentan",
       [](TMetricas& m) {
         // Read a day later, the call belongs to the previous day, so hoy is 0. 86400 s is under
         // 48 h, so the age is told in hours.
         m.LlamadaRecibida("COM3", "6001", kMediodia);
         m.Pendientes(0);
         m.Aceptada(3, kMediodia);
       },
       kMediodia + hours(24),
       base + "0/0; llamadas hoy: 0; por enviar: 0; último envío aceptado: hace 24 h; plataforma: responde"},
      {"plataforma caída",
       [](TMetricas& m) {
         m.Aceptada(3, kMediodia - hours(72));
         // The run starts at the first failure, an hour earlier; the second failure leaves that
         // start as it was. The acceptance is 72 h and 20 s old, which reads as 3 days.
         m.FalloEnvio(TFalloPlataforma::transporte, kMediodia - hours(1));
         m.FalloEnvio(TFalloPlataforma::transporte, kMediodia);
       },
       kMediodia + seconds(20),
       base + "0/0; llamadas hoy: 0; por enviar: ?; último envío aceptado: hace 3 días; plataforma: falla desde " +
           FormatearFecha("dd/mm HH:nn", kMediodia - hours(1))},
      {"hace menos de un minuto", [](TMetricas& m) { m.Aceptada(1, kMediodia); }, kMediodia + seconds(59),
       base + "0/0; llamadas hoy: 0; por enviar: ?; último envío aceptado: hace menos de 1 min; plataforma: responde"},
  };
  for (const TCaso& c : casos) {
    SCOPED_TRACE(c.nombre);
    TMetricas m;
    c.hecho(m);
    // The whole line is compared, separators included.
    EXPECT_EQ(LineaEstado(m.Foto(), c.ahora), c.linea);
  }
}

// The file is written at the first heartbeat, on a change once kMinimoFichero
// has gone by, and at least every kMaximoFichero; the status line only when
// its text changed.
TEST(Metricas, PublicadorEscribeSoloLoDebido) {
  const fs::path dir = CarpetaPrueba("publicador");
  const fs::path fichero = dir / "orbservnimbo.prom";
  TRelojSimulado reloj(kMediodia);
  TMetricas m;
  std::vector<std::string> estados;
  // The callback receives each status line the publisher sends, and the test keeps them.
  TPublicadorMetricas p(m, reloj, fichero.string(), [&](const std::string& s) { estados.push_back(s); });
  struct TPaso {
    const char* nombre;
    milliseconds avance;
    std::function<void()> hecho;
    uint64_t escrituras, estados;
  };
  // The clock advances cumulatively, to 0, 1, 2, 4, 5, 35, 65 and 75 s. The port change at 2 s
  // alters the status line at once, but the file waits until 5 s. Nothing changes after 5 s, yet
  // the file is written again at 65 s. The call at 75 s alters both.
  const std::vector<TPaso> pasos = {
      {"primer latido", 0ms, [] {}, 1, 1},
      {"nada cambió", 1s, [] {}, 1, 1},
      {"un cambio antes del mínimo", 1s, [&] { m.Puerto("COM3", {.estado = 2, .conectado = true}); }, 1, 2},
      {"aún antes del mínimo", 2s, [] {}, 1, 2},
      {"cumplido el mínimo", 1s, [] {}, 2, 2},
      {"quieto", 30s, [] {}, 2, 2},
      {"cumplido el máximo sin cambios", 30s, [] {}, 3, 2},
      {"una llamada", 10s, [&] { m.LlamadaRecibida("COM3", "6001", reloj.Ahora()); }, 4, 3},
  };
  for (const TPaso& paso : pasos) {
    SCOPED_TRACE(paso.nombre);
    reloj.Avanzar(paso.avance);
    paso.hecho();
    // Each step records its fact before the heartbeat, so Latido sees the new generation.
    p.Latido();
    EXPECT_EQ(p.escrituras(), paso.escrituras);
    EXPECT_EQ(p.estados(), paso.estados);
  }
  EXPECT_TRUE(p.error().empty()) << p.error();
  const std::string t = LeerTodo(fichero);
  EXPECT_TRUE(Contiene(t, "orbservnimbo_llamadas_recibidas_total{puerto=\"COM3\",terminal=\"6001\"} 1")) << t;
  ASSERT_FALSE(estados.empty());
  // The last status line reflects the port and the call: 1/1 connected and one call today.
  EXPECT_EQ(estados.back().rfind("Módems conectados: 1/1; llamadas hoy: 1;", 0), 0u) << estados.back();
  // Readable by node exporter's account, and nothing left beside it.
  struct stat st {};
  ASSERT_EQ(stat(fichero.c_str(), &st), 0);
  // Mode 0644 lets another account read the file. The folder then holds only that file, with no
  // temporary left beside it.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}), 1);
  fs::remove_all(dir);
}

// A folder it cannot write: the failure is kept for the log, tried again
// at the next due time, and the status line still goes.
TEST(Metricas, PublicadorSinCarpeta) {
  TRelojSimulado reloj(kMediodia);
  TMetricas m;
  int estados = 0;
  TPublicadorMetricas p(m, reloj, "/nonexistent-nimbo/orbservnimbo.prom", [&](const std::string&) { ++estados; });
  p.Latido();
  // The error reported names the temporary path beside the target.
  EXPECT_NE(p.error().find("/nonexistent-nimbo/orbservnimbo.prom.tmp"), std::string::npos) << p.error();
  EXPECT_EQ(p.escrituras(), 0u);
  // The status line does not depend on the file and was still sent once.
  EXPECT_EQ(estados, 1);
}

// Off: neither file nor status line, and nothing is formatted.
TEST(Metricas, PublicadorApagado) {
  TRelojSimulado reloj(kMediodia);
  TMetricas m;
  // An empty path and an empty callback switch off both outputs.
  TPublicadorMetricas p(m, reloj, "", {});
  m.LlamadaRecibida("COM3", "1", kMediodia);
  p.Latido();
  EXPECT_EQ(p.escrituras(), 0u);
  EXPECT_EQ(p.estados(), 0u);
}

// What the service writes passes Prometheus' own linter, in every shape
// it takes: empty, and with every metric carrying values.
TEST(Metricas, PromtoolAceptaElTexto) {
  const std::string promtool = Promtool();
  if (promtool.empty()) GTEST_SKIP() << "sin promtool (paquete prometheus; scripts/deps lo instala)";
  const fs::path dir = CarpetaPrueba("promtool");
  TMetricas vacia;
  TMetricas llena;
  llena.Iniciar(kMediodia, "1.4.0.7");
  llena.LlamadaRecibida("COM3", "600111222", kMediodia);
  llena.Colgada(1.2);
  llena.Guardada(1.4);
  llena.Aceptada(30, kMediodia);
  llena.FalloEnvio(TFalloPlataforma::rechazo, kMediodia);
  llena.Pendientes(4);
  llena.IntentosAgotados();
  llena.AlertaEnviada();
  llena.AlertaPerdida(TAlertaPerdida::rechazada);
  llena.LineasDiario(2);
  llena.Puerto("COM3", {.estado = 2, .cobertura = 20, .sim = 1, .conectado = true});
  // Both the empty snapshot, where the optional families are left out, and a full one must pass.
  for (const auto* m : {&vacia, &llena}) {
    const fs::path f = dir / "m.prom";
    ReemplazarFichero(f.string(), TextoPrometheus(m->Foto(), kMediodia));
    std::string salida;
    // promtool reads the text from stdin. A zero exit and no output at all are both required, so
    // warnings fail the test too.
    EXPECT_EQ(Ejecutar(promtool + " check metrics < " + f.string(), salida), 0) << salida << LeerTodo(f);
    EXPECT_EQ(salida, "") << LeerTodo(f);
  }
  fs::remove_all(dir);
}

// The alerting rules beside the service: checked and run against their
// series by promtool (modem down, uploads failing, a growing backlog, a
// service that stopped reporting).
TEST(Metricas, ReglasDeAlerta) {
  const std::string promtool = Promtool();
  if (promtool.empty()) GTEST_SKIP() << "sin promtool (paquete prometheus; scripts/deps lo instala)";
  // The rules folder comes from the REGLAS_PROMETHEUS macro.
  const std::string dir = REGLAS_PROMETHEUS;
  std::string salida;
  EXPECT_EQ(Ejecutar(promtool + " check rules " + dir + "/orbservnimbo_alertas.yml", salida), 0) << salida;
  // The rule tests are run from inside the rules folder, so the test file is named relative to it.
  EXPECT_EQ(Ejecutar("cd " + dir + " && " + promtool + " test rules orbservnimbo_alertas_test.yml", salida), 0)
      << salida;
}
