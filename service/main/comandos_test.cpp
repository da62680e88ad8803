// The command handler of the service object, fed datagrams directly: what it
// stores, what it asks of the pool and what it sends, all in memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "common/protocolo.h"
#include "common/prueba_espera.h"
#include "common/prueba_logs.h"
#include "common/texto.h"
#include "common/rutas.h"
#include "common/version_fichero.h"
#include "service/config/fichero_ini.h"
#include "service/funcionesred/alertas_memoria.h"
#include "service/funcionesred/emisor_memoria.h"
#include "service/hilo_control/prueba_control.h"
#include "service/main/servicio.h"
#include "service/main/prueba_servicio.h"

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

// Real time, so the control thread makes one pass at start and the next only
// ten seconds later; its one-second sleeps are shortened so that stopping it
// is quick. Sleeps of the thread that handles the datagrams (the test's) are
// only recorded: "reset_terminales" must not cost five real seconds.
class TRelojPrueba final : public TReloj {
 public:
  TInstante Ahora() override { return system_clock::now(); }
  void Dormir(milliseconds ms) override {
    if (std::this_thread::get_id() == principal_) {
      std::lock_guard<std::mutex> l(cerrojo_);
      dormido_ += ms;
      return;
    }
    std::this_thread::sleep_for(std::min(ms, milliseconds(20)));
  }
  milliseconds Dormido() {
    std::lock_guard<std::mutex> l(cerrojo_);
    return dormido_;
  }

 private:
  const std::thread::id principal_ = std::this_thread::get_id();
  std::mutex cerrojo_;  // guards dormido_
  milliseconds dormido_{0};
};

const char* const kMonitor = "192.0.2.7";
constexpr uint16_t kPuertoSonda = 40001;

}  // namespace

class Comandos : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::path(::testing::TempDir()) /
          ("comandos_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    exe = PrepararCarpetaServicio(dir);
    std::ofstream(dir / "_OrbServNimbo.ini") << "[general]\nnserie=AB12\n";
  }

  TEntornoServicio Entorno() {
    TEntornoServicio e;
    e.ruta_exe = exe;
    e.reloj = &reloj;
    e.emisor = &emisor;
    e.leer_datos_red = [this] { return datos_red; };
    e.codigo_instalacion = [] { return std::string("0A1B2C3D"); };
    e.crear_alertas = [](TContexto&, TOrbServNimbo&) { return std::make_unique<TAlertasMemoria>(); };
    e.crear_bd = [](TContexto&) { return std::make_unique<TBaseDatosMemoria>(); };
    e.crear_pool = [this](TContexto& ctx, TBaseDatos&, std::function<TConfigModem()>) {
      return std::make_unique<TPoolMemoria>(&registro, &ctx.notificador, terminales);
    };
    if (con_hilo_envio)
      e.crear_hilo_envio = [this](TContexto&, TBaseDatos&, THiloControl&) {
        auto h = std::make_unique<THiloEnvioMemoria>(dir.string(), system_clock::now());
        h->log.Add("LOTE DE ENVIO 1");
        h->log.Add("LOTE DE ENVIO 2");
        return h;
      };
    return e;
  }

  // Starts the service and waits for the control thread's first pass (pool
  // filled, identity refreshed), so later passes are ten seconds away.
  std::unique_ptr<TOrbServNimbo> Arrancar() {
    auto s = std::make_unique<TOrbServNimbo>(Entorno());
    EXPECT_TRUE(s->ServiceStart());
    EsperarHasta(
        [&] {
          std::shared_ptr<THiloControl> hc = s->control();
          return registro.Conexiones() > 0 && hc && (!con_hilo_envio || hc->hilo_envio());
        },
        seconds(5), milliseconds(5));
    EXPECT_GT(registro.Conexiones(), 0u);
    emisor.Vaciar();
    return s;
  }

  // Datagrams sent to one address and port, in order.
  std::vector<std::string> A(const std::string& ip, uint16_t puerto) {
    std::vector<std::string> r;
    for (const auto& d : emisor.Enviados())
      if (d.ip == ip && d.puerto == puerto) r.push_back(d.texto);
    return r;
  }
  // Replies go back to the port the request came from (the tests ask from kPuertoSonda).
  std::vector<std::string> AlMonitor() { return A(kMonitor, kPuertoSonda); }

  std::vector<std::string> LineasLog() { return LineasLogDe(dir, "MAIN"); }
  std::vector<std::string> LineasDesde(size_t n) {
    auto t = LineasLog();
    return {t.begin() + static_cast<long>(std::min(n, t.size())), t.end()};
  }
  std::string Ini(const char* seccion, const char* clave) {
    return TFicheroIni((dir / "_OrbServNimbo.ini").string()).Leer(seccion, clave).value_or("<sin clave>");
  }
  // Waits for a broadcast (to 255.255.255.255:6336).
  bool EsperarDifusion(const std::string& texto, milliseconds plazo = milliseconds(3000)) {
    return EsperarHasta(
        [&] {
          const auto d = A("255.255.255.255", kPuertoMonitor);
          return std::find(d.begin(), d.end(), texto) != d.end();
        },
        plazo, milliseconds(5));
  }

  fs::path dir;
  std::string exe;
  TRelojPrueba reloj;
  TEmisorMemoria emisor;
  TRegistroPool registro;
  TDatosRed datos_red{"192.168.1.20", "centralita"};
  std::vector<TTerminalPool> terminales{{"COM3", "600111222", "Esperando llamadas"},
                                    {"COM4", "", "SIN SIM"}};
  bool con_hilo_envio = false;
};

