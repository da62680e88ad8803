// The alert e-mail against a real SMTP server with implicit TLS and AUTH
// (tools/smtp_prueba.py) on loopback: what arrives is read with Python's
// e-mail parser and checked here. Runs only in the test network namespace.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "common/prueba_ficheros.h"
#include "common/texto.h"
#include "service/config/config.h"
#include "service/config/despliegue.h"
#include "service/funcionesred/alertas_cola.h"
#include "service/funcionesred/correo.h"
#include "service/funcionesred/correo_curl.h"
#include "service/funcionesred/prueba_smtp.h"
#include "service/log/tflog.h"

namespace fs = std::filesystem;
using namespace std::chrono;
using Lista = std::vector<std::string>;

// The [correo] values a case changes.
struct TAjustes {
  bool ca_propia = true;  // false: the system's CAs
  std::string verificar = "1";
  std::string password = TServidorSMTPPrueba::kPassword;
  int espera = 30;
};

class CorreoSMTP : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("NIMBO_NETNS") == nullptr) GTEST_SKIP() << "needs scripts/test (network namespace)";
    // Its own folder: /tmp is shared with other runs of these tests.
    dir = fs::path(::testing::TempDir()) /
          ("correo_smtp_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
           "_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    flog = std::make_unique<TFLog>("MAIN", dir.string());
    config = std::make_unique<TAlmacenConfig>((dir / "_OrbServNimbo.ini").string(), flog.get(),
                                              [] { return std::string("1.0.0"); });
    despliegue = std::make_unique<TDespliegue>((dir / "despliegue.ini").string(), flog.get());
    alertas = std::make_unique<TAlertasCorreo>(
        RelojSistema(), *config, *despliegue, [] { return std::string("centralita"); },
        [] { return std::string("AB12"); }, std::make_unique<TTransporteCorreoCurl>());
  }
  // Starts the server and points the deployment file at it.
  void Arrancar(TServidorSMTPPrueba::TOpciones o = {}, TAjustes a = {}) {
    servidor = std::make_unique<TServidorSMTPPrueba>(dir / "smtp", o);
    Desplegar("servidor=127.0.0.1\npuerto=" + std::to_string(servidor->puerto()) +
              "\nusuario=" + TServidorSMTPPrueba::kUsuario + "\npassword=" + a.password +
              "\nca=" + (a.ca_propia ? servidor->ca() : "") + "\nverificar=" + a.verificar +
              "\nespera=" + std::to_string(a.espera) + "\n");
  }
  void TearDown() override {
    servidor.reset();
    if (!dir.empty() && !HasFailure()) fs::remove_all(dir);
  }
  void Desplegar(const std::string& correo) {
    const auto ruta = dir / "despliegue.ini";
    std::ofstream(ruta) << "[correo]\nsoporte=soporte1@orbanza.test, soporte2@orbanza.test\n" << correo;
    chmod(ruta.c_str(), 0600);
  }
  // Sends a last message and returns everything received before it: the
  // routines are synchronous, so anything else would already be there.
  std::vector<TCorreoRecibido> RecibidosAntesDeMarca() {
    EXPECT_TRUE(alertas->EnviarCorreo("marca@orbanza.test", "MARCA", "fin", ""));
    auto r = servidor->Esperar(vistos + 1, seconds(10));
    EXPECT_GT(r.size(), vistos);
    if (r.size() <= vistos) return {};
    EXPECT_EQ(r.back().Valor("rcpt"), "marca@orbanza.test");
    r.pop_back();
    r.erase(r.begin(), r.begin() + static_cast<long>(vistos));
    vistos += r.size() + 1;
    return r;
  }

  fs::path dir;
  std::unique_ptr<TFLog> flog;
  std::unique_ptr<TAlmacenConfig> config;
  std::unique_ptr<TDespliegue> despliegue;
  std::unique_ptr<TAlertasCorreo> alertas;
  std::unique_ptr<TServidorSMTPPrueba> servidor;
  size_t vistos = 0;  // messages already returned by RecibidosAntesDeMarca, marks included
};

