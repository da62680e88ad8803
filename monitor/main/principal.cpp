#include "monitor/main/principal.h"

#include <algorithm>
#include <cstdio>

#include <arpa/inet.h>
#include <unistd.h>

#include <QApplication>
#include <QCloseEvent>
#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QStyleOption>
#include <QStyledItemDelegate>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QSpinBox>
#include <QSplitter>
#include <QTableView>
#include <QTimer>
#include <QToolTip>
#include <QVBoxLayout>

#include <cstdlib>
#include <exception>

#include "common/protocolo.h"
#include "common/rutas.h"
#include "common/version_fichero.h"
#include "monitor/funciones/almacen.h"
#include "monitor/funciones/csv.h"
#include "monitor/funciones/datagramas.h"
#include "monitor/funciones/funciones.h"
#include "monitor/funciones/sonda.h"
#include "monitor/main/contactos.h"
#include "monitor/main/escucha_udp.h"
#include "monitor/main/grafico_llamadas.h"
#include "monitor/main/terminales.h"
#include "monitor/pregunta/pregunta.h"
#include "monitor/visor/visor.h"

using namespace std::chrono;

namespace {

// The no-server panel is the operator's way out when no server is named
// ("USAR ESTE EQUIPO"): the service's state must never grey it out. The
// host-only links follow their own rule (EnlacesLocales).
constexpr const char* kExcepcionesVigilancia =
    "Label_serv;servidor;label_iniciar_serv;label_detener_serv;Label1;label_servicio;Panel_no_servidor;"
    "label_ficheros_log;label_ini_serv";

const char* const kHintSinServidor =
    "No se ha definido el servidor. Revise la configuración...\r\nSi el servicio se está ejecutando en otro "
    "equipo, debe poner su dirección IP o su nombre.\r\nSi el equipo que ejecuta el servicio es este mismo "
    "PC, entonces debe escribir localhost.";
const char* const kHintConectado =
    "Se ha establecido comunicación con el equipo servidor y el servicio de recepción de llamadas\r\nestá en "
    "ejecución.";
const char* const kHintNoAccesible =
    "No se ha podido conectar con el equipo servidor. La dirección IP no es correcta o está apagado.\r\nRevise "
    "la configuración...\r\nSi el servicio se está ejecutando en otro equipo, debe poner su dirección IP o su "
    "nombre.\r\nSi el equipo que ejecuta el servicio es este mismo PC, entonces debe escribir localhost.";
const char* const kHintDetenido =
    "Se ha establecido comunicación con el equipo servidor, pero dicho equipo no está ejecutando el\r\nservicio "
    "de recepción de llamadas.\r\n\r\nCompruebe que en el servidor existe la unidad de systemd "
    "\"OrbServNimbo.service\" (Orbanza Nimbo)\r\ny que está iniciada (systemctl status OrbServNimbo.service).\r\n"
    "Si tiene privilegios administrativos sobre ese servidor, puede activarlo desde la pantalla de\r\n"
    "configuración de esta aplicación.";

QLabel* Etiqueta(const QString& nombre, const QString& texto, QWidget* padre) {
  auto* l = new QLabel(texto, padre);
  l->setObjectName(nombre);
  return l;
}

// The call grid's selected row (always the one under the pointer) keeps the
// colours of its upload state.
class TDelegadoSinSeleccion final : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

 protected:
  void initStyleOption(QStyleOptionViewItem* o, const QModelIndex& i) const override {
    QStyledItemDelegate::initStyleOption(o, i);
    o->state &= ~QStyle::State_Selected;
    o->state &= ~QStyle::State_HasFocus;
  }
};

// A disabled grid draws its action texts in the style's disabled colour: in
// their own colours they would read as links that answer. The coverage is
// drawn as a bar with its percent on it.
class TDelegadoTerminales final : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

  void paint(QPainter* p, const QStyleOptionViewItem& o, const QModelIndex& i) const override {
    const int cobertura = i.data(TTablaTerminales::kRolCobertura).toInt();
    if (i.column() != TTablaTerminales::kCobertura || !i.data(TTablaTerminales::kRolCobertura).isValid() ||
        cobertura < 0) {
      QStyledItemDelegate::paint(p, o, i);
      return;
    }
    QStyleOptionProgressBar barra;
    barra.rect = o.rect.adjusted(3, 3, -3, -3);
    // Qt 6 takes the bar's orientation from the state alone.
    barra.state = (o.state & QStyle::State_Enabled) | QStyle::State_Horizontal;
    barra.direction = o.direction;
    barra.fontMetrics = o.fontMetrics;
    barra.palette = o.palette;
    barra.minimum = 0;
    barra.maximum = 100;
    barra.progress = cobertura;
    barra.text = i.data().toString();
    barra.textVisible = true;
    barra.textAlignment = Qt::AlignCenter;
    const QWidget* w = o.widget;
    QStyle* estilo = w != nullptr ? w->style() : QApplication::style();
    estilo->drawControl(QStyle::CE_ProgressBar, &barra, p, w);
  }

 protected:
  void initStyleOption(QStyleOptionViewItem* o, const QModelIndex& i) const override {
    QStyledItemDelegate::initStyleOption(o, i);
    if (!(o->state & QStyle::State_Enabled)) {
      const QBrush gris = o->palette.brush(QPalette::Disabled, QPalette::WindowText);
      o->palette.setBrush(QPalette::Text, gris);
      o->palette.setBrush(QPalette::WindowText, gris);
    }
  }
};

void Negrita(QWidget* w, bool si) {
  QFont f = w->font();
  f.setBold(si);
  w->setFont(f);
}

}  // namespace

