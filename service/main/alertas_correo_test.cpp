// The production alert sender at the places that raise alerts, with a real
// SMTP server (tools/smtp_prueba.py): the control loop's stalled-upload
// alert reaches the contacts and the maker's support, with the serial of the
// control thread and the host name found at start; a modem's connection
// alert reaches the contacts. Time runs on the simulated clock; the mail
// goes over real TLS. Network namespace only.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/prueba_logs.h"
#include "common/reloj_simulado.h"
#include "common/rutas.h"
#include "service/funcionesred/alertas_cola.h"
#include "service/funcionesred/correo.h"
#include "service/funcionesred/correo_curl.h"
#include "service/funcionesred/emisor_memoria.h"
#include "service/funcionesred/prueba_smtp.h"
#include "service/hilo_control/prueba_control.h"
#include "service/main/cableado.h"
#include "service/main/prueba_servicio.h"
#include "service/nucleo/prueba_instalacion.h"
#include "service/serie/modem.h"
#include "service/serie/modem_falso.h"

namespace fs = std::filesystem;
using namespace std::chrono;
using Lista = std::vector<std::string>;


TEST(AlertasCorreoServicio, AlertaDelBucleDeControlLlegaAClienteYSoporte) {
  if (std::getenv("NIMBO_NETNS") == nullptr) GTEST_SKIP() << "needs scripts/test (network namespace)";
  // Its own folder: /tmp is shared with other runs of this test.
  const fs::path dir =
      fs::path(::testing::TempDir()) / ("alertas_correo_servicio_" + std::to_string(getpid()));
  const std::string exe = PrepararCarpetaServicio(dir);
  TServidorSMTPPrueba smtp(dir / "smtp", {});
  {
    std::ofstream d(dir / "despliegue.ini", std::ios::app);
    d << "[correo]\nservidor=127.0.0.1\npuerto=" << smtp.puerto()
      << "\nusuario=" << TServidorSMTPPrueba::kUsuario << "\npassword=" << TServidorSMTPPrueba::kPassword
      << "\nsoporte=soporte1@orbanza.test,soporte2@orbanza.test\nca=" << smtp.ca()
      << "\nverificar=1\nespera=30\n";
  }
  std::ofstream(dir / "_OrbServNimbo.ini") << "[general]\nnserie=AB12\nemail=ana@cliente.test\n";
  // Debug mode: no start and stop e-mails, so only the loop's alerts arrive.
  std::ofstream(exe + ".dpr") << "";

  TRelojSimulado reloj(system_clock::now());
  TEmisorMemoria emisor;
  TEntornoServicio e;
  e.ruta_exe = exe;
  e.reloj = &reloj;
  e.emisor = &emisor;
  e.leer_datos_red = [] { return TDatosRed{"192.168.1.20", "centralita"}; };
  e.codigo_instalacion = [] { return std::string("0A1B2C3D"); };
  e.crear_alertas = CrearAlertasCorreo;
  e.crear_bd = [](TContexto&) { return std::make_unique<TBaseDatosMemoria>(); };
  e.crear_hilo_envio = [dir](TContexto&, TBaseDatos&, THiloControl&) {
    return std::make_unique<THiloEnvioMemoria>(dir.string());  // it never completed a batch
  };
  std::vector<TCorreoRecibido> r;
  {
    TOrbServNimbo s(std::move(e));
    ASSERT_TRUE(s.ServiceStart());
    r = smtp.Esperar(2, seconds(20));
    s.ServiceStop();
  }
  ASSERT_GE(r.size(), 2u);
  const std::string msg = "El hilo de envíos no está en ejecución";
  EXPECT_EQ(r[0].Valores("rcpt"), Lista{"ana@cliente.test"});
  EXPECT_EQ(r[0].Valor("cabecera.Subject"), "Orbanza Nimbo: Alerta de mantenimiento");
  EXPECT_EQ(r[0].Valor("parte.0.texto").rfind("Alerta:\r\n" + msg + "\r\n\r\nGenerado a las ", 0), 0u);
  EXPECT_EQ(r[1].Valores("rcpt"), (Lista{"soporte1@orbanza.test", "soporte2@orbanza.test"}));
  EXPECT_EQ(r[1].Valor("cabecera.Subject"), "Orbanza Nimbo: Alerta en ab12");
  const std::string soporte = r[1].Valor("parte.0.texto");
  EXPECT_EQ(soporte.rfind(msg + "\r\n\r\nGenerado a las ", 0), 0u) << soporte;
  EXPECT_TRUE(soporte.ends_with(" GMT\r\ndesde centralita")) << soporte;
  if (!::testing::Test::HasFailure()) fs::remove_all(dir);
}