// Everything of one message: envelope, headers, parts, charset, line ends,
// attachment and footer; two contacts give two messages.
TEST_F(CorreoSMTP, MensajeCompletoADosContactos) {
  Arrancar();
  config->GrabarEmailAlertas("ana@cliente.test;luis@cliente.test");
  const std::string adjunto = (dir / "COM3_log.txt").string();
  std::ofstream(adjunto, std::ios::binary) << "[10:00:00] RING\r\n";
  alertas->EnviarAlerta("Señal", "  Cobertura baja en línea 3\rsegunda línea\n.\r\n", adjunto);
  const auto r = servidor->Esperar(2, seconds(15));
  ASSERT_EQ(r.size(), 2u);
  const Lista destinos = {"ana@cliente.test", "luis@cliente.test"};
  for (size_t i = 0; i < 2; ++i) {
    const TCorreoRecibido& c = r[i];
    EXPECT_EQ(c.Valores("rcpt"), Lista{destinos[i]});
    EXPECT_EQ(c.Valor("mail_from"), TServidorSMTPPrueba::kUsuario);
    EXPECT_EQ(c.Valor("usuario"), TServidorSMTPPrueba::kUsuario);
    EXPECT_EQ(c.Valor("crlf"), "1");
    EXPECT_EQ(c.Valor("cabecera.To"), destinos[i]);
    EXPECT_EQ(c.Valor("cabecera.From"), std::string("Alertas Nimbo <") + TServidorSMTPPrueba::kUsuario + ">");
    EXPECT_EQ(c.Valor("cabecera.Subject"), "Orbanza Nimbo: Señal");
    EXPECT_EQ(c.Valor("cabecera.X-Mailer"), "ORBANZA");
    EXPECT_EQ(c.Valor("cabecera.Mime-Version"), "1.0");
    EXPECT_TRUE(c.Tiene("cabecera.Date"));
    EXPECT_EQ(c.Valor("tipo"), "multipart/mixed");
    EXPECT_EQ(c.Valor("parte.0.tipo"), "text/plain");
    EXPECT_EQ(c.Valor("parte.0.charset"), "iso-8859-1");
    const std::string texto = c.Valor("parte.0.texto");
    const std::string esperado_inicio = "Cobertura baja en línea 3\r\nsegunda línea\r\n.\r\n\r\n\r\nGenerado a las ";
    EXPECT_EQ(texto.substr(0, esperado_inicio.size()), esperado_inicio);
    EXPECT_NE(texto.find(" GMT\r\ndesde centralita"), std::string::npos) << texto;
    // The text travels in ISO-8859-1: "í" is one byte, 0xED.
    EXPECT_NE(c.crudo.find("l=EDnea"), std::string::npos);
    EXPECT_EQ(c.Valor("parte.1.tipo"), "text/plain");
    EXPECT_EQ(c.Valor("parte.1.cte"), "base64");
    EXPECT_EQ(c.Valor("parte.1.disposicion"), "inline");
    EXPECT_EQ(c.Valor("parte.1.nombre"), "COM3_log.txt");
    EXPECT_EQ(c.Valor("parte.1.content_id"), "<COM3_log.txt>");
    EXPECT_EQ(c.Valor("parte.1.datos"), "[10:00:00] RING\r\n");
    EXPECT_FALSE(c.Tiene("parte.2.tipo"));
  }
}

// The recipient rules as the server sees them.
TEST_F(CorreoSMTP, ReglasDeDestinatarios) {
  Arrancar();
  for (const char* email : {"@cliente.test;ana@cliente.test", "sin arroba", ""}) {
    config->GrabarEmailAlertas(email);
    alertas->EnviarAlerta("SERVICIO INICIADO", "cuerpo");
  }
  config->GrabarEmailAlertas("ana@cliente.test");
  alertas->AlertaCliente("  \t ");
  EXPECT_TRUE(RecibidosAntesDeMarca().empty());

  config->GrabarEmailAlertas("ana@cliente.test,nadie,luis@cliente.test");
  alertas->AlertaCliente("Recuperado nivel normal de cobertura en terminal COM3 (600999000)");
  auto r = RecibidosAntesDeMarca();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].Valores("rcpt"), Lista{"ana@cliente.test"});
  EXPECT_EQ(r[1].Valores("rcpt"), Lista{"luis@cliente.test"});
  EXPECT_EQ(r[1].Valor("cabecera.Subject"), "Orbanza Nimbo: Alerta de mantenimiento");
  EXPECT_EQ(r[1].Valor("parte.0.texto").rfind(
                "Alerta:\r\nRecuperado nivel normal de cobertura en terminal COM3 (600999000)\r\n\r\n"
                "Generado a las ",
                0),
            0u);
}