TFormMain::TFormMain(TAlmacenVisor& almacen, TEntornoVisor entorno, QWidget* padre)
    : QMainWindow(padre), almacen_(almacen), entorno_(std::move(entorno)) {
  setObjectName("TFormMain");
  if (!entorno_.sonda) entorno_.sonda = ServicioResponde;
  if (!entorno_.leer_datos_red) entorno_.leer_datos_red = LeerDatosRed;
  lector_ = std::make_unique<TLectorServicio>(duration_cast<seconds>(Reloj().Ahora().time_since_epoch()).count());

  auto* central = new QWidget(this);
  setCentralWidget(central);
  auto* vertical = new QVBoxLayout(central);
  vertical->setContentsMargins(0, 0, 0, 0);
  vertical->setSpacing(0);

  Splitter1 = new QSplitter(Qt::Horizontal, central);
  Splitter1->setObjectName("Splitter1");
  Splitter1->setChildrenCollapsible(false);
  vertical->addWidget(Splitter1, 1);

  // Left: the state lines, the terminals grid, the call list.
  auto* izquierda = new QWidget(Splitter1);
  izquierda->setObjectName("Panel_izquierda");
  auto* columna = new QVBoxLayout(izquierda);
  columna->setContentsMargins(8, 6, 8, 4);

  auto* cabecera = new QWidget(izquierda);
  cabecera->setObjectName("Panel_superior");
  cabecera->setFixedHeight(48);
  cabecera->installEventFilter(this);
  label_servidor = new TEtiquetaEnlace("Servidor:", cabecera);
  label_servidor->setObjectName("label_servidor");
  label_servidor->FijarClicable(false);
  label_servidor->move(0, 4);
  label_estado_servidor = Etiqueta("label_estado_servidor", "", cabecera);
  label_servicio = Etiqueta("label_servicio", "Estado servicio:", cabecera);
  label_servicio->move(0, 26);
  label_estado_servicio = Etiqueta("label_estado_servicio", "", cabecera);
  Label6 = Etiqueta("Label6", "Cod. inst:", cabecera);
  label_codinst = Etiqueta("label_codinst", "", cabecera);
  Label7 = Etiqueta("Label7", "N.serie:", cabecera);
  label_nserie = Etiqueta("label_nserie", "", cabecera);
  for (QLabel* l : {label_estado_servidor, label_estado_servicio, label_codinst, label_nserie}) Negrita(l, true);
  columna->addWidget(cabecera);

  // Terminals above, calls below, with a splitter between them whose place
  // the operator's settings keep.
  Splitter_contactos = new QSplitter(Qt::Vertical, izquierda);
  Splitter_contactos->setObjectName("Splitter_contactos");
  Splitter_contactos->setChildrenCollapsible(false);
  auto* bloque_terminales = new QWidget(Splitter_contactos);
  auto* columna_terminales = new QVBoxLayout(bloque_terminales);
  columna_terminales->setContentsMargins(0, 0, 0, 0);
  auto* bloque_contactos = new QWidget(Splitter_contactos);
  auto* columna_contactos = new QVBoxLayout(bloque_contactos);
  columna_contactos->setContentsMargins(0, 0, 0, 0);
  columna->addWidget(Splitter_contactos, 1);

  columna_terminales->addWidget(Etiqueta("Label_terminales", "Estado de los terminales:", bloque_terminales));
  tabla_terminales_ = new TTablaTerminales(this);
  terminales = new QTableView(bloque_terminales);
  terminales->setObjectName("terminales");
  // A screen reader names a grid by itself, not by the label above it.
  terminales->setAccessibleName("Estado de los terminales");
  terminales->setModel(tabla_terminales_);
  terminales->setShowGrid(false);
  terminales->verticalHeader()->hide();
  terminales->setEditTriggers(QAbstractItemView::NoEditTriggers);
  terminales->setSelectionMode(QAbstractItemView::NoSelection);
  terminales->setMouseTracking(true);
  terminales->setWordWrap(false);
  terminales->setFocusPolicy(Qt::NoFocus);
  terminales->setItemDelegate(new TDelegadoTerminales(terminales));
  terminales->verticalHeader()->setDefaultSectionSize(terminales->fontMetrics().height() + 6);
  terminales->horizontalHeader()->setHighlightSections(false);
  terminales->setEnabled(false);
  columna_terminales->addWidget(terminales, 1);
  for (auto senal : {&QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved})
    connect(tabla_terminales_, senal, this, [this] { AjustarColumnas(); });
  connect(tabla_terminales_, &QAbstractItemModel::dataChanged, this, [this] { AjustarColumnas(); });
  connect(tabla_terminales_, &QAbstractItemModel::modelReset, this, [this] { AjustarColumnas(); });

  auto* fila_contactos = new QHBoxLayout();
  fila_contactos->addWidget(Etiqueta("Label_contactos", "Registro de contactos:", bloque_contactos));
  fila_contactos->addStretch();
  fila_contactos->addWidget(Etiqueta("Label_mostrar", "Mostrar las últimas", bloque_contactos));
  horas = new QSpinBox(bloque_contactos);
  horas->setObjectName("horas");
  horas->findChild<QLineEdit*>()->setObjectName("ehoras");
  horas->setRange(1, 240);
  horas->setValue(8);
  horas->setGroupSeparatorShown(false);
  fila_contactos->addWidget(horas);
  fila_contactos->addWidget(Etiqueta("Label_horas", "horas", bloque_contactos));
  fila_contactos->addSpacing(16);
  filtro_contactos = new QLineEdit(bloque_contactos);
  filtro_contactos->setObjectName("filtro_contactos");
  filtro_contactos->setPlaceholderText("Filtrar por número, puerto o terminal");
  filtro_contactos->setAccessibleName("Filtrar contactos por número, puerto o terminal");
  filtro_contactos->setClearButtonEnabled(true);
  filtro_contactos->setMinimumWidth(filtro_contactos->fontMetrics().horizontalAdvance(
                                        filtro_contactos->placeholderText()) + 40);
  filtro_contactos->setEnabled(false);
  fila_contactos->addWidget(filtro_contactos);
  BExportarContactos = new QPushButton("Exportar CSV...", bloque_contactos);
  BExportarContactos->setObjectName("BExportarContactos");
  BExportarContactos->setToolTip("Guarda en un fichero CSV los contactos que se muestran");
  BExportarContactos->setEnabled(false);
  fila_contactos->addWidget(BExportarContactos);
  BGraficoContactos = new QPushButton("Gráfico...", bloque_contactos);
  BGraficoContactos->setObjectName("BGraficoContactos");
  BGraficoContactos->setToolTip("Llamadas por hora de las últimas 24 horas y su espera hasta la plataforma");
  BGraficoContactos->setEnabled(false);
  fila_contactos->addWidget(BGraficoContactos);
  columna_contactos->addLayout(fila_contactos);
  contactos = new QTableView(bloque_contactos);
  contactos->setObjectName("contactos");
  contactos->setAccessibleName("Registro de contactos");
  contactos->setSelectionBehavior(QAbstractItemView::SelectRows);
  contactos->setEditTriggers(QAbstractItemView::NoEditTriggers);
  contactos->verticalHeader()->hide();
  contactos->setMouseTracking(true);
  {
    QPalette p = contactos->palette();
    p.setColor(QPalette::Base, QColor(255, 255, 117));
    contactos->setPalette(p);
  }
  lista_contactos_ = new TListaContactos([this] { return LimiteIntentos(); }, this);
  visibles_ = new TContactosVisibles(this);
  visibles_->setSourceModel(lista_contactos_);
  contactos->setModel(visibles_);
  contactos->verticalHeader()->setDefaultSectionSize(contactos->fontMetrics().height() + 6);
  // The last column takes the spare width: no empty band at the right.
  contactos->horizontalHeader()->setStretchLastSection(true);
  // Laid over the grid's rows, but not inside the grid: a screen reader
  // reaches a table's cells and headers only, and would never hear it.
  aviso_contactos = new QLabel(bloque_contactos);
  aviso_contactos->setObjectName("aviso_contactos");
  aviso_contactos->setWordWrap(true);
  aviso_contactos->setAlignment(Qt::AlignCenter);
  aviso_contactos->setMargin(12);
  aviso_contactos->setAutoFillBackground(true);
  {
    QPalette p = aviso_contactos->palette();
    p.setColor(QPalette::Window, QColor(255, 255, 255));
    p.setColor(QPalette::WindowText, QColor(160, 0, 0));
    aviso_contactos->setPalette(p);
  }
  aviso_contactos->hide();
  contactos->setItemDelegate(new TDelegadoSinSeleccion(contactos));
  contactos->setContextMenuPolicy(Qt::CustomContextMenu);
  contactos->viewport()->installEventFilter(this);
  contactos->setEnabled(false);
  columna_contactos->addWidget(contactos, 1);
  // A taller window gives its height to the calls; the terminals keep the
  // height the operator chose.
  Splitter_contactos->setStretchFactor(0, 0);
  Splitter_contactos->setStretchFactor(1, 1);
  terminales->viewport()->installEventFilter(this);

  // Right: the event memo.
  Panel_derecha = new QFrame(Splitter1);
  Panel_derecha->setObjectName("Panel_derecha");
  auto* derecha = new QVBoxLayout(Panel_derecha);
  derecha->setContentsMargins(0, 0, 0, 0);
  memo = new QPlainTextEdit(Panel_derecha);
  memo->setObjectName("memo");
  memo->setReadOnly(true);
  memo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  derecha->addWidget(memo);
  Splitter1->setStretchFactor(0, 1);
  Splitter1->setStretchFactor(1, 0);

  // Bottom: the configuration link and "Salir".
  Panel_inferior_ = new QFrame(central);
  Panel_inferior_->setObjectName("Panel_inferior");
  Panel_inferior_->setFixedHeight(41);
  Panel_inferior_->installEventFilter(this);
  label_config = new TEtiquetaEnlace("Configuración", Panel_inferior_);
  label_config->setObjectName("label_config");
  label_config->move(10, 12);
  BSalir = new QPushButton("Salir", Panel_inferior_);
  BSalir->setObjectName("BSalir");
  BSalir->setGeometry(0, 8, 90, 26);
  vertical->addWidget(Panel_inferior_);

  UDP_ = new TEscuchaUDP(kPuertoMonitor, this);
  UDP_->setObjectName("UDP");
  connect(UDP_, &TEscuchaUDP::Recibido, this, &TFormMain::UDPUDPRead);

  TimerRefresco = new QTimer(this);
  TimerRefresco->setObjectName("TimerRefresco");
  connect(TimerRefresco, &QTimer::timeout, this, &TFormMain::TimerRefrescoTimer);

  connect(BSalir, &QPushButton::clicked, this, &QWidget::close);
  connect(terminales, &QTableView::clicked, this,
          [this](const QModelIndex& i) { terminalesCellClick(i.row(), i.column()); });
  connect(contactos, &QWidget::customContextMenuRequested, this, [this](const QPoint& p) {
    QMenu menu(this);
    QAction* reintentar = menu.addAction("Reintentar envío al servidor");
    reintentar->setEnabled(PopupMenu1Popup());
    connect(reintentar, &QAction::triggered, this, &TFormMain::Reintentarenvoalservidor1Click);
    menu.exec(contactos->viewport()->mapToGlobal(p));
  });
  connect(horas, &QSpinBox::valueChanged, this, [this] { RefrescarContactos(); });
  connect(filtro_contactos, &QLineEdit::textChanged, this, [this] { AplicarFiltroContactos(); });
  connect(BExportarContactos, &QPushButton::clicked, this, &TFormMain::ExportarContactosClick);
  connect(BGraficoContactos, &QPushButton::clicked, this, &TFormMain::GraficoContactosClick);
  connect(label_config, &TEtiquetaEnlace::clicked, this, &TFormMain::label_configClick);
  connect(label_servidor, &TEtiquetaEnlace::clicked, this, &TFormMain::label_configClick);

  resize(1084, 531);
  if (const QScreen* pantalla = QGuiApplication::primaryScreen())
    move(pantalla->availableGeometry().center() - QPoint(width() / 2, height() / 2));
  ColocarEtiquetasEstado();
  // Hints stay visible 8 seconds.
  for (QWidget* w : findChildren<QWidget*>()) w->setToolTipDuration(8000);
  FormCreate();
}

