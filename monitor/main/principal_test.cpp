// The main window with a stand-in probe and a simulated clock. It binds UDP
// 6336 and sends to 6337, so it runs in the network namespace.
#include "monitor/main/principal.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCursor>
#include <QLabel>
#include <QProgressBar>
#include <QLineEdit>
#include <QMessageBox>
#include <QDialog>
#include <QProcess>
#include <netinet/in.h>
#include <QDir>
#include <QFile>
#include <QTest>
#include <QUrl>
#include <vector>
#include <functional>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QSplitter>
#include <QTableView>
#include <QTimer>
#include <QToolTip>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>

#include "common/reloj_simulado.h"
#include "monitor/funciones/almacen.h"
#include "monitor/funciones/funciones.h"
#include "monitor/funciones/sonda.h"
#include "monitor/main/terminales.h"
#include "monitor/prueba/prueba_visor.h"
#include "monitor/visor/visor.h"

using namespace std::chrono;

namespace {

// The address the injected network reader reports for this computer; datagrams from it count as
// coming from the local service.
constexpr const char* kIPPropia = "192.168.7.7";

// A main window and its configuration window over a scratch settings file,
// with a probe that answers what the test says and counts its calls.
class Ventana : public ::testing::Test {
 protected:
  // Skipped outside the network namespace, because the window binds real UDP ports. Each test gets
  // a folder named after it, wiped first, so settings from an earlier run cannot leak in.
  void SetUp() override {
    if (std::getenv("NIMBO_NETNS") == nullptr) GTEST_SKIP() << "needs scripts/test (network namespace)";
    const auto dir = std::filesystem::path(::testing::TempDir()) /
                     ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    ruta_ini_ = QString::fromStdString((dir / "VisorTelaviso.ini").string());
    Crear();
  }

  // Builds a fresh pair of windows over the same settings file. The configuration window goes
  // first, since it refers to the main window; the store is replaced only after both are gone.
  // Calling it again in a test shows what a restart reads back from the file.
  void Crear(bool depuracion = true) {
    config_.reset();
    principal_.reset();
    almacen_ = std::make_unique<TAlmacenVisor>(ruta_ini_);
    TEntornoVisor e;
    e.reloj = &reloj_;
    // The probe counts each call, records the server asked for and returns the test's responde_
    // and motivo_, so a change in sondeos_ shows whether a check ran.
    e.sonda = [this](const QString& s, int& motivo) {
      ++sondeos_;
      servidor_sondeado_ = s;
      motivo = motivo_;
      return responde_;
    };
    e.leer_datos_red = [] { return TDatosRed{kIPPropia, "equipo"}; };
    e.depuracion = depuracion;
    principal_ = std::make_unique<TFormMain>(*almacen_, e);
    // As in main(), the main window is registered as the application's main window before the
    // configuration window is made over it.
    FijarVentanaPrincipal(principal_.get());
    // The configuration window is a child of the main window and is linked back with FijarConfig,
    // the same order main() uses.
    config_ = std::make_unique<TFormConfig>(*principal_, *almacen_, principal_.get());
    principal_->FijarConfig(config_.get());
  }

  // The configuration window is hidden before it is destroyed, and destroyed before the main
  // window it refers to.
  void TearDown() override {
    if (config_) config_->hide();
    config_.reset();
    principal_.reset();
  }

  // The server is written into the configuration window's field, where a check reads it while that
  // window is hidden; then one check runs with the given probe answer.
  void Conectar(const QString& servidor, bool responde, int motivo) {
    config_->servidor->setText(servidor);
    responde_ = responde;
    motivo_ = motivo;
    principal_->ConectarServidorPublic();
  }

  void Recibir(const QByteArray& datos, const QString& de = "127.0.0.1") { principal_->UDPUDPRead(de, datos); }

  TFormMain& m() { return *principal_; }

  // A simulated clock set to a fixed local time; tests move it with Avanzar and Fijar and never
  // sleep.
  TRelojSimulado reloj_{InstanteLocal(2024, 5, 1, 10)};
  QString ruta_ini_;
  std::unique_ptr<TAlmacenVisor> almacen_;
  std::unique_ptr<TFormMain> principal_;
  std::unique_ptr<TFormConfig> config_;
  int sondeos_ = 0;
  QString servidor_sondeado_;
  bool responde_ = true;
  // The defaults make the probe answer with no reason, as a running service does.
  int motivo_ = kSondaSinMotivo;
};

}  // namespace

// A configuration window in memory: what the main window read from it and
// set in it, and nothing else.
class TConfigEnMemoria final : public TVentanaConfig {
 public:
  // The fields hold what the main window last asked this double to show, for the test to check.
  bool visible = false;
  QString servidor;
  int max_intentos = 10;
  QString estado;
  std::optional<QColor> color;
  QString version;
  QString nserie;
  // Each is empty until the main window calls the matching method, so a test can tell "never set"
  // from false.
  std::optional<bool> iniciado, locales, enlaces_servicio;
  int limpiezas = 0;
  int olvidos = 0;
  QStringList recibidos;

  bool Visible() const override { return visible; }
  bool Mostrar() override { return true; }
  QString ServidorEscrito() const override { return servidor; }
  int MaxIntentos() const override { return max_intentos; }
  // A colour is kept only when one comes, so a text-only update leaves the last colour for the
  // test to check.
  void MostrarEstadoServicio(const QString& texto, std::optional<QColor> c) override {
    estado = texto;
    if (c) color = c;
  }
  void MostrarVersionServicio(const QString& v) override { version = v; }
  void MostrarNumeroSerie(const QString& v) override { nserie = v; }
  // The local links count as on only when the service is started and the server is this computer.
  void HabilitarPanelServicio(bool i, bool l) override {
    iniciado = i;
    locales = i && l;
  }
  void HabilitarEnlacesLocales(bool si) override { locales = si; }
  void HabilitarEnlacesServicio(bool i) override { enlaces_servicio = i; }
  void LimpiarServicio() override { ++limpiezas; }
  // Records each value passed on as clave=valor and reports it accepted.
  bool FijarValorRecibido(const QString& clave, const QString& valor) override {
    recibidos << clave + "=" + valor;
    return true;
  }
  void OlvidarRecibidos() override { ++olvidos; }
  TValoresConfig ValoresActuales() const override { return {}; }
  TValoresConfig ValoresRecibidos() const override { return {}; }
};

// The main window needs of its configuration window only what TVentanaConfig
// offers: the whole link runs against one in memory.
TEST_F(Ventana, ConfiguracionEnMemoria) {
  // The double replaces the real configuration window for this test; the real one is set back
  // before the double goes out of scope.
  TConfigEnMemoria doble;
  m().FijarConfig(&doble);
  doble.servidor = "LOCALHOST";
  doble.visible = true;
  m().ConectarServidorPublic();
  // While the configuration window is visible, the server typed in it is not taken and no probe
  // runs.
  EXPECT_EQ(sondeos_, 0) << "the server being written is not taken while the window is open";
  doble.visible = false;
  responde_ = true;
  m().ConectarServidorPublic();
  EXPECT_EQ(servidor_sondeado_, "LOCALHOST");
  // A probe that answers gives the double the started text in green and turns on the service
  // links.
  EXPECT_EQ(doble.estado, "Iniciado. El sistema funciona correctamente");
  EXPECT_EQ(doble.color, TFormMain::kVerde);
  EXPECT_EQ(doble.enlaces_servicio, true);

  // The state item is passed on as received, and LOCALHOST counts as this computer, so the local
  // links come on with it.
  Recibir("0|servicio|iniciado");
  EXPECT_EQ(doble.estado, "iniciado");
  EXPECT_EQ(doble.iniciado, true);
  EXPECT_EQ(doble.locales, true) << "LOCALHOST is this computer";
  Recibir("0|version|1.2.3");
  EXPECT_EQ(doble.version, "1.2.3");
  Recibir("0|nserie|AB12");
  EXPECT_EQ(doble.nserie, "AB12");
  Recibir("3|email_alertas|alertas@example.org");
  // Of the two code 3 items, only the service's own setting is handed to the configuration window.
  Recibir("3|servidor|otro");  // not a setting of the service: not passed on
  EXPECT_EQ(doble.recibidos, QStringList{"email_alertas=alertas@example.org"});
  // LimiteIntentos reads the double's max_intentos each time, so a change shows at once.
  doble.max_intentos = 3;
  EXPECT_EQ(m().LimiteIntentos(), 3);
  // After a code 5 datagram the configuration window's state text must still equal the main
  // window's label.
  Recibir("5|clave|caducada");
  EXPECT_EQ(doble.estado, m().label_estado_servicio->text());

  // A stop paints the state red, turns off the service panel and both sets of links, and clears
  // the service part of the configuration once.
  Recibir("0|servicio|detenido");
  EXPECT_EQ(doble.estado, "detenido");
  EXPECT_EQ(doble.color, TFormMain::kRojo);
  EXPECT_EQ(doble.iniciado, false);
  EXPECT_EQ(doble.locales, false);
  EXPECT_EQ(doble.enlaces_servicio, false);
  EXPECT_EQ(doble.limpiezas, 1);
  m().FijarConfig(config_.get());
}

