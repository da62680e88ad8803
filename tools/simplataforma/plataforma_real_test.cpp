// EnviarLectura end to end: libcurl over real TLS to the platform simulator,
// names resolved by dnsmasq through the system resolver. Every answer the
// simulator can be told to give, and the certificate and reachability
// failures. Runs only inside the test namespace (label netns).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <latch>
#include <mutex>
#include <thread>

#include "service/funcionesred/plataforma.h"
#include "service/nucleo/prueba_instalacion.h"
#include "tools/simplataforma/prueba_plataforma.h"

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

const std::string kDatos = "AB12, 0A1B2C3D, 2014-05-03 09:07:02, 2, +34600111222, 611222333";

// The simulators and the DNS live for the whole binary: starting them costs
// more than all the exchanges.
struct TEntornoReal : TEntornoPlataforma {
  using TEntornoPlataforma::TEntornoPlataforma;
  std::unique_ptr<TSimPlataforma> sim_otro;
};
TEntornoReal* entorno = nullptr;

}  // namespace

class PlataformaReal : public ::testing::Test, protected TInstalacionPrueba {
 protected:
  static void SetUpTestSuite() {
    if (std::getenv("NIMBO_NETNS") == nullptr) return;
    entorno = new TEntornoReal(
        (fs::path(::testing::TempDir()) / "plataforma_real").string(),
        {
            {"plataforma.prueba", "127.0.0.12"},
            {"abedul.plataforma.prueba", "127.0.0.11"},
            {"tejo.plataforma.prueba", "127.0.0.15"},
            {"laurel.plataforma.prueba", "127.0.0.14"},  // nobody listens there
        },
        {
            {"FRESNO", "127.0.0.12", "fresno.plataforma.prueba", "fresno.plataforma.prueba"},
            // The namespace host of another domain.
            {"ABEDUL", "127.0.0.11", "abedul.plataforma.prueba", "m2m.abedul.example"},
        });
    // A server whose certificate names another host.
    entorno->sim_otro = std::make_unique<TSimPlataforma>(
        entorno->dir + "/otro",
        std::vector<TSimPlataforma::TInstancia>{
            {"TEJO", "127.0.0.15", "tejo.plataforma.prueba", "tejo.plataforma.prueba"}},
        std::vector<std::string>{"otro.prueba"});
  }
  static void TearDownTestSuite() {
    delete entorno;
    entorno = nullptr;
  }

  void SetUp() override {
    if (std::getenv("NIMBO_NETNS") == nullptr) GTEST_SKIP() << "needs scripts/test (network namespace)";
    Preparar("plataforma_real", entorno->sim->Despliegue("plataforma.prueba"));
    identidad.FijarInicio("ab12", "0A1B2C3D");
    identidad.FijarServidor("FRESNO");
    entorno->sim->Restablecer();
  }
  int64_t Enviar(TClientePlataforma::TWsdl w = TClientePlataforma::TWsdl::siempre) {
    TClientePlataforma c(*ctx, identidad, w);
    return c.EnviarLectura(2, "+34600111222", "611222333", InstanteLocal(2014, 5, 3, 9, 7, 2, 45));
  }
  // The main log without the deployment file's own notices, which are not the client's.
  std::vector<std::string> Lineas() {
    std::vector<std::string> r;
    for (const auto& l : LineasMain())
      if (l.rfind("Fichero de despliegue", 0) != 0) r.push_back(l);
    return r;
  }

  TIdentidad identidad;
};

TEST_F(PlataformaReal, LecturaAceptadaConSusSeisValores) {
  entorno->sim->Orden("siguiente_id 5000000000");
  EXPECT_EQ(Enviar(), 5000000000LL);
  identidad.FijarServidor("ABEDUL");
  EXPECT_EQ(Enviar(), 5000000001LL);
  EXPECT_TRUE(Lineas().empty());
  const auto l = entorno->sim->Lecturas();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0],
            "{\"nserie\": \"AB12\", \"codInst\": \"0A1B2C3D\", \"fecha\": \"2014-05-03 09:07:02\", \"utc\": 2, "
            "\"telefonoLLamante\": \"+34600111222\", \"telefonoRecibe\": \"611222333\", \"instancia\": \"FRESNO\", "
            "\"id\": 5000000000}");
  EXPECT_NE(l[1].find("\"instancia\": \"ABEDUL\""), std::string::npos);
  EXPECT_TRUE(entorno->sim->Rechazos().empty());
  EXPECT_EQ(entorno->sim->Orden("cuentas"), "OK wsdl 2 envios 2 aceptadas 2 rechazos 0\n");
}