TEST_F(Comandos, SondaSeContestaASuPropioPuerto) {
  auto s = Arrancar();
  s->UDPUDPRead(kMonitor, kPuertoSonda, "ACK?");
  const auto enviados = emisor.Enviados();
  ASSERT_EQ(enviados.size(), 1u);
  EXPECT_EQ(enviados[0].ip, kMonitor);
  EXPECT_EQ(enviados[0].puerto, kPuertoSonda);
  EXPECT_EQ(enviados[0].texto, "ACK");
}

// Letter case and blanks count: none of these is a command. Each leaves only
// its "RX COMANDO: " line; the empty datagram not even that.
TEST_F(Comandos, TextosQueNoSonOrdenes) {
  auto s = Arrancar();
  const std::vector<std::string> casos = {
      "ACK? ", " ACK?", "ack?", "ACK", "DAME_ESTADO", "Dame_config", "dame_estado ", "dame_config\t",
      "Reset=COM3", "RESET_TERMINALES", "reset_terminales=", "NUMSIM=COM3=600", "dame_eventos", "reset",
      "Mi no entender", "0|servicio|iniciado"};
  for (const auto& c : casos) {
    const size_t antes = LineasLog().size();
    s->UDPUDPRead(kMonitor, kPuertoSonda, c);
    EXPECT_EQ(LineasDesde(antes), std::vector<std::string>{"RX COMANDO: " + EscaparControl(c) + " desde " + kMonitor})
        << c;
  }
  EXPECT_TRUE(emisor.Enviados().empty());
  EXPECT_TRUE(registro.DelManejador().empty());
  EXPECT_EQ(registro.Conexiones(), 1u);  // only the control loop's own search

  const size_t antes = LineasLog().size();
  s->UDPUDPRead(kMonitor, kPuertoSonda, "");
  EXPECT_EQ(LineasLog().size(), antes);
  EXPECT_TRUE(emisor.Enviados().empty());
}

TEST_F(Comandos, DameEstadoEnSuOrden) {
  auto s = Arrancar();
  const std::string version = VersionFichero(exe);
  ASSERT_FALSE(version.empty());
  const std::string codinst = s->control()->codinst();
  ASSERT_FALSE(codinst.empty());
  s->UDPUDPRead(kMonitor, kPuertoSonda, "dame_estado");
  EXPECT_EQ(AlMonitor(), (std::vector<std::string>{
                             "0|version|" + version, "0|servicio|iniciado", "0|ip|192.168.1.20",
                             "0|nserie|ab12",  // as read at start, not the loop's upper case
                             "0|ruta_datos|/srv/nimbo/data.fdb", "0|codinst|" + codinst,
                             "1|COM3|=600111222", "1|COM3|Esperando llamadas", "1|COM4|SIN SIM"}));
  EXPECT_EQ(emisor.Enviados().size(), AlMonitor().size());  // nothing to the probe's port
}