// With no server written, the check probes nothing and marks the state sin_servidor. The server
// line becomes a red, clickable link to the configuration window, with the configuration link in
// bold.
TEST_F(Ventana, SinServidorConfigurado) {
  // The test program carries the project's version note as VisorTelaviso does.
  EXPECT_EQ(m().windowTitle(), "Visor Nimbo v." NIMBO_VERSION_TEXTO);
  EXPECT_EQ(m().size(), QSize(1084, 531));
  m().ConectarServidorPublic();
  EXPECT_EQ(sondeos_, 0);
  EXPECT_EQ(m().label_servidor->text(), "No configurado (haga clic para acceder a configuración)");
  EXPECT_EQ(ColorTexto(m().label_servidor), TFormMain::kRojo);
  EXPECT_TRUE(m().label_servidor->Clicable());
  EXPECT_TRUE(m().label_config->font().bold());
  EXPECT_EQ(m().estado_servicio, TEstadoServicio::sin_servidor);
  EXPECT_FALSE(m().estado.servidor || m().estado.servicio);
  EXPECT_EQ(m().Hint(),
            "No se ha definido el servidor. Revise la configuración...\r\nSi el servicio se está ejecutando en "
            "otro equipo, debe poner su dirección IP o su nombre.\r\nSi el equipo que ejecuta el servicio es "
            "este mismo PC, entonces debe escribir localhost.");
  // Both state labels carry the hint as screen text.
  EXPECT_EQ(m().label_estado_servidor->toolTip(), TextoPantalla(m().Hint()));
  EXPECT_EQ(m().label_servicio->toolTip(), TextoPantalla(m().Hint()));
  // The watchdog runs even without a server, every 5 s.
  EXPECT_TRUE(m().TimerRefresco->isActive());
  EXPECT_EQ(m().TimerRefresco->interval(), 5000);

  // A click on the server line opens the configuration window with its
  // no-server panel; "USAR ESTE EQUIPO" names this computer.
  bool panel = false;
  // The callback runs when the next modal window opens; the value returned is read afterwards to
  // confirm that it ran.
  auto visto = AlAbrirseModal([&](QWidget* w) {
    auto* c = qobject_cast<TFormConfig*>(w);
    ASSERT_NE(c, nullptr);
    panel = c->Panel_no_servidor->isVisible();
    c->BUsarLocal->click();
    EXPECT_EQ(c->servidor->text(), "LOCALHOST");
    EXPECT_FALSE(c->Panel_no_servidor->isVisible());
    c->reject();
  });
  // A click on the server line opens the configuration window as a modal dialog.
  emit m().label_servidor->clicked();
  EXPECT_TRUE(*visto);
  EXPECT_TRUE(panel);
  EXPECT_EQ(almacen_->LeerTexto("config/servidor.Text"), "LOCALHOST") << "saved however it closes";
}

TEST_F(Ventana, EstadosNoTapanLaEtiquetaDelServicio) {
  // "Servidor: pc1" is narrower than "Estado servicio:": the shared left edge
  // of the two state texts must still clear both captions.
  Crear();
  // PC1 gives a caption narrower than the service caption, the case where a shared left edge taken
  // from the server caption alone would overlap.
  Conectar("PC1", true, kSondaSinMotivo);
  EXPECT_EQ(m().label_estado_servicio->x(), m().label_estado_servidor->x());
  EXPECT_GE(m().label_estado_servicio->x(), m().label_servicio->x() + m().label_servicio->width() + 10);
  EXPECT_GE(m().label_estado_servidor->x(), m().label_servidor->x() + m().label_servidor->width() + 10);
}

// Each row is one probe answer and what the check must leave: the labels and their colours, the
// two flags, the state marker, the hint's colour and the start of its text. QToolTip's palette is
// checked too, because the hint colour is set for the whole application.
TEST_F(Ventana, ResultadosDeLaComprobacion) {
  struct {
    const char* caso;
    bool responde;
    int motivo;
    const char* estado_servidor;
    QColor color_servidor;
    const char* estado_servicio;
    QColor color_servicio;
    TEstado estado;
    TEstadoServicio marcador;
    QColor color_hint;
    const char* hint_empieza;
  } casos[] = {
      {"responde", true, kSondaSinMotivo, "Conectado", TFormMain::kVerde,
       "Iniciado. El sistema funciona correctamente", TFormMain::kVerde, {true, true},
       TEstadoServicio::responde, QColor(0, 255, 0), "Se ha establecido comunicación con el equipo servidor y el servicio"},
      {"servidor mudo", false, kSondaServidorMudo, "Servidor no accesible", TFormMain::kRojo, "", QColor(),
       {false, false}, TEstadoServicio::no_responde, QColor(170, 170, 170),
       "No se ha podido conectar con el equipo servidor."},
      {"servicio mudo", false, kSondaSinMotivo, "Conectado", TFormMain::kVerde, "Detenido", TFormMain::kRojo,
       {true, false}, TEstadoServicio::no_responde, QColor(255, 145, 145),
       "Se ha establecido comunicación con el equipo servidor, pero dicho equipo no está ejecutando"},
      {"sonda fallida", false, kSondaErrorSocket, "Conectado", TFormMain::kVerde, "Detenido", TFormMain::kRojo,
       {true, false}, TEstadoServicio::no_responde, QColor(255, 145, 145),
       "Se ha establecido comunicación con el equipo"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.caso);
    // A fresh window for each case, so no state carries over from the case before.
    Crear();
    // An install code received before the check survives only when the service answers; a failed
    // check clears it.
    Recibir("0|codinst|0A1B2C3D");
    Conectar("LOCALHOST", c.responde, c.motivo);
    EXPECT_EQ(servidor_sondeado_, "LOCALHOST");
    EXPECT_EQ(m().label_servidor->text(), "Servidor: LOCALHOST");
    EXPECT_FALSE(m().label_servidor->Clicable());
    EXPECT_FALSE(m().label_config->font().bold());
    EXPECT_EQ(m().label_estado_servidor->text(), c.estado_servidor);
    EXPECT_EQ(ColorTexto(m().label_estado_servidor), c.color_servidor);
    EXPECT_EQ(m().label_estado_servicio->text(), c.estado_servicio);
    if (c.color_servicio.isValid()) {
      EXPECT_EQ(ColorTexto(m().label_estado_servicio), c.color_servicio);
    }
    EXPECT_EQ(m().estado.servidor, c.estado.servidor);
    EXPECT_EQ(m().estado.servicio, c.estado.servicio);
    EXPECT_EQ(m().estado_servicio, c.marcador);
    EXPECT_EQ(m().ColorHint(), c.color_hint);
    EXPECT_EQ(QToolTip::palette().color(QPalette::ToolTipBase), c.color_hint);
    EXPECT_TRUE(m().Hint().startsWith(c.hint_empieza)) << m().Hint().toStdString();
    EXPECT_EQ(m().label_estado_servicio->x(), m().label_estado_servidor->x());
    // The state texts start exactly 10 pixels to the right of the server caption.
    EXPECT_EQ(m().label_estado_servidor->x(), m().label_servidor->x() + m().label_servidor->width() + 10);
    EXPECT_EQ(m().label_codinst->text(), c.responde ? "0A1B2C3D" : "");
    // The configuration window follows.
    EXPECT_EQ(config_->label_servicio->text(), c.estado_servicio);
    // The configuration window's start link is on only when the service is not running, and its
    // stop link only when it is.
    EXPECT_EQ(config_->label_iniciar_serv->isEnabled(), !c.estado.servicio);
    EXPECT_EQ(config_->label_detener_serv->isEnabled(), c.estado.servicio);
    const QString memo = m().memo->toPlainText();
    // Only a check that finds the service asks it for its state and then its configuration.
    EXPECT_EQ(memo.contains("-> dame_estado\n-> dame_config"), c.responde) << memo.toStdString();
  }
  EXPECT_EQ(TFormMain::kVerde, QColor(0, 128, 0));
}

TEST_F(Ventana, ComprobacionQueEncuentraElServicioYaIniciadoNoPideNada) {
  // A first check finds the service and sets the started text.
  Conectar("LOCALHOST", true, 0);
  m().memo->clear();
  m().ConectarServidorPublic();  // "Iniciado" already: nothing asked
  EXPECT_EQ(m().memo->toPlainText(), "");
  // The state item replaces the started text with the service's own word.
  Recibir("0|servicio|iniciado");
  m().ConectarServidorPublic();  // "iniciado" from the service differs: asks again
  EXPECT_EQ(m().memo->toPlainText().count("-> dame_estado"), 1);
}