TEST_F(PlataformaReal, PuntoFinalGuardadoEntreEnvios) {
  TClientePlataforma c(*ctx, identidad, TClientePlataforma::TWsdl::una_vez);
  for (int i = 0; i < 3; ++i)
    EXPECT_GT(c.EnviarLectura(2, "600", "611", InstanteLocal(2014, 5, 3, 9, 7, 2)), 0);
  EXPECT_EQ(entorno->sim->Orden("cuentas"), "OK wsdl 1 envios 3 aceptadas 3 rechazos 0\n");
}

// Uploads one after the other and side by side: each client keeps its
// connection open, one TLS handshake for all its uploads.
TEST_F(PlataformaReal, ConexionMantenidaEntreEnvios) {
  std::mutex cerrojo;  // guards creados
  std::vector<TTransporteCurl*> creados;
  TClientePlataforma c(*ctx, identidad, TClientePlataforma::TWsdl::una_vez,
                       [&](const TAjustesTransporte& a) -> std::unique_ptr<TTransporteHTTP> {
                         auto t = std::make_unique<TTransporteCurl>(a);
                         std::lock_guard<std::mutex> l(cerrojo);
                         creados.push_back(t.get());
                         return t;
                       });
  for (int i = 0; i < 5; ++i) EXPECT_GT(c.EnviarLectura(2, "600", "611", InstanteLocal(2014, 5, 3, 9, 7, 2)), 0);
  ASSERT_EQ(creados.size(), 1u);
  EXPECT_EQ(creados[0]->ConexionesAbiertas(), 1);
  // Three at once need three clients, each with its connection; then they are kept.
  for (int ronda = 0; ronda < 2; ++ronda) {
    std::vector<std::thread> hilos;
    std::atomic<int> aceptadas{0};
    std::atomic<int> dentro{0};
    for (int k = 0; k < 3; ++k)
      hilos.emplace_back([&] {
        ++dentro;
        while (dentro < 3) std::this_thread::yield();  // the three start together
        if (c.EnviarLectura(2, "601", "611", InstanteLocal(2014, 5, 3, 9, 7, 2)) > 0) ++aceptadas;
      });
    for (auto& h : hilos) h.join();
    EXPECT_EQ(aceptadas, 3);
  }
  EXPECT_LE(creados.size(), 3u);
  long conexiones = 0;
  for (TTransporteCurl* t : creados) conexiones += t->ConexionesAbiertas();
  EXPECT_EQ(conexiones, static_cast<long>(creados.size()));
  EXPECT_EQ(entorno->sim->Orden("cuentas"), "OK wsdl 1 envios 11 aceptadas 11 rechazos 0\n");
}

// The service stops while an upload waits on a platform that does not
// answer: the exchange is cut at the stop's deadline, long before `espera`.
TEST_F(PlataformaReal, EnvioCortadoPorLaParada) {
  CambiarDespliegue(entorno->sim->Despliegue("plataforma.prueba", 60));
  entorno->sim->Orden("modo silencio");
  TClientePlataforma c(*ctx, identidad, TClientePlataforma::TWsdl::una_vez);
  const auto inicio = std::chrono::steady_clock::now();
  c.CortarEnCurso(inicio + std::chrono::milliseconds(300));
  EXPECT_EQ(c.EnviarLectura(2, "600", "611", InstanteLocal(2014, 5, 3, 9, 7, 2)), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - inicio, std::chrono::seconds(10));
  const auto l = Lineas();
  ASSERT_FALSE(l.empty());
  EXPECT_EQ(l[0], "Excepción 1 en EnviarLectura: envío cortado por la parada del servicio");
}

