// The main window on an X server of its own (Xvfb), used as an operator uses
// it: a real pointer (XTest), what the accessibility layer exposes, pictures
// of the screen. It binds the protocol's ports, so it runs in the network
// namespace. Run once at the default font and once at 1.5 times its size
// (QT_FONT_DPI=144).
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QHeaderView>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSplitter>
#include <QTableView>
#include <QTest>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "common/reloj_simulado.h"
#include "monitor/funciones/almacen.h"
#include "monitor/funciones/funciones.h"
#include "monitor/funciones/sonda.h"
#include "monitor/main/principal.h"
#include "monitor/main/terminales.h"
#include "monitor/prueba/prueba_visor.h"
#include "monitor/visor/visor.h"

using namespace std::chrono;

namespace {

class VentanaX : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("NIMBO_NETNS") == nullptr) GTEST_SKIP() << "needs scripts/test (network namespace)";
    if (!EnServidorX()) GTEST_SKIP() << "needs an X server (Xvfb)";
    const auto dir = std::filesystem::path(::testing::TempDir()) /
                     ("x_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    almacen_ = std::make_unique<TAlmacenVisor>(QString::fromStdString((dir / "VisorTelaviso.ini").string()));
    Crear();
  }
  void Crear() {
    config_.reset();
    principal_.reset();
    TEntornoVisor e;
    e.reloj = &reloj_;
    e.sonda = [](const QString&, int& motivo) {
      motivo = kSondaSinMotivo;
      return true;
    };
    e.leer_datos_red = [] { return TDatosRed{"192.168.7.7", "equipo"}; };
    principal_ = std::make_unique<TFormMain>(*almacen_, e);
    FijarVentanaPrincipal(principal_.get());
    config_ = std::make_unique<TFormConfig>(*principal_, *almacen_, principal_.get());
    principal_->FijarConfig(config_.get());
    principal_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(principal_.get()));
  }
  void TearDown() override {
    if (config_) config_->hide();
    config_.reset();
    principal_.reset();
  }
  TFormMain& m() { return *principal_; }
  static QPoint Centro(QWidget* w) { return w->rect().center(); }

  TRelojSimulado reloj_{InstanteLocal(2024, 5, 1, 10)};
  std::unique_ptr<TAlmacenVisor> almacen_;
  std::unique_ptr<TFormMain> principal_;
  std::unique_ptr<TFormConfig> config_;
};

}  // namespace

// The viewer opened from the (modal) configuration window answers the
// pointer: "Cerrar" closes it while the configuration window is still open.
TEST_F(VentanaX, VisorAbiertoDesdeLaConfiguracionAtiendeAlPuntero) {
  config_->servidor->setText("LOCALHOST");
  m().ConectarServidorPublic();
  m().UDPUDPRead("127.0.0.1", "0|servicio|iniciado");
  bool abierto = false, cerrado = false, config_abierta = false;
  auto visto = AlAbrirseModal([&](QWidget*) {
    ASSERT_TRUE(QTest::qWaitForWindowExposed(config_.get()));
    ASSERT_TRUE(config_->Label7->isEnabled());
    ASSERT_TRUE(PulsarConPuntero(config_->Label7, QPoint(5, config_->Label7->height() / 2)));
    abierto = EsperarQue([&] { return m().Visor() != nullptr && m().Visor()->isVisible(); });
    if (abierto) {
      m().UDPUDPRead("127.0.0.1", "4|eventos|[10:00:00] una línea");
      EXPECT_TRUE(QTest::qWaitForWindowExposed(m().Visor()));
      EXPECT_EQ(m().Visor()->memo->toPlainText(), "[10:00:00] una línea");
      GuardarCaptura(m().Visor(), "visor_eventos");
      PulsarConPuntero(m().Visor()->BCerrar, Centro(m().Visor()->BCerrar));
      cerrado = EsperarQue([&] { return !m().Visor()->isVisible(); }, 3000);
    }
    config_abierta = config_->isVisible();
    config_->reject();
  });
  m().label_configClick();
  EXPECT_TRUE(*visto);
  EXPECT_TRUE(abierto) << "the link answers the pointer";
  EXPECT_TRUE(cerrado) << "\"Cerrar\" of the viewer answers the pointer while the configuration window is up";
  EXPECT_TRUE(config_abierta);
  // Opened from the configuration window and left open, it stays when that
  // window closes, and still answers.
  auto otra = AlAbrirseModal([&](QWidget*) {
    m().VerEventos("envio");
    EsperarQue([&] { return m().Visor()->isVisible(); });
    config_->reject();
  });
  m().label_configClick();
  EXPECT_TRUE(*otra);
  EXPECT_TRUE(EsperarQue([&] { return m().Visor()->isVisible(); }));
  ASSERT_TRUE(QTest::qWaitForWindowExposed(m().Visor()));
  PulsarConPuntero(m().Visor()->BCerrar, Centro(m().Visor()->BCerrar));
  EXPECT_TRUE(EsperarQue([&] { return !m().Visor()->isVisible(); }, 3000));
}