TFormMain::~TFormMain() = default;

TReloj& TFormMain::Reloj() const { return entorno_.reloj != nullptr ? *entorno_.reloj : RelojSistema(); }

void TFormMain::FormCreate() {
  estado = {};
  setWindowTitle(QApplication::applicationDisplayName() + " v." +
                 QString::fromStdString(VersionFichero(RutaEjecutable())));
  for (QLabel* l : {label_codinst, label_nserie, label_estado_servidor, label_estado_servicio}) l->clear();
  memo->clear();
  Panel_derecha->setVisible(entorno_.depuracion);
  Splitter1->handle(1)->setVisible(entorno_.depuracion);
  almacen_.RestaurarVentana("main", this, true);
  horas->setValue(almacen_.LeerEntero("main/horas.Position", 8));
  const int ancho_derecha = almacen_.LeerEntero("main/Panel_derecha.Width", 286);
  Splitter1->setSizes({std::max(1, 1084 - ancho_derecha), ancho_derecha});
  Panel_derecha->setVisible(almacen_.LeerBool("main/Panel_derecha.Visible", Panel_derecha->isVisibleTo(this)));
  Splitter1->handle(1)->setVisible(almacen_.LeerBool("main/Splitter1.Visible", !Splitter1->handle(1)->isHidden()));
  alto_terminales_ = almacen_.LeerEntero("main/Splitter_contactos.Alto", 0);
  Splitter_contactos->installEventFilter(this);
  tabla_terminales_->Vaciar();
  hora_servicio = Reloj().Ahora();
  TimerRefresco->setInterval(5000);
  datos_red = entorno_.leer_datos_red();
}