// One refused support address does not drop the message for the other; the
// subject carries the serial in lower case; a missing attachment is left out.
TEST_F(CorreoSMTP, SoporteConDestinatarioRechazadoYAdjuntoAusente) {
  TServidorSMTPPrueba::TOpciones o;
  o.rechazar = {"soporte1@orbanza.test", "nadie@orbanza.test"};
  Arrancar(o);
  alertas->AlertaSoporte("Han fallado todos los envíos al servidor de los registros de llamadas");
  EXPECT_TRUE(alertas->EnviarCorreo("ana@cliente.test", "Adjunto", "sin él", (dir / "no_esta.txt").string()));
  EXPECT_FALSE(alertas->EnviarCorreo("nadie@orbanza.test", "Nadie", "a nadie", ""));
  const auto r = servidor->Esperar(2, seconds(15));
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].Valores("rcpt"), Lista{"soporte2@orbanza.test"});
  EXPECT_EQ(r[0].Valor("cabecera.To"), "soporte1@orbanza.test, soporte2@orbanza.test");
  EXPECT_EQ(r[0].Valor("cabecera.Subject"), "Orbanza Nimbo: Alerta en ab12");
  EXPECT_EQ(r[0].Valor("parte.0.texto").rfind(
                "Han fallado todos los envíos al servidor de los registros de llamadas\r\n\r\nGenerado a las ", 0),
            0u);
  EXPECT_EQ(r[1].Valor("parte.0.texto"), "sin él");
  EXPECT_FALSE(r[1].Tiene("parte.1.tipo"));
}

// Any other file goes as bytes, unchanged.
TEST_F(CorreoSMTP, AdjuntoBinario) {
  Arrancar();
  const std::string bytes("\x00\x01\r\n.\xFF\xE9", 7);
  std::ofstream(dir / "data.fdb", std::ios::binary) << bytes;
  EXPECT_TRUE(alertas->EnviarCorreo("ana@cliente.test", "Base", "adjunta", (dir / "data.fdb").string()));
  const auto r = servidor->Esperar(1, seconds(10));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].Valor("parte.1.tipo"), "application/octet-stream");
  EXPECT_EQ(r[0].Valor("parte.1.content_id"), "<data.fdb>");
  EXPECT_EQ(r[0].Valor("parte.1.datos"), Latin1AUtf8(bytes));
}

// Line breaks in addresses or the subject never reach the SMTP dialogue.
TEST_F(CorreoSMTP, SaltosDeLineaNoLleganAlDialogo) {
  Arrancar();
  EXPECT_TRUE(alertas->EnviarCorreo("ana@cliente.test\r\nRCPT TO:<intruso@fuera.test>, luis@cliente.test",
                                    "Alerta\r\nBcc: intruso@fuera.test", "texto", ""));
  const auto r = servidor->Esperar(1, seconds(10));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].Valores("rcpt"), Lista{"luis@cliente.test"});
  EXPECT_EQ(r[0].Valor("cabecera.Subject"), "Orbanza Nimbo: Alerta  Bcc: intruso@fuera.test");
  EXPECT_FALSE(r[0].Tiene("cabecera.Bcc"));
}

// Server certificate and account: only the right ones let a message through.
TEST_F(CorreoSMTP, CertificadoYCuenta) {
  TAjustes ca_sistema, sin_verificar, otra_password;
  ca_sistema.ca_propia = false;
  sin_verificar.verificar = "0";
  otra_password.password = "otra";
  const struct {
    const char* caso;
    bool ajeno;
    TAjustes ajustes;
    bool enviado;
  } casos[] = {
      {"CA de la instalación", false, {}, true},
      {"CA del sistema: no conoce la de pruebas", false, ca_sistema, false},
      {"certificado ajeno", true, {}, false},
      {"certificado ajeno, verificación apagada", true, sin_verificar, true},
      {"password equivocada", false, otra_password, false},
  };
  for (const auto& c : casos) {
    TServidorSMTPPrueba::TOpciones o;
    o.certificado_ajeno = c.ajeno;
    Arrancar(o, c.ajustes);
    EXPECT_EQ(alertas->EnviarCorreo("ana@cliente.test", c.caso, "x", ""), c.enviado) << c.caso;
    EXPECT_EQ(servidor->Recibidos().size(), c.enviado ? 1u : 0u) << c.caso;
    EXPECT_EQ(servidor->AuthFallidos(), c.ajustes.password == "otra" ? 1 : 0) << c.caso;
    servidor.reset();
  }
  // Neither the password nor anything of the failures was logged.
  EXPECT_EQ(LeerTodo(flog->FicheroActual()).find(TServidorSMTPPrueba::kPassword), std::string::npos);
}