// A disabled link looks disabled: neither its colour nor its underline.
TEST_F(VentanaX, EnlacesDeshabilitadosSinColorNiSubrayado) {
  config_->servidor->setText("LOCALHOST");
  m().ConectarServidorPublic();
  m().UDPUDPRead("127.0.0.1", "0|servicio|detenido");
  auto visto = AlAbrirseModal([&](QWidget*) {
    ASSERT_TRUE(QTest::qWaitForWindowExposed(config_.get()));
    for (TEtiquetaEnlace* l : {config_->label_iniciar_serv, config_->label_detener_serv, config_->Label7,
                               config_->Label8, config_->label_reset_terminales}) {
      SCOPED_TRACE(l->objectName().toStdString());
      for (bool habilitado : {true, false}) {
        l->setEnabled(habilitado);
        QApplication::processEvents();
        EXPECT_EQ(l->font().underline(), habilitado);
        const int color = PixelesDeColor(l->grab().toImage());
        if (habilitado) {
          EXPECT_GT(color, 0);
        } else {
          EXPECT_EQ(color, 0);
        }
        EXPECT_EQ(l->cursor().shape(), habilitado ? Qt::PointingHandCursor : Qt::ArrowCursor);
      }
    }
    GuardarCaptura(config_.get(), "visor_configuracion_detenido");
    config_->reject();
  });
  m().label_configClick();
  EXPECT_TRUE(*visto);

  // The grid's action texts, with the grid disabled (service not running).
  m().UDPUDPRead("127.0.0.1", "0|servicio|iniciado");
  m().UDPUDPRead("127.0.0.1", "1|COM3|Esperando llamadas");
  QApplication::processEvents();
  EXPECT_GT(PixelesDeColor(m().terminales->viewport()->grab().toImage()), 0);
  m().UDPUDPRead("127.0.0.1", "0|servicio|detenido");
  ASSERT_FALSE(m().terminales->isEnabled());
  ASSERT_EQ(m().Terminales().rowCount(), 1);
  QApplication::processEvents();
  EXPECT_EQ(PixelesDeColor(m().terminales->viewport()->grab().toImage()), 0);
}

// Twelve terminals in the order of their numbers, nothing of them cut.
TEST_F(VentanaX, DoceTerminalesEnOrdenSinRecortes) {
  config_->servidor->setText("LOCALHOST");
  m().ConectarServidorPublic();
  m().UDPUDPRead("127.0.0.1", "0|servicio|iniciado");
  const char* estados[] = {"Terminal conectado. 600100210 MOVISTAR", "Esperando llamadas",
                           "Terminal no compatible", "TERMINAL NO COMPATIBLE EN COM11. SIN CONEXIóN.",
                           "cobertura=17", "Terminal conectado. 600100203 VODAFONE ES"};
  QStringList esperado;
  for (int n : {14, 3, 11, 10, 4, 5, 13, 6, 12, 7, 9, 8}) {
    const QString puerto = QString("COM%1").arg(n);
    m().UDPUDPRead("127.0.0.1", ("1|" + puerto + "|=6001002" + QString::number(n).rightJustified(2, '0')).toUtf8());
    m().UDPUDPRead("127.0.0.1", ("1|" + puerto + "|" + estados[n % 6]).toUtf8());
  }
  for (int n = 3; n <= 14; ++n) esperado << QString("COM%1").arg(n);
  QApplication::processEvents();

  // What a screen reader gets, row by row: the ports in numeric order and
  // the titles of every column.
  QAccessibleInterface* a = QAccessible::queryAccessibleInterface(m().terminales);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(a->tableInterface(), nullptr);
  ASSERT_EQ(a->tableInterface()->rowCount(), 12);
  QStringList puertos;
  for (int f = 0; f < 12; ++f) puertos << a->tableInterface()->cellAt(f, 0)->text(QAccessible::Name);
  EXPECT_EQ(puertos, esperado);
  QStringList titulos;
  for (int c = 0; c < a->tableInterface()->columnCount(); ++c) titulos << a->tableInterface()->columnDescription(c);
  EXPECT_EQ(titulos, (QStringList{"Puerto", "Terminal", "Cobertura", "Última llamada", "Estado", "Logs", "Reset",
                                  "Número SIM"}));

  // Every text fits its column, titles included.
  const QFontMetrics fm = m().terminales->fontMetrics();
  const int margen = 2 * (m().terminales->style()->pixelMetric(QStyle::PM_FocusFrameHMargin) + 1);
  const auto* modelo = m().terminales->model();
  for (int c = 0; c < modelo->columnCount(); ++c) {
    const int ancho = m().terminales->columnWidth(c);
    const QString titulo = modelo->headerData(c, Qt::Horizontal).toString();
    EXPECT_LE(m().terminales->horizontalHeader()->sectionSizeHint(c), ancho) << titulo.toStdString();
    for (int f = 0; f < modelo->rowCount(); ++f) {
      const QString texto = modelo->index(f, c).data().toString();
      EXPECT_LE(fm.horizontalAdvance(texto) + margen, ancho) << texto.toStdString();
    }
  }
  // The grid fits the window: the state column takes the spare width, no
  // column runs past the right edge.
  int total = 0;
  for (int c = 0; c < modelo->columnCount(); ++c) total += m().terminales->columnWidth(c);
  EXPECT_LE(total, m().terminales->viewport()->width() + 1);
  // The splitter gives the terminals room for several rows and the calls the rest.
  const QList<int> alturas = m().Splitter_contactos->sizes();
  EXPECT_GE(alturas.value(0), 4 * m().terminales->verticalHeader()->defaultSectionSize());
  EXPECT_GE(alturas.value(1), 100);
  // The documentation's pictures of twelve terminals come from the real
  // service (doce_terminales_test.cpp), not from these datagrams.
}

// The splitter between terminals and calls is where the operator left it.
TEST_F(VentanaX, SeparadorRecordado) {
  const QList<int> antes = m().Splitter_contactos->sizes();
  m().Splitter_contactos->setSizes({antes.value(0) + 60, antes.value(1) - 60});
  const int alto = m().Splitter_contactos->sizes().value(0);
  m().FormClose();
  Crear();
  EXPECT_TRUE(EsperarQue([&] { return m().Splitter_contactos->sizes().value(0) == alto; }, 2000))
      << m().Splitter_contactos->sizes().value(0) << " != " << alto;
}