// Each answer of the platform: the result, and the client's own lines.
TEST_F(PlataformaReal, RespuestasDeLaPlataforma) {
  struct TCaso {
    const char* orden;
    int64_t resultado;
    std::string linea;  // start of the "Excepción 1" line; empty: no line at all
  };
  const std::vector<TCaso> casos = {
      {"modo cero", 0, ""},
      {"modo negativo", -1, ""},
      {"modo fallo", 0, "SOAP Fault: Error interno de la plataforma"},
      {"modo fallo_largo", 0, "SOAP Fault: Error muy largo Error muy largo"},
      {"modo http500", 0, "HTTP 500 de https://fresno.plataforma.prueba/asp/webservicem2m.asmx"},
      {"modo basura", 0, "La respuesta no es XML válido"},
      {"modo no_numero", 0, "El resultado no es un número: \"abc\""},
      {"modo desborda", 0, "El resultado no cabe en 64 bits"},
      {"modo enorme", 0, "respuesta de más de 1 MiB de https://fresno.plataforma.prueba/"},
      {"modo redirige", 0, "HTTP 307 de https://fresno.plataforma.prueba/"},  // not followed
      {"wsdl sin_puerto", 0, "El WSDL no tiene el puerto WebServiceM2MSoap12"},
      {"wsdl http_claro", 0, "El WSDL da una dirección que no es https"},
      {"wsdl basura", 0, "El WSDL no es XML válido"},
  };
  for (const TCaso& c : casos) {
    entorno->sim->Orden("modo aceptar");
    entorno->sim->Orden("wsdl normal");
    entorno->sim->Orden(c.orden);
    const size_t antes = Lineas().size();
    EXPECT_EQ(Enviar(), c.resultado) << c.orden;
    const auto l = Lineas();
    if (c.linea.empty()) {
      EXPECT_EQ(l.size(), antes) << c.orden;
      continue;
    }
    ASSERT_EQ(l.size(), antes + 2) << c.orden;
    EXPECT_EQ(l[antes].rfind("Excepción 1 en EnviarLectura: " + c.linea, 0), 0u) << c.orden << ": " << l[antes];
    EXPECT_LT(l[antes].size(), 300u) << c.orden;  // a 100 000-character fault stays one short line
    EXPECT_EQ(l[antes + 1], kDatos) << c.orden;
  }
  EXPECT_TRUE(entorno->sim->Rechazos().empty());
  EXPECT_TRUE(entorno->sim->Lecturas().empty());
}

// TLS that does not verify, a platform that is down, one that never answers.
TEST_F(PlataformaReal, FallosDeConexion) {
  struct TCaso {
    const char* nombre;
    std::string servidor;
    std::string despliegue;
    std::string texto;  // the "Excepción 1" line holds it
  };
  const std::string base = entorno->sim->Despliegue("plataforma.prueba");
  const std::vector<TCaso> casos = {
      {"certificado de otro host", "TEJO", entorno->sim_otro->Despliegue("plataforma.prueba"),
       "no alternative certificate subject name matches target host name 'tejo.plataforma.prueba'"},
      {"CA que no lo firmó", "FRESNO",
       "[plataforma]\nca=" + entorno->sim_otro->ca() +
           "\n[FRESNO]\nhost_servicio=fresno.plataforma.prueba\nhost_espacio=fresno.plataforma.prueba\n",
       "SSL certificate problem"},
      {"CA del sistema", "FRESNO",
       "[FRESNO]\nhost_servicio=fresno.plataforma.prueba\nhost_espacio=fresno.plataforma.prueba\n",
       "SSL certificate problem"},
      {"plataforma caída", "LAUREL",
       base + "[LAUREL]\nhost_servicio=laurel.plataforma.prueba\nhost_espacio=laurel.plataforma.prueba\n",
       "Couldn't connect to server"},
  };
  for (const TCaso& c : casos) {
    CambiarDespliegue(c.despliegue);
    identidad.FijarServidor(c.servidor);
    const size_t antes = Lineas().size();
    EXPECT_EQ(Enviar(), 0) << c.nombre;
    const auto l = Lineas();
    ASSERT_EQ(l.size(), antes + 2) << c.nombre;
    EXPECT_EQ(l[antes].rfind("Excepción 1 en EnviarLectura: ", 0), 0u) << c.nombre;
    EXPECT_NE(l[antes].find(c.texto), std::string::npos) << c.nombre << ": " << l[antes];
    EXPECT_EQ(l[antes + 1], kDatos) << c.nombre;
  }
  EXPECT_TRUE(entorno->sim->Lecturas().empty());
  EXPECT_TRUE(entorno->sim_otro->Lecturas().empty());
}

