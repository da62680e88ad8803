// The main window built: its panes, grids and controls, and how they are laid out.
#include "monitor/main/principal.h"

#include <algorithm>

#include <QApplication>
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
#include <QVBoxLayout>

#include "common/protocolo.h"
#include "monitor/funciones/almacen.h"
#include "monitor/funciones/datagramas.h"
#include "monitor/funciones/funciones.h"
#include "monitor/funciones/sonda.h"
#include "monitor/main/contactos.h"
#include "monitor/main/escucha_udp.h"
#include "monitor/main/principal_util.h"
#include "monitor/main/terminales.h"

using namespace std::chrono;

namespace {

// The call grid's selected row (always the one under the pointer) keeps the
// colours of its upload state.
class TDelegadoSinSeleccion final : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

 protected:
  // Both flags are cleared after the base has filled the option, so the view paints the row with
  // the background its model supplies (the upload-state colour) and not the palette's highlight,
  // and draws no focus frame around the current cell.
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

  // A cell is drawn as a bar only in the coverage column, and only when its coverage role holds a
  // value of zero or more. Any other cell, and a coverage cell whose role is empty or negative,
  // gets the default painting. For a role value of 37 the bar fills 37 of its 0–100 range, and its
  // label is whatever the display role holds.
  void paint(QPainter* p, const QStyleOptionViewItem& o, const QModelIndex& i) const override {
    const int cobertura = i.data(TTablaTerminales::kRolCobertura).toInt();
    if (i.column() != TTablaTerminales::kCobertura || !i.data(TTablaTerminales::kRolCobertura).isValid() ||
        cobertura < 0) {
      QStyledItemDelegate::paint(p, o, i);
      return;
    }
    QStyleOptionProgressBar barra;
    // The bar is inset 3 pixels on each side so it does not fill the cell to its edges.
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
    // The grid's own style is used when the option names a widget, so a per-widget style applies;
    // otherwise the application style draws the bar.
    QStyle* estilo = w != nullptr ? w->style() : QApplication::style();
    estilo->drawControl(QStyle::CE_ProgressBar, &barra, p, w);
  }

 protected:
  // This runs after the base class, so in a disabled grid it also replaces any foreground colour
  // the model gave, which the base stores in the Text brush. An enabled grid keeps the model's and
  // the style's colours.
  void initStyleOption(QStyleOptionViewItem* o, const QModelIndex& i) const override {
    QStyledItemDelegate::initStyleOption(o, i);
    if (!(o->state & QStyle::State_Enabled)) {
      const QBrush gris = o->palette.brush(QPalette::Disabled, QPalette::WindowText);
      o->palette.setBrush(QPalette::Text, gris);
      o->palette.setBrush(QPalette::WindowText, gris);
    }
  }
};

}  // namespace

// Order matters here. The service reader gets its key before any widget exists. The panes are
// built before the listener and the timer are connected. The labels are measured only once they
// have their texts, and FormCreate runs last, with every widget, model and connection in place.
TFormMain::TFormMain(TAlmacenVisor& almacen, TEntornoVisor entorno, QWidget* padre)
    : QMainWindow(padre), almacen_(almacen), entorno_(std::move(entorno)) {
  setObjectName("TFormMain");
  // Empty function slots in the environment are filled with ServicioResponde and LeerDatosRed, so
  // later code can call them without checking.
  if (!entorno_.sonda) entorno_.sonda = ServicioResponde;
  if (!entorno_.leer_datos_red) entorno_.leer_datos_red = LeerDatosRed;
  // The reader is constructed with the current time in whole seconds since the epoch of the clock
  // that Reloj() returns.
  lector_ = std::make_unique<TLectorServicio>(duration_cast<seconds>(Reloj().Ahora().time_since_epoch()).count());
  lector_->FijarClave(almacen_.ClaveServicio());

  auto* central = new QWidget(this);
  setCentralWidget(central);
  auto* vertical = new QVBoxLayout(central);
  vertical->setContentsMargins(0, 0, 0, 0);
  vertical->setSpacing(0);

  Splitter1 = new QSplitter(Qt::Horizontal, central);
  Splitter1->setObjectName("Splitter1");
  Splitter1->setChildrenCollapsible(false);
  vertical->addWidget(Splitter1, 1);
  // The left pane must be built before the memo: the splitter numbers its children in creation
  // order, and ConstruirMemo's stretch factors take the left pane as index 0 and the memo as index
  // 1.
  ConstruirIzquierda();
  ConstruirMemo();
  // The footer is added with stretch 0 under the splitter's stretch 1, so only the splitter grows
  // with the window.
  vertical->addWidget(ConstruirPie(central));

  UDP_ = new TEscuchaUDP(kPuertoMonitor, this);
  UDP_->setObjectName("UDP");
  // Each datagram the listener reports on the monitor port goes to UDPUDPRead.
  connect(UDP_, &TEscuchaUDP::Recibido, this, &TFormMain::UDPUDPRead);

  TimerRefresco = new QTimer(this);
  TimerRefresco->setObjectName("TimerRefresco");
  connect(TimerRefresco, &QTimer::timeout, this, &TFormMain::TimerRefrescoTimer);
  // The connections need every control built, so this comes after all the Construir calls.
  ConectarControles();

  // The window opens at 1084×531, centred on the primary screen's usable area. With no primary
  // screen it stays wherever the window system puts it.
  resize(1084, 531);
  if (const QScreen* pantalla = QGuiApplication::primaryScreen())
    move(pantalla->availableGeometry().center() - QPoint(width() / 2, height() / 2));
  // The labels have their final texts here; ColocarEtiquetasEstado measures their widths.
  ColocarEtiquetasEstado();
  // Hints stay visible 8 seconds.
  for (QWidget* w : findChildren<QWidget*>()) w->setToolTipDuration(8000);
  FormCreate();
}