// The server is taken from the configuration window only while that window is hidden.
TEST_F(Ventana, ServidorTomadoDeLaVentanaDeConfiguracionSoloSiEstaOculta) {
  Conectar("LOCALHOST", true, 0);
  EXPECT_EQ(m().servidor, "LOCALHOST");
  // While shown, the field may hold an edit not yet accepted, so a check keeps the previous
  // server.
  config_->show();  // shows the main window's server
  config_->servidor->setText("127.0.0.1");
  m().ConectarServidorPublic();
  EXPECT_EQ(m().servidor, "LOCALHOST");
  config_->hide();
  m().ConectarServidorPublic();
  EXPECT_EQ(m().servidor, "127.0.0.1");
  EXPECT_EQ(servidor_sondeado_, "127.0.0.1");
}

// The silence limit is 30 s, or 60 s when the last state item said iniciado in any letter case. A
// check runs only when the whole seconds of silence exceed the limit: with 30 s, 30.999 s still
// counts as 30 and does nothing, 31 s checks.
TEST_F(Ventana, VigilanciaA30YA60Segundos) {
  Conectar("LOCALHOST", true, 0);
  struct {
    const char* caso;
    const char* estado;  // state item sent before the ticks (nullptr: none)
    int limite;
  } casos[] = {{"sin estado del servicio", nullptr, 30}, {"iniciado", "0|servicio|iniciado", 60},
               {"detenido", "0|servicio|detenido", 30}, {"Iniciado con mayúscula", "0|servicio|Iniciado", 60}};
  for (const auto& c : casos) {
    SCOPED_TRACE(c.caso);
    // The probe says "not running" so that no check asks the service again.
    responde_ = false;
    motivo_ = kSondaSinMotivo;
    if (c.estado != nullptr) Recibir(c.estado);
    // The silence is restarted from now, so each case starts clean of the one before.
    m().hora_servicio = reloj_.Ahora();
    const int antes = sondeos_;
    reloj_.Avanzar(seconds(c.limite));
    m().TimerRefrescoTimer();
    EXPECT_EQ(sondeos_, antes) << "at the limit";
    EXPECT_TRUE(m().TimerRefresco->isActive());
    reloj_.Avanzar(milliseconds(999));
    m().TimerRefrescoTimer();
    EXPECT_EQ(sondeos_, antes) << "whole seconds";
    reloj_.Avanzar(milliseconds(1));
    m().TimerRefrescoTimer();
    EXPECT_EQ(sondeos_, antes + 1) << "past the limit";
    // A check restarts the silence from the current time, and the watchdog keeps running.
    EXPECT_EQ(m().hora_servicio, reloj_.Ahora());
    EXPECT_TRUE(m().TimerRefresco->isActive());
  }
}

// Any datagram from the service restarts the silence, a long enough silence brings a check, and so
// do a clock set back past the limit and a zero silence start.
TEST_F(Ventana, VigilanciaTrasSilencioYRelojAtrasado) {
  Conectar("LOCALHOST", true, 0);
  Recibir("0|servicio|iniciado");
  // A terminal row exists before the check, so its clearing can be seen.
  Recibir("1|COM3|Esperando llamadas");
  ASSERT_EQ(m().Terminales().rowCount(), 1);
  // A datagram restarts the silence.
  reloj_.Avanzar(seconds(50));
  Recibir("1|COM3|=600111222");
  reloj_.Avanzar(seconds(50));
  const int antes = sondeos_;
  m().TimerRefrescoTimer();
  EXPECT_EQ(sondeos_, antes);
  // 61 s of silence: a check, which finds the service ("Iniciado") and so
  // empties the terminals table until the replies refill it.
  reloj_.Avanzar(seconds(11));
  m().TimerRefrescoTimer();
  EXPECT_EQ(sondeos_, antes + 1);
  // A check that finds the service empties the terminals table until the service's replies fill it
  // again.
  EXPECT_EQ(m().Terminales().rowCount(), 0);
  EXPECT_TRUE(m().memo->toPlainText().endsWith("-> dame_estado\n-> dame_config"));
  // The clock set back by more than the limit also counts as a silence.
  reloj_.Fijar(reloj_.Ahora() - seconds(31));
  m().TimerRefrescoTimer();
  EXPECT_EQ(sondeos_, antes + 2);
  // hora_servicio 0 forces a check at the next tick.
  m().hora_servicio = TInstante{};
  m().TimerRefrescoTimer();
  EXPECT_EQ(sondeos_, antes + 3);
}

// Below the limit a tick leaves the configuration window alone. Past it, a check finds the service
// with a text that is not the exact state word, so the service fields are disabled and cleared
// until the state item comes.
TEST_F(Ventana, VigilanciaHabilitaYLimpiaLaConfiguracion) {
  Conectar("LOCALHOST", true, 0);
  config_->nserie->setText("abcd");
  config_->label_version_servicio->setText("version servicio: 1.0.0");
  // Below the limit a tick leaves the configuration window alone.
  m().TimerRefrescoTimer();
  EXPECT_TRUE(config_->nserie->isEnabled());
  // The field turns text to upper case.
  EXPECT_EQ(config_->nserie->text(), "ABCD") << "the field turns text to upper case";
  // Past it, the check finds "Iniciado", which is not "iniciado".
  reloj_.Avanzar(seconds(31));
  m().TimerRefrescoTimer();
  EXPECT_FALSE(config_->nserie->isEnabled());
  EXPECT_TRUE(config_->label_servicio->isEnabled());
  EXPECT_EQ(config_->nserie->text(), "");
  EXPECT_EQ(config_->label_version_servicio->text(), "");
  Recibir("0|servicio|iniciado");
  EXPECT_TRUE(config_->nserie->isEnabled());
  // 61 s exceeds even the 60 s limit of a started service.
  reloj_.Avanzar(seconds(61));
  responde_ = true;
  m().TimerRefrescoTimer();
  EXPECT_FALSE(config_->nserie->isEnabled()) << "the check left \"Iniciado\" until the state item comes";
}

// What the watchdog's ticks must never do to the configuration window,
// however many of them run, below the limit and past it.
TEST_F(Ventana, VigilanciaNoHabilitaLoQueNoDebe) {
  // Each row gives a server, the state it reports, whether the no-server panel must show, and
  // whether the two links that work only on this computer may be on.
  struct {
    const char* caso;
    const char* servidor;
    const char* estado;  // state item received before the ticks (nullptr: none)
    bool panel_visible;  // the no-server panel as the window shows it
    bool enlaces_host;   // the two host-only links
  } casos[] = {
      {"sin servidor", "", nullptr, true, false},
      // Routed into the namespace's loopback, owned by nobody: what is sent
      // to it goes nowhere.
      {"servidor remoto iniciado", "10.255.255.1", "0|servicio|iniciado", false, false},
      {"servidor remoto detenido", "10.255.255.1", "0|servicio|detenido", false, false},
      {"este equipo iniciado", "LOCALHOST", "0|servicio|iniciado", false, true},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.caso);
    Crear();
    Conectar(c.servidor, true, 0);
    // The state item comes from the server's own address, so the window accepts it.
    if (c.estado != nullptr) Recibir(c.estado, c.servidor);
    // Checks, at each stage, that the no-server panel and its button stay usable and that the two
    // local links match the row.
    const auto comprobar = [&](const char* cuando) {
      SCOPED_TRACE(cuando);
      EXPECT_TRUE(config_->Panel_no_servidor->isEnabled());
      EXPECT_TRUE(config_->BUsarLocal->isEnabled());
      EXPECT_EQ(config_->label_ficheros_log->isEnabled(), c.enlaces_host);
      EXPECT_EQ(config_->label_ini_serv->isEnabled(), c.enlaces_host);
    };
    // The window as the operator opens it, then ticks below and past the limit.
    bool usable = false;
    auto visto = AlAbrirseModal([&](QWidget*) {
      EXPECT_EQ(config_->Panel_no_servidor->isVisible(), c.panel_visible);
      comprobar("al abrirse");
      // Thirty 5 s ticks span 150 s, past both silence limits, with the state item repeated every
      // fourth tick, that is every 20 s.
      for (int i = 0; i < 30; ++i) {
        reloj_.Avanzar(seconds(5));
        if (c.estado != nullptr && i % 4 == 0) Recibir(c.estado, c.servidor);
        m().TimerRefrescoTimer();
      }
      comprobar("tras los ticks, abierta");
      // Usable means the button is still enabled and is shown exactly when the panel is.
      usable = config_->BUsarLocal->isEnabled() && config_->BUsarLocal->isVisibleTo(config_.get()) == c.panel_visible;
      config_->reject();
    });
    m().label_configClick();
    EXPECT_TRUE(*visto);
    EXPECT_TRUE(usable);
    // Thirty more ticks with the window closed and no state item, so each tick past the limit runs
    // a check.
    for (int i = 0; i < 30; ++i) {
      reloj_.Avanzar(seconds(5));
      m().TimerRefrescoTimer();
    }
    // Reopened after more ticks: "USAR ESTE EQUIPO" still answers.
    auto otra = AlAbrirseModal([&](QWidget*) {
      comprobar("reabierta");
      if (c.panel_visible) {
        config_->BUsarLocal->click();
        EXPECT_EQ(config_->servidor->text(), "LOCALHOST");
      }
      config_->reject();
    });
    m().label_configClick();
    EXPECT_TRUE(*otra);
  }
}

