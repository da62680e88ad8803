// The service's figures as an operator's Prometheus sees them: the real
// program on two simulated modems writes its metrics file into a textfile
// folder, Debian's node exporter serves it, Debian's Prometheus scrapes it,
// and the values are read back through Prometheus' query API. Everything
// listens on loopback inside the test script's network namespace.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>

#include "common/prueba_espera.h"
#include "common/prueba_ficheros.h"
#include "common/prueba_logs.h"
#include "common/prueba_proceso.h"
#include "common/prueba_simgsm.h"
#include "common/version_fichero.h"
#include "service/main/prueba_servicio.h"

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

using prueba_simgsm::TSimuladorGsm;

// SetUp skips the whole test unless both of these packaged binaries exist and are executable.
constexpr const char* kPrometheus = "/usr/bin/prometheus";
constexpr const char* kNodeExporter = "/usr/bin/prometheus-node-exporter";

// A port of 127.0.0.1 free right now.
int PuertoLibre() {
  // Binding to port 0 lets the kernel pick a free loopback port; the socket is closed before
  // returning, so a child process can bind that port. It returns 0 when bind fails, and the test
  // asserts against 0.
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return 0;
  }
  socklen_t n = sizeof a;
  // getsockname reads back the port the kernel chose, in network byte order, which is why ntohs
  // follows.
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  close(s);
  return ntohs(a.sin_port);
}

// Percent-encodes every byte except letters, digits, '_', '-' and '.', so a PromQL query can
// travel in a query string: for example sum(x) becomes sum%28x%29, and '"' becomes %22.
std::string Codificar(const std::string& t) {
  std::string r;
  for (const unsigned char c : t) {
    if (std::isalnum(c) || c == '_' || c == '-' || c == '.') {
      r += static_cast<char>(c);
    } else {
      // Four bytes hold '%', two hex digits and the terminator.
      char b[4];
      std::snprintf(b, sizeof b, "%%%02X", c);
      r += b;
    }
  }
  return r;
}

// GET over HTTP/1.0 on 127.0.0.1: the body, or "" when nothing answered.
std::string Get(int puerto, const std::string& ruta) {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(puerto));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The five-second receive timeout bounds each read, so a server that stops sending cannot hang
  // the test.
  timeval t{5, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return "";
  }
  // HTTP/1.0 without keep-alive makes the server close the connection after its reply, so reading
  // until read returns 0 collects the whole response.
  const std::string peticion = "GET " + ruta + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  if (write(s, peticion.data(), peticion.size()) != static_cast<ssize_t>(peticion.size())) {
    close(s);
    return "";
  }
  std::string r;
  char b[4096];
  for (ssize_t n; (n = read(s, b, sizeof b)) > 0;) r.append(b, static_cast<size_t>(n));
  close(s);
  // The headers end at the first blank line and the rest is the body; a reply without that
  // separator counts as no answer.
  const size_t cuerpo = r.find("\r\n\r\n");
  return cuerpo == std::string::npos ? "" : r.substr(cuerpo + 4);
}

