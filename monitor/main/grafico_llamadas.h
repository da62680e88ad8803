#pragma once
// The calls of the last 24 hours as a chart: calls per hour (bars), of every
// terminal or of one, and the time from each call to its acceptance by the
// platform (a line: the hour's mean). Drawn with QPainter from the rows of
// the call list the main window already reads; hours older than what the
// list holds are shaded as not read.
#include <QDateTime>
#include <QDialog>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <array>
#include <optional>
#include <vector>

class QComboBox;
class QLabel;
class TListaContactos;

// One call as the chart needs it.
struct TPuntoLlamada {
  QDateTime fh;                     // received
  QString terminal;                 // the terminal's own number
  std::optional<QDateTime> enviada;  // accepted by the platform; none while pending
};

// The 24 hours that end with the hour holding `ahora`: [0] is the oldest.
struct THorasLlamadas {
  static constexpr int kHoras = 24;
  QDateTime inicio;                  // start of hour [0]
  std::array<int, kHoras> llamadas{};
  // Mean seconds from the call to its acceptance, of the calls of that hour
  // already accepted; none when none is.
  std::array<std::optional<double>, kHoras> espera{};
  std::array<bool, kHoras> leida{};  // the list holds that hour
};

// Groups the calls of `terminal` (empty: every terminal) by hour. `horas_lista`:
// hours the list reads back from `ahora` (older hours are marked not read).
THorasLlamadas AgruparPorHora(const std::vector<TPuntoLlamada>& puntos, const QDateTime& ahora,
                              const QString& terminal, int horas_lista);

// The terminals found, sorted, each once (empty numbers left out).
QStringList TerminalesDe(const std::vector<TPuntoLlamada>& puntos);

// Every row of the list as chart points (reads the rows not fetched yet).
std::vector<TPuntoLlamada> PuntosDeLista(TListaContactos& lista);

// Mean seconds to acceptance of the accepted calls of `terminal` (empty:
// all) within the chart's 24 hours; none when none was accepted.
std::optional<double> EsperaMedia(const std::vector<TPuntoLlamada>& puntos, const THorasLlamadas& horas,
                                  const QString& terminal);

// How a wait reads on the chart's axis: "45 s", "12 min", "3 h".
QString TextoEspera(double segundos);

// The chart itself.
class TGraficoLlamadas final : public QWidget {
  Q_OBJECT
 public:
  explicit TGraficoLlamadas(QWidget* padre = nullptr);
  void FijarDatos(const THorasLlamadas& datos);
  const THorasLlamadas& Datos() const { return datos_; }
  QSize sizeHint() const override { return {760, 320}; }
  QSize minimumSizeHint() const override { return {480, 220}; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  THorasLlamadas datos_;
};

// The window: a terminal chooser over the chart.
class TVentanaGrafico final : public QDialog {
  Q_OBJECT
 public:
  TVentanaGrafico(std::vector<TPuntoLlamada> puntos, QDateTime ahora, int horas_lista, QWidget* padre = nullptr);
  TGraficoLlamadas* Grafico() const { return grafico_; }
  QComboBox* Terminal() const { return terminal_; }

 private:
  void Redibujar();

  std::vector<TPuntoLlamada> puntos_;
  QDateTime ahora_;
  int horas_lista_;
  QComboBox* terminal_;
  QLabel* resumen_;
  TGraficoLlamadas* grafico_;
};