// Datagrams count only from the configured server's address or this computer's own address.
TEST_F(Ventana, DatagramasDeOtrosEquiposSeIgnoran) {
  Conectar("LOCALHOST", true, 0);
  m().memo->clear();
  const TInstante antes = m().hora_servicio;
  reloj_.Avanzar(seconds(5));
  // None of these senders is accepted: another loopback address, a neighbour, the IPv6 loopback,
  // and Localhost, which differs from the accepted localhost only in case.
  for (const char* de : {"127.0.0.2", "192.168.7.8", "::1", "Localhost"}) {
    Recibir("0|servicio|detenido", de);
    Recibir("0|codinst|FFFFFFFF", de);
  }
  // Ignored datagrams reach neither the memo nor the state.
  EXPECT_EQ(m().memo->toPlainText(), "");
  EXPECT_EQ(m().estado_servicio, TEstadoServicio::responde);
  EXPECT_EQ(m().label_codinst->text(), "");
  // Ignored datagrams do not restart the silence either.
  EXPECT_EQ(m().hora_servicio, antes);
  // This computer's own address and the configured server are heard.
  Recibir("0|codinst|0A1B2C3D", kIPPropia);
  EXPECT_EQ(m().label_codinst->text(), "0A1B2C3D");
  // A sender given as localhost is accepted as well.
  Recibir("0|nserie|AB12", "localhost");
  EXPECT_EQ(m().label_nserie->text(), "AB12");
  EXPECT_EQ(m().hora_servicio, reloj_.Ahora());
}

// The code 0 items one by one: version, database path, serial number, install code, and keys that
// change nothing.
TEST_F(Ventana, ElementosDeEstadoDelServicio) {
  Conectar("LOCALHOST", true, 0);
  Recibir("0|version|1.0.0");
  EXPECT_EQ(m().version_servicio, "1.0.0");
  EXPECT_EQ(config_->label_version_servicio->text(), "version servicio: 1.0.0");
  Recibir("0|ruta_datos|/opt/nimbo/data.fdb");
  EXPECT_EQ(m().ruta, "/opt/nimbo/data.fdb");
  Recibir("0|nserie|ab12");
  EXPECT_EQ(m().label_nserie->text(), "ab12");
  // The serial is shown as received in the main window and upper-cased in the configuration field.
  EXPECT_EQ(config_->nserie->text(), "AB12");
  EXPECT_EQ(config_->nserie->toolTip(), "") << "the state item is not a reported setting";
  Recibir("0|codinst|0A1B2C3D");
  Recibir("0|ip|10.1.1.1");  // nothing
  Recibir("0|otro|x");       // nothing

  // The state word is matched in any letter case.
  Recibir("0|servicio|INICIADO");
  EXPECT_EQ(m().estado_servicio, TEstadoServicio::iniciado);
  EXPECT_EQ(m().label_estado_servicio->text(), "Iniciado");
  EXPECT_EQ(ColorTexto(m().label_estado_servicio), TFormMain::kVerde);
  EXPECT_TRUE(m().terminales->isEnabled());
  EXPECT_TRUE(m().contactos->isEnabled());
  EXPECT_TRUE(m().Terminales().Abierta());
  EXPECT_EQ(config_->label_servicio->text(), "iniciado");
  EXPECT_FALSE(config_->label_iniciar_serv->isEnabled());
  EXPECT_TRUE(config_->label_detener_serv->isEnabled());
  // LOCALHOST is this computer, so the log folder link comes on.
  EXPECT_TRUE(config_->label_ficheros_log->isEnabled()) << "LOCALHOST is this computer";
  EXPECT_TRUE(config_->nserie->isEnabled());

  // On its way down: stopped for the monitor, in the service's own word.
  Recibir("0|servicio|Deteniendo");
  EXPECT_EQ(m().estado_servicio, TEstadoServicio::deteniendo);
  EXPECT_EQ(m().label_estado_servicio->text(), "Detenido");
  EXPECT_EQ(config_->label_servicio->text(), "deteniendo");
  EXPECT_FALSE(m().terminales->isEnabled());
  EXPECT_TRUE(config_->label_iniciar_serv->isEnabled());

  // A stop also clears the database path, the install code and the serial, disables both grids,
  // and empties the configuration window's service fields.
  Recibir("0|servicio|detenido");
  EXPECT_EQ(m().estado_servicio, TEstadoServicio::detenido);
  EXPECT_EQ(m().label_estado_servicio->text(), "Detenido");
  EXPECT_EQ(ColorTexto(m().label_estado_servicio), TFormMain::kRojo);
  EXPECT_EQ(m().ruta, "");
  EXPECT_EQ(m().label_codinst->text(), "");
  EXPECT_EQ(m().label_nserie->text(), "");
  EXPECT_FALSE(m().terminales->isEnabled());
  EXPECT_FALSE(m().contactos->isEnabled());
  EXPECT_EQ(config_->label_servicio->text(), "detenido");
  EXPECT_EQ(ColorTexto(config_->label_servicio), TFormMain::kRojo);
  EXPECT_TRUE(config_->label_iniciar_serv->isEnabled());
  EXPECT_FALSE(config_->label_detener_serv->isEnabled());
  EXPECT_FALSE(config_->nserie->isEnabled());
  EXPECT_FALSE(config_->label_ficheros_log->isEnabled());
  EXPECT_EQ(config_->nserie->text(), "");
  EXPECT_EQ(config_->label_version_servicio->text(), "");
  EXPECT_TRUE(config_->label_servicio->isEnabled());
}

// Terminal updates (code 1) are kept only once a started service has opened the table. A text
// starting with = sets the terminal's number, other text its state, DESTROY removes the row, and a
// line with too few fields is dropped.
TEST_F(Ventana, TerminalesConfiguracionEventosYDatagramasRaros) {
  Conectar("LOCALHOST", true, 0);
  Recibir("1|COM3|Esperando");  // table not open yet: reported, nothing stored
  EXPECT_EQ(m().Terminales().rowCount(), 0);
  Recibir("0|servicio|iniciado");
  Recibir("1|COM3|=600111222");
  Recibir("1|COM3|Esperando llamadas");
  Recibir("1|COM4");  // fewer fields
  ASSERT_EQ(m().Terminales().rowCount(), 1);
  EXPECT_EQ(m().Terminales().Filas()[0].terminal, "600111222");
  Recibir("1|COM3|DESTROY");
  EXPECT_EQ(m().Terminales().rowCount(), 0);

  // Code 3 items fill the configuration window's fields and their tooltips; an unreadable
  // max_intentos falls back to 10.
  Recibir("3|puertos_excluir|COM1,COM2");
  Recibir("3|email_alertas|a@b.es");
  Recibir("3|max_intentos|12");
  EXPECT_EQ(config_->puertos_excluir->text(), "COM1,COM2");
  EXPECT_EQ(config_->puertos_excluir->toolTip(), "COM1,COM2");
  EXPECT_EQ(config_->email_alertas->toolTip(), "a@b.es");
  EXPECT_EQ(config_->max_intentos->value(), 12);
  EXPECT_EQ(config_->max_intentos_recibido, 12);
  Recibir("3|max_intentos|muchos");
  EXPECT_EQ(config_->max_intentos->value(), 10);
  EXPECT_EQ(config_->max_intentos_recibido, 10);
  Recibir("3|no_existe|x");

  Recibir("4|eventos|antes del visor");  // no viewer yet: nothing
  EXPECT_EQ(m().Visor(), nullptr);
  // The first request for a flow makes the viewer and sends dame_eventos for that flow.
  m().VerEventos("main");
  ASSERT_NE(m().Visor(), nullptr);
  EXPECT_TRUE(m().memo->toPlainText().endsWith("-> dame_eventos=main"));
  Recibir("4|eventos|[10:00:00] uno");
  Recibir("4|eventos|[10:00:01] dos");
  // Asking for another flow keeps the text already in the viewer; only closing it clears it.
  m().VerEventos("envio");
  Recibir("4|eventos|[10:00:02] tres");
  EXPECT_EQ(m().Visor()->memo->toPlainText(), "[10:00:00] uno\n[10:00:01] dos\n[10:00:02] tres");
  m().Visor()->BCerrar->click();
  EXPECT_EQ(m().Visor()->memo->toPlainText(), "");
  EXPECT_FALSE(m().Visor()->isVisible());

  // Unknown codes, no "|", empty, invalid UTF-8: the window carries on.
  m().memo->clear();
  // Malformed datagrams: an unknown code, no separator, an empty one, one with too few fields, and
  // invalid UTF-8.
  for (const QByteArray& d : {QByteArray("9|x|y"), QByteArray("ACK"), QByteArray(""), QByteArray("0|servicio"),
                              QByteArray("\xff\xfe|\x80|\xc3")})
    Recibir(d);
  EXPECT_EQ(m().estado_servicio, TEstadoServicio::iniciado);
  // Every malformed datagram but the empty one reaches the memo.
  EXPECT_EQ(m().memo->toPlainText().count("<- "), 4) << "all but the empty one reach the memo";
}