// The stop with a mail server that takes the stop notice and never answers:
// the stop notice is waited for at most kEsperaAviso, then the alert queue
// is closed and the message stalled on the server cut short, so that the
// whole stop ends well inside systemd's TimeoutStopSec=30. Real clock: the
// bound is the wall-clock time the stop takes.
TEST(AlertasCorreoServicio, ParadaConServidorCalladoTerminaEnPlazo) {
  if (std::getenv("NIMBO_NETNS") == nullptr) GTEST_SKIP() << "needs scripts/test (network namespace)";
  const fs::path dir =
      fs::path(::testing::TempDir()) / ("alertas_correo_parada_" + std::to_string(getpid()));
  const std::string exe = PrepararCarpetaServicio(dir);
  TServidorSMTPPrueba::TOpciones o;
  o.lento = {"lento@cliente.test"};
  TServidorSMTPPrueba smtp(dir / "smtp", o);
  {
    std::ofstream d(dir / "despliegue.ini", std::ios::app);
    d << "[correo]\nservidor=127.0.0.1\npuerto=" << smtp.puerto()
      << "\nusuario=" << TServidorSMTPPrueba::kUsuario << "\npassword=" << TServidorSMTPPrueba::kPassword
      << "\nsoporte=soporte@orbanza.test\nca=" << smtp.ca() << "\nverificar=1\nespera=60\n";
  }
  std::ofstream(dir / "_OrbServNimbo.ini") << "[general]\nnserie=AB12\nemail=ana@cliente.test\n";

  TEmisorMemoria emisor;
  TEntornoServicio e;
  e.ruta_exe = exe;
  e.emisor = &emisor;
  e.leer_datos_red = [] { return TDatosRed{"192.168.1.20", "centralita"}; };
  e.codigo_instalacion = [] { return std::string("0A1B2C3D"); };
  e.crear_alertas = CrearAlertasCorreo;
  e.crear_bd = [](TContexto&) { return std::make_unique<TBaseDatosMemoria>(); };
  e.crear_hilo_envio = [dir](TContexto&, TBaseDatos&, THiloControl&) {
    return std::make_unique<THiloEnvioMemoria>(dir.string());
  };
  steady_clock::time_point t0;
  {
    TOrbServNimbo s(std::move(e));
    ASSERT_TRUE(s.ServiceStart());
    ASSERT_EQ(smtp.Esperar(1, seconds(20)).size(), 1u);  // the start notice, to a server that answers
    // The settings are read at every message: the stop notice goes to the
    // address the server never answers for.
    s.ctx().config.GrabarEmailAlertas("lento@cliente.test");
    t0 = steady_clock::now();
    s.ServiceStop();
  }
  const auto ms = duration_cast<milliseconds>(steady_clock::now() - t0).count();
  EXPECT_GE(ms, duration_cast<milliseconds>(TAlertasEnCola::kEsperaAviso).count() - 100);
  EXPECT_LE(ms, 15000);
  EXPECT_EQ(smtp.Recibidos().size(), 1u);
  const auto lineas = LineasLogDe(dir, "MAIN");
  const auto tiene = [&](const std::string& l) { return std::count(lineas.begin(), lineas.end(), l); };
  EXPECT_EQ(tiene("Cola de alertas: el aviso \"SERVICIO DETENIDO\" sigue sin enviar tras 10 s; no se espera más"), 1);
  EXPECT_EQ(tiene("Cola de alertas cerrada: se interrumpe el envío en curso"), 1);
  EXPECT_EQ(tiene("No se pudo enviar el correo de alerta \"Orbanza Nimbo: SERVICIO DETENIDO\" por el servidor 127.0.0.1:" +
                  std::to_string(smtp.puerto())),
            1);
  if (!::testing::Test::HasFailure()) fs::remove_all(dir);
}

// A modem that never gets ready: after the configured failed attempts its
// reset sends the connection alert to the contacts.
TEST(AlertasCorreoServicio, AlertaDeConexionDelModemLlegaAlCliente) {
  if (std::getenv("NIMBO_NETNS") == nullptr) GTEST_SKIP() << "needs scripts/test (network namespace)";
  TInstalacionPrueba inst("alertas_correo_modem", {.con_mapa = true});
  inst.reloj.Fijar(system_clock::now());
  TServidorSMTPPrueba smtp(inst.dir / "smtp", {});
  std::ostringstream d;
  d << "[correo]\nservidor=127.0.0.1\npuerto=" << smtp.puerto() << "\nusuario=" << TServidorSMTPPrueba::kUsuario
    << "\npassword=" << TServidorSMTPPrueba::kPassword << "\nsoporte=soporte@orbanza.test\nca=" << smtp.ca()
    << "\nverificar=1\nespera=30\n";
  inst.CambiarDespliegue(d.str());
  inst.config->GrabarEmailAlertas("ana@cliente.test");
  TAlertasCorreo alertas(inst.reloj, *inst.config, *inst.despliegue, [] { return std::string("centralita"); },
                         [] { return std::string("AB12"); }, std::make_unique<TTransporteCorreoCurl>());
  TContexto ctx = inst.ContextoCon(inst.reloj, &alertas);
  TBaseDatosMemoria bd;
  auto puerto = std::make_unique<TPuertoMemoria>();
  TModemFalso falso(*puerto, inst.reloj, "SIMCOM");
  falso.Fijar("AT+CPAS", "+CPAS: 4");  // never ready
  std::vector<TCorreoRecibido> r;
  {
    TModem modem(0, "COM3", ctx, bd, [] { return ConfigModemPorDefecto(); }, std::move(puerto));
    // Each tick when the last one's interval has run out, as on the modem's thread.
    for (int i = 0; i < 300 && smtp.Recibidos().empty(); ++i) {
      inst.reloj.Avanzar(milliseconds(modem.Intervalo()));
      modem.TimerAutoTimer();
    }
    r = smtp.Esperar(1, seconds(10));
  }
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].Valores("rcpt"), Lista{"ana@cliente.test"});
  EXPECT_EQ(r[0].Valor("cabecera.Subject"), "Orbanza Nimbo: Alerta de mantenimiento");
  const std::string texto = r[0].Valor("parte.0.texto");
  EXPECT_EQ(texto.rfind("Alerta:\r\nCOM3: Alerta de conexión del terminal: Han fallado los últimos 5 intentos"
                        "\r\n\r\nGenerado a las ", 0),
            0u)
      << texto;
}
