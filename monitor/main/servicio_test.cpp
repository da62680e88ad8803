// The monitor against the real service, started from a scratch installation
// folder in the private network namespace: connection, state items, the
// service's stop and start followed on the labels, foreign senders, a flood.
// Screenshots of each state are saved among the test artifacts.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSpinBox>
#include <QTableView>
#include <QTimer>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <atomic>

#include "common/prueba_simgsm.h"
#include "monitor/funciones/almacen.h"
#include "monitor/funciones/funciones.h"
#include "monitor/main/principal.h"
#include "monitor/main/terminales.h"
#include "monitor/prueba/prueba_servicio.h"
#include "monitor/prueba/prueba_visor.h"
#include "monitor/visor/visor.h"

namespace fs = std::filesystem;

namespace {

// Sends one datagram to 127.0.0.1:6336 from a socket bound to `desde`.
void EnviarAlMonitor(const std::string& desde, const std::string& texto) {
  const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, desde.c_str(), &a.sin_addr);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  sockaddr_in d{};
  d.sin_family = AF_INET;
  d.sin_port = htons(6336);
  ::inet_pton(AF_INET, "127.0.0.1", &d.sin_addr);
  ::sendto(s, texto.data(), texto.size(), 0, reinterpret_cast<sockaddr*>(&d), sizeof d);
  ::close(s);
}

using prueba_servicio::TServicio;

bool EnEspacioDeRed() { return std::getenv("NIMBO_NETNS") != nullptr; }

class VisorConServicio : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!EnEspacioDeRed()) GTEST_SKIP() << "needs scripts/test (network namespace)";
    dir_ = fs::path(::testing::TempDir()) / "visor_servicio";
    servicio_ = std::make_unique<TServicio>(dir_ / "servicio");
    fs::create_directories(dir_ / "visor");
    almacen_ = std::make_unique<TAlmacenVisor>(QString::fromStdString((dir_ / "visor" / "VisorTelaviso.ini").string()));
    TEntornoVisor e;
    e.depuracion = true;  // the memo shows the traffic in the screenshots
    principal_ = std::make_unique<TFormMain>(*almacen_, e);
    FijarVentanaPrincipal(principal_.get());
    config_ = std::make_unique<TFormConfig>(*principal_, *almacen_, principal_.get());
    principal_->FijarConfig(config_.get());
    principal_->show();
  }
  void TearDown() override {
    config_.reset();
    principal_.reset();
    servicio_.reset();
  }

  TFormMain& m() { return *principal_; }

  fs::path dir_;
  std::unique_ptr<TServicio> servicio_;
  std::unique_ptr<TAlmacenVisor> almacen_;
  std::unique_ptr<TFormMain> principal_;
  std::unique_ptr<TFormConfig> config_;
};

}  // namespace

TEST_F(VisorConServicio, SinServidorYServidorNoAccesible) {
  m().ConectarServidorPublic();
  EXPECT_EQ(m().label_servidor->text(), "No configurado (haga clic para acceder a configuración)");
  EXPECT_FALSE(GuardarCaptura(&m(), "visor_sin_servidor").isEmpty());

  // An address routed into the namespace's loopback that nobody owns: no echo reply.
  config_->servidor->setText("10.255.255.1");
  m().ConectarServidorPublic();
  EXPECT_EQ(m().label_estado_servidor->text(), "Servidor no accesible");
  EXPECT_EQ(ColorTexto(m().label_estado_servidor), TFormMain::kRojo);
  EXPECT_EQ(m().ColorHint(), QColor(170, 170, 170));
  EXPECT_FALSE(GuardarCaptura(&m(), "visor_servidor_no_accesible").isEmpty());
}

