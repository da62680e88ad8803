/*
 * Turns call-list rows into a 24-hour chart. PuntosDeLista reads every row into TPuntoLlamada
 * values. TVentanaGrafico keeps them, and on each terminal choice AgruparPorHora buckets them by
 * hour into a THorasLlamadas. TGraficoLlamadas stores that and paints it, while EsperaMedia and
 * TextoEspera build the summary line. paintEvent sizes the plot from the font, derives round
 * bounds for both axes into a TEscala, and hands it to the Pintar helpers, which draw in layers:
 * legend, unread hours, grid, bars, wait line, hour labels.
 */
#include "monitor/main/grafico_llamadas.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QSqlRecord>
#include <QTimeZone>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <set>

#include "monitor/main/contactos.h"

namespace {

// Drops minutes and seconds but keeps the zone, so 14:20 becomes 14:00 on the same date.
QDateTime InicioDeHora(const QDateTime& t) {
  const QTime h = t.time();
  return QDateTime(t.date(), QTime(h.hour(), 0), t.timeZone());
}

// The smallest "round" bound at or above v: 1, 2, 5 times a power of ten.
double Redondear(double v) {
  // Zero or negative (an empty chart) still gives a bound of 1, so later divisions by the bound
  // never divide by zero.
  if (v <= 0) return 1;
  // p is the power of ten at or below v: for 13, p is 10 and the loop returns 20; for 7, p is 1
  // and it returns 10.
  const double p = std::pow(10.0, std::floor(std::log10(v)));
  for (const double m : {1.0, 2.0, 5.0, 10.0})
    if (v <= m * p) return m * p;
  return 10 * p;
}

// The same for a wait: whole minutes or hours once past them.
double RedondearEspera(double s) {
  // Up to a day the bound is one of these fixed steps, so 0 gives 10 s and 700 gives 1800 s.
  for (const double b : {10.0, 30.0, 60.0, 120.0, 300.0, 600.0, 1800.0, 3600.0, 7200.0, 21600.0, 43200.0, 86400.0})
    if (s <= b) return b;
  // Beyond a day, days are rounded: 100000 s is about 1.16 days, bounded at 2 days, that is 172800
  // s.
  return Redondear(s / 86400) * 86400;
}

const QColor kColorBarras(58, 123, 213);
const QColor kColorEspera(230, 126, 34);

}  // namespace

THorasLlamadas AgruparPorHora(const std::vector<TPuntoLlamada>& puntos, const QDateTime& ahora,
                              const QString& terminal, int horas_lista) {
  THorasLlamadas r;
  // Hour [0] starts 23 hours before the current hour: with ahora at 14:20, inicio is 15:00 of the
  // day before.
  r.inicio = InicioDeHora(ahora).addSecs(-3600LL * (THorasLlamadas::kHoras - 1));
  // A negative horas_lista is treated as zero hours back.
  const QDateTime leida_desde = ahora.addSecs(-3600LL * std::max(horas_lista, 0));
  std::array<double, THorasLlamadas::kHoras> suma{};
  std::array<int, THorasLlamadas::kHoras> aceptadas{};
  for (int i = 0; i < THorasLlamadas::kHoras; ++i)
    r.leida[static_cast<size_t>(i)] = r.inicio.addSecs(3600LL * (i + 1)) > leida_desde;
  for (const TPuntoLlamada& p : puntos) {
    if (!p.fh.isValid() || (!terminal.isEmpty() && p.terminal != terminal)) continue;
    const qint64 s = r.inicio.secsTo(p.fh);
    // Calls before hour [0] or after ahora are left out; the latter covers a clock running ahead.
    if (s < 0 || p.fh > ahora) continue;
    // Whole hours since inicio pick the bucket, so a call 23 hours 5 minutes after inicio falls in
    // [23].
    const size_t i = static_cast<size_t>(s / 3600);
    if (i >= THorasLlamadas::kHoras) continue;
    ++r.llamadas[i];
    // Only calls with a valid acceptance time enter the mean; pending ones still count as calls.
    if (p.enviada && p.enviada->isValid()) {
      // A platform's clock a little behind counts as an instant acceptance.
      suma[i] += std::max<qint64>(0, p.fh.msecsTo(*p.enviada)) / 1000.0;
      ++aceptadas[i];
    }
  }
  // Hours with no accepted call keep an empty optional, which PintarEspera skips.
  for (size_t i = 0; i < THorasLlamadas::kHoras; ++i)
    if (aceptadas[i] > 0) r.espera[i] = suma[i] / aceptadas[i];
  return r;
}

