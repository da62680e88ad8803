// Twelve terminals as an installation shows them: the real service with
// twelve simulated modems on pseudo-terminals, its calls stored through the
// tests' Firebird server, and the monitor reading both, on an X server of its
// own. The terminals come from the service's own datagrams, in the order of
// their numbers, and nothing in either grid is cut, at the default size and
// at 1.5 times (QT_SCALE_FACTOR=1.5, the second run). Its screenshots are
// those of the documentation.
#include <gtest/gtest.h>

#include <QApplication>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpression>
#include <QSplitter>
#include <QStyle>
#include <QTableView>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "common/prueba_simgsm.h"
#include "monitor/funciones/almacen.h"
#include "monitor/main/contactos.h"
#include "monitor/main/principal.h"
#include "monitor/main/terminales.h"
#include "monitor/prueba/prueba_servicio.h"
#include "monitor/prueba/prueba_visor.h"
#include "service/funciones_datos/prueba_firebird.h"

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

constexpr int kModems = 12;

// The number in a port's name ("COM11" -> 11).
int NumeroPuerto(const QString& puerto) {
  static const QRegularExpression kDigitos("(\\d+)$");
  return kDigitos.match(puerto).captured(1).toInt();
}

// Texts of a grid that do not fit their column: its header's title, or a
// cell's text with the view's margins, by the view's font metrics. Each as
// "<text> (<needed> > <width>)".
QStringList Recortes(const QTableView* v) {
  QStringList r;
  const QFontMetrics fm = v->fontMetrics();
  const int margen = 2 * (v->style()->pixelMetric(QStyle::PM_FocusFrameHMargin) + 1);
  const QAbstractItemModel* modelo = v->model();
  for (int c = 0; c < modelo->columnCount(); ++c) {
    if (v->isColumnHidden(c)) continue;
    const int ancho = v->columnWidth(c);
    const QString titulo = modelo->headerData(c, Qt::Horizontal).toString();
    if (v->horizontalHeader()->sectionSizeHint(c) > ancho)
      r << QString("%1 (%2 > %3)").arg(titulo).arg(v->horizontalHeader()->sectionSizeHint(c)).arg(ancho);
    for (int f = 0; f < modelo->rowCount(); ++f) {
      const QString texto = modelo->index(f, c).data().toString();
      const int necesario = fm.horizontalAdvance(texto) + margen;
      if (necesario > ancho) r << QString("%1 (%2 > %3)").arg(texto).arg(necesario).arg(ancho);
    }
  }
  return r;
}

class DoceTerminales : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("NIMBO_NETNS") == nullptr) GTEST_SKIP() << "needs scripts/test (network namespace)";
    if (!EnServidorX()) GTEST_SKIP() << "needs an X server (Xvfb)";
    const std::string motivo = ServidorNoDisponible();
    if (!motivo.empty()) GTEST_SKIP() << motivo;
    dir_ = fs::path(::testing::TempDir()) / "visor_doce_terminales";
    fs::remove_all(dir_);
    servicio_ = std::make_unique<prueba_servicio::TServicio>(
        dir_ / "servicio", prueba_servicio::FirebirdServidor(PasswordPruebas(), PuertoPruebas()));
    fs::create_directories(dir_ / "visor");
    const QString ini = QString::fromStdString((dir_ / "visor" / "VisorTelaviso.ini").string());
    almacen_ = std::make_unique<TAlmacenVisor>(ini);
    almacen_->Escribir("firebird/password", QString::fromStdString(PasswordPruebas()));
    almacen_->Sincronizar();
    // The monitor takes no password from a file that others may read.
    fs::permissions(ini.toStdString(), fs::perms::owner_read | fs::perms::owner_write);
    principal_ = std::make_unique<TFormMain>(*almacen_, TEntornoVisor{});
    FijarVentanaPrincipal(principal_.get());
    config_ = std::make_unique<TFormConfig>(*principal_, *almacen_, principal_.get());
    principal_->FijarConfig(config_.get());
    principal_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(principal_.get()));
  }
  void TearDown() override {
    config_.reset();
    principal_.reset();
    if (servicio_) servicio_->Detener();
  }
  TFormMain& m() { return *principal_; }

  fs::path dir_;
  std::unique_ptr<prueba_servicio::TServicio> servicio_;
  std::unique_ptr<TAlmacenVisor> almacen_;
  std::unique_ptr<TFormMain> principal_;
  std::unique_ptr<TFormConfig> config_;
};

}  // namespace