void TFormMain::FormClose() {
  TimerRefresco->stop();
  almacen_.GuardarVentana("main", this, true);
  almacen_.Escribir("main/horas.Position", horas->value());
  almacen_.Escribir("main/Panel_derecha.Width", Panel_derecha->width());
  almacen_.EscribirBool("main/Panel_derecha.Visible", Panel_derecha->isVisibleTo(this));
  almacen_.EscribirBool("main/Splitter1.Visible", !Splitter1->handle(1)->isHidden());
  if (splitter_colocado_) almacen_.Escribir("main/Splitter_contactos.Alto", Splitter_contactos->sizes().value(0));
  almacen_.Sincronizar();
}

int TFormMain::AltoTerminalesInicial() const {
  // Eight terminals (most installations have more) and the grid's titles,
  // as long as the call list keeps as much room.
  const int filas = 8;
  const int alto = terminales->horizontalHeader()->sizeHint().height() +
                   filas * terminales->verticalHeader()->defaultSectionSize() + 2 * terminales->frameWidth() +
                   terminales->fontMetrics().height() + 8;
  return std::min(alto, Splitter_contactos->height() / 2);
}

namespace {
// The width a column needs for its title and every text it holds in the
// view's font (all rows, not only those on screen).
int AnchoNecesario(QTableView* v, int c) {
  const QFontMetrics fm = v->fontMetrics();
  // The item's margins as the style draws them (focus frame on each side).
  const int margen = 2 * (v->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, v) + 1) + 4;
  int ancho = v->horizontalHeader()->sectionSizeHint(c);
  const QAbstractItemModel* m = v->model();
  for (int f = 0; f < m->rowCount(); ++f)
    ancho = std::max(ancho, fm.horizontalAdvance(m->index(f, c).data().toString()) + margen);
  return ancho;
}
}  // namespace

void TFormMain::AjustarColumnas() {
  // Each column as wide as its title and the texts it holds in this font,
  // never narrower than its design width; the state column takes what is
  // left, so a long modem message is not cut while there is room for it.
  const int minimos[] = {50, 110, 80, 0, 260, 70, 70, 100};
  int otras = 0;
  for (int c = 0; c < TTablaTerminales::kColumnas; ++c) {
    if (c == TTablaTerminales::kEstado) continue;
    // Not the width it had: the header's default (100 pixels) would stay.
    terminales->setColumnWidth(c, std::max(minimos[c], AnchoNecesario(terminales, c)));
    otras += terminales->columnWidth(c);
  }
  const int c = TTablaTerminales::kEstado;
  terminales->setColumnWidth(
      c, std::max({minimos[c], AnchoNecesario(terminales, c), terminales->viewport()->width() - otras}));
}

void TFormMain::AjustarColumnasContactos() {
  const int minimos[][2] = {{TListaContactos::kFH, 120}, {TListaContactos::kPuerto, 50},
                            {TListaContactos::kTer, 140}, {TListaContactos::kTel, 140},
                            {TListaContactos::kWeb, 120},  {TListaContactos::kIntentos, 0}};
  QAbstractItemView* vista = contactos;
  for (const auto& m : minimos) {
    const int c = TListaContactos::ColumnaVisible(m[0]);
    contactos->setColumnWidth(
        c, std::max({m[1], contactos->horizontalHeader()->sectionSizeHint(c), vista->sizeHintForColumn(c)}));
  }
}

void TFormMain::MostrarAvisoContactos(const QString& error) {
  aviso_contactos->setText(AvisoErrorContactos(error));
  ColocarAvisoContactos();
  aviso_contactos->show();
  aviso_contactos->raise();
}

void TFormMain::ColocarAvisoContactos() {
  QWidget* v = contactos->viewport();
  aviso_contactos->setGeometry(QRect(v->mapTo(aviso_contactos->parentWidget(), QPoint(0, 0)), v->size()));
}

void TFormMain::OcultarAvisoContactos() {
  aviso_contactos->hide();
  aviso_contactos->clear();
}

void TFormMain::CerrarSinPreguntar() {
  FormClose();
  // The database client library has its own SIGTERM handler, which has
  // already shut its connections down: closing them again on the way out
  // would crash. The settings are saved; nothing else is left to keep.
  std::fflush(nullptr);
  _exit(0);
}