TEST_F(VisorConServicio, ConectaYSigueLaParadaYElArranque) {
  servicio_->Arrancar();
  config_->servidor->setText("LOCALHOST");
  // The service answers "ACK?" from the creation of its object on.
  ASSERT_TRUE(EsperarQue([&] {
    m().ConectarServidorPublic();
    return m().estado.servicio;
  }, 20000));
  EXPECT_EQ(m().label_estado_servidor->text(), "Conectado");
  EXPECT_EQ(ColorTexto(m().label_estado_servidor), TFormMain::kVerde);
  EXPECT_EQ(m().label_estado_servicio->text(), "Iniciado. El sistema funciona correctamente");
  EXPECT_TRUE(m().memo->toPlainText().contains("-> dame_estado\n-> dame_config"));

  // The replies: state, identity, configuration.
  EXPECT_TRUE(EsperarQue([&] { return m().label_estado_servicio->text() == "Iniciado"; }));
  EXPECT_EQ(ColorTexto(m().label_estado_servicio), TFormMain::kVerde);
  EXPECT_EQ(m().estado_servicio, TEstadoServicio::iniciado);
  EXPECT_TRUE(EsperarQue([&] { return m().label_codinst->text().size() == 8; }));
  EXPECT_TRUE(EsperarQue([&] { return !m().ruta.isEmpty(); }));
  EXPECT_EQ(m().label_nserie->text().toUpper(), "AB12");
  EXPECT_TRUE(EsperarQue([&] { return config_->puertos_excluir->text() == "COM1"; }));
  EXPECT_EQ(config_->max_intentos->value(), 10);
  EXPECT_FALSE(m().version_servicio.isEmpty());
  EXPECT_TRUE(m().terminales->isEnabled());
  EXPECT_FALSE(GuardarCaptura(&m(), "visor_conectado").isEmpty());

  // A sender that is neither the server nor this computer changes nothing.
  const QString memo = m().memo->toPlainText();
  EnviarAlMonitor("127.0.0.2", "0|servicio|detenido");
  EnviarAlMonitor("127.0.0.2", "0|codinst|FFFFFFFF");
  EsperarQue([] { return false; }, 300);
  EXPECT_EQ(m().label_estado_servicio->text(), "Iniciado");
  EXPECT_NE(m().label_codinst->text(), "FFFFFFFF");
  EXPECT_FALSE(m().memo->toPlainText().contains("FFFFFFFF"));

  // The service stops: its broadcasts turn the labels.
  servicio_->Detener();
  EXPECT_TRUE(EsperarQue([&] { return m().estado_servicio == TEstadoServicio::detenido; }));
  EXPECT_EQ(m().label_estado_servicio->text(), "Detenido");
  EXPECT_EQ(ColorTexto(m().label_estado_servicio), TFormMain::kRojo);
  EXPECT_FALSE(m().terminales->isEnabled());
  EXPECT_FALSE(m().contactos->isEnabled());
  EXPECT_EQ(config_->label_servicio->text(), "detenido");
  EXPECT_EQ(ColorTexto(config_->label_servicio), TFormMain::kRojo);
  EXPECT_FALSE(GuardarCaptura(&m(), "visor_servicio_detenido").isEmpty());

  // The next check finds the server but not the service.
  m().ConectarServidorPublic();
  EXPECT_EQ(m().label_estado_servidor->text(), "Conectado");
  EXPECT_EQ(m().label_estado_servicio->text(), "Detenido");
  EXPECT_TRUE(m().estado.servidor);
  EXPECT_FALSE(m().estado.servicio);
  EXPECT_EQ(m().ColorHint(), QColor(255, 145, 145));

  // And it starts again: the start broadcast brings "Iniciado" back.
  servicio_->Arrancar();
  EXPECT_TRUE(EsperarQue([&] { return m().estado_servicio == TEstadoServicio::iniciado; }, 20000));
  EXPECT_EQ(m().label_estado_servicio->text(), "Iniciado");
}

TEST_F(VisorConServicio, RafagaDeDatagramasEnOrdenYVentanaViva) {
  config_->servidor->setText("LOCALHOST");
  m().ConectarServidorPublic();  // no service: only the listener matters here
  m().VerEventos("main");
  std::atomic<bool> fin{false};
  int ticks_durante = 0;
  QTimer latido;
  QObject::connect(&latido, &QTimer::timeout, [&] {
    if (!fin) ++ticks_durante;
  });
  latido.start(10);
  constexpr int kTotal = 3000;
  std::thread emisor([&fin] {
    for (int i = 0; i < kTotal; ++i) {
      EnviarAlMonitor("127.0.0.1", "4|eventos|" + std::to_string(i));
      if (i % 100 == 0) EnviarAlMonitor("127.0.0.1", "basura sin separador \xff");
      if (i % 100 == 50) EnviarAlMonitor("127.0.0.1", "7|desconocido|x");
    }
    fin = true;
  });
  EsperarQue([&] { return fin.load(); }, 30000);
  emisor.join();
  // Until the listener has handed over what the socket kept.
  int n = -1;
  while (n != m().Visor()->memo->blockCount()) {
    n = m().Visor()->memo->blockCount();
    EsperarQue([] { return false; }, 300);
  }
  const QStringList lineas = m().Visor()->memo->toPlainText().split('\n');
  ASSERT_GT(lineas.size(), 100) << "the socket buffer may drop some, never most";
  for (qsizetype i = 1; i < lineas.size(); ++i)
    ASSERT_LT(lineas[i - 1].toInt(), lineas[i].toInt()) << "in arrival order";
  EXPECT_GT(ticks_durante, 0) << "timers ran while the datagrams were handled";
}

#ifdef SIMGSM
// The service with the GSM modem simulator's modems: every terminal reaches
// the grid with its number and state, and leaves it when the service stops.
TEST_F(VisorConServicio, TerminalesDelSimulador) {
  prueba_simgsm::TSimuladorGsm simulador(SIMGSM, dir_ / "servicio");
  ASSERT_TRUE(simulador.Arrancar({"--perfiles", "COM3=SIMCOM,COM4=WAVECOM"}, std::chrono::milliseconds(10000)));
  for (const auto& [puerto, numero] : {std::pair{"COM3", "600100200"}, std::pair{"COM4", "600100300"}})
    simulador.Orden(std::string("numero ") + puerto + " " + numero);
  servicio_->Arrancar();
  config_->servidor->setText("LOCALHOST");
  ASSERT_TRUE(EsperarQue([&] {
    m().ConectarServidorPublic();
    return m().estado.servicio;
  }, 20000));
  const auto filas = [&] {
    QStringList r;
    for (const auto& f : m().Terminales().Filas()) r << f.puerto + "=" + f.terminal;
    return r;
  };
  EXPECT_TRUE(EsperarQue([&] { return filas() == QStringList{"COM3=600100200", "COM4=600100300"}; }, 45000))
      << filas().join(' ').toStdString();
  EXPECT_TRUE(EsperarQue([&] {
    for (const auto& f : m().Terminales().Filas())
      if (f.estado.isEmpty()) return false;
    return true;
  }));
  EXPECT_FALSE(GuardarCaptura(&m(), "visor_terminales_simulador").isEmpty());

  servicio_->Detener();
  EXPECT_TRUE(EsperarQue([&] { return m().Terminales().rowCount() == 0; })) << filas().join(' ').toStdString();
  EXPECT_EQ(m().estado_servicio, TEstadoServicio::detenido);
  simulador.Parar();
}
#endif