// Left: the state lines, the terminals grid, the call list.
void TFormMain::ConstruirIzquierda() {
  // The pane is created as a child of Splitter1, so it becomes the splitter's first pane. It holds
  // the fixed-height header and, below it, the vertical splitter, which takes all the remaining
  // height.
  auto* izquierda = new QWidget(Splitter1);
  izquierda->setObjectName("Panel_izquierda");
  auto* columna = new QVBoxLayout(izquierda);
  columna->setContentsMargins(8, 6, 8, 4);
  columna->addWidget(ConstruirCabecera(izquierda));

  // Terminals above, calls below, with a splitter between them whose place
  // the operator's settings keep.
  Splitter_contactos = new QSplitter(Qt::Vertical, izquierda);
  Splitter_contactos->setObjectName("Splitter_contactos");
  Splitter_contactos->setChildrenCollapsible(false);
  // The terminals block is created before the calls block, so it is the splitter's index 0. The
  // stretch factors below and the setSizes call in eventFilter rely on this order.
  auto* bloque_terminales = new QWidget(Splitter_contactos);
  auto* columna_terminales = new QVBoxLayout(bloque_terminales);
  columna_terminales->setContentsMargins(0, 0, 0, 0);
  auto* bloque_contactos = new QWidget(Splitter_contactos);
  auto* columna_contactos = new QVBoxLayout(bloque_contactos);
  columna_contactos->setContentsMargins(0, 0, 0, 0);
  columna->addWidget(Splitter_contactos, 1);

  ConstruirTerminales(bloque_terminales, columna_terminales);
  columna_contactos->addLayout(ConstruirFilaContactos(bloque_contactos));
  ConstruirRejillaContactos(bloque_contactos, columna_contactos);
  // A taller window gives its height to the calls; the terminals keep the
  // height the operator chose.
  Splitter_contactos->setStretchFactor(0, 0);
  Splitter_contactos->setStretchFactor(1, 1);
}

// The header has no layout. The two captions sit at y 4 and y 26. ColocarEtiquetasEstado places
// the state texts, and eventFilter places the code and serial pairs on each resize of this widget,
// which is why the filter is installed on it.
QWidget* TFormMain::ConstruirCabecera(QWidget* padre) {
  auto* cabecera = new QWidget(padre);
  cabecera->setObjectName("Panel_superior");
  cabecera->setFixedHeight(48);
  cabecera->installEventFilter(this);
  label_servidor = new TEtiquetaEnlace("Servidor:", cabecera);
  label_servidor->setObjectName("label_servidor");
  // The server label is drawn as a link that does not answer clicks at first. Its clicked signal
  // is still connected to label_configClick.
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
  // Only the four value labels are bold; the captions keep the normal weight.
  for (QLabel* l : {label_estado_servidor, label_estado_servicio, label_codinst, label_nserie}) Negrita(l, true);
  return cabecera;
}