QString TFormMain::PreguntaCierre(int& tipo) const {
  QString t = "¿Desea cerrar la aplicación " + QApplication::applicationDisplayName() + "?";
  if (estado.servicio) {
    t += QString("\r\r") +
         "El servicio de recepción de contactos seguirá ejecutándose en segundo plano, por lo que puede "
         "cerrarla sin que el sistema se vea afectado." +
         "\r" + "Use esta aplicación cuando desee comprobar el estado del sistema o hacer cambios en la "
                "configuración.";
    tipo = kMensajePregunta;
  } else {
    t += QString("\r\r") + "El servicio de recepción de contactos no se está ejecutando aún." + "\r" +
         "Si ha iniciado sesión con privilegios administrativos puede iniciarlo desde la ventana de "
         "configuración de este programa, o en caso" +
         " contrario deberá iniciarlo manualmente en el servidor." + "\r\r" +
         "Para iniciarlo manualmente ejecute en el servidor, como administrador:\r"
         "systemctl start OrbServNimbo.service";
    tipo = kMensajeAviso;
  }
  return t;
}

void TFormMain::closeEvent(QCloseEvent* e) {
  int tipo = kMensajeAviso;
  const QString pregunta = PreguntaCierre(tipo);
  if (MostrarMensaje(pregunta, static_cast<TTipoMensaje>(tipo), kBotonesSiNo) != kRespuestaSi) {
    e->ignore();
    return;
  }
  FormClose();
  e->accept();
}

bool TFormMain::eventFilter(QObject* o, QEvent* e) {
  if (e->type() == QEvent::MouseMove) {
    const QPoint p = static_cast<QMouseEvent*>(e)->position().toPoint();
    if (o == contactos->viewport()) contactosMouseMove(p);
    if (o == terminales->viewport()) terminalesMouseMove(p);
  }
  if (e->type() == QEvent::Resize) {
    if (o == contactos->viewport()) ColocarAvisoContactos();
    if (o == terminales->viewport()) AjustarColumnas();
    if (o == Splitter_contactos && !splitter_colocado_ && Splitter_contactos->height() > 100) {
      splitter_colocado_ = true;
      const int alto = alto_terminales_ > 0 ? alto_terminales_ : AltoTerminalesInicial();
      Splitter_contactos->setSizes({alto, std::max(1, Splitter_contactos->height() - alto)});
    }
    if (o == Panel_inferior_) CentrarBoton(BSalir, true, false);
    if (o == label_codinst->parentWidget()) {
      // Installation code and serial stay at the right of the state lines.
      const int derecha = label_codinst->parentWidget()->width();
      Label6->move(derecha - 200, 4);
      label_codinst->setGeometry(derecha - 130, 4, 130, label_codinst->sizeHint().height());
      Label7->move(derecha - 200, 26);
      label_nserie->setGeometry(derecha - 130, 26, 130, label_nserie->sizeHint().height());
    }
  }
  return QMainWindow::eventFilter(o, e);
}

void TFormMain::ColocarEtiquetasEstado() {
  label_servidor->adjustSize();
  label_servicio->adjustSize();
  // Both state texts share one left edge; a short server name ("Servidor: pc1")
  // would otherwise put it over "Estado servicio:".
  const int x = std::max(label_servidor->x() + label_servidor->width(),
                         label_servicio->x() + label_servicio->width()) + 10;
  label_estado_servidor->move(x, label_servidor->y());
  label_estado_servicio->move(x, label_servicio->y());
  label_estado_servidor->adjustSize();
  label_estado_servicio->adjustSize();
}

void TFormMain::FijarHint(const QString& hint) {
  hint_ = hint;
  for (QLabel* l : {label_estado_servidor, label_estado_servicio, static_cast<QLabel*>(label_servidor), label_servicio})
    l->setToolTip(TextoPantalla(hint));
}

bool TFormMain::EnlacesLocales() const {
  return !servidor.isEmpty() && EsEquipoLocal(servidor, IPPropia());
}

void TFormMain::ConectarServidorPublic() {
  const QColor texto_normal = palette().color(QPalette::WindowText);
  label_servidor->setText("buscando...");
  FijarColorTexto(label_servidor, texto_normal);
  label_estado_servicio->clear();
  FijarHint({});
  QCoreApplication::processEvents();

  if (config_ != nullptr && config_->servidor->text() != servidor && !config_->isVisible()) {
    servidor = config_->servidor->text();
    estado_servicio.clear();
  }
  version_servicio.clear();

  QString hint;
  if (servidor.isEmpty()) {
    estado = {};
    estado_servicio = "???";
    label_servidor->FijarClicable(true);
    label_servidor->setText("No configurado (haga clic para acceder a configuración)");
    FijarColorTexto(label_servidor, kRojo);
    label_servidor->adjustSize();
    label_estado_servicio->clear();
    label_codinst->clear();
    label_nserie->clear();
    Negrita(label_config, true);
    label_config->adjustSize();
    hint = kHintSinServidor;
  } else {
    label_servidor->FijarClicable(false);
    FijarColorTexto(label_servidor, texto_normal);
    Negrita(label_config, false);
    label_config->adjustSize();
    QString error;
    if (!UDP_->Activar(error)) MensajeProgramacion("Error en ConectarServidorPublic -> UDP: " + error);
    // A server named by its host name answers from its address: without
    // that address its state items would never be heard.
    ip_servidor.clear();
    in_addr direccion{};
    if (ResolverIPv4(servidor, direccion)) {
      char texto[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &direccion, texto, sizeof texto);
      ip_servidor = QString::fromLatin1(texto);
    }
    label_servidor->setText("Servidor: " + servidor);
    label_estado_servidor->setText("Interrogando...");
    FijarColorTexto(label_estado_servidor, texto_normal);
    label_estado_servicio->clear();
    FijarColorTexto(label_estado_servicio, texto_normal);
    ColocarEtiquetasEstado();
    QCoreApplication::processEvents();

    int motivo = kSondaSinMotivo;
    if (entorno_.sonda(servidor, motivo)) {
      estado = {true, true};
      label_estado_servidor->setText("Conectado");
      FijarColorTexto(label_estado_servidor, kVerde);
      label_estado_servicio->setText("Iniciado. El sistema funciona correctamente");
      FijarColorTexto(label_estado_servicio, kVerde);
      if (estado_servicio != "Iniciado") {
        estado_servicio = "Iniciado";
        PedirEstado(servidor);
        PedirConfig(servidor);
      }
      color_hint_ = QColor(0, 255, 0);
      hint = kHintConectado;
    } else {
      estado_servicio = "Detenido";
      if (motivo == kSondaServidorMudo) {
        estado = {};
        label_estado_servidor->setText("Servidor no accesible");
        FijarColorTexto(label_estado_servidor, kRojo);
        label_estado_servicio->clear();
        color_hint_ = QColor(170, 170, 170);
        hint = kHintNoAccesible;
      } else {
        estado = {true, false};
        label_estado_servidor->setText("Conectado");
        FijarColorTexto(label_estado_servidor, kVerde);
        label_estado_servicio->setText("Detenido");
        FijarColorTexto(label_estado_servicio, kRojo);
        color_hint_ = QColor(255, 145, 145);
        hint = kHintDetenido;
      }
      label_codinst->clear();
      label_nserie->clear();
    }
    ColocarEtiquetasEstado();
  }
  if (color_hint_.isValid()) {
    QPalette p = QToolTip::palette();
    p.setColor(QPalette::ToolTipBase, color_hint_);
    QToolTip::setPalette(p);
  }
  FijarHint(hint);

  if (config_ != nullptr) {
    config_->label_servicio->setText(label_estado_servicio->text());
    FijarColorTexto(config_->label_servicio, ColorTexto(label_estado_servicio));
    config_->HabilitarEnlacesServicio(estado.servicio);
  }
  TimerRefresco->start();
}