TEST_F(Comandos, DameEstadoSinDireccionPropia) {
  datos_red = {"", "centralita"};
  auto s = Arrancar();
  s->UDPUDPRead(kMonitor, kPuertoSonda, "dame_estado");
  const auto r = AlMonitor();
  ASSERT_EQ(r.size(), 8u);
  EXPECT_EQ(r[1], "0|servicio|iniciado");
  EXPECT_EQ(r[2], "0|nserie|ab12");
  for (const auto& t : r) EXPECT_EQ(t.rfind("0|ip|", 0), std::string::npos);
}

// A value holding "|" goes out whole: cutting it is the reading monitor's doing.
TEST_F(Comandos, DameConfigEnSuOrden) {
  {
    TFicheroIni ini((dir / "_OrbServNimbo.ini").string());
    ini.Escribir("modem", "puertos_excluir", "COM1,com5");
    ini.Escribir("general", "email", "a@b.es|c@d.es");
    ini.Escribir("envio", "max_intentos", "7");
  }
  auto s = Arrancar();
  s->UDPUDPRead(kMonitor, kPuertoSonda, "dame_config");
  EXPECT_EQ(AlMonitor(), (std::vector<std::string>{"3|puertos_excluir|COM1,COM5",
                                                   "3|email_alertas|a@b.es|c@d.es", "3|nserie|ab12",
                                                   "3|max_intentos|7"}));
}

struct TCasoAjuste {
  const char* datagrama;
  const char* seccion;
  const char* clave;
  const char* guardado;
};

TEST_F(Comandos, AjustesQueSeGuardan) {
  const TCasoAjuste casos[] = {
      {"puertos_excluir=COM3,COM4", "modem", "puertos_excluir", "COM3,COM4"},
      {"puertos_excluir=", "modem", "puertos_excluir", ""},  // also when empty
      {"email_alertas=jefe@empresa.es", "general", "email", "jefe@empresa.es"},
      {"email_alertas=a@b.es|c@d.es", "general", "email", "a@b.es|c@d.es"},
      {"email_alertas=x=y@z.es", "general", "email", "x"},  // an argument is cut at "="
      {"nserie=zz99", "general", "nserie", "zz99"},         // stored unchanged
      {"max_intentos=25", "envio", "max_intentos", "25"},
      {"max_intentos=-3", "envio", "max_intentos", "-3"},
      {"max_intentos=abc", "envio", "max_intentos", "0"},
      {"max_intentos=12abc", "envio", "max_intentos", "0"},
      {"max_intentos=", "envio", "max_intentos", "0"},
      {"max_intentos=99999999999", "envio", "max_intentos", "0"},
  };
  auto s = Arrancar();
  for (const auto& c : casos) {
    const size_t antes = LineasLog().size();
    s->UDPUDPRead(kMonitor, kPuertoSonda, c.datagrama);
    EXPECT_EQ(Ini(c.seccion, c.clave), c.guardado) << c.datagrama;
    // The refresh after "nserie=" and "max_intentos=" may log its own lines meanwhile.
    const auto nuevas = LineasDesde(antes);
    ASSERT_FALSE(nuevas.empty());
    const std::string rx = std::string("RX COMANDO: ") + c.datagrama + " desde " + kMonitor;
    EXPECT_NE(std::find(nuevas.begin(), nuevas.end(), rx), nuevas.end()) << c.datagrama;
    for (const auto& l : nuevas) EXPECT_EQ(l.find("ERROR"), std::string::npos) << l;
  }
  EXPECT_TRUE(AlMonitor().empty());
}