// The grid is read-only, with no selection and no focus. It starts disabled, so the delegate greys
// its action texts until the grid is enabled. Mouse tracking together with the filter on its
// viewport feeds terminalesMouseMove. Each row is one font height plus 6 pixels tall.
void TFormMain::ConstruirTerminales(QWidget* bloque_terminales, QVBoxLayout* columna_terminales) {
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
  // Rows added or removed, changed data and a full reset all re-fit the columns, so the widths
  // follow the texts as they change. The lambdas ignore the signals' arguments.
  for (auto senal : {&QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved})
    connect(tabla_terminales_, senal, this, [this] { AjustarColumnas(); });
  connect(tabla_terminales_, &QAbstractItemModel::dataChanged, this, [this] { AjustarColumnas(); });
  connect(tabla_terminales_, &QAbstractItemModel::modelReset, this, [this] { AjustarColumnas(); });
  // The filter goes on the viewport, not the view, because mouse moves and resizes of the cell
  // area are delivered to the viewport.
  terminales->viewport()->installEventFilter(this);
}

// The returned layout has no parent; the caller's addLayout adopts it. The hours box allows 1 to
// 240, starts at 8, and has no thousands separator.
QHBoxLayout* TFormMain::ConstruirFilaContactos(QWidget* bloque_contactos) {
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
  // The minimum width is the placeholder's width plus 40 pixels, so both the whole hint and the
  // clear button fit. A placeholder 250 pixels wide gives a minimum of 290.
  filtro_contactos->setMinimumWidth(filtro_contactos->fontMetrics().horizontalAdvance(
                                        filtro_contactos->placeholderText()) + 40);
  // The filter and both buttons start disabled, like the grid they act on.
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
  return fila_contactos;
}

// The data flows from TListaContactos (the SQL rows) through the TContactosVisibles proxy to the
// view. The notice label sits over the rows and starts hidden; ColocarAvisoContactos places it
// whenever the viewport is resized.
void TFormMain::ConstruirRejillaContactos(QWidget* bloque_contactos, QVBoxLayout* columna_contactos) {
  contactos = new QTableView(bloque_contactos);
  contactos->setObjectName("contactos");
  contactos->setAccessibleName("Registro de contactos");
  contactos->setSelectionBehavior(QAbstractItemView::SelectRows);
  contactos->setEditTriggers(QAbstractItemView::NoEditTriggers);
  contactos->verticalHeader()->hide();
  contactos->setMouseTracking(true);
  {
    QPalette p = contactos->palette();
    // This is the same yellow that ColorFondoContacto returns for a row with more than one
    // attempt.
    p.setColor(QPalette::Base, QColor(255, 255, 117));
    contactos->setPalette(p);
  }
  // The limit is passed as a function and not as a value, so every colour lookup asks
  // LimiteIntentos for the current limit.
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
  // The white fill keeps the rows underneath from showing through the notice.
  aviso_contactos->setAutoFillBackground(true);
  {
    QPalette p = aviso_contactos->palette();
    p.setColor(QPalette::Window, QColor(255, 255, 255));
    p.setColor(QPalette::WindowText, QColor(160, 0, 0));
    aviso_contactos->setPalette(p);
  }
  aviso_contactos->hide();
  contactos->setItemDelegate(new TDelegadoSinSeleccion(contactos));
  // With a custom policy the view emits customContextMenuRequested, which ConectarControles turns
  // into the retry menu.
  contactos->setContextMenuPolicy(Qt::CustomContextMenu);
  contactos->viewport()->installEventFilter(this);
  contactos->setEnabled(false);
  columna_contactos->addWidget(contactos, 1);
}

// Right: the event memo.
void TFormMain::ConstruirMemo() {
  // The memo is Splitter1's second pane. The stretch factors below give any extra width to the
  // left pane, so the memo keeps its width as the window widens. The vertical scroll bar is always
  // shown.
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
}

// Bottom: the configuration link and "Salir".
QFrame* TFormMain::ConstruirPie(QWidget* padre) {
  // The footer is 41 pixels high. Here the "Salir" button gets only its y (8) and its size
  // (90×26); CentrarBoton sets its x on each resize, through the event filter installed on the
  // footer.
  Panel_inferior_ = new QFrame(padre);
  Panel_inferior_->setObjectName("Panel_inferior");
  Panel_inferior_->setFixedHeight(41);
  Panel_inferior_->installEventFilter(this);
  label_config = new TEtiquetaEnlace("Configuración", Panel_inferior_);
  label_config->setObjectName("label_config");
  label_config->move(10, 12);
  BSalir = new QPushButton("Salir", Panel_inferior_);
  BSalir->setObjectName("BSalir");
  BSalir->setGeometry(0, 8, 90, 26);
  return Panel_inferior_;
}