void TFormMain::TimerRefrescoTimer() {
  TimerRefresco->stop();
  const bool iniciado = estado_servicio == "iniciado";
  const long long limite = iniciado ? 60 : 30;
  // Absolute difference: a clock set back must not hold off the check until
  // it has caught up again.
  const long long transcurrido = std::llabs(duration_cast<seconds>(Reloj().Ahora() - hora_servicio).count());
  // Below the limit a tick does nothing: datagrams keep arriving, and the
  // configuration window's controls stay as the last state item left them.
  if (transcurrido > limite) {
    hora_servicio = Reloj().Ahora();
    ConectarServidorPublic();
    const bool ahora_iniciado = estado_servicio == "iniciado";
    if (!ahora_iniciado) {
      tabla_terminales_->Vaciar();
      CerrarContactos();
    }
    if (config_ != nullptr) {
      HabilitarControles(config_->Panel_config_servicio, ahora_iniciado, kExcepcionesVigilancia);
      // The two host-only links open folders of this computer: only for a
      // server that is this computer, whatever the service's state.
      config_->label_ficheros_log->setEnabled(ahora_iniciado && EnlacesLocales());
      config_->label_ini_serv->setEnabled(ahora_iniciado && EnlacesLocales());
      if (!ahora_iniciado) config_->LimpiarServicio();
    }
  } else if (iniciado && !servidor.isEmpty() && std::llabs(duration_cast<seconds>(Reloj().Ahora() - ultima_orden_).count()) >= 240 &&
             (config_ == nullptr || !config_->isVisible())) {
    // The service sends its notices to a monitor for ten minutes after its
    // last command: renewed well before, with the lightest request (not
    // while the configuration window is open, whose fields it would set).
    PedirConfig(servidor);
  }
  TimerRefresco->start();
}

void TFormMain::AnotarMemo(const QString& linea) { memo->appendPlainText(TextoPantalla(linea)); }

void TFormMain::EnviarComando(const QString& server, const QString& texto) {
  AnotarMemo("-> " + texto);
  ultima_orden_ = Reloj().Ahora();
  QString error;
  if (!UDP_->Activar(error) ||
      !UDP_->Enviar(server, kPuertoServicio, CodificarComando(texto, almacen_.ClaveServicio()), error))
    MensajeProgramacion("Error en EnviarComando: " + error);
}

void TFormMain::PedirEstado(const QString& server) { EnviarComando(server, "dame_estado"); }
void TFormMain::PedirConfig(const QString& server) { EnviarComando(server, "dame_config"); }

QString TFormMain::TextoEstadoServicio() const { return label_estado_servicio->text(); }
QColor TFormMain::ColorEstadoServicio() const { return ColorTexto(label_estado_servicio); }

void TFormMain::HabilitarRejillas(bool si) {
  terminales->setEnabled(si);
  contactos->setEnabled(si);
  filtro_contactos->setEnabled(si);
  BExportarContactos->setEnabled(si);
  BGraficoContactos->setEnabled(si);
}

void TFormMain::UDPUDPRead(const QString& remitente, const QByteArray& recibidos) {
  if (!RemitenteAceptado(remitente, servidor, IPPropia(), ip_servidor)) return;
  if (recibidos.isEmpty()) return;
  // With the key only what the service signed counts, each datagram once:
  // anything else claiming its address is said once and changes nothing.
  lector_->FijarClave(almacen_.ClaveServicio());
  QByteArray datos;
  const TVeredictoOrden v =
      lector_->Abrir(recibidos, duration_cast<seconds>(Reloj().Ahora().time_since_epoch()).count(), datos);
  if (v != TVeredictoOrden::valida) {
    const QString aviso = lector_->Aviso(v, remitente);
    if (!aviso.isEmpty()) {
      AnotarMemo(aviso);
      // The two that this monitor's own settings can mend are shown too.
      if (v == TVeredictoOrden::incorrecta || v == TVeredictoOrden::caducada) {
        label_estado_servicio->setText(aviso);
        FijarColorTexto(label_estado_servicio, kRojo);
        ColocarEtiquetasEstado();
      }
    }
    return;
  }
  const QString texto = QString::fromUtf8(datos);
  if (texto.isEmpty()) return;
  hora_servicio = Reloj().Ahora();
  if (Panel_derecha->isVisibleTo(this)) AnotarMemo("<- " + texto);
  const auto m = LeerMensajeServicio(datos);
  if (!m) return;
  const int necesarios = CamposNecesarios(m->codigo);
  if (necesarios < 0 || m->campos < necesarios) return;

  if (m->codigo == kCodServicio) {
    if (m->clave == "version") {
      version_servicio = m->valor;
      if (config_ != nullptr) config_->label_version_servicio->setText("version servicio: " + m->valor);
    } else if (m->clave == "servicio") {
      EstadoServicioRecibido(m->valor);
    } else if (m->clave == "ruta_datos") {
      ruta = m->valor;
      RefrescarContactos();
    } else if (m->clave == "nserie") {
      label_nserie->setText(m->valor);
      if (config_ != nullptr) config_->nserie->setText(m->valor);
    } else if (m->clave == "codinst") {
      label_codinst->setText(m->valor);
    }
  } else if (m->codigo == kCodTerminal) {
    try {
      tabla_terminales_->Actualizar(m->clave, m->valor);
    } catch (const std::exception& e) {
      MensajeProgramacion("Error en UDPUDPRead de tipo 1 para " + m->clave + ":" + "\r" + e.what());
    }
  } else if (m->codigo == kCodRefresco) {
    RefrescarContactos();
  } else if (m->codigo == kCodConfig) {
    if (config_ != nullptr && ConfigDelServicio(m->clave)) config_->FijarValorRecibido(m->clave, m->valor);
  } else if (m->codigo == kCodEvento) {
    if (visor_ != nullptr) visor_->Anadir(m->valor);
  } else if (m->codigo == kCodRechazo && m->clave == "clave") {
    // The service runs but will not take this monitor's commands: said in
    // words, not shown as a stopped service.
    label_estado_servicio->setText(TextoRechazo(m->valor));
    FijarColorTexto(label_estado_servicio, kRojo);
    ColocarEtiquetasEstado();
    if (config_ != nullptr) config_->label_servicio->setText(label_estado_servicio->text());
  }
}