// A line break from a datagram must not start a key or a section of its own.
TEST_F(Comandos, AjusteNoRompeElFichero) {
  auto s = Arrancar();
  s->UDPUDPRead(kMonitor, kPuertoSonda, "email_alertas=a@b.es\r\n[envio]\r\nmax_intentos=99");
  s->UDPUDPRead(kMonitor, kPuertoSonda, "puertos_excluir=COM9\n[general]\nnserie=XXXX");
  EXPECT_EQ(Ini("envio", "max_intentos"), "10");
  EXPECT_EQ(Ini("general", "nserie"), "AB12");
  EXPECT_EQ(Ini("general", "email").find('\n'), std::string::npos);
}

// Letters give 0, which the settings reader turns into its default; a pass
// with identity refresh follows at once and broadcasts the configuration.
TEST_F(Comandos, MaxIntentosConLetras) {
  auto s = Arrancar();
  s->UDPUDPRead(kMonitor, kPuertoSonda, "max_intentos=diez");
  EXPECT_EQ(Ini("envio", "max_intentos"), "0");
  EXPECT_EQ(s->ctx().config.LeerMaxIntentos(), 10);
  EXPECT_TRUE(EsperarDifusion("3|max_intentos|10"));
}

// The refresh broadcasts the new serial in upper case under code 0 and in
// the settings' lower case under code 3; from then on every reply carries
// the new serial: the identity has one owner.
TEST_F(Comandos, NSerieYElRefrescoQueSigue) {
  auto s = Arrancar();
  s->UDPUDPRead(kMonitor, kPuertoSonda, "nserie=zz99");
  EXPECT_EQ(Ini("general", "nserie"), "zz99");
  EXPECT_TRUE(EsperarDifusion("0|nserie|ZZ99"));
  EXPECT_TRUE(EsperarDifusion("3|nserie|zz99"));
  EXPECT_EQ(s->control()->nserie(), "ZZ99");
  EXPECT_EQ(s->identidad().nserie(), "ZZ99");
  s->UDPUDPRead(kMonitor, kPuertoSonda, "dame_config");
  auto r = AlMonitor();
  EXPECT_NE(std::find(r.begin(), r.end(), "3|nserie|zz99"), r.end());
  EXPECT_EQ(std::find(r.begin(), r.end(), "3|nserie|ab12"), r.end());
  s->UDPUDPRead(kMonitor, kPuertoSonda, "dame_estado");
  r = AlMonitor();
  EXPECT_NE(std::find(r.begin(), r.end(), "0|nserie|zz99"), r.end());
}

struct TCasoPool {
  const char* datagrama;
  std::vector<std::string> llamadas;
};

TEST_F(Comandos, ResetYNumSim) {
  const TCasoPool casos[] = {
      {"reset=COM3", {"ResetearModem COM3"}},
      {"reset=com3", {"ResetearModem com3"}},  // the pool ignores letter case here
      {"reset=", {}},
      {"reset==COM3", {}},
      {"reset=COM3=x", {"ResetearModem COM3"}},
      {"numsim=COM3=600111222", {"GrabarNumeroSIM COM3 600111222"}},
      {"numsim=com3=600111222", {"GrabarNumeroSIM com3 600111222"}},  // the pool matches exactly
      {"numsim=COM3=", {}},
      {"numsim=COM3", {}},
      {"numsim=", {}},
      {"numsim==600111222", {}},
      {"numsim=COM3=600=111", {"GrabarNumeroSIM COM3 600"}},
      {"numsim=COM99=1", {"GrabarNumeroSIM COM99 1"}},
  };
  auto s = Arrancar();
  for (const auto& c : casos) {
    const size_t previas = registro.DelManejador().size();
    const size_t antes = LineasLog().size();
    s->UDPUDPRead(kMonitor, kPuertoSonda, c.datagrama);
    const auto todas = registro.DelManejador();
    EXPECT_EQ(std::vector<std::string>(todas.begin() + static_cast<long>(previas), todas.end()), c.llamadas)
        << c.datagrama;
    EXPECT_EQ(LineasDesde(antes).size(), 1u) << c.datagrama;
  }
  EXPECT_TRUE(emisor.Enviados().empty());
}