QStringList TerminalesDe(const std::vector<TPuntoLlamada>& puntos) {
  // The set sorts and removes duplicates; numbers blank after trimming are skipped, though the
  // stored text is the untrimmed one.
  std::set<QString> vistos;
  for (const TPuntoLlamada& p : puntos)
    if (!p.terminal.trimmed().isEmpty()) vistos.insert(p.terminal);
  return QStringList(vistos.begin(), vistos.end());
}

std::vector<TPuntoLlamada> PuntosDeLista(TListaContactos& lista) {
  std::vector<TPuntoLlamada> r;
  if (!lista.Abierta()) return r;
  // Fetches every remaining row first, so the rowCount used below covers the whole list.
  lista.LeerTodo();
  r.reserve(static_cast<size_t>(lista.rowCount()));
  for (int f = 0; f < lista.rowCount(); ++f) {
    const QSqlRecord reg = lista.record(f);
    TPuntoLlamada p;
    p.fh = reg.value(TListaContactos::kFH).toDateTime();
    p.terminal = reg.value(TListaContactos::kTer).toString().trimmed();
    const QVariant web = reg.value(TListaContactos::kWeb);
    // A null acceptance column leaves enviada empty, meaning pending; a value that does not
    // convert gives an invalid date, which the grouping functions skip.
    if (!web.isNull()) p.enviada = web.toDateTime();
    r.push_back(std::move(p));
  }
  return r;
}

std::optional<double> EsperaMedia(const std::vector<TPuntoLlamada>& puntos, const THorasLlamadas& horas,
                                  const QString& terminal) {
  // The window is the chart's 24 hours, from inicio to the end of the current hour.
  const QDateTime fin = horas.inicio.addSecs(3600LL * THorasLlamadas::kHoras);
  double suma = 0;
  int n = 0;
  for (const TPuntoLlamada& p : puntos) {
    if (!p.fh.isValid() || p.fh < horas.inicio || p.fh >= fin) continue;
    if (!terminal.isEmpty() && p.terminal != terminal) continue;
    if (!p.enviada || !p.enviada->isValid()) continue;
    // Every accepted call weighs the same, so this is not the mean of the hourly means: waits of
    // 4, 8, 60 and 2 s give 18.5.
    suma += std::max<qint64>(0, p.fh.msecsTo(*p.enviada)) / 1000.0;
    ++n;
  }
  // With no accepted call there is no value, and Redibujar then leaves the wait out of the
  // summary.
  if (n == 0) return std::nullopt;
  return suma / n;
}

QString TextoEspera(double s) {
  // Seconds and minutes are rounded whole (44.6 gives 45 s, 719 gives 12 min); hours and days keep
  // two significant digits (5400 gives 1.5 h).
  if (s < 60) return QString::number(std::lround(s)) + " s";
  if (s < 3600) return QString::number(std::lround(s / 60)) + " min";
  if (s < 86400) return QString::number(s / 3600, 'g', 2) + " h";
  return QString::number(s / 86400, 'g', 2) + " d";
}