void TFormMain::EstadoServicioRecibido(const QString& valor) {
  estado_servicio = valor.toLower();
  const bool iniciado = estado_servicio == "iniciado";
  if (iniciado) {
    label_estado_servicio->setText("Iniciado");
    FijarColorTexto(label_estado_servicio, kVerde);
    if (config_ != nullptr) {
      config_->label_ficheros_log->setEnabled(EnlacesLocales());
      config_->label_ini_serv->setEnabled(EnlacesLocales());
    }
    HabilitarRejillas(true);
    tabla_terminales_->Abrir();
    RefrescarContactos();
  } else {
    ruta.clear();
    CerrarContactos();
    OcultarAvisoContactos();
    HabilitarRejillas(false);
    label_codinst->clear();
    label_nserie->clear();
    label_estado_servicio->setText("Detenido");
    FijarColorTexto(label_estado_servicio, kRojo);
    if (config_ != nullptr) config_->LimpiarServicio();
  }
  ColocarEtiquetasEstado();
  if (config_ != nullptr) {
    config_->label_servicio->setText(estado_servicio);
    FijarColorTexto(config_->label_servicio, ColorTexto(label_estado_servicio));
    config_->HabilitarEnlacesServicio(iniciado);
    HabilitarControles(config_->Panel_config_servicio, iniciado, kExcepcionesVigilancia);
    config_->label_ficheros_log->setEnabled(iniciado && EnlacesLocales());
    config_->label_ini_serv->setEnabled(iniciado && EnlacesLocales());
    QCoreApplication::processEvents();
  }
  hora_servicio = Reloj().Ahora();
}

int TFormMain::LimiteIntentos() const { return config_ != nullptr ? config_->max_intentos->value() : 10; }

void TFormMain::RefrescarContactos() {
  if (servidor.isEmpty() || ruta.isEmpty() || estado_servicio != "iniciado") {
    CerrarContactos();
    return;
  }
  QString error;
  if (lista_contactos_->Abierta()) {
    if (lista_contactos_->Releer(horas->value(), error)) {
      ContactosLeidos();
      return;
    }
    // The database went away under an open list: closed, so that the next
    // refresh connects anew, and checked again at the next watchdog tick.
    lista_contactos_->Cerrar();
  } else {
    const auto cadena = CadenaConexionVisor(servidor, ruta, almacen_.PasswordFirebird());
    if (lista_contactos_->Abrir(*cadena, horas->value(), error)) {
      ContactosLeidos();
      return;
    }
  }
  tabla_terminales_->FijarUltimasLlamadas({});
  // Said in the pane: an empty list would read as "no calls".
  MostrarAvisoContactos(error);
  hora_servicio = TInstante{};
  MensajeProgramacion("Error en RefrescarContactos: " + error);
}

void TFormMain::CerrarContactos() {
  lista_contactos_->Cerrar();
  hint_contactos_.clear();
  tabla_terminales_->FijarUltimasLlamadas({});
}

void TFormMain::ContactosLeidos() {
  OcultarAvisoContactos();
  // The filter sees only the rows fetched: with one, all of them.
  if (!visibles_->Filtro().isEmpty()) lista_contactos_->LeerTodo();
  AjustarColumnasContactos();
  tabla_terminales_->FijarUltimasLlamadas(lista_contactos_->UltimasLlamadas());
}

void TFormMain::AplicarFiltroContactos() {
  if (!filtro_contactos->text().trimmed().isEmpty()) lista_contactos_->LeerTodo();
  lista_contactos_->FijarFilaRaton(-1);
  hint_contactos_.clear();
  visibles_->FijarFiltro(filtro_contactos->text());
  // Sized by the rows shown: those shown now may be wider.
  AjustarColumnasContactos();
}

bool TFormMain::ExportarContactos(const QString& fichero, QString& error) {
  // What the grid shows, all of it: the rows not fetched yet too.
  lista_contactos_->LeerTodo();
  return GuardarCSV(*visibles_, fichero, error);
}

void TFormMain::GraficoContactosClick() {
  const QDateTime ahora = QDateTime::fromSecsSinceEpoch(
      duration_cast<seconds>(Reloj().Ahora().time_since_epoch()).count());
  TVentanaGrafico ventana(PuntosDeLista(Contactos()), ahora, horas->value(), this);
  ventana.exec();
}