TEST_F(Comandos, ResetTerminales) {
  auto s = Arrancar();
  const auto antes = reloj.Dormido();
  const size_t n = registro.Tomar().size();
  s->UDPUDPRead(kMonitor, kPuertoSonda, "reset_terminales");
  const auto t = registro.Tomar();
  EXPECT_EQ(std::vector<std::string>(t.begin() + static_cast<long>(n), t.end()),
            (std::vector<std::string>{"Desconectar", "Conectar"}));
  EXPECT_EQ(reloj.Dormido() - antes, milliseconds(5000));
  EXPECT_TRUE(emisor.Enviados().empty());
}

// Both lines of the request are in the file before it is read, so they come
// back among the last lines.
TEST_F(Comandos, DameEventosMainTraeSuPropiaPeticion) {
  auto s = Arrancar();
  s->UDPUDPRead(kMonitor, kPuertoSonda, "dame_eventos=main");
  s->EsperarTransferencias();
  const auto r = AlMonitor();
  std::vector<std::string> esperados;
  {
    std::ifstream f(s->flog()->FicheroActual(), std::ios::binary);
    std::string l;
    while (std::getline(f, l)) {
      if (!l.empty() && l.back() == '\r') l.pop_back();
      if (!l.empty()) esperados.push_back("4|eventos|" + l);
    }
  }
  // The file is UTF-8; datagrams are 7-bit ASCII with "?".
  for (auto& e : esperados) {
    std::string a;
    for (size_t i = 0; i < e.size(); ++i) {
      const auto c = static_cast<unsigned char>(e[i]);
      if (c < 0x80) a += e[i];
      else if ((c & 0xC0) != 0x80) a += '?';
    }
    e = a;
  }
  EXPECT_EQ(r, esperados);
  ASSERT_GE(r.size(), 3u);
  EXPECT_EQ(r[r.size() - 2].substr(0, 10), "4|eventos|");
  EXPECT_EQ(r[r.size() - 2].substr(21), "RX COMANDO: dame_eventos=main desde 192.0.2.7");
  EXPECT_EQ(r.back().substr(21), "Enviando comandos de main...");
  EXPECT_NE(std::find_if(r.begin(), r.end(),
                         [](const std::string& x) { return x.find("SERVICIO CREADO") != std::string::npos; }),
            r.end());
}

TEST_F(Comandos, DameEventosEnvioSinHiloDeEnvio) {
  auto s = Arrancar();
  ASSERT_EQ(s->control()->hilo_envio(), nullptr);
  const size_t antes = LineasLog().size();
  s->UDPUDPRead(kMonitor, kPuertoSonda, "dame_eventos=envio");
  s->EsperarTransferencias();
  EXPECT_EQ(LineasDesde(antes), (std::vector<std::string>{"RX COMANDO: dame_eventos=envio desde 192.0.2.7",
                                                          "Enviando comandos de envío..."}));
  EXPECT_TRUE(emisor.Enviados().empty());
}

TEST_F(Comandos, DameEventosEnvioConHiloDeEnvio) {
  con_hilo_envio = true;
  auto s = Arrancar();
  s->UDPUDPRead(kMonitor, kPuertoSonda, "dame_eventos=envio");
  s->EsperarTransferencias();
  const auto r = AlMonitor();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].substr(21), "LOTE DE ENVIO 1");
  EXPECT_EQ(r[1].substr(21), "LOTE DE ENVIO 2");
}

TEST_F(Comandos, DameEventosDeUnTerminal) {
  auto s = Arrancar();
  size_t antes = LineasLog().size();
  s->UDPUDPRead(kMonitor, kPuertoSonda, "dame_eventos=COM3");
  s->EsperarTransferencias();
  EXPECT_EQ(LineasDesde(antes), (std::vector<std::string>{"RX COMANDO: dame_eventos=COM3 desde 192.0.2.7",
                                                          "Enviando comandos de COM3..."}));
  // To the port the request came from.
  EXPECT_EQ(registro.DelManejador(),
            std::vector<std::string>{"NotificarEventosModem 192.0.2.7:" + std::to_string(kPuertoSonda) + " COM3"});

  antes = LineasLog().size();
  s->UDPUDPRead(kMonitor, kPuertoSonda, "dame_eventos=");
  EXPECT_EQ(LineasDesde(antes).size(), 1u);
  EXPECT_EQ(registro.DelManejador().size(), 1u);
}