TEST_F(DoceTerminales, DelServicioRealEnOrdenSinRecortes) {
  prueba_servicio::TPuenteFirebird puente(PuertoPruebas());
  ASSERT_TRUE(puente.Esperar()) << "socat on 127.0.0.1:3050";
  prueba_simgsm::TSimuladorGsm simulador(SIMGSM, servicio_->carpeta());
  // The two makers the service drives, mixed as in the field.
  const char* perfiles[] = {"SIMCOM", "WAVECOM"};
  std::string lista;
  for (int i = 0; i < kModems; ++i)
    lista += (i ? "," : "") + std::string("COM") + std::to_string(3 + i) + "=" + perfiles[i % 2];
  ASSERT_TRUE(simulador.Arrancar({"--perfiles", lista}, seconds(10)));
  for (int i = 0; i < kModems; ++i)
    ASSERT_TRUE(simulador.OrdenOk("numero COM" + std::to_string(3 + i) + " 6001002" + (i < 7 ? "0" : "") +
                                  std::to_string(3 + i)));
  servicio_->Arrancar();
  config_->servidor->setText("LOCALHOST");
  ASSERT_TRUE(EsperarQue([&] {
    m().ConectarServidorPublic();
    return m().estado.servicio;
  }, 20000));

  // Every modem listed with its number and a state, from the service's datagrams.
  const auto listos = [&] {
    int n = 0;
    for (const auto& f : m().Terminales().Filas())
      if (!f.terminal.isEmpty() && !f.estado.isEmpty()) ++n;
    return n;
  };
  const auto puertos = [&] {
    QStringList r;
    for (const auto& f : m().Terminales().Filas()) r << f.puerto;
    return r;
  };
  const auto filas = [&] {
    QStringList r;
    for (const auto& f : m().Terminales().Filas()) r << f.puerto + "=" + f.terminal + " " + f.estado;
    return r;
  };
  const auto antes = steady_clock::now();
  ASSERT_TRUE(EsperarQue([&] { return listos() == kModems; }, 60000))
      << listos() << " of " << kModems << ":\n" << filas().join('\n').toStdString();

  std::printf("twelve terminals listed in %lld ms\n",
              static_cast<long long>(duration_cast<milliseconds>(steady_clock::now() - antes).count()));
  // In the order of their numbers, whatever order the service found them in
  // (COM10 after COM9, not after COM1).
  QStringList esperado = puertos();
  std::sort(esperado.begin(), esperado.end(),
            [](const QString& a, const QString& b) { return NumeroPuerto(a) < NumeroPuerto(b); });
  EXPECT_EQ(puertos(), esperado);
  ASSERT_EQ(esperado.size(), kModems);
  EXPECT_EQ(esperado.front(), "COM3");
  EXPECT_EQ(esperado.back(), "COM14");
  QStringList en_rejilla;
  for (int f = 0; f < m().terminales->model()->rowCount(); ++f)
    en_rejilla << m().terminales->model()->index(f, TTablaTerminales::kPuerto).data().toString();
  EXPECT_EQ(en_rejilla, esperado) << "the grid shows the model's order";

  // Two calls: the service answers, stores them through the server and
  // tells the monitor, whose call list reads them.
  for (const auto& [puerto, numero] : {std::pair{"COM5", "612345678"}, std::pair{"COM12", "+34699887766"}})
    ASSERT_TRUE(simulador.OrdenOk(std::string("llamar ") + puerto + " " + numero));
  EXPECT_TRUE(EsperarQue([&] { return m().contactos->model()->rowCount() >= 2; }, 30000))
      << m().contactos->model()->rowCount() << " rows; " << m().aviso_contactos->text().toStdString();
  QStringList telefonos;
  for (int f = 0; f < m().contactos->model()->rowCount(); ++f)
    telefonos << m().contactos->model()
                     ->index(f, TListaContactos::ColumnaVisible(TListaContactos::kTel))
                     .data()
                     .toString();
  EXPECT_TRUE(telefonos.contains("612345678")) << telefonos.join(' ').toStdString();
  EXPECT_TRUE(telefonos.contains("+34699887766")) << telefonos.join(' ').toStdString();
  // The calls' times reach the terminals' "Última llamada".
  EXPECT_TRUE(EsperarQue([&] {
    const int f = m().Terminales().FilaDe("COM5");
    return f >= 0 && m().Terminales().Filas()[static_cast<size_t>(f)].ultima_llamada.isValid();
  }));
  QApplication::processEvents();

  // Nothing cut, in either grid, titles included.
  EXPECT_EQ(Recortes(m().terminales), QStringList{}) << "terminals";
  EXPECT_EQ(Recortes(m().contactos), QStringList{}) << "calls";
  // The terminals' grid fits its view: no column runs past the right edge.
  int total = 0;
  for (int c = 0; c < m().terminales->model()->columnCount(); ++c) total += m().terminales->columnWidth(c);
  EXPECT_LE(total, m().terminales->viewport()->width() + 1);

  const char* escala = std::getenv("QT_SCALE_FACTOR");
  EXPECT_FALSE(
      GuardarCaptura(&m(), escala != nullptr && std::string(escala) == "1.5" ? "visor_doce_terminales_150"
                                                                             : "visor_doce_terminales")
          .isEmpty());
  servicio_->Detener();
  simulador.Parar();
}