// Without debug mode the right panel is hidden and nothing is written to the memo, while the
// labels still update.
TEST_F(Ventana, MemoSoloConElPanelDerechoVisible) {
  Crear(false);
  Conectar("LOCALHOST", true, 0);
  EXPECT_FALSE(m().Panel_derecha->isVisibleTo(&m()));
  m().memo->clear();
  Recibir("0|codinst|0A1B2C3D");
  EXPECT_EQ(m().memo->toPlainText(), "");
  EXPECT_EQ(m().label_codinst->text(), "0A1B2C3D");
}

// The closing question depends on whether the service runs: a warning with how to start it when it
// does not, a plain question when it does.
TEST_F(Ventana, PreguntaAlCerrarYEstadoGuardado) {
  int tipo = -1;
  EXPECT_EQ(m().PreguntaCierre(tipo),
            "¿Desea cerrar la aplicación Visor Nimbo?\r\rEl servicio de recepción de contactos no se está "
            "ejecutando aún.\rSi ha iniciado sesión con privilegios administrativos puede iniciarlo desde la "
            "ventana de configuración de este programa, o en caso contrario deberá iniciarlo manualmente en "
            "el servidor.\r\rPara iniciarlo manualmente ejecute en el servidor, como administrador:\r"
            "systemctl start OrbServNimbo.service");
  EXPECT_EQ(tipo, kMensajeAviso);
  Conectar("LOCALHOST", true, 0);
  EXPECT_EQ(m().PreguntaCierre(tipo),
            "¿Desea cerrar la aplicación Visor Nimbo?\r\rEl servicio de recepción de contactos seguirá "
            "ejecutándose en segundo plano, por lo que puede cerrarla sin que el sistema se vea afectado.\rUse "
            "esta aplicación cuando desee comprobar el estado del sistema o hacer cambios en la configuración.");
  EXPECT_EQ(tipo, kMensajePregunta);

  // The window is shown so that closing it can be seen; horas and the panel are changed so that
  // the saved values can be told from the defaults.
  m().show();
  m().horas->setValue(24);
  m().Panel_derecha->hide();
  // No keeps the window visible and the watchdog running.
  auto no = AlAbrirseModal([](QWidget* w) { qobject_cast<QMessageBox*>(w)->button(QMessageBox::No)->click(); });
  m().BSalir->click();
  EXPECT_TRUE(*no);
  EXPECT_TRUE(m().isVisible());
  EXPECT_TRUE(m().TimerRefresco->isActive());
  // Yes hides the window and stops the watchdog after saving the settings.
  auto si = AlAbrirseModal([](QWidget* w) { qobject_cast<QMessageBox*>(w)->button(QMessageBox::Yes)->click(); });
  m().BSalir->click();
  EXPECT_TRUE(*si);
  EXPECT_FALSE(m().isVisible());
  EXPECT_FALSE(m().TimerRefresco->isActive());

  // A new window over the same file reads the settings back, and the stored panel visibility
  // overrides debug mode.
  Crear(true);
  EXPECT_EQ(m().horas->value(), 24);
  EXPECT_FALSE(m().Panel_derecha->isVisibleTo(&m())) << "the stored value overrides debug mode";
}

// The exit button sits centred in its panel's contents: its x is (panel width minus button width)
// / 2, in whole pixels.
TEST_F(Ventana, BotonSalirCentrado) {
  m().show();
  m().resize(900, 500);
  QApplication::processEvents();
  const QWidget* panel = m().BSalir->parentWidget();
  EXPECT_EQ(m().BSalir->x(), (panel->contentsRect().width() - m().BSalir->width()) / 2);
  m().hide();
}

// The hand cursor over the action columns, and what a click on each of them sends.
TEST_F(Ventana, RejillaDeTerminalesPunteroYAcciones) {
  // Three datagrams leave two rows: COM3, with a number and a state, and COM10.
  Conectar("LOCALHOST", true, 0);
  Recibir("0|servicio|iniciado");
  Recibir("1|COM3|=600111222");
  Recibir("1|COM3|Esperando llamadas");
  Recibir("1|COM10|Sin SIM");
  m().show();
  m().resize(1084, 531);
  QApplication::processEvents();
  QTableView* t = m().terminales;
  // A point halfway across a cell's width and 3 pixels below the top of its row.
  const auto centro = [t](int fila, int col) {
    return QPoint(t->columnViewportPosition(col) + t->columnWidth(col) / 2, t->rowViewportPosition(fila) + 3);
  };
  // The hand only over the three action columns of a data row.
  struct {
    int fila, columna;
    bool mano;
  } punteros[] = {{0, TTablaTerminales::kLog, true},     {1, TTablaTerminales::kReset, true},
                  {0, TTablaTerminales::kNumero, true},  {0, TTablaTerminales::kEstado, false},
                  {0, TTablaTerminales::kPuerto, false}};
  for (const auto& p : punteros) {
    m().terminalesMouseMove(centro(p.fila, p.columna));
    EXPECT_EQ(t->viewport()->cursor().shape() == Qt::PointingHandCursor, p.mano) << p.columna;
  }
  // A point below the last row gives no row, so no hand.
  m().terminalesMouseMove(QPoint(5, t->viewport()->height() - 3));  // below the rows
  EXPECT_NE(t->viewport()->cursor().shape(), Qt::PointingHandCursor);
  EXPECT_FALSE(GuardarCaptura(&m(), "visor_terminales").isEmpty());

  // Ports in numeric order: row 1 is COM10.
  struct {
    const char* caso;
    int columna;
    std::function<void(QWidget*)> respuesta;
    const char* enviado;  // nullptr: nothing sent
  } acciones[] = {
      {"reset no", TTablaTerminales::kReset,
       [](QWidget* w) { qobject_cast<QMessageBox*>(w)->button(QMessageBox::No)->click(); }, nullptr},
      {"reset sí", TTablaTerminales::kReset,
       [](QWidget* w) {
         EXPECT_EQ(qobject_cast<QMessageBox*>(w)->text(), "¿Resetear terminal COM10?");
         qobject_cast<QMessageBox*>(w)->button(QMessageBox::Yes)->click();
       },
       "-> reset=COM10"},
      {"número vacío", TTablaTerminales::kNumero,
       [](QWidget* w) { qobject_cast<QDialog*>(w)->accept(); }, nullptr},
      {"número cancelado", TTablaTerminales::kNumero,
       [](QWidget* w) {
         w->findChild<QLineEdit*>("respuesta")->setText("600");
         qobject_cast<QDialog*>(w)->reject();
       },
       nullptr},
      {"número", TTablaTerminales::kNumero,
       [](QWidget* w) {
         EXPECT_EQ(w->windowTitle(), "Grabar número SIM");
         w->findChild<QLineEdit*>("respuesta")->setText("600999888");
         qobject_cast<QDialog*>(w)->accept();
       },
       "-> numsim=COM10=600999888"},
  };
  // Each action clicks row 1 (COM10), answers the box or dialog as the row says, and expects at
  // most the one command shown.
  for (const auto& a : acciones) {
    SCOPED_TRACE(a.caso);
    m().memo->clear();
    auto visto = AlAbrirseModal(a.respuesta);
    m().terminalesCellClick(1, a.columna);
    EXPECT_TRUE(*visto);
    EXPECT_EQ(m().memo->toPlainText(), a.enviado == nullptr ? "" : a.enviado);
  }
  // A click in the log column sends the request for that port's events and shows the viewer.
  m().memo->clear();
  m().terminalesCellClick(1, TTablaTerminales::kLog);
  EXPECT_EQ(m().memo->toPlainText(), "-> dame_eventos=COM10");
  ASSERT_NE(m().Visor(), nullptr);
  EXPECT_TRUE(m().Visor()->isVisible());
  m().memo->clear();
  // A row out of range and a column with no action both send nothing.
  m().terminalesCellClick(5, TTablaTerminales::kLog);  // no such row
  m().terminalesCellClick(1, TTablaTerminales::kEstado);
  EXPECT_EQ(m().memo->toPlainText(), "");
  m().Visor()->hide();
  m().hide();
}

namespace {
// Opens the configuration window from the main window; `editar` changes it
// and closes it.
void Configurar(TFormMain& m, const std::function<void(TFormConfig*)>& editar) {
  // The callback fails the test unless the modal window opened is the configuration window.
  auto visto = AlAbrirseModal([&](QWidget* w) {
    auto* c = qobject_cast<TFormConfig*>(w);
    ASSERT_NE(c, nullptr);
    editar(c);
  });
  m.label_configClick();
  EXPECT_TRUE(*visto);
}

// Returns the lines after the last occurrence of marca, or every line when it is absent. A memo of
// "a", "-> dame_config" and "-> x=1" gives just "-> x=1".
QStringList EnviadoTras(const QString& memo, const QString& marca) {
  const qsizetype i = memo.lastIndexOf(marca);
  return memo.mid(i < 0 ? 0 : i + marca.size()).split('\n', Qt::SkipEmptyParts);
}
}  // namespace

