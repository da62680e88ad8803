/*
 * Builds and drives the configuration dialog: a server field, a panel with the service's state,
 * settings and link-like labels, a key field, and an overlay shown while no server is named.
 * Values the service reports arrive through FijarValorRecibido, which finds the widget by object
 * name and also keeps the text in its tooltip. ValoresActuales and ValoresRecibidos then give the
 * two TValoresConfig that ComandosAplicar compares. Starting or stopping the service goes through
 * a replaceable TControlServicio whose ocupado callback drives a busy state that blocks closing.
 * Showing the dialog refreshes it from the principal window, and hiding it stores the server, key
 * and geometry.
 */
#include "monitor/config/config.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <thread>
#include <QFrame>
#include <QLineEdit>
#include <QCloseEvent>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QValidator>
#include <QVBoxLayout>

#include "common/rutas.h"
#include "monitor/funciones/almacen.h"
#include "monitor/funciones/datagramas.h"
#include "monitor/funciones/funciones.h"

// QPalette::setColor without a colour group sets all groups, so the colour also shows while the
// widget is disabled.
void FijarColorTexto(QWidget* w, const QColor& c) {
  QPalette p = w->palette();
  p.setColor(QPalette::WindowText, c);
  p.setColor(QPalette::Text, c);
  w->setPalette(p);
}

QColor ColorTexto(const QWidget* w) { return w->palette().color(QPalette::WindowText); }

// The colour is kept in color_ so that FijarClicable can bring it back after showing the label in
// the default text colour.
TEtiquetaEnlace::TEtiquetaEnlace(const QString& texto, QWidget* padre, const QColor& color)
    : QLabel(texto, padre), color_(color) {
  FijarColorTexto(this, color_);
  Pintar();
}

void TEtiquetaEnlace::FijarClicable(bool si) {
  clicable_ = si;
  // A label that is not clickable takes the application's default text colour, and Pintar then
  // drops the underline and the hand cursor.
  FijarColorTexto(this, si ? color_ : QApplication::palette().color(QPalette::WindowText));
  Pintar();
}