// Standard output and error of a child into a file of the test's folder.
std::function<void()> SalidaA(const fs::path& f) {
  // Runs in the child before exec: stdout and stderr both go to one truncated file, which failure
  // messages and later inspection read.
  return [f] {
    const int fd = open(f.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
  };
}

class Prometheus : public ::testing::Test {
 protected:
  void SetUp() override {
    // NIMBO_NETNS is set by the test script, whose network namespace keeps these loopback ports
    // apart from the host's.
    if (std::getenv("NIMBO_NETNS") == nullptr) GTEST_SKIP() << "needs scripts/test (network namespace)";
    for (const char* p : {kPrometheus, kNodeExporter})
      if (access(p, X_OK) != 0) GTEST_SKIP() << p << " missing (scripts/deps installs it)";
    // The folder name carries the pid so that concurrent runs do not collide; anything left behind
    // by an earlier run is removed first.
    dir_ = fs::path(::testing::TempDir()) / ("prometheus_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "textfile");
    exe_ = (dir_ / "_OrbServNimbo").string();
    // The service finds despliegue.ini beside its executable, so the program is copied into the
    // scratch folder.
    fs::copy_file(NIMBO_EXE, exe_);
    {
      std::ofstream d(dir_ / "despliegue.ini");
      // The metrics path is absolute, so the service uses it as given, and it lies in the folder
      // node exporter's textfile collector reads.
      d << "[firebird]\npassword=PrometheusNimbo1\nacceso=embebido\n"
        << "[metricas]\nfichero=" << (dir_ / "textfile" / "orbservnimbo.prom").string() << "\n";
    }
    // Only the owner may read or write it, matching the mode that the installation gives this
    // file.
    chmod((dir_ / "despliegue.ini").c_str(), 0600);
    simulador_ = std::make_unique<TSimuladorGsm>(SIMGSM, dir_);
  }
  void TearDown() override {
    // The scraper and exporter stop first, then the service and the simulator; the folder is kept
    // on failure so its logs can be examined.
    prometheus_.Terminar(seconds(10));
    node_.Terminar(seconds(5));
    servicio_.Matar();
    simulador_.reset();
    if (!dir_.empty() && !HasFailure()) fs::remove_all(dir_);
  }

  // An instant query: the value of its first series, or nothing.
  std::optional<double> Valor(const std::string& consulta) {
    // This is Prometheus' instant-query endpoint; the raw reply is kept for failure messages.
    const std::string r = Get(puerto_prometheus_, "/api/v1/query?query=" + Codificar(consulta));
    ultima_respuesta_ = r;
    // The pattern takes the first series' "value":[timestamp,"number"] pair, and stod parses the
    // number; an error status or an empty result gives nullopt.
    static const std::regex valor(R"re("value":\[[0-9.e+]+,"([^"]+)"\])re");
    std::smatch m;
    if (r.find("\"status\":\"success\"") == std::string::npos || !std::regex_search(r, m, valor))
      return std::nullopt;
    return std::stod(m[1].str());
  }

  fs::path dir_;
  std::string exe_;
  std::unique_ptr<TSimuladorGsm> simulador_;
  TProcesoPrueba servicio_, node_, prometheus_;
  int puerto_prometheus_ = 0;
  std::string ultima_respuesta_;
};

TEST_F(Prometheus, LasCifrasDelServicioLleganAPrometheus) {
  // Two simulated modems with different profiles, so the service's metrics have two configured
  // ports.
  ASSERT_TRUE(simulador_->Arrancar({"--perfiles", "COM3=SIMCOM,COM4=WAVECOM"}, milliseconds(30000),
                                   SinDetectorDeInterbloqueos));
  // COM3's number, in international form, reappears below as the terminal label of its call
  // counter.
  ASSERT_TRUE(simulador_->OrdenOk("numero COM3 +34911000333"));
  ASSERT_TRUE(simulador_->OrdenOk("numero COM4 911000444"));

  const int puerto_node = PuertoLibre();
  puerto_prometheus_ = PuertoLibre();
  ASSERT_NE(puerto_node, 0);
  ASSERT_NE(puerto_prometheus_, 0);
  // Only the textfile collector is enabled, so the exporter serves just the service's metrics
  // file.
  node_.Lanzar({kNodeExporter, "--collector.disable-defaults", "--collector.textfile",
                "--collector.textfile.directory=" + (dir_ / "textfile").string(),
                "--web.listen-address=127.0.0.1:" + std::to_string(puerto_node)},
               nullptr, SalidaA(dir_ / "node_exporter.log"));
  {
    std::ofstream c(dir_ / "prometheus.yml");
    // A scrape every second keeps the waits short; the instance label sede1 is checked by the
    // first query.
    c << "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
      << "scrape_configs:\n  - job_name: node\n    static_configs:\n      - targets: ['127.0.0.1:" << puerto_node
      << "']\n        labels: {instance: sede1}\n";
  }
  prometheus_.Lanzar({kPrometheus, "--config.file=" + (dir_ / "prometheus.yml").string(),
                      "--storage.tsdb.path=" + (dir_ / "tsdb").string(),
                      "--web.listen-address=127.0.0.1:" + std::to_string(puerto_prometheus_)},
                     nullptr, SalidaA(dir_ / "prometheus.log"));

  // The service starts after the exporter and Prometheus, so its first metrics file is scraped as
  // soon as it is written.
  servicio_.Lanzar({exe_}, nullptr, SinDetectorDeInterbloqueos);
  ASSERT_TRUE(EsperarHasta(
      [&] {
        return LogDe(dir_, "COM3").find("TERMINAL CONECTADO.") != std::string::npos &&
               LogDe(dir_, "COM4").find("TERMINAL CONECTADO.") != std::string::npos;
      },
      seconds(45)))
      << LogDe(dir_, "MAIN");
  // One incoming call on COM3; the wait ends once the service has sent ATH, which means it hung
  // up.
  ASSERT_TRUE(simulador_->OrdenOk("llamar COM3 +34600111222"));
  ASSERT_TRUE(EsperarHasta([&] { return simulador_->Cuenta("ATH", "COM3") >= 1; }, seconds(15)))
      << LogDe(dir_, "COM3");

  // The file is rewritten within seconds of a change, node exporter reads it
  // at each scrape (every second here).
  struct TCaso {
    std::string consulta;
    double valor;
  };
  const std::vector<TCaso> casos = {
      {"orbservnimbo_puertos_configurados{instance=\"sede1\"}", 2},
      {"orbservnimbo_puerto_conectado{puerto=\"COM3\"}", 1},
      {"orbservnimbo_puerto_conectado{puerto=\"COM4\"}", 1},
      {"orbservnimbo_sim_estado{puerto=\"COM4\"}", 1},
      {"orbservnimbo_llamadas_recibidas_total{puerto=\"COM3\",terminal=\"+34911000333\"}", 1},
      {"sum(orbservnimbo_llamadas_recibidas_total)", 1},
      {"orbservnimbo_llamada_colgado_seconds_count", 1},
      {"orbservnimbo_llamada_colgado_seconds_bucket{le=\"+Inf\"}", 1},
      {"orbservnimbo_llamada_guardado_seconds_count", 1},
      {"orbservnimbo_diario_lineas_pendientes", 0},
      {"orbservnimbo_info{version=\"" + VersionFichero(exe_) + "\"}", 1},
      {"time() - orbservnimbo_metricas_timestamp_seconds < bool 120", 1},  // written a moment ago
  };
  for (const TCaso& c : casos) {
    SCOPED_TRACE(c.consulta);
    std::optional<double> v;
    // Each query is retried every 500 ms for up to 40 s, covering the rewrite of the file, the
    // scrape and ingestion.
    const bool visto = EsperarHasta(
        [&] {
          v = Valor(c.consulta);
          return v && *v == c.valor;
        },
        seconds(40), milliseconds(500));
    // On failure it prints the last value, Prometheus' reply, the metrics file and Prometheus'
    // log.
    EXPECT_TRUE(visto) << (v ? std::to_string(*v) : "sin valor") << "\n"
                       << ultima_respuesta_ << "\n"
                       << LeerTodo(dir_ / "textfile" / "orbservnimbo.prom") << LeerTodo(dir_ / "prometheus.log");
  }
  // RING to hang-up as Prometheus has it: under the simulator's second RING.
  const auto colgado = Valor("orbservnimbo_llamada_colgado_seconds_sum");
  // With a single call observed, the sum is that call's RING-to-hang-up time, expected between 0
  // and 3 seconds.
  ASSERT_TRUE(colgado.has_value()) << ultima_respuesta_;
  EXPECT_GT(*colgado, 0);
  EXPECT_LT(*colgado, 3);
  // The service must stop within 40 s and exit with status 0.
  EXPECT_EQ(servicio_.Terminar(seconds(40)), 0) << LogDe(dir_, "MAIN");
}

}  // namespace