// Closing with Cerrar sends one command for each setting that differs from what the service
// reported. A change of case only, a value changed and changed back, and a close without Cerrar
// send nothing; the excluded ports are sent normalised and the serial upper-cased.
TEST_F(Ventana, AplicarConfiguracionUnComandoPorCambio) {
  // The four code 3 items give the values the window's edits are compared with.
  Conectar("LOCALHOST", true, 0);
  Recibir("0|servicio|iniciado");
  Recibir("3|puertos_excluir|COM1");
  Recibir("3|email_alertas|a@b.es");
  Recibir("3|nserie|ab12");
  Recibir("3|max_intentos|10");
  struct {
    const char* caso;
    std::function<void(TFormConfig*)> editar;
    QStringList enviado;
  } casos[] = {
      {"sin cambios", [](TFormConfig* c) { c->BCerrar->click(); }, {}},
      {"solo mayúsculas",
       [](TFormConfig* c) {
         c->email_alertas->setText("A@B.ES");
         c->BCerrar->click();
       },
       {}},
      {"10 -> 12 -> 10",
       [](TFormConfig* c) {
         c->max_intentos->setValue(12);
         c->max_intentos->setValue(10);
         c->BCerrar->click();
       },
       {}},
      {"puertos con blancos",
       [](TFormConfig* c) {
         // Typing nothing leaves the field's text as it was before it is set.
         QTest::keyClicks(c->puertos_excluir, "");
         c->puertos_excluir->setText("com3, com 4");
         c->BCerrar->click();
       },
       {"-> puertos_excluir=COM3,COM4"}},
      {"cerrada sin Cerrar",
       [](TFormConfig* c) {
         c->nserie->setText("ZZ99");
         c->reject();
       },
       {}},
      {"todo",
       [](TFormConfig* c) {
         c->puertos_excluir->setText("COM1,COM2");
         c->email_alertas->setText("x@y.es");
         c->nserie->setText("zz99");
         c->max_intentos->setValue(5);
         c->BCerrar->click();
       },
       {"-> puertos_excluir=COM1,COM2", "-> email_alertas=x@y.es", "-> nserie=ZZ99", "-> max_intentos=5"}},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.caso);
    Configurar(m(), c.editar);
    // Shown while the service runs, the window asks for the configuration.
    EXPECT_EQ(EnviadoTras(m().memo->toPlainText(), "-> dame_config"), c.enviado);
  }
  EXPECT_EQ(m().servidor, "LOCALHOST");
}

// A server that differs only in letter case is the same one: no check, and the rows stay. A
// different one, trimmed of blanks, starts the link over with a check, clears the path, the
// terminals and the received max_intentos, and is saved.
TEST_F(Ventana, CambioDeServidorReiniciaElEnlace) {
  Conectar("LOCALHOST", true, 0);
  Recibir("0|servicio|iniciado");
  Recibir("0|ruta_datos|/opt/nimbo/data.fdb");
  Recibir("1|COM3|Esperando llamadas");
  Recibir("3|max_intentos|12");
  const int antes = sondeos_;
  Configurar(m(), [](TFormConfig* c) {
    c->servidor->setText("localhost");  // only the case: the same server
    c->BCerrar->click();
  });
  EXPECT_EQ(sondeos_, antes);
  EXPECT_EQ(m().Terminales().rowCount(), 1);
  Configurar(m(), [](TFormConfig* c) {
    c->servidor->setText("  127.0.0.1 ");
    c->BCerrar->click();
  });
  EXPECT_EQ(m().servidor, "127.0.0.1");
  EXPECT_EQ(servidor_sondeado_, "127.0.0.1");
  EXPECT_EQ(sondeos_, antes + 1);
  EXPECT_EQ(m().ruta, "");
  EXPECT_EQ(m().Terminales().rowCount(), 0);
  EXPECT_EQ(config_->max_intentos_recibido, 0);
  EXPECT_EQ(almacen_->LeerTexto("config/servidor.Text"), "127.0.0.1");
}

// From a new window with no server, the no-server panel's button names this computer, and closing
// with Cerrar checks it at once.
TEST_F(Ventana, VentanaNuevaUsaEsteEquipo) {
  m().ConectarServidorPublic();
  Configurar(m(), [](TFormConfig* c) {
    EXPECT_TRUE(c->Panel_no_servidor->isVisible());
    EXPECT_TRUE(c->BUsarLocal->isEnabled());
    EXPECT_FALSE(GuardarCaptura(c, "visor_configuracion_sin_servidor").isEmpty());
    c->BUsarLocal->click();
    c->BCerrar->click();
  });
  EXPECT_EQ(m().servidor, "LOCALHOST");
  EXPECT_EQ(servidor_sondeado_, "LOCALHOST");
  EXPECT_EQ(m().label_estado_servidor->text(), "Conectado");
}

// Starting and stopping the service through a test systemctl whose answers come from files this
// test writes in the folder named by SYSTEMCTL_PRUEBA. Each case expects either no box or the
// exact error text, and a check after the request.
TEST_F(Ventana, ArranqueYParadaConMotivos) {
  const QString dir = QDir::tempPath() + "/visor_ventana_systemctl";
  QDir(dir).removeRecursively();
  QDir().mkpath(dir);
  setenv("SYSTEMCTL_PRUEBA", dir.toLocal8Bit().constData(), 1);
  const auto escribir = [&](const char* f, const char* t) {
    QFile x(dir + "/" + f);
    ASSERT_TRUE(x.open(QIODevice::WriteOnly | QIODevice::Truncate));
    x.write(t);
  };
  // The control's waits move the simulated clock instead of sleeping, so each case runs at once.
  config_->FijarControl(std::make_unique<TControlServicio>(
      SYSTEMCTL_PRUEBA, &reloj_, [this](milliseconds ms) { reloj_.Avanzar(ms); }));
  // The probe reports the service as stopped, so the start link is on.
  Conectar("LOCALHOST", false, kSondaSinMotivo);
  struct {
    const char* caso;
    bool iniciar;
    const char* peticion;
    const char* estados;
    const char* error;  // nullptr: no box
  } casos[] = {
      {"arranca", true, "0", "activating\nactive\n", nullptr},
      {"petición rechazada", true, "1", "inactive\n", "No se ha podido iniciar el servicio.\nCod. error: 4"},
      {"no llega a detenerse", false, "0", "active\n", "No se ha podido detener el servicio.\nCod. error: 2"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.caso);
    // The record of queries from an earlier case is removed first.
    QFile::remove(dir + "/consultas");
    escribir("peticion", c.peticion);
    escribir("estados", c.estados);
    QString texto;
    auto visto = AlAbrirseModal([&](QWidget* w) {
      texto = qobject_cast<QMessageBox*>(w)->text();
      qobject_cast<QMessageBox*>(w)->button(QMessageBox::Ok)->click();
    });
    const int antes = sondeos_;
    if (c.iniciar)
      config_->label_iniciar_servClick();
    else
      config_->label_detener_servClick();
    // A box is awaited for up to 5 s when an error is expected, and for 200 ms otherwise, to catch
    // one that should not come.
    EsperarQue([&] { return *visto; }, c.error ? 5000 : 200);
    EXPECT_EQ(*visto, c.error != nullptr);
    if (c.error) {
      EXPECT_EQ(texto, c.error);
    }
    *visto = true;
    // Each request, whatever its outcome, is followed by one check.
    EXPECT_EQ(sondeos_, antes + 1) << "a check follows";
    EXPECT_TRUE(m().memo->toPlainText().contains(c.iniciar ? "*** SOLICITANDO INICIAR SERVICIO ***"
                                                           : "*** SOLICITANDO DETENER SERVICIO ***"));
  }
  QDir(dir).removeRecursively();
}