void TFormMain::ConectarControles() {
  connect(BSalir, &QPushButton::clicked, this, &QWidget::close);
  connect(terminales, &QTableView::clicked, this,
          [this](const QModelIndex& i) { terminalesCellClick(i.row(), i.column()); });
  // The menu is built on the stack at each request. Its one action is enabled according to
  // PopupMenu1Popup, and exec blocks until the operator chooses or dismisses. The position arrives
  // in viewport coordinates, so the viewport maps it to the screen.
  connect(contactos, &QWidget::customContextMenuRequested, this, [this](const QPoint& p) {
    QMenu menu(this);
    QAction* reintentar = menu.addAction("Reintentar envío al servidor");
    reintentar->setEnabled(PopupMenu1Popup());
    connect(reintentar, &QAction::triggered, this, &TFormMain::Reintentarenvoalservidor1Click);
    menu.exec(contactos->viewport()->mapToGlobal(p));
  });
  // Changing the hours rereads the calls; changing the filter text only refilters the rows already
  // read.
  connect(horas, &QSpinBox::valueChanged, this, [this] { RefrescarContactos(); });
  connect(filtro_contactos, &QLineEdit::textChanged, this, [this] { AplicarFiltroContactos(); });
  connect(BExportarContactos, &QPushButton::clicked, this, &TFormMain::ExportarContactosClick);
  connect(BGraficoContactos, &QPushButton::clicked, this, &TFormMain::GraficoContactosClick);
  connect(label_config, &TEtiquetaEnlace::clicked, this, &TFormMain::label_configClick);
  // The server label and the configuration link open the same configuration handler.
  connect(label_servidor, &TEtiquetaEnlace::clicked, this, &TFormMain::label_configClick);
}

int TFormMain::AltoTerminalesInicial() const {
  // Eight terminals (most installations have more) and the grid's titles,
  // as long as the call list keeps as much room.
  const int filas = 8;
  // The extra font height plus 8 pixels cover the caption above the grid in the same pane. With a
  // 24-pixel header, 22-pixel rows, a 1-pixel frame and a 16-pixel font, the sum is
  // 24+176+2+16+8=226. A splitter 400 pixels tall caps it at 200.
  const int alto = terminales->horizontalHeader()->sizeHint().height() +
                   filas * terminales->verticalHeader()->defaultSectionSize() + 2 * terminales->frameWidth() +
                   terminales->fontMetrics().height() + 8;
  return std::min(alto, Splitter_contactos->height() / 2);
}

namespace {
// The width a column needs for its title and every text it holds in the
// view's font (all rows, not only those on screen).
int AnchoNecesario(QTableView* v, int c) {
  // This walks every row of the model, so its cost grows with the row count. With a focus-frame
  // margin of 2 the cell margin is 2×(2+1)+4=10 pixels.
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
  // The state column takes the largest of its minimum, its text width and the space left over.
  // With a 900-pixel viewport and the other columns summing to 640, it is at least 260 wide.
  terminales->setColumnWidth(
      c, std::max({minimos[c], AnchoNecesario(terminales, c), terminales->viewport()->width() - otras}));
}

bool TFormMain::eventFilter(QObject* o, QEvent* e) {
  // Every event goes on to QMainWindow::eventFilter afterwards, so nothing watched here is
  // consumed.
  if (e->type() == QEvent::MouseMove) {
    const QPoint p = static_cast<QMouseEvent*>(e)->position().toPoint();
    if (o == contactos->viewport()) contactosMouseMove(p);
    if (o == terminales->viewport()) terminalesMouseMove(p);
  }
  if (e->type() == QEvent::Resize) {
    if (o == contactos->viewport()) ColocarAvisoContactos();
    if (o == terminales->viewport()) AjustarColumnas();
    // The divider is placed once, on the first resize of the splitter beyond 100 pixels; smaller
    // sizes are ignored. The saved height wins when it is positive. A 500-pixel splitter with no
    // saved height and an initial height of 226 gets sizes of 226 and 274; the calls pane never
    // gets less than 1.
    if (o == Splitter_contactos && !splitter_colocado_ && Splitter_contactos->height() > 100) {
      splitter_colocado_ = true;
      const int alto = alto_terminales_ > 0 ? alto_terminales_ : AltoTerminalesInicial();
      Splitter_contactos->setSizes({alto, std::max(1, Splitter_contactos->height() - alto)});
    }
    if (o == Panel_inferior_) CentrarBoton(BSalir, true, false);
    // The parent of label_codinst is the header. In a header 600 pixels wide the captions start at
    // x 400, and the values fill x 470 to 600.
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
  // Resizing after the move makes each state label exactly as wide as its current text.
  label_estado_servidor->adjustSize();
  label_estado_servicio->adjustSize();
}