TGraficoLlamadas::TGraficoLlamadas(QWidget* padre) : QWidget(padre) {
  // The object and accessible names let the chart be found with findChild and read by assistive
  // tools.
  setObjectName("grafico_llamadas");
  setAccessibleName("Gráfico de llamadas por hora");
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

void TGraficoLlamadas::FijarDatos(const THorasLlamadas& datos) {
  datos_ = datos;
  int total = 0;
  for (int n : datos_.llamadas) total += n;
  // The total is also given as accessible text, since the chart itself is only pixels.
  setAccessibleDescription(QString("%1 llamadas en las últimas 24 horas").arg(total));
  // update only schedules a repaint; paintEvent reads datos_ then.
  update();
}

namespace {

// Where the chart is drawn and at what scale.
struct TEscala {
  QRect area;          // the plot, without the axes' texts
  int izq = 0;         // width of the left axis' texts
  int der = 0;         // width of the right axis' texts
  int alto_texto = 0;
  // Pixels per hour slot: the plot width over 24.
  double ancho_hora = 0;
  double tope = 1;     // calls at the top of the plot
  // Largest hourly mean wait; it stays zero when no hour has one, which hides the right axis'
  // labels.
  double max_espera = 0;
  // Round bound of max_espera from RedondearEspera, never below 10 s, so the wait line's scale
  // never divides by zero.
  double tope_espera = 0;
};

void PintarLeyenda(QPainter& p, const TEscala& e, const QPalette& paleta, const QFontMetrics& fm) {
  const int alto_texto = e.alto_texto;
  int x = e.area.left();
  const int y_leyenda = 4;
  // The legend sits above the plot, in the top margin paintEvent leaves: a blue square with its
  // text, then an orange line sample with its text.
  p.fillRect(QRect(x, y_leyenda + 3, alto_texto - 6, alto_texto - 6), kColorBarras);
  x += alto_texto;
  const QString t1 = "Llamadas por hora";
  p.setPen(paleta.text().color());
  p.drawText(QPoint(x, y_leyenda + fm.ascent()), t1);
  x += fm.horizontalAdvance(t1) + 24;
  p.setPen(QPen(kColorEspera, 2));
  p.drawLine(x, y_leyenda + alto_texto / 2, x + alto_texto, y_leyenda + alto_texto / 2);
  x += alto_texto + 6;
  p.setPen(paleta.text().color());
  p.drawText(QPoint(x, y_leyenda + fm.ascent()), "Hasta la aceptación por la plataforma (media)");
}

// Hours the list does not hold.
void PintarHorasSinLeer(QPainter& p, const TEscala& e, const THorasLlamadas& d, const QPalette& paleta) {
  for (int i = 0; i < THorasLlamadas::kHoras; ++i) {
    if (d.leida[static_cast<size_t>(i)]) continue;
    const QRectF h(e.area.left() + i * e.ancho_hora, e.area.top(), e.ancho_hora, e.area.height());
    // The hatching is painted before the grid and bars so they show on top of it.
    p.fillRect(h, QBrush(paleta.mid().color(), Qt::BDiagPattern));
  }
}

// Grid and axes: calls on the left, the wait on the right.
void PintarEjes(QPainter& p, const TEscala& e, const QPalette& paleta) {
  const QRect& area = e.area;
  p.setPen(QPen(paleta.mid().color(), 1, Qt::DotLine));
  // Whole calls at every mark: the bound is 1, 2, or a multiple of 5.
  const int marcas = e.tope <= 2 ? static_cast<int>(e.tope) : 5;
  for (int k = 0; k <= marcas; ++k) {
    // Marks are spaced evenly from bottom to top: with tope 20 and five marks, each step is 4
    // calls.
    const double y = area.bottom() - area.height() * k / static_cast<double>(marcas);
    // The pen is set again on each turn because drawing the labels below changes it.
    p.setPen(QPen(paleta.mid().color(), 1, Qt::DotLine));
    p.drawLine(QPointF(area.left(), y), QPointF(area.right(), y));
    p.setPen(kColorBarras.darker(130));
    const double v = e.tope * k / marcas;
    p.drawText(QRectF(0, y - e.alto_texto / 2.0, e.izq - 6, e.alto_texto), Qt::AlignRight | Qt::AlignVCenter,
               QString::number(v, 'g', 3));
    if (e.max_espera > 0) {
      p.setPen(kColorEspera.darker(130));
      // The same marks read on the right as waits: tope_espera 600 over five marks labels the
      // first step 120 s, shown as 2 min.
      p.drawText(QRectF(area.right() + 6, y - e.alto_texto / 2.0, e.der - 6, e.alto_texto),
                 Qt::AlignLeft | Qt::AlignVCenter, TextoEspera(e.tope_espera * k / marcas));
    }
  }
}

void PintarBarras(QPainter& p, const TEscala& e, const THorasLlamadas& d) {
  for (int i = 0; i < THorasLlamadas::kHoras; ++i) {
    const int c = d.llamadas[static_cast<size_t>(i)];
    if (c == 0) continue;
    // Height is in proportion to the bound, which is never below 1; each bar takes the middle 70%
    // of its slot, leaving 15% on each side.
    const double h = e.area.height() * c / e.tope;
    p.fillRect(QRectF(e.area.left() + i * e.ancho_hora + e.ancho_hora * 0.15, e.area.bottom() - h,
                      e.ancho_hora * 0.7, h),
               kColorBarras);
  }
}

// The wait line, through the hours that have one.
void PintarEspera(QPainter& p, const TEscala& e, const THorasLlamadas& d) {
  QPainterPath camino;
  bool empezado = false;
  std::vector<QPointF> puntos;
  for (int i = 0; i < THorasLlamadas::kHoras; ++i) {
    const auto& espera = d.espera[static_cast<size_t>(i)];
    if (!espera) continue;
    // Each point sits at its hour's centre; hours without a wait are skipped, so the line joins
    // the hours on either side of them.
    const QPointF q(e.area.left() + (i + 0.5) * e.ancho_hora,
                    e.area.bottom() - e.area.height() * *espera / e.tope_espera);
    if (empezado)
      camino.lineTo(q);
    else
      camino.moveTo(q);
    // The first point starts the path and later ones extend it.
    empezado = true;
    puntos.push_back(q);
  }
  p.setPen(QPen(kColorEspera, 2));
  p.setBrush(Qt::NoBrush);
  p.drawPath(camino);
  p.setBrush(kColorEspera);
  // A dot marks each hour that has a mean, so a lone hour still shows even though its path has no
  // length.
  for (const QPointF& q : puntos) p.drawEllipse(q, 3, 3);
}

// Hours along the bottom, every three.
void PintarHoras(QPainter& p, const TEscala& e, const THorasLlamadas& d, const QPalette& paleta) {
  p.setPen(paleta.text().color());
  p.drawLine(e.area.bottomLeft(), e.area.bottomRight());
  // Labels every third hour from index 0, eight in all; each label box spans 20 px past its slot
  // on both sides so the text is not clipped.
  for (int i = 0; i < THorasLlamadas::kHoras; i += 3) {
    const QDateTime h = d.inicio.addSecs(3600LL * i);
    const QRectF r(e.area.left() + i * e.ancho_hora - 20, e.area.bottom() + 4, e.ancho_hora + 40, e.alto_texto);
    p.drawText(r, Qt::AlignHCenter | Qt::AlignTop, h.toString("HH:00"));
  }
}

}  // namespace

void TGraficoLlamadas::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.fillRect(rect(), palette().base());
  const QFontMetrics fm = fontMetrics();
  TEscala e;
  e.alto_texto = fm.height();
  // Margins fit four-digit call counts on the left and a wait such as "00 min" on the right; the
  // top keeps two text lines for the legend, the bottom keeps room for the hour labels.
  e.izq = fm.horizontalAdvance("0000") + 12;
  e.der = fm.horizontalAdvance("00 min") + 14;
  e.area = QRect(e.izq, e.alto_texto * 2 + 8, width() - e.izq - e.der, height() - e.alto_texto * 4 - 16);
  // A widget too small for a readable plot shows only the background.
  if (e.area.width() < 50 || e.area.height() < 40) return;

  e.ancho_hora = e.area.width() / static_cast<double>(THorasLlamadas::kHoras);
  // The array always has 24 entries, so max_element never returns end.
  const int max_llamadas = *std::max_element(datos_.llamadas.begin(), datos_.llamadas.end());
  // With 7 calls in the busiest hour the bound is 10; an empty chart still gets 1.
  e.tope = std::max(Redondear(max_llamadas), 1.0);
  for (const auto& espera : datos_.espera)
    if (espera) e.max_espera = std::max(e.max_espera, *espera);
  e.tope_espera = RedondearEspera(e.max_espera);

  PintarLeyenda(p, e, palette(), fm);
  // Layers are painted in this order so that later ones cover earlier ones.
  PintarHorasSinLeer(p, e, datos_, palette());
  PintarEjes(p, e, palette());
  PintarBarras(p, e, datos_);
  PintarEspera(p, e, datos_);
  PintarHoras(p, e, datos_, palette());
}