// Errors of the argument commands are logged and end the handler normally;
// a reply to a request without arguments that cannot be sent escapes to the
// datagram server, which drops it.
TEST_F(Comandos, ErroresDeEnvio) {
  auto s = Arrancar();
  emisor.fallar = true;
  size_t antes = LineasLog().size();
  EXPECT_NO_THROW(s->UDPUDPRead(kMonitor, kPuertoSonda, "dame_eventos=main"));
  s->EsperarTransferencias();
  const auto l = LineasDesde(antes);
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[2], "ERROR: envío simulado fallido");

  antes = LineasLog().size();
  EXPECT_THROW(s->UDPUDPRead(kMonitor, kPuertoSonda, "dame_estado"), EErrorSocket);
  EXPECT_THROW(s->UDPUDPRead(kMonitor, kPuertoSonda, "ACK?"), EErrorSocket);
  EXPECT_EQ(LineasDesde(antes).size(), 2u);  // the two "RX COMANDO: " lines
}

TEST_F(Comandos, Utf8NoValido) {
  auto s = Arrancar();
  const size_t antes = LineasLog().size();
  s->UDPUDPRead(kMonitor, kPuertoSonda, std::string("dame_\xFF\xC3" "estado", 13));
  s->UDPUDPRead(kMonitor, kPuertoSonda, "email_alertas=se\xC3\xB1or@b.es");
  EXPECT_EQ(LineasDesde(antes), (std::vector<std::string>{"RX COMANDO: dame_??estado desde 192.0.2.7",
                                                          "RX COMANDO: email_alertas=se\xC3\xB1or@b.es desde 192.0.2.7"}));
  EXPECT_EQ(Ini("general", "email"), "se\xC3\xB1or@b.es");
  EXPECT_TRUE(emisor.Enviados().empty());
}

// Before the start and after the control thread was released the reference
// is empty: commands that need it do nothing with it.
TEST_F(Comandos, SinHiloDeControl) {
  std::vector<std::string> tras_destruir;
  struct TServidorFalso final : TServidorDatagramas {
    TOrbServNimbo* s;
    std::vector<std::string>* lineas;
    TEmisorMemoria* emisor;
    ~TServidorFalso() override {
      // The service object destroys its datagram server after ServiceDestroy.
      EXPECT_EQ(s->control(), nullptr);
      emisor->Vaciar();
      for (const char* d : {"reset=COM3", "numsim=COM3=1", "dame_eventos=COM3", "reset_terminales",
                            "dame_estado", "nserie=qq11", "max_intentos=4", "dame_eventos=envio"})
        try {
          s->UDPUDPRead(kMonitor, kPuertoSonda, d);
        } catch (...) {
          ADD_FAILURE() << d;
        }
      for (const auto& t : emisor->Textos()) lineas->push_back(t);
    }
  };
  TEntornoServicio e = Entorno();
  e.crear_servidor_udp = [&](TOrbServNimbo& s) {
    auto f = std::make_unique<TServidorFalso>();
    f->s = &s;
    f->lineas = &tras_destruir;
    f->emisor = &emisor;
    return f;
  };
  {
    TOrbServNimbo s(std::move(e));
    // Before ServiceStart: nothing is known but that the service answers.
    s.UDPUDPRead(kMonitor, kPuertoSonda, "dame_estado");
    s.UDPUDPRead(kMonitor, kPuertoSonda, "reset=COM3");
    EXPECT_EQ(AlMonitor(), std::vector<std::string>{"0|servicio|iniciado"});
    EXPECT_TRUE(s.ServiceStart());
    s.ServiceStop();
  }
  for (const auto& l : registro.DelManejador()) ADD_FAILURE() << l;
  std::vector<std::string> otras;
  for (const auto& t : tras_destruir)
    if (t.rfind("0|", 0) != 0) otras.push_back(t);
  EXPECT_TRUE(otras.empty());
  EXPECT_EQ(Ini("general", "nserie"), "qq11");  // settings still work without the thread
}