void TEtiquetaEnlace::Pintar() {
  // A disabled link must not look like one: no underline, and the style's
  // disabled text colour instead of the link's own, which FijarColorTexto
  // sets for every colour group.
  const bool activo = clicable_ && isEnabled();
  QFont f = font();
  f.setUnderline(activo);
  setFont(f);
  QPalette p = palette();
  // Taken from the application palette, because this label's own disabled group was already
  // overwritten by FijarColorTexto.
  const QColor gris = QApplication::palette().color(QPalette::Disabled, QPalette::WindowText);
  p.setColor(QPalette::Disabled, QPalette::WindowText, gris);
  p.setColor(QPalette::Disabled, QPalette::Text, gris);
  setPalette(p);
  setCursor(activo ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

void TEtiquetaEnlace::mousePressEvent(QMouseEvent* e) {
  // Only a left press on a clickable, enabled link emits clicked and is consumed; any other press
  // goes to QLabel.
  if (clicable_ && isEnabled() && e->button() == Qt::LeftButton) {
    emit clicked();
    return;
  }
  QLabel::mousePressEvent(e);
}

void TEtiquetaEnlace::changeEvent(QEvent* e) {
  // Enabling or disabling does not otherwise pass through Pintar, so without this the underline
  // and cursor would keep their old state.
  if (e->type() == QEvent::EnabledChange) Pintar();
  QLabel::changeEvent(e);
}

namespace {

// The field turns what is typed to upper case.
class TValidadorMayusculas final : public QValidator {
 public:
  using QValidator::QValidator;
  State validate(QString& texto, int&) const override {
    // Rewrites the text in place and accepts anything, so typed letters show in upper case at
    // once; the cursor position is not touched.
    texto = texto.toUpper();
    return Acceptable;
  }
};

QLabel* Etiqueta(const QString& nombre, const QString& texto, QWidget* padre, int x, int y) {
  auto* l = new QLabel(texto, padre);
  // FijarValorRecibido looks widgets up by this name, and the name lists given to
  // HabilitarControles refer to it.
  l->setObjectName(nombre);
  l->move(x, y);
  // Only a position is given, so the size comes from the text.
  l->adjustSize();
  return l;
}

TEtiquetaEnlace* Enlace(const QString& nombre, const QString& texto, QWidget* padre, int x, int y,
                        const QColor& color = QColor(0, 0, 255)) {
  auto* l = new TEtiquetaEnlace(texto, padre, color);
  l->setObjectName(nombre);
  l->move(x, y);
  l->adjustSize();
  return l;
}

// Height is fixed at 24. The validator is parented to the field, so it is destroyed with it.
QLineEdit* Campo(const QString& nombre, QWidget* padre, int x, int y, int ancho, bool mayusculas) {
  auto* e = new QLineEdit(padre);
  e->setObjectName(nombre);
  e->setGeometry(x, y, ancho, 24);
  if (mayusculas) e->setValidator(new TValidadorMayusculas(e));
  return e;
}

}  // namespace

// Widgets are built before ConectarControles and FijarControl, which use them. The stored
// geometry, server and key are read only after that.
TFormConfig::TFormConfig(TPrincipalConfig& principal, TAlmacenVisor& almacen, QWidget* padre)
    : QDialog(padre, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                         Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      principal_(principal),
      almacen_(almacen) {
  setObjectName("TFormConfig");
  setWindowTitle("Configuración");
  setFixedSize(550, 494);

  Label4 = Etiqueta("Label4",
                    TextoPantalla("Debe indicar el nombre o la dirección IP del servidor donde se ejecuta el "
                                  "servicio de\r\nrecepción de llamadas.\r\nSi el servidor es este equipo use "
                                  "LOCALHOST. Si es otro equipo use su IP o nombre."),
                    this, 12, 8);
  FijarColorTexto(Label4, QColor(0, 128, 128));
  Label_serv = Etiqueta("Label_serv", "Servidor", this, 12, 74);
  servidor = Campo("servidor", this, 80, 70, 200, true);
  label_version_servicio = Etiqueta("label_version_servicio", "", this, 300, 74);
  label_version_servicio->setFixedWidth(240);

  ConstruirPanelServicio();
  ConstruirPanelNoServidor();

  BCerrar = new QPushButton("Cerrar", this);
  BCerrar->setObjectName("BCerrar");
  BCerrar->setGeometry(0, 454, 100, 30);
  Label_clave = Etiqueta("Label_clave", "Clave del servicio", this, 12, 422);
  clave_servicio = Campo("clave", this, 140, 418, 400, false);
  // Never shown, not even while typed: it is the installation's secret.
  clave_servicio->setEchoMode(QLineEdit::Password);
  clave_servicio->setToolTip("Las 64 cifras de [red] clave en despliegue.ini del servidor "
                    "(_OrbServNimbo --clave las muestra)");
  CentrarBoton(BCerrar, true, false);

  ConectarControles();
  // A default controller. FijarControl can replace it, and each replacement is given the ocupado
  // callback again.
  FijarControl(std::make_unique<TControlServicio>());
  // Held as members so that other code can replace how URLs are opened and how the reset waits.
  abrir_url = [](const QUrl& u) { return QDesktopServices::openUrl(u); };
  pausar = [](std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); };

  // 8 s for every tooltip, including the received values that FijarValorRecibido stores in them.
  for (QWidget* w : findChildren<QWidget*>()) w->setToolTipDuration(8000);

  // FormCreate
  label_version_servicio->clear();
  almacen_.RestaurarVentana("config", this, false);
  servidor->setText(almacen_.LeerTexto("config/servidor.Text"));
  clave_servicio->setText(almacen_.LeerTexto("config/clave"));
  // Stored at once: the next command already carries it.
  connect(clave_servicio, &QLineEdit::editingFinished, this, [this] {
    almacen_.Escribir("config/clave", clave_servicio->text().trimmed());
    almacen_.Sincronizar();
  });
  // Hidden until FormShow finds no server. It covers the service panel's inner area, and it copies
  // that panel's palette so its filled background matches.
  Panel_no_servidor->hide();
  Panel_no_servidor->setGeometry(Panel_config_servicio->contentsRect());
  Panel_no_servidor->setPalette(Panel_config_servicio->palette());
}

// The service's state, its settings and its links.
void TFormConfig::ConstruirPanelServicio() {
  Panel_config_servicio = new QFrame(this);
  Panel_config_servicio->setObjectName("Panel_config_servicio");
  Panel_config_servicio->setFrameShape(QFrame::StyledPanel);
  Panel_config_servicio->setGeometry(8, 104, 534, 306);
  QWidget* p = Panel_config_servicio;
  Label1 = Etiqueta("Label1", "Estado del servicio:", p, 10, 12);
  label_servicio = Etiqueta("label_servicio", "", p, 140, 12);
  label_servicio->setFixedWidth(170);
  label_iniciar_serv = Enlace("label_iniciar_serv", "iniciar", p, 330, 12, QColor(0, 101, 202));
  label_detener_serv = Enlace("label_detener_serv", "detener", p, 390, 12, QColor(128, 0, 128));
  ocupado_servicio = new QProgressBar(p);
  ocupado_servicio->setObjectName("ocupado_servicio");
  ocupado_servicio->setRange(0, 0);  // no known end: the bar runs back and forth
  ocupado_servicio->setTextVisible(false);
  // Same height as the link row, so the bar lines up with the start and stop links.
  ocupado_servicio->setGeometry(450, 12, 70, label_detener_serv->height());
  ocupado_servicio->setAccessibleName("Esperando a systemd");
  ocupado_servicio->hide();
  Label9 = Etiqueta("Label9", "Nº de serie", p, 10, 50);
  nserie = Campo("nserie", p, 210, 46, 80, true);
  Label5 = Etiqueta("Label5", "Email alertas", p, 10, 82);
  email_alertas = Campo("email_alertas", p, 210, 78, 310, false);
  Label6 = Etiqueta("Label6", "Puertos a excluir", p, 10, 114);
  puertos_excluir = Campo("puertos_excluir", p, 210, 110, 150, true);
  label_reset_terminales = Enlace("label_reset_terminales", "Re-conectar terminales", p, 370, 114);
  Label25 = Etiqueta("Label25", "Max. intentos envío contacto", p, 10, 146);
  max_intentos = new QSpinBox(p);
  max_intentos->setObjectName("max_intentos");
  max_intentos->findChild<QLineEdit*>()->setObjectName("eintentos_envio");
  // Range 1 to 50 with a default of 10; FijarValorRecibido also falls back to 10 when a received
  // number cannot be read.
  max_intentos->setRange(1, 50);
  max_intentos->setValue(10);
  max_intentos->setGeometry(210, 142, 70, 24);
  Label7 = Enlace("Label7", "Ver fichero log del proceso principal", p, 10, 190);
  Label8 = Enlace("Label8", "Ver fichero log del proceso de envíos", p, 10, 216);
  label_ficheros_log = Enlace("label_ficheros_log", "Explorar ficheros log (sólo desde el PC host)", p, 10, 242);
  label_ini_serv = Enlace("label_ini_serv",
                          "Editar fichero de configuración del servicio (sólo desde el PC host)", p, 10, 268);
}

// Over the service's panel while no server is named: the way out.
void TFormConfig::ConstruirPanelNoServidor() {
  // A child of the service panel, so it paints over that panel and moves with it.
  Panel_no_servidor = new QFrame(Panel_config_servicio);
  Panel_no_servidor->setObjectName("Panel_no_servidor");
  Panel_no_servidor->setAutoFillBackground(true);
  {
    // Its six lines must fit the panel's width as they are.
    QFont f = Panel_no_servidor->font();
    f.setPointSizeF(f.pointSizeF() * 0.9);
    Panel_no_servidor->setFont(f);
  }
  auto* caja = new QVBoxLayout(Panel_no_servidor);
  caja->addStretch();
  // Each line is centred. Only the two warning lines are red.
  const auto linea = [&](const QString& texto, bool rojo) {
    auto* l = new QLabel(texto, Panel_no_servidor);
    l->setAlignment(Qt::AlignHCenter);
    if (rojo) FijarColorTexto(l, QColor(255, 0, 0));
    caja->addWidget(l);
  };
  linea("NO HA ESPECIFICADO EL EQUIPO DÓNDE SE ESTÁ EJECUTANDO EL SERVICIO (HOST).", true);
  linea("NO PODRÁ ACCEDER AL SERVICIO MIENTRAS NO LO HAGA.", true);
  caja->addSpacing(12);
  linea("SIMPLEMENTE INTRODUZCA EN EL CAMPO DE ARRIBA LA DIRECCIÓN IP DEL PC DONDE", false);
  linea("ESTÁ EN MARCHA EL SERVICIO.", false);
  linea("SI ES ESTE MISMO PC, HAGA CLIC EN EL BOTÓN \"USAR ESTE EQUIPO\".", false);
  BUsarLocal = new QPushButton("USAR ESTE EQUIPO", Panel_no_servidor);
  BUsarLocal->setObjectName("BUsarLocal");
  caja->addWidget(BUsarLocal, 0, Qt::AlignHCenter);
  linea("LUEGO CIERRE ESTA PANTALLA PARA APLICAR LA CONFIGURACIÓN", false);
  caja->addStretch();
}

void TFormConfig::ConectarControles() {
  connect(BUsarLocal, &QPushButton::clicked, this, &TFormConfig::BUsarLocalClick);
  connect(BCerrar, &QPushButton::clicked, this, &TFormConfig::BCerrarClick);
  // The text passed to VerEventos chooses which process's log the principal window shows.
  connect(Label7, &TEtiquetaEnlace::clicked, this, [this] { principal_.VerEventos("main"); });
  connect(Label8, &TEtiquetaEnlace::clicked, this, [this] { principal_.VerEventos("envio"); });
  connect(label_iniciar_serv, &TEtiquetaEnlace::clicked, this, &TFormConfig::label_iniciar_servClick);
  connect(label_detener_serv, &TEtiquetaEnlace::clicked, this, &TFormConfig::label_detener_servClick);
  connect(label_reset_terminales, &TEtiquetaEnlace::clicked, this, &TFormConfig::label_reset_terminalesClick);
  connect(label_ficheros_log, &TEtiquetaEnlace::clicked, this, &TFormConfig::label_ficheros_logClick);
  connect(label_ini_serv, &TEtiquetaEnlace::clicked, this, &TFormConfig::label_ini_servClick);
}

void TFormConfig::FijarControl(std::unique_ptr<TControlServicio> control) {
  // The dialog owns the controller. The callback it installs reports the start and end of the
  // systemctl run to MostrarOcupado.
  control_ = std::move(control);
  control_->ocupado = [this](bool si) { MostrarOcupado(si); };
}

void TFormConfig::HabilitarEnlacesServicio(bool iniciado) {
  // While busy, only the latest requested state is kept. For example, true and then false while
  // busy leaves only false to apply when the busy state ends.
  if (ocupado_) {
    iniciado_pendiente_ = iniciado;
    return;
  }
  label_iniciar_serv->setEnabled(!iniciado);
  label_detener_serv->setEnabled(iniciado);
}

void TFormConfig::MostrarOcupado(bool si) {
  // Ignoring a repeated state keeps setOverrideCursor and restoreOverrideCursor paired, because
  // IniciarODetener and the controller's callback can both report the same state.
  if (si == ocupado_) return;
  ocupado_ = si;
  // ocupado_ is already false here, so the nested call applies the links instead of storing them
  // again.
  if (!si && iniciado_pendiente_) {
    HabilitarEnlacesServicio(*iniciado_pendiente_);
    iniciado_pendiente_.reset();
  }
  ocupado_servicio->setVisible(si);
  // Closing now would apply the window while systemctl still runs inside the
  // click that started it: "Cerrar" waits for the answer.
  BCerrar->setEnabled(!si);
  if (si)
    QApplication::setOverrideCursor(Qt::BusyCursor);
  else
    QApplication::restoreOverrideCursor();
}

void TFormConfig::closeEvent(QCloseEvent* e) {
  // While busy, the title bar's close button does nothing.
  if (ocupado_) {
    e->ignore();
    return;
  }
  QDialog::closeEvent(e);
}

void TFormConfig::reject() {
  // Escape also reaches reject, so it is blocked here too.
  if (ocupado_) return;
  QDialog::reject();
}

void TFormConfig::LimpiarServicio() {
  // Only the texts are cleared; the received values kept in the tooltips stay until
  // OlvidarRecibidos.
  label_version_servicio->clear();
  nserie->clear();
  email_alertas->clear();
  puertos_excluir->clear();
}

bool TFormConfig::FijarValorRecibido(const QString& clave, const QString& valor) {
  // The service sets its own settings, never this window's own (its server,
  // key or database login), whatever a datagram names.
  if (!ConfigDelServicio(clave)) return false;
  // The key is an object name: for example, nserie finds the QLineEdit built by Campo. An unknown
  // name gives null, every cast fails, and the method returns false.
  QWidget* w = findChild<QWidget*>(clave);
  if (auto* e = qobject_cast<QLineEdit*>(w)) {
    e->setText(valor);
    // The tooltip records the value as received, and ValoresRecibidos reads it back to tell what
    // the operator has changed.
    e->setToolTip(valor);
    return true;
  }
  if (auto* l = qobject_cast<QLabel*>(w)) {
    l->setText(valor);
    l->setToolTip(valor);
    return true;
  }
  if (auto* s = qobject_cast<QSpinBox*>(w)) {
    bool ok = false;
    int v = valor.trimmed().toInt(&ok);
    // An unreadable number counts as 10, the field's default.
    if (!ok) v = 10;
    // setValue clamps the value to 1 to 50. A received 80 shows as 50, ValoresActuales then
    // reports 50 against 80, and applying sends max_intentos=50.
    s->setValue(v);
    // What the service holds, even outside the field's range: a change is
    // judged against it.
    if (s == max_intentos) max_intentos_recibido = v;
    return true;
  }
  return false;
}

void TFormConfig::OlvidarRecibidos() {
  puertos_excluir->setToolTip({});
  email_alertas->setToolTip({});
  nserie->setToolTip({});
  // After this, ValoresRecibidos gives empty texts and 0, so every non-empty setting and any
  // maximum counts as a change.
  max_intentos_recibido = 0;
}

// Modal. Returns true only when the dialog is closed through Cerrar, which accepts.
bool TFormConfig::Mostrar() { return exec() == QDialog::Accepted; }

QString TFormConfig::ServidorEscrito() const { return servidor->text(); }

int TFormConfig::MaxIntentos() const { return max_intentos->value(); }

void TFormConfig::MostrarEstadoServicio(const QString& texto, std::optional<QColor> color) {
  label_servicio->setText(texto);
  // Without a colour, the label keeps whatever colour it had before.
  if (color) FijarColorTexto(label_servicio, *color);
}

void TFormConfig::MostrarVersionServicio(const QString& version) {
  label_version_servicio->setText("version servicio: " + version);
}

void TFormConfig::MostrarNumeroSerie(const QString& valor) { nserie->setText(valor); }

void TFormConfig::HabilitarPanelServicio(bool iniciado, bool enlaces_locales) {
  // The no-server panel is the operator's way out when no server is named
  // ("USAR ESTE EQUIPO"): the service's state must never grey it out. The
  // host-only links follow their own rule.
  HabilitarControles(Panel_config_servicio, iniciado,
                     "Label_serv;servidor;label_iniciar_serv;label_detener_serv;Label1;label_servicio;"
                     "Panel_no_servidor;label_ficheros_log;label_ini_serv");
  // The host-only links need both a started service and enlaces_locales.
  HabilitarEnlacesLocales(iniciado && enlaces_locales);
}

void TFormConfig::HabilitarEnlacesLocales(bool si) {
  label_ficheros_log->setEnabled(si);
  label_ini_serv->setEnabled(si);
}

void TFormConfig::showEvent(QShowEvent* e) {
  // FormShow runs before the base handler so that the refreshed values are already in place when
  // the dialog appears.
  FormShow();
  QDialog::showEvent(e);
  // Centres the dialog on the parent's frame: with the parent's centre at (500,400) and a 550x494
  // dialog, its top-left goes to (225,153).
  if (QWidget* p = parentWidget()) move(p->frameGeometry().center() - QPoint(width() / 2, height() / 2));
}

void TFormConfig::FormShow() {
  servidor->setText(principal_.Servidor());
  label_version_servicio->setText(principal_.ServicioActivo()
                                      ? "Version servicio: " + principal_.VersionServicio()
                                      : QString());
  Panel_no_servidor->setVisible(servidor->text().isEmpty());
  label_servicio->setText(principal_.TextoEstadoServicio());
  FijarColorTexto(label_servicio, principal_.ColorEstadoServicio());
  // Settings are requested only when a server is named and the principal reports the service as
  // started.
  if (!servidor->text().isEmpty() && principal_.EstadoServicio() == TEstadoServicio::iniciado)
    principal_.PedirConfig(principal_.Servidor());
  const bool activo = principal_.ServicioActivo();
  HabilitarEnlacesServicio(activo);
  label_reset_terminales->setEnabled(activo);
  HabilitarControles(Panel_config_servicio, activo,
                     "servidor;Label_serv;label_iniciar_serv;label_detener_serv;Panel_no_servidor;Label1;"
                     "label_servicio");
  // Its way out must stay usable whatever a state item or the watchdog did.
  Panel_no_servidor->setEnabled(true);
  BUsarLocal->setEnabled(true);
  // The host-only links are enabled only when EsEquipoLocal, given the principal's own IP, says
  // the named server is this machine.
  const bool local = !servidor->text().isEmpty() && EsEquipoLocal(servidor->text(), principal_.IPPropia());
  label_ficheros_log->setEnabled(local);
  label_ini_serv->setEnabled(local);
  // Set after HabilitarControles so that the server field stays editable whatever the service's
  // state.
  servidor->setEnabled(true);
  Label_serv->setEnabled(true);
}

void TFormConfig::BUsarLocalClick() {
  // Only the field changes here; FormClose stores it when the dialog hides.
  servidor->setText("LOCALHOST");
  Panel_no_servidor->hide();
}

void TFormConfig::BCerrarClick() { accept(); }

void TFormConfig::hideEvent(QHideEvent* e) {
  FormClose();
  QDialog::hideEvent(e);
}

void TFormConfig::FormClose() {
  // Trimmed before it is stored, so leading or trailing blanks never reach the stored server name.
  servidor->setText(servidor->text().trimmed());
  almacen_.GuardarVentana("config", this, false);
  almacen_.Escribir("config/servidor.Text", servidor->text());
  almacen_.Escribir("config/clave", clave_servicio->text().trimmed());
  almacen_.Sincronizar();
}

TValoresConfig TFormConfig::ValoresActuales() const {
  // The window's side of the comparison. ValoresRecibidos gives the service's side from the
  // tooltips and max_intentos_recibido.
  return {puertos_excluir->text(), email_alertas->text(), nserie->text(), max_intentos->value()};
}

TValoresConfig TFormConfig::ValoresRecibidos() const {
  return {puertos_excluir->toolTip(), email_alertas->toolTip(), nserie->toolTip(), max_intentos_recibido};
}

void TFormConfig::label_iniciar_servClick() { IniciarODetener(true); }
void TFormConfig::label_detener_servClick() { IniciarODetener(false); }

void TFormConfig::IniciarODetener(bool iniciar) {
  // One request at a time: a click queued before the links were disabled
  // starts nothing while another waits.
  if (ocupado_) return;
  // Both links are turned off at once, whatever the current state, so neither can be clicked
  // during the request.
  label_iniciar_serv->setEnabled(false);
  label_detener_serv->setEnabled(false);
  // Busy from here, not only while systemctl runs: the events handled just
  // below may bring a state item too.
  MostrarOcupado(true);
  label_servicio->setText(iniciar ? "Iniciando..." : "Deteniendo...");
  // Lets the busy bar, the cursor and the label's new text paint before the blocking control call.
  QCoreApplication::processEvents();
  principal_.AnotarMemo(iniciar ? "*** SOLICITANDO INICIAR SERVICIO ***" : "*** SOLICITANDO DETENER SERVICIO ***");
  // Starts as kSinAcceso. The control call may overwrite it, and on failure it is shown as the
  // error code.
  int motivo = TControlServicio::kSinAcceso;
  const bool ok = iniciar ? control_->IniciarServicio(servidor->text(), principal_.IPPropia(), "OrbServNimbo", motivo)
                          : control_->DetenerServicio(servidor->text(), principal_.IPPropia(), "OrbServNimbo", motivo);
  // Already over when systemctl ran (its end is told through control_->ocupado).
  MostrarOcupado(false);
  if (!ok)
    MostrarMensaje(QString(iniciar ? "No se ha podido iniciar el servicio." : "No se ha podido detener el servicio.") +
                       "\rCod. error: " + QString::number(motivo),
                   kMensajeError, kBotonesOk);
  QCoreApplication::processEvents();
  principal_.ConectarServidorPublic();
}

void TFormConfig::label_reset_terminalesClick() {
  // Any answer other than Sí cancels the reset.
  if (MostrarMensaje("Esto desconectará y luego volverá a conectar los terminales\r¿Está seguro?", kMensajeAviso,
                     kBotonesSiNo) != kRespuestaSi)
    return;
  label_reset_terminales->setEnabled(false);
  principal_.AnotarMemo("-> RESET TERMINALES");
  QCoreApplication::processEvents();
  // The excluded ports as typed now are sent before the reset, so the service already has them
  // when it reconnects the terminals.
  principal_.EnviarComando(principal_.Servidor(), "puertos_excluir=" + PrepararPuertosExcluir(puertos_excluir->text()));
  principal_.EnviarComando(principal_.Servidor(), "reset_terminales");
  // The service disconnects every modem first: nothing to show meanwhile.
  pausar(std::chrono::milliseconds(3000));
  QCoreApplication::processEvents();
  // The link is re-enabled only after the wait, so a second reset cannot be requested during it.
  label_reset_terminales->setEnabled(true);
}

QString TFormConfig::CarpetaServicio() const {
  // The folder of the service's path, with a trailing slash: /a/b/prog gives /a/b/. It is empty
  // when the principal knows no path, and then both host-only links do nothing.
  const QString ruta = principal_.Ruta();
  if (ruta.isEmpty()) return {};
  return QFileInfo(ruta).absolutePath() + "/";
}

void TFormConfig::label_ficheros_logClick() {
  const QString carpeta = CarpetaServicio();
  if (carpeta.isEmpty()) return;
  // The logs folder comes from CarpetaLogsDeDatos; if that folder does not exist, the click does
  // nothing.
  const QString logs = QString::fromStdString(CarpetaLogsDeDatos(carpeta.toStdString()));
  if (!QDir(logs).exists()) return;
  // An error opening it is the desktop's to show; nothing here depends on it.
  abrir_url(QUrl::fromLocalFile(logs));
}

void TFormConfig::label_ini_servClick() {
  const QString carpeta = CarpetaServicio();
  // The file is opened only when it exists in that folder; otherwise the click does nothing.
  if (carpeta.isEmpty() || !QFileInfo::exists(carpeta + "_OrbServNimbo.ini")) return;
  abrir_url(QUrl::fromLocalFile(carpeta + "_OrbServNimbo.ini"));
}