TVentanaGrafico::TVentanaGrafico(std::vector<TPuntoLlamada> puntos, QDateTime ahora, int horas_lista,
                                 QWidget* padre)
    : QDialog(padre), puntos_(std::move(puntos)), ahora_(std::move(ahora)), horas_lista_(horas_lista) {
  setObjectName("ventana_grafico");
  setWindowTitle("Llamadas de las últimas 24 horas");
  auto* columna = new QVBoxLayout(this);
  auto* fila = new QHBoxLayout;
  auto* etiqueta = new QLabel("Terminal:", this);
  terminal_ = new QComboBox(this);
  terminal_->setObjectName("terminal_grafico");
  terminal_->setAccessibleName("Terminal del gráfico");
  etiqueta->setBuddy(terminal_);
  // Empty data means every terminal to AgruparPorHora and EsperaMedia.
  terminal_->addItem("Todos", QString());
  for (const QString& t : TerminalesDe(puntos_)) terminal_->addItem(t, t);
  fila->addWidget(etiqueta);
  fila->addWidget(terminal_);
  fila->addSpacing(16);
  resumen_ = new QLabel(this);
  resumen_->setObjectName("resumen_grafico");
  fila->addWidget(resumen_, 1);
  columna->addLayout(fila);
  grafico_ = new TGraficoLlamadas(this);
  columna->addWidget(grafico_, 1);
  auto* cerrar = new QPushButton("Cerrar", this);
  cerrar->setObjectName("BCerrarGrafico");
  connect(cerrar, &QPushButton::clicked, this, &QDialog::accept);
  auto* abajo = new QHBoxLayout;
  abajo->addStretch(1);
  abajo->addWidget(cerrar);
  columna->addLayout(abajo);
  // Connected only after the items were added, so filling the box triggers no redraw; the explicit
  // call below draws the first view.
  connect(terminal_, &QComboBox::currentIndexChanged, this, [this] { Redibujar(); });
  Redibujar();
  resize(820, 420);
}

void TVentanaGrafico::Redibujar() {
  const QString terminal = terminal_->currentData().toString();
  // The grouping is recomputed from all points on each change, using the chosen terminal's number,
  // or empty for all.
  const THorasLlamadas d = AgruparPorHora(puntos_, ahora_, terminal, horas_lista_);
  grafico_->FijarDatos(d);
  int total = 0;
  for (int n : d.llamadas) total += n;
  QString texto = QString("%1 llamadas").arg(total);
  if (const auto e = EsperaMedia(puntos_, d, terminal)) texto += "; hasta la aceptación, de media: " + TextoEspera(*e);
  // When the list reads fewer than 24 hours the summary says so, matching the hatched hours.
  if (horas_lista_ < THorasLlamadas::kHoras)
    texto += QString(" (la lista lee las últimas %1 horas)").arg(horas_lista_);
  resumen_->setText(texto);
}