// A seeded random driver over the command words, separators and raw bytes:
// nothing crashes (the asan preset runs it with the sanitizers), replies go
// only to the requester's own address and port.
TEST_F(Comandos, EntradasAleatorias) {
  auto s = Arrancar();
  std::mt19937 azar(20240605);
  const std::vector<std::string> piezas = {
      "ACK?", "dame_estado", "dame_config", "reset=", "puertos_excluir=", "email_alertas=", "nserie=",
      "dame_eventos=", "max_intentos=", "numsim=", "=", "==", "COM3", "com3", "|", " ", "\r\n", "\xFF",
      "\xC3", "\xC3\xB1", std::string(1, '\0'), "envio", "12", "-", "reset_terminales"};
  for (int i = 0; i < 3000; ++i) {
    std::string d;
    const int n = std::uniform_int_distribution<int>(0, 6)(azar);
    for (int k = 0; k < n; ++k) {
      if (azar() % 4 == 0) {
        std::string bytes(std::uniform_int_distribution<size_t>(0, 40)(azar), '\0');
        for (char& c : bytes) c = static_cast<char>(azar());
        d += bytes;
      } else {
        d += piezas[azar() % piezas.size()];
      }
    }
    if (azar() % 500 == 0) d += std::string(9000, 'x');
    const uint16_t puerto = static_cast<uint16_t>(1024 + azar() % 60000);
    try {
      s->UDPUDPRead(kMonitor, puerto, d);
    } catch (const EErrorSocket&) {
      ADD_FAILURE() << "in-memory sends do not fail";
    }
    for (const auto& e : emisor.Enviados()) {
      if (e.ip == "255.255.255.255") continue;  // the refresh after "nserie=" or "max_intentos="
      ASSERT_EQ(e.ip, kMonitor);
      ASSERT_EQ(e.puerto, puerto) << e.texto;
      for (char c : e.texto) ASSERT_LT(static_cast<unsigned char>(c), 0x80u);
    }
    emisor.Vaciar();
  }
}

TEST_F(Comandos, DameEventosMainCortaTambienEnRetornoDeCarro) {
  auto s = Arrancar();
  s->flog()->Add("Error en DesconectarModems para terminal 0 - COM3:\rpuerto cerrado");
  s->UDPUDPRead(kMonitor, kPuertoSonda, "dame_eventos=main");
  s->EsperarTransferencias();
  const auto r = AlMonitor();
  const auto hay = [&](const std::string& t) { return std::find(r.begin(), r.end(), t) != r.end(); };
  EXPECT_TRUE(hay("4|eventos|puerto cerrado"));
  for (const auto& t : r) EXPECT_EQ(t.find('\r'), std::string::npos) << t;
}

namespace {
// Holds every event line until released; everything else goes at once.
class TEmisorRetenido final : public TEmisorDatagramas {
 public:
  explicit TEmisorRetenido(TEmisorMemoria& destino) : destino_(destino) {}
  void Enviar(const std::string& ip, uint16_t puerto, const std::string& texto) override {
    if (texto.rfind("4|", 0) == 0) {
      std::unique_lock<std::mutex> l(m_);
      ++retenidos_;
      cv_.notify_all();
      cv_.wait(l, [&] { return suelto_; });
    }
    destino_.Enviar(ip, puerto, texto);
  }
  void EsperarRetenido() {
    std::unique_lock<std::mutex> l(m_);
    cv_.wait(l, [&] { return retenidos_ > 0; });
  }
  void Soltar() {
    std::lock_guard<std::mutex> l(m_);
    suelto_ = true;
    cv_.notify_all();
  }

 private:
  TEmisorMemoria& destino_;
  std::mutex m_;  // guards suelto_ and retenidos_
  std::condition_variable cv_;
  bool suelto_ = false;
  int retenidos_ = 0;
};
}  // namespace