// A platform that never answers holds the upload for the deployment's time
// (one second here) and no longer: libcurl's time-out ends the exchange.
TEST_F(PlataformaReal, PlataformaMuda) {
  CambiarDespliegue(entorno->sim->Despliegue("plataforma.prueba", 1));
  for (const char* orden : {"wsdl silencio", "modo silencio"}) {
    entorno->sim->Orden("wsdl normal");
    entorno->sim->Orden(orden);
    const size_t antes = Lineas().size();
    EXPECT_EQ(Enviar(), 0) << orden;
    const auto l = Lineas();
    ASSERT_EQ(l.size(), antes + 2) << orden;
    EXPECT_EQ(l[antes].rfind("Excepción 1 en EnviarLectura: Timeout was reached", 0), 0u) << l[antes];
  }
}

// The simulator's distance (--retardo-ms, "retardo"): the WSDL and the post
// are each held, a new connection is held before its handshake, connections
// stay alive between requests, and a request held on one connection holds no
// other. What the benchmarks of the platform's distance rest on.
TEST_F(PlataformaReal, RetardoDeLaPlataforma) {
  const auto ms = [](steady_clock::time_point t0) {
    return duration_cast<milliseconds>(steady_clock::now() - t0).count();
  };
  struct TCaso {
    const char* nombre;
    int retardo_ms, conexion_ms;
    long minimo_ms;  // one upload: a new connection, the WSDL and the post
  };
  const std::vector<TCaso> casos = {
      {"cada respuesta", 300, 0, 600},
      {"cada conexión nueva", 0, 400, 400},
      {"las dos", 200, 300, 700},
  };
  for (const TCaso& c : casos) {
    entorno->sim->FijarRetardo(c.retardo_ms, c.conexion_ms);
    const int conexiones = entorno->sim->Conexiones();
    const auto t0 = steady_clock::now();
    EXPECT_GT(Enviar(), 0) << c.nombre;
    EXPECT_GE(ms(t0), c.minimo_ms) << c.nombre;
    // Both exchanges of the upload went over one connection.
    EXPECT_EQ(entorno->sim->Conexiones(), conexiones + 1) << c.nombre;
  }

  // Eight clients, each with its connection open, ask at the same instant.
  constexpr int kClientes = 8;
  constexpr int kRetardo = 500;
  entorno->sim->FijarRetardo(0, 0);
  const std::string url = "https://fresno.plataforma.prueba/asp/webservicem2m.asmx?wsdl";
  std::vector<std::unique_ptr<TTransporteCurl>> clientes;
  for (int i = 0; i < kClientes; ++i) {
    clientes.push_back(std::make_unique<TTransporteCurl>(TAjustesTransporte{entorno->sim->ca(), 30}));
    ASSERT_EQ(clientes.back()->Obtener(url).estado, 200);
  }
  const int conexiones = entorno->sim->Conexiones();
  entorno->sim->FijarRetardo(kRetardo, 10000);  // a new connection now would show
  std::latch salida(kClientes + 1);
  std::vector<long> estados(kClientes), tiempos(kClientes);
  std::vector<std::thread> hilos;
  for (int i = 0; i < kClientes; ++i)
    hilos.emplace_back([&, i] {
      salida.arrive_and_wait();
      const auto t = steady_clock::now();
      try {
        estados[static_cast<size_t>(i)] = clientes[static_cast<size_t>(i)]->Obtener(url).estado;
      } catch (const EErrorTransporte& e) {
        ADD_FAILURE() << "cliente " << i << ": " << e.what();
      }
      tiempos[static_cast<size_t>(i)] = ms(t);
    });
  const auto t0 = steady_clock::now();
  salida.arrive_and_wait();
  for (auto& h : hilos) h.join();
  const long total = ms(t0);
  for (int i = 0; i < kClientes; ++i) {
    EXPECT_EQ(estados[static_cast<size_t>(i)], 200) << i;
    EXPECT_GE(tiempos[static_cast<size_t>(i)], kRetardo) << i;
  }
  // One after the other they would take kClientes * kRetardo.
  EXPECT_LT(total, 4 * kRetardo);
  EXPECT_EQ(entorno->sim->Conexiones(), conexiones);
}