// A slow systemctl (SSH to another computer) leaves the window alive: the
// configuration window shows it is busy, its events run, and "Cerrar" waits.
TEST_F(Ventana, ArranqueLentoNoCongelaLaVentana) {
  const QString dir = QDir::tempPath() + "/visor_ventana_systemctl_lento";
  QDir(dir).removeRecursively();
  QDir().mkpath(dir);
  setenv("SYSTEMCTL_PRUEBA", dir.toLocal8Bit().constData(), 1);
  // The demora file slows the test systemctl, so the request lasts long enough to be sampled.
  for (const auto& [f, t] : {std::pair{"estados", "activating\nactive\n"}, std::pair{"demora", "0.3"}}) {
    QFile x(dir + "/" + f);
    ASSERT_TRUE(x.open(QIODevice::WriteOnly | QIODevice::Truncate));
    x.write(t);
  }
  config_->FijarControl(std::make_unique<TControlServicio>(
      SYSTEMCTL_PRUEBA, &reloj_, [this](milliseconds ms) { reloj_.Avanzar(ms); }));
  Conectar("192.168.7.20", false, kSondaSinMotivo);
  int latidos = 0;
  int latidos_ocupado = 0;
  bool cerrar_habilitado = true;
  bool cursor_ocupado = false;
  // A 20 ms timer samples the windows while the request runs; it can only fire if the event loop
  // keeps turning inside the click handler.
  QTimer latido;
  QObject::connect(&latido, &QTimer::timeout, [&] {
    ++latidos;
    if (!config_->Ocupado()) return;
    ++latidos_ocupado;
    cerrar_habilitado = cerrar_habilitado && config_->BCerrar->isEnabled();
    cursor_ocupado = QApplication::overrideCursor() != nullptr &&
                     QApplication::overrideCursor()->shape() == Qt::BusyCursor;
    EXPECT_TRUE(config_->ocupado_servicio->isVisibleTo(config_.get()));
    EXPECT_EQ(config_->label_servicio->text(), "Iniciando...");
    if (latidos_ocupado == 10) GuardarCaptura(config_.get(), "visor_configuracion_iniciando");
    // A second request while the first waits (a watchdog tick may have
    // enabled the links again) is not started.
    if (latidos_ocupado == 5) config_->label_detener_servClick();
  });
  latido.start(20);
  config_->show();
  // The click returns only when the request has ended; the samples taken meanwhile are checked
  // afterwards.
  config_->label_iniciar_servClick();
  config_->hide();
  EXPECT_GE(latidos_ocupado, 30) << "about 1.2 s of systemctl with the event loop running";
  EXPECT_FALSE(cerrar_habilitado);
  EXPECT_TRUE(cursor_ocupado);
  // Afterwards every sign of being busy is gone: the flag, the busy notice and the override
  // cursor, with Cerrar enabled again.
  EXPECT_FALSE(config_->Ocupado());
  EXPECT_FALSE(config_->ocupado_servicio->isVisibleTo(config_.get()));
  EXPECT_TRUE(config_->BCerrar->isEnabled());
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
  QFile llamadas(dir + "/llamadas");
  ASSERT_TRUE(llamadas.open(QIODevice::ReadOnly));
  const QStringList lineas = QString::fromUtf8(llamadas.readAll()).split('\n', Qt::SkipEmptyParts);
  // Four calls with no stop among them: the stop asked for while busy never ran.
  EXPECT_EQ(lineas.size(), 4) << lineas.join(" | ").toStdString();
  EXPECT_FALSE(lineas.join('\n').contains("stop"));
  QDir(dir).removeRecursively();
}

// While a start or stop waits for systemd, a state item or a watchdog tick
// does not enable "iniciar" or "detener" again: a second request would start
// inside the first. Once the request ends they follow the service's state.
TEST_F(Ventana, AvisoDeEstadoDuranteArranqueOParadaNoHabilitaEnlaces) {
  // While a start or stop waits, neither a state item nor a watchdog tick may turn the start or
  // stop link back on; once it ends, the links follow the last check.
  const QString dir = QDir::tempPath() + "/visor_ventana_systemctl_avisos";
  setenv("SYSTEMCTL_PRUEBA", dir.toLocal8Bit().constData(), 1);
  struct {
    const char* caso;
    bool iniciar;
    const char* aviso;  // a datagram, or nullptr: a watchdog tick
    bool responde_durante;
    bool responde_despues;
  } casos[] = {
      {"arranque, el servicio anuncia que se inició", true, "0|servicio|iniciado", true, true},
      {"arranque, llega el aviso de la parada anterior", true, "0|servicio|detenido", false, true},
      {"arranque, tick del vigilante", true, nullptr, true, true},
      {"parada, el servicio anuncia que se detuvo", false, "0|servicio|detenido", false, false},
      {"parada, llega el aviso de que sigue iniciado", false, "0|servicio|iniciado", true, false},
      {"parada, tick del vigilante", false, nullptr, true, false},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.caso);
    QDir(dir).removeRecursively();
    QDir().mkpath(dir);
    for (const auto& [f, t] : {std::pair{"estados", c.iniciar ? "activating\nactive\n" : "deactivating\ninactive\n"},
                               std::pair{"demora", "0.2"}}) {
      QFile x(dir + "/" + f);
      ASSERT_TRUE(x.open(QIODevice::WriteOnly | QIODevice::Truncate));
      x.write(t);
    }
    config_->FijarControl(std::make_unique<TControlServicio>(
        SYSTEMCTL_PRUEBA, &reloj_, [this](milliseconds ms) { reloj_.Avanzar(ms); }));
    // The probe reports the service as running for a stop and as stopped for a start, and the
    // matching state item is sent before the request.
    Conectar("LOCALHOST", !c.iniciar, kSondaSinMotivo);
    Recibir(c.iniciar ? "0|servicio|detenido" : "0|servicio|iniciado");
    int latidos_ocupado = 0;
    int habilitados_despues_del_aviso = 0;
    bool avisado = false;
    QTimer latido;
    QObject::connect(&latido, &QTimer::timeout, [&] {
      if (!config_->Ocupado()) return;
      ++latidos_ocupado;
      // On the third busy sample either the case's datagram arrives or a tick 61 s later runs a
      // check; from then on, no sample may find either link enabled.
      if (latidos_ocupado == 3) {
        responde_ = c.responde_durante;
        if (c.aviso != nullptr) {
          Recibir(c.aviso);
        } else {
          reloj_.Avanzar(seconds(61));
          m().TimerRefrescoTimer();
        }
        // From here on the probe gives the state the service has once the request is done.
        responde_ = c.responde_despues;
        avisado = true;
      }
      if (avisado && (config_->label_iniciar_serv->isEnabled() || config_->label_detener_serv->isEnabled()))
        ++habilitados_despues_del_aviso;
    });
    latido.start(20);
    config_->show();
    if (c.iniciar)
      config_->label_iniciar_servClick();
    else
      config_->label_detener_servClick();
    latido.stop();
    config_->hide();
    ASSERT_TRUE(avisado) << "the notice came while the request waited";
    EXPECT_EQ(habilitados_despues_del_aviso, 0) << "of " << latidos_ocupado << " ticks while busy";
    EXPECT_FALSE(config_->Ocupado());
    // After the request the links follow the state the last check found.
    EXPECT_EQ(config_->label_iniciar_serv->isEnabled(), !c.responde_despues);
    EXPECT_EQ(config_->label_detener_serv->isEnabled(), c.responde_despues);
  }
  QDir(dir).removeRecursively();
}

// Reconnecting the terminals, and the links to the event logs, the log folder and the service's
// settings file.
TEST_F(Ventana, ReconectarTerminalesYEnlacesDeLogs) {
  Conectar("LOCALHOST", true, 0);
  Recibir("0|servicio|iniciado");
  std::vector<milliseconds> pausas;
  // Pauses are recorded instead of waited, so the 3 s wait can be checked without sleeping.
  config_->pausar = [&](milliseconds ms) { pausas.push_back(ms); };
  config_->puertos_excluir->setText("com3, com 4");
  m().memo->clear();
  auto no = AlAbrirseModal([](QWidget* w) { qobject_cast<QMessageBox*>(w)->button(QMessageBox::No)->click(); });
  // No sends nothing.
  config_->label_reset_terminalesClick();
  EXPECT_TRUE(*no);
  EXPECT_EQ(m().memo->toPlainText(), "");
  auto si = AlAbrirseModal([](QWidget* w) {
    EXPECT_EQ(qobject_cast<QMessageBox*>(w)->text(),
              "Esto desconectará y luego volverá a conectar los terminales\n¿Está seguro?");
    qobject_cast<QMessageBox*>(w)->button(QMessageBox::Yes)->click();
  });
  config_->label_reset_terminalesClick();
  EXPECT_TRUE(*si);
  // A Yes sends a marker line, then the normalised excluded ports, then reset_terminales, with one
  // 3 s pause; afterwards the link is usable again.
  EXPECT_EQ(m().memo->toPlainText(), "-> RESET TERMINALES\n-> puertos_excluir=COM3,COM4\n-> reset_terminales");
  EXPECT_EQ(pausas, std::vector<milliseconds>{milliseconds(3000)});
  EXPECT_TRUE(config_->label_reset_terminales->isEnabled());

  m().memo->clear();
  // The two log links ask for the main and envio flows.
  emit config_->Label7->clicked();
  emit config_->Label8->clicked();
  EXPECT_EQ(m().memo->toPlainText(), "-> dame_eventos=main\n-> dame_eventos=envio");
  ASSERT_NE(m().Visor(), nullptr);
  m().Visor()->hide();

  // The logs folder and the settings file of a service on this computer.
  const QString carpeta = QDir::tempPath() + "/visor_servicio_local";
  QDir(carpeta).removeRecursively();
  QDir().mkpath(carpeta);
  Recibir(("0|ruta_datos|" + carpeta + "/data.fdb").toUtf8());
  QList<QUrl> abiertos;
  // URLs are recorded instead of opened, and reported as opened.
  config_->abrir_url = [&](const QUrl& u) {
    abiertos << u;
    return true;
  };
  config_->label_ficheros_logClick();
  config_->label_ini_servClick();
  EXPECT_TRUE(abiertos.isEmpty()) << "neither exists yet";
  QDir().mkpath(carpeta + "/logs");
  QFile(carpeta + "/_OrbServNimbo.ini").open(QIODevice::WriteOnly);
  config_->label_ficheros_logClick();
  config_->label_ini_servClick();
  // With the folder and the file present, the logs folder opens with a trailing slash and the
  // settings file as it is.
  EXPECT_EQ(abiertos, (QList<QUrl>{QUrl::fromLocalFile(carpeta + "/logs/"),
                                   QUrl::fromLocalFile(carpeta + "/_OrbServNimbo.ini")}));
  QDir(carpeta).removeRecursively();

  // Shown for a server that is not this computer, both links are off.
  config_->show();
  EXPECT_TRUE(config_->label_ficheros_log->isEnabled());
  EXPECT_FALSE(GuardarCaptura(config_.get(), "visor_configuracion").isEmpty());
  config_->hide();
  // A server that is not this computer turns both local links off the next time the window is
  // shown.
  m().servidor = "192.168.1.9";
  config_->show();
  EXPECT_FALSE(config_->label_ficheros_log->isEnabled());
  EXPECT_FALSE(config_->label_ini_serv->isEnabled());
  config_->hide();
}

