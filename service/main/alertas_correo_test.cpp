// The service object with the production alert sender and a real SMTP
// server (tools/smtp_prueba.py): the control loop's stalled-upload alert
// reaches the contacts and the maker's support, with the serial of the
// control thread and the host name found at start. Time runs on the
// simulated clock; the mail goes over real TLS. Network namespace only.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/rutas.h"
#include "service/funcionesred/prueba_smtp.h"
#include "service/main/cableado.h"
#include "service/main/prueba_servicio.h"

namespace fs = std::filesystem;
using namespace std::chrono;
using Lista = std::vector<std::string>;

namespace {

// An upload thread that never completed a batch.
class THiloEnvioParado final : public THiloEnvioBase {
 public:
  explicit THiloEnvioParado(const std::string& carpeta) : log_("ENVÍOS", carpeta) {}
  void Start() override {}
  void Terminate() override {}
  void WaitFor() override {}
  bool Suspendido() override { return false; }
  TInstante HoraEnvio() override { return TInstante{}; }
  TFLog& flog() override { return log_; }

 private:
  TFLog log_;
};

}  // namespace

TEST(AlertasCorreoServicio, AlertaDelBucleDeControlLlegaAClienteYSoporte) {
  if (std::getenv("NIMBO_NETNS") == nullptr) GTEST_SKIP() << "needs scripts/test (network namespace)";
  const fs::path dir = fs::path(::testing::TempDir()) / "alertas_correo_servicio";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string exe = (dir / "_OrbServNimbo").string();
  fs::copy_file(RutaEjecutable(), exe);
  TServidorSMTPPrueba smtp(dir / "smtp", {});
  {
    std::ofstream d(dir / "despliegue.ini");
    d << "[red]\ndifusion=255.255.255.255\n[correo]\nservidor=127.0.0.1\npuerto=" << smtp.puerto()
      << "\nusuario=" << TServidorSMTPPrueba::kUsuario << "\npassword=" << TServidorSMTPPrueba::kPassword
      << "\nsoporte=soporte1@orbanza.test,soporte2@orbanza.test\nca=" << smtp.ca()
      << "\nverificar=1\nespera=30\n";
  }
  fs::permissions(dir / "despliegue.ini", fs::perms::owner_read | fs::perms::owner_write);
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
  e.crear_bd = [](TContexto&) { return std::make_unique<TBaseDatosDisponible>(); };
  e.crear_hilo_envio = [dir](TContexto&, TBaseDatos&, THiloControl&) {
    return std::make_unique<THiloEnvioParado>(dir.string());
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
}