// While a log stream is being sent the probe and the commands are answered
// at once; a second request of the same monitor is refused (one line), other
// monitors get theirs.
TEST_F(Comandos, EventosAlLadoDeLasOrdenes) {
  TEmisorRetenido retenido(emisor);
  TEntornoServicio e = Entorno();
  e.emisor = &retenido;
  TOrbServNimbo s(std::move(e));
  ASSERT_TRUE(s.ServiceStart());
  s.UDPUDPRead(kMonitor, kPuertoSonda, "dame_eventos=main");
  retenido.EsperarRetenido();
  emisor.Vaciar();
  s.UDPUDPRead(kMonitor, kPuertoSonda + 1, "ACK?");  // the probe's own socket
  s.UDPUDPRead(kMonitor, kPuertoSonda, "dame_config");
  EXPECT_EQ(A(kMonitor, kPuertoSonda + 1), std::vector<std::string>{"ACK"});
  const auto config = AlMonitor();
  EXPECT_NE(std::find(config.begin(), config.end(), "3|max_intentos|10"), config.end());
  for (int i = 0; i < 300; ++i) s.UDPUDPRead(kMonitor, kPuertoSonda, "dame_eventos=main");
  s.UDPUDPRead("192.0.2.8", kPuertoSonda, "dame_eventos=main");
  const auto lineas = LineasLog();
  EXPECT_EQ(std::count(lineas.begin(), lineas.end(),
                       "Petición de eventos de 192.0.2.7 rechazada: ya se le están enviando"),
            1);
  retenido.Soltar();
  s.EsperarTransferencias();
  const auto enviados = emisor.Enviados();
  EXPECT_TRUE(std::any_of(enviados.begin(), enviados.end(),
                          [](const auto& d) { return d.ip == "192.0.2.8" && d.texto.rfind("4|", 0) == 0; }));
  s.ServiceStop();
}

// A flood of datagrams that are no command writes the first twenty lines of
// the sender's minute, not one each; other senders and real commands are
// logged as ever.
TEST_F(Comandos, AvalanchaDeBasuraSePliega) {
  auto s = Arrancar();
  const size_t antes = LineasLog().size();
  for (int i = 0; i < 5000; ++i) s->UDPUDPRead(kMonitor, kPuertoSonda, "basura " + std::to_string(i));
  s->UDPUDPRead("192.0.2.8", kPuertoSonda, "otra basura");
  s->UDPUDPRead(kMonitor, kPuertoSonda, "dame_config");
  const auto l = LineasDesde(antes);
  ASSERT_EQ(l.size(), 22u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(l[static_cast<size_t>(i)], "RX COMANDO: basura " + std::to_string(i) + " desde 192.0.2.7");
  EXPECT_EQ(l[20], "RX COMANDO: otra basura desde 192.0.2.8");
  EXPECT_EQ(l[21], "RX COMANDO: dame_config desde 192.0.2.7");
}

// Probes are folded for all their senders together: a thousand forged ones
// from a thousand addresses write five lines (the count follows when their
// minute is over, as for any folded command); a real command still gets its
// line, and every probe its answer.
TEST_F(Comandos, SondasDeMuchosRemitentesSePliegan) {
  auto s = Arrancar();
  const size_t antes = LineasLog().size();
  emisor.Vaciar();
  for (int i = 0; i < 1000; ++i)
    s->UDPUDPRead("10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1), kPuertoSonda, "ACK?");
  s->UDPUDPRead(kMonitor, kPuertoSonda, "dame_config");
  const auto l = LineasDesde(antes);
  ASSERT_EQ(l.size(), 6u);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(l[i].rfind("RX COMANDO: ACK? desde 10.1.0.", 0), 0u) << l[i];
  EXPECT_EQ(l[5], "RX COMANDO: dame_config desde 192.0.2.7");
  const auto enviados = emisor.Enviados();
  EXPECT_EQ(std::count_if(enviados.begin(), enviados.end(), [](const auto& d) { return d.texto == "ACK"; }),
            1000);
}