// A server given by name is resolved at the check, and then only datagrams from the resolved
// address are accepted.
TEST_F(Ventana, ServidorPorNombreSeOyeDesdeSuDireccion) {
  // A DNS server of the namespace that knows the server's name.
  QProcess dns;
  // A DNS server inside the namespace that answers only for servidor.prueba, with 127.0.0.2.
  dns.start("dnsmasq", {"--no-resolv", "--no-hosts", "--no-daemon", "--listen-address=127.0.0.1",
                        "--bind-interfaces", "--address=/servidor.prueba/127.0.0.2", "--user=root",
                        "--pid-file="});
  ASSERT_TRUE(dns.waitForStarted());
  in_addr a{};
  // Waits up to 5 s until the name resolves, so the check does not race the DNS server's start.
  ASSERT_TRUE(EsperarQue([&] { return ResolverIPv4("servidor.prueba", a); }, 5000));
  Conectar("SERVIDOR.PRUEBA", true, 0);
  // The check stores the resolved IPv4 address as ip_servidor.
  EXPECT_EQ(m().ip_servidor, "127.0.0.2");
  Recibir("0|codinst|0A1B2C3D", "127.0.0.2");
  EXPECT_EQ(m().label_codinst->text(), "0A1B2C3D");
  // Another loopback address is not the server's, so its install code is ignored.
  Recibir("0|codinst|FFFFFFFF", "127.0.0.3");
  EXPECT_EQ(m().label_codinst->text(), "0A1B2C3D");
  dns.terminate();
  dns.waitForFinished();
}

namespace {
// 64 hex characters, read once into the key type the signing helpers take.
const std::string kClaveHexVisor(64, '5');
const TClaveOrdenes kClaveVisor = *LeerClaveOrdenes(kClaveHexVisor);
}  // namespace

// With the key the window believes only what its service signed, once, and
// a signed "3|" sets only the service's own settings: a host that claims the
// service's address can neither change the server or the key nor show a
// false terminal; each kind of refusal is said once.
TEST_F(Ventana, ConClaveSoloLoFirmadoPorElServicio) {
  almacen_->Escribir("config/clave", QString::fromStdString(kClaveHexVisor));
  almacen_->Sincronizar();
  // The settings file is given owner-only permissions before the key is read back from it.
  std::filesystem::permissions(ruta_ini_.toStdString(), std::filesystem::perms::owner_read |
                                                            std::filesystem::perms::owner_write);
  ASSERT_TRUE(almacen_->ClaveServicio().has_value());
  // The windows are made again, because the configuration window reads the key when it is made.
  Crear();  // the configuration window reads the key at its making
  Conectar("LOCALHOST", true, 0);
  const int64_t ahora = duration_cast<seconds>(reloj_.Ahora().time_since_epoch()).count();
  int n = 0;
  // Every signed datagram carries the same time and a nonce of 16 hex digits from a counter, so no
  // two repeat unless one is sent again on purpose.
  const auto firmado = [&](const std::string& t, const TClaveOrdenes& clave = kClaveVisor) {
    char nonce[17];
    std::snprintf(nonce, sizeof nonce, "%016x", ++n);
    return QByteArray::fromStdString(FirmarAviso(t, clave, ahora, nonce));
  };
  const QByteArray estado = firmado("0|servicio|iniciado");
  Recibir(estado);
  ASSERT_EQ(m().estado_servicio, TEstadoServicio::iniciado);
  Recibir(firmado("1|COM3|Esperando llamadas"));
  ASSERT_EQ(m().Terminales().rowCount(), 1);
  m().memo->clear();
  const TClaveOrdenes ajena = *LeerClaveOrdenes(std::string(64, '6'));
  // Refused in turn: unsigned datagrams, datagrams signed with another key, one signed as a
  // command instead of a notice, the service's key on settings it may not set, and the first state
  // datagram played again.
  const QByteArray falsos[] = {
      "3|servidor|10.6.6.6",
      "3|clave|" + QByteArray(64, '0'),
      "1|COM3|Llamada falsa",
      "1|COM9|=699000111",
      "0|nserie|FALSA",
      firmado("3|servidor|10.6.6.6", ajena),
      firmado("1|COM3|Llamada falsa", ajena),
      QByteArray::fromStdString(FirmarOrden("1|COM3|Llamada falsa", kClaveVisor, ahora, "00000000000000ff")),
      firmado("3|servidor|10.6.6.6"),  // the service's own key, still not a setting of the service
      firmado("3|clave|" + std::string(64, '0')),
      firmado("3|usuario|intruso"),
      estado,  // played again
  };
  for (const QByteArray& d : falsos) Recibir(d);
  EXPECT_EQ(config_->servidor->text(), "LOCALHOST");
  EXPECT_EQ(m().servidor, "LOCALHOST");
  EXPECT_EQ(almacen_->LeerTexto("config/clave"), QString::fromStdString(kClaveHexVisor));
  EXPECT_EQ(config_->clave_servicio->text(), QString::fromStdString(kClaveHexVisor));
  ASSERT_EQ(m().Terminales().rowCount(), 1);
  EXPECT_EQ(m().Terminales().Filas()[0].estado, "Esperando llamadas");
  EXPECT_TRUE(m().label_nserie->text().isEmpty());
  const QString memo = m().memo->toPlainText();
  // Each kind of refusal is written to the memo once for the sender, not once for each datagram.
  EXPECT_EQ(memo.count("Datagramas sin clave de 127.0.0.1 descartados"), 1) << memo.toStdString();
  EXPECT_EQ(memo.count("Datagramas de 127.0.0.1 con otra clave descartados"), 1) << memo.toStdString();
  EXPECT_EQ(memo.count("Datagramas repetidos de 127.0.0.1 descartados"), 1) << memo.toStdString();
  EXPECT_EQ(memo.count("<- "), 3) << "the three signed by the service reach the memo: " << memo.toStdString();
  // What the service signed still applies.
  Recibir(firmado("3|email_alertas|alertas@cliente.es"));
  EXPECT_EQ(config_->email_alertas->text(), "alertas@cliente.es");
  Recibir(firmado("1|COM3|Llamada de 600111222"));
  EXPECT_EQ(m().Terminales().Filas()[0].estado, "Llamada de 600111222");
  // The key is never shown.
  EXPECT_EQ(config_->clave_servicio->echoMode(), QLineEdit::Password);
}

// The service forgets a monitor ten minutes after its last command: while it
// runs, the watchdog renews it every four minutes with the lightest request,
// not while the configuration window is open.
TEST_F(Ventana, RenuevaSuRegistroEnElServicio) {
  // Sixty ticks of 10 s span ten minutes. Because the service keeps talking no check runs, and the
  // renewal goes out as dame_config every four minutes, twice in all, with no dame_estado.
  Conectar("LOCALHOST", true, 0);
  Recibir("0|servicio|iniciado");
  m().memo->clear();
  int renovaciones = 0;
  for (int i = 0; i < 60; ++i) {  // ten minutes in ticks of ten seconds, the service talking
    reloj_.Avanzar(seconds(10));
    Recibir("2||refresco");
    m().TimerRefrescoTimer();
  }
  renovaciones = static_cast<int>(m().memo->toPlainText().count("-> dame_config"));
  EXPECT_EQ(renovaciones, 2);
  EXPECT_EQ(m().memo->toPlainText().count("-> dame_estado"), 0);
}