// A server that accepts the connection and never speaks: the caller is back
// after the 5-second connect time-out (TCP, TLS and greeting together).
TEST_F(CorreoSMTP, ServidorMudoDevuelveElControlALosCincoSegundos) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(s, 4), 0);  // the kernel completes the handshake; nobody answers
  socklen_t l = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &l);
  Desplegar("servidor=127.0.0.1\npuerto=" + std::to_string(ntohs(a.sin_port)) +
            "\nusuario=alertas@orbanza.test\npassword=x\nca=\n");
  config->GrabarEmailAlertas("ana@cliente.test");
  const auto t0 = steady_clock::now();
  alertas->AlertaCliente("Alerta de conexión del terminal");
  const auto ms = duration_cast<milliseconds>(steady_clock::now() - t0).count();
  close(s);
  EXPECT_GE(ms, 4500);
  EXPECT_LE(ms, 7000);
}

// Once connected, a server that stops answering holds the caller only for
// `espera` seconds.
TEST_F(CorreoSMTP, ServidorQueSeCallaTrasConectar) {
  TServidorSMTPPrueba::TOpciones o;
  o.lento = {"lento@cliente.test"};
  TAjustes a;
  a.espera = 1;
  Arrancar(o, a);
  const auto t0 = steady_clock::now();
  EXPECT_FALSE(alertas->EnviarCorreo("lento@cliente.test", "x", "y", ""));
  EXPECT_LE(duration_cast<milliseconds>(steady_clock::now() - t0).count(), 4000);
}

// The alert queue as the service wires it (cancel flag shared with the
// transport) against a server that takes the connection and then never
// answers: the stop notice's caller is back after kEsperaAviso, and the
// close cuts the message stalled on the server short at once instead of
// waiting out `espera`.
TEST_F(CorreoSMTP, CerrarLaColaNoEsperaAlServidorCallado) {
  TServidorSMTPPrueba::TOpciones o;
  o.lento = {"lento@cliente.test"};
  TAjustes a;
  a.espera = 60;
  Arrancar(o, a);
  config->GrabarEmailAlertas("lento@cliente.test");
  auto cancelado = std::make_shared<std::atomic<bool>>(false);
  TAlertasEnCola cola(std::make_unique<TAlertasCorreo>(
                          RelojSistema(), *config, *despliegue, [] { return std::string("centralita"); },
                          [] { return std::string("AB12"); }, std::make_unique<TTransporteCorreoCurl>(cancelado)),
                      RelojSistema(), *flog, [cancelado] { *cancelado = true; });
  cola.AlertaCliente("COM3: Alerta de conexión del terminal");
  const auto t0 = steady_clock::now();
  cola.EnviarAlerta("SERVICIO DETENIDO", "EQUIPO: centralita / IP: 192.168.1.20");
  const auto t1 = steady_clock::now();
  cola.Cerrar();
  const auto t2 = steady_clock::now();
  const auto aviso = duration_cast<milliseconds>(t1 - t0).count();
  const auto cierre = duration_cast<milliseconds>(t2 - t1).count();
  const long plazo = duration_cast<milliseconds>(TAlertasEnCola::kEsperaAviso).count();
  EXPECT_GE(aviso, plazo - 100);
  EXPECT_LE(aviso, plazo + 1000);
  // libcurl looks at the flag about once a second while it waits.
  EXPECT_LE(cierre, 2500);
  EXPECT_TRUE(servidor->Recibidos().empty());
  const std::string log = LeerTodo(flog->FicheroActual());
  EXPECT_NE(log.find("Cola de alertas cerrada: 1 alerta sin enviar; se interrumpe el envío en curso"),
            std::string::npos)
      << log;
}

// Alerts come from several threads at once (control loop, upload thread,
// modems): each has its own connection.
TEST_F(CorreoSMTP, VariosHilosALaVez) {
  Arrancar();
  std::vector<std::thread> hilos;
  for (int i = 0; i < 4; ++i)
    hilos.emplace_back([this, i] {
      alertas->EnviarCorreo("hilo" + std::to_string(i) + "@cliente.test", "hilo", "texto", "");
    });
  for (auto& h : hilos) h.join();
  const auto r = servidor->Esperar(4, seconds(15));
  ASSERT_EQ(r.size(), 4u);
  std::set<std::string> destinos;
  for (const auto& c : r) destinos.insert(c.Valor("rcpt"));
  EXPECT_EQ(destinos.size(), 4u);
}