void TFormMain::ExportarContactosClick() {
  // Qt's own dialog: the same on every desktop, and with the window's
  // modality whatever the platform's theme.
  QFileDialog dialogo(this, "Exportar contactos");
  dialogo.setObjectName("dialogo_exportar");
  dialogo.setOption(QFileDialog::DontUseNativeDialog);
  dialogo.setAcceptMode(QFileDialog::AcceptSave);
  dialogo.setFileMode(QFileDialog::AnyFile);
  dialogo.setNameFilter("CSV (*.csv)");
  dialogo.setDefaultSuffix("csv");
  dialogo.setDirectory(QDir::homePath());
  const QDateTime ahora = QDateTime::fromSecsSinceEpoch(
      duration_cast<seconds>(Reloj().Ahora().time_since_epoch()).count());
  dialogo.selectFile("contactos_" + ahora.toString("yyyyMMdd_hhmmss") + ".csv");
  if (dialogo.exec() != QDialog::Accepted || dialogo.selectedFiles().isEmpty()) return;
  const QString fichero = dialogo.selectedFiles().constFirst();
  QString error;
  if (!ExportarContactos(fichero, error))
    MostrarMensaje("No se ha podido guardar el fichero " + fichero + ":\r" + error, kMensajeError, kBotonesOk);
}

void TFormMain::contactosMouseMove(const QPoint& en_visor) {
  contactos->setToolTip({});
  const int fila_vista = contactos->rowAt(en_visor.y());
  // The list's own row: with a filter, the grid's rows are fewer.
  const int fila = visibles_->FilaLista(fila_vista);
  lista_contactos_->FijarFilaRaton(fila);
  if (!lista_contactos_->Abierta() || fila < 0 || contactos->columnAt(en_visor.x()) < 0) return;
  contactos->selectRow(fila_vista);
  const QString hint =
      HintContacto(lista_contactos_->Id(fila), lista_contactos_->IdWebNulo(fila), lista_contactos_->IdWeb(fila),
                   lista_contactos_->Intentos(fila), lista_contactos_->Tel(fila), LimiteIntentos());
  contactos->setToolTip(TextoPantalla(hint));
  if (hint != hint_contactos_) {
    hint_contactos_ = hint;
    QToolTip::showText(contactos->viewport()->mapToGlobal(en_visor), TextoPantalla(hint), contactos->viewport(),
                       {}, 8000);
  }
}

bool TFormMain::PopupMenu1Popup() {
  const int fila = visibles_->FilaLista(contactos->currentIndex().row());
  if (!lista_contactos_->Abierta() || fila < 0 || fila >= lista_contactos_->rowCount()) return false;
  return PuedeReintentar(lista_contactos_->Tel(fila), lista_contactos_->Intentos(fila), LimiteIntentos());
}

void TFormMain::Reintentarenvoalservidor1Click() {
  const int fila = visibles_->FilaLista(contactos->currentIndex().row());
  const auto cadena = CadenaConexionVisor(servidor, ruta, almacen_.PasswordFirebird());
  if (!cadena || fila < 0 || fila >= lista_contactos_->rowCount()) return;
  const QString error = ReintentarEnvio(*cadena, lista_contactos_->Id(fila), LimiteIntentos());
  if (!error.isEmpty()) {
    MensajeProgramacion(error);
    return;
  }
  RefrescarContactos();
}

namespace {
bool EsColumnaDeAccion(int c) {
  return c == TTablaTerminales::kLog || c == TTablaTerminales::kReset || c == TTablaTerminales::kNumero;
}
}  // namespace

void TFormMain::terminalesMouseMove(const QPoint& en_visor) {
  const int fila = terminales->rowAt(en_visor.y());
  const int col = terminales->columnAt(en_visor.x());
  if (fila >= 0 && EsColumnaDeAccion(col))
    terminales->viewport()->setCursor(Qt::PointingHandCursor);
  else
    terminales->viewport()->unsetCursor();
}

void TFormMain::terminalesCellClick(int fila, int columna) {
  if (fila < 0 || fila >= tabla_terminales_->rowCount()) return;
  const QString puerto = tabla_terminales_->Filas()[static_cast<size_t>(fila)].puerto;
  if (columna == TTablaTerminales::kReset) {
    if (MostrarMensaje("¿Resetear terminal " + puerto + "?", kMensajeAviso, kBotonesSiNo) == kRespuestaSi)
      EnviarComando(servidor, "reset=" + puerto);
  } else if (columna == TTablaTerminales::kLog) {
    VerEventos(puerto);
  } else if (columna == TTablaTerminales::kNumero) {
    QString numero;
    if (Preguntar("Grabar número SIM", "Introduzca el número de la línea:", numero) && !numero.isEmpty())
      EnviarComando(servidor, "numsim=" + puerto + "=" + numero);
  }
}

void TFormMain::Activar() {
  if (isMinimized()) showNormal();
  show();
  raise();
  activateWindow();
}

void TFormMain::AbrirVisor() {
  if (visor_ == nullptr) visor_ = new TFormVisor(this);
  QWidget* modal = QApplication::activeModalWidget();
  visor_->FijarDueno(modal != nullptr ? modal : this);
  visor_->Mostrar();
}

void TFormMain::VerEventos(const QString& flujo) {
  AbrirVisor();
  EnviarComando(servidor, "dame_eventos=" + flujo);
}

void TFormMain::label_configClick() {
  const bool aplicar = config_ != nullptr && config_->Mostrar();
  // A viewer opened from the configuration window outlives it.
  if (visor_ != nullptr) visor_->FijarDueno(this);
  if (!aplicar) return;
  if (config_->servidor->text().toUpper() != servidor.toUpper()) {
    TimerRefresco->stop();
    for (QLabel* l : {label_codinst, label_nserie, label_estado_servidor, label_estado_servicio}) l->clear();
    QCoreApplication::processEvents();
    servidor = config_->servidor->text();
    estado_servicio.clear();
    ruta.clear();
    if (tabla_terminales_->Abierta()) tabla_terminales_->Vaciar();
    CerrarContactos();
    OcultarAvisoContactos();
    hora_servicio = TInstante{};
    config_->OlvidarRecibidos();
    ConectarServidorPublic();
    return;
  }
  for (const QString& comando : ComandosAplicar(config_->ValoresActuales(), config_->ValoresRecibidos()))
    EnviarComando(servidor, comando);
}
