// The chart of the last 24 hours' calls: the grouping by hour and terminal,
// the wait to acceptance, and the window drawn on an X server (its
// screenshot is the documentation's).
#include "monitor/main/grafico_llamadas.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QTimeZone>

#include "monitor/prueba/prueba_visor.h"

namespace {

const QTimeZone kZona("Europe/Madrid");
// 14:20 local time: the chart's last hour is 14:00-15:00, its first 15:00 of the day before.
const QDateTime kAhora(QDate(2026, 12, 14), QTime(14, 20), kZona);

TPuntoLlamada Llamada(int minutos_atras, const QString& terminal, std::optional<int> aceptada_en_s = {}) {
  TPuntoLlamada p;
  p.fh = kAhora.addSecs(-60LL * minutos_atras);
  p.terminal = terminal;
  if (aceptada_en_s) p.enviada = p.fh.addSecs(*aceptada_en_s);
  return p;
}

}  // namespace

TEST(GraficoLlamadas, AgrupaPorHoraYTerminal) {
  const std::vector<TPuntoLlamada> puntos = {
      Llamada(0, "600111222", 4),   // 14:20, last hour
      Llamada(15, "600111222", 8),  // 14:05
      Llamada(25, "911000444"),     // 13:55, still pending
      Llamada(80, "911000444", 60),  // 13:00
      Llamada(23 * 60 + 20, "600111222", 2),  // 15:00 of the day before: the first hour
      Llamada(23 * 60 + 21, "600111222"),     // 14:59 of the day before: out
      Llamada(-5, "600111222"),               // after now (a clock ahead): out
      Llamada(30, ""),                        // no terminal: counted among all
  };
  struct TCaso {
    const char* nombre;
    QString terminal;
    int horas_lista;
    std::vector<std::pair<int, int>> llamadas;  // (hour, calls); the rest 0
    std::vector<std::pair<int, double>> espera;  // (hour, mean seconds); the rest none
    int primera_leida;  // the oldest hour the list holds
  };
  const std::vector<TCaso> casos = {
      {"todos", "", 24, {{23, 2}, {22, 3}, {0, 1}}, {{23, 6}, {22, 60}, {0, 2}}, 0},
      {"un terminal", "600111222", 24, {{23, 2}, {0, 1}}, {{23, 6}, {0, 2}}, 0},
      {"otro terminal", "911000444", 8, {{22, 2}}, {{22, 60}}, 15},
      {"terminal sin llamadas", "699999999", 1, {}, {}, 22},
  };
  for (const TCaso& c : casos) {
    SCOPED_TRACE(c.nombre);
    const THorasLlamadas h = AgruparPorHora(puntos, kAhora, c.terminal, c.horas_lista);
    EXPECT_EQ(h.inicio, QDateTime(QDate(2026, 12, 13), QTime(15, 0), kZona));
    std::array<int, THorasLlamadas::kHoras> llamadas{};
    for (const auto& [hora, n] : c.llamadas) llamadas[static_cast<size_t>(hora)] = n;
    EXPECT_EQ(h.llamadas, llamadas);
    for (size_t i = 0; i < THorasLlamadas::kHoras; ++i) {
      SCOPED_TRACE(i);
      std::optional<double> esperada;
      for (const auto& [hora, s] : c.espera)
        if (static_cast<size_t>(hora) == i) esperada = s;
      EXPECT_EQ(h.espera[i], esperada);
      EXPECT_EQ(h.leida[i], static_cast<int>(i) >= c.primera_leida);
    }
  }
  const THorasLlamadas todas = AgruparPorHora(puntos, kAhora, "", 24);
  EXPECT_DOUBLE_EQ(EsperaMedia(puntos, todas, "").value_or(-1), (4 + 8 + 60 + 2) / 4.0);
  EXPECT_FALSE(EsperaMedia(puntos, todas, "699999999").has_value());
  EXPECT_EQ(TerminalesDe(puntos), (QStringList{"600111222", "911000444"}));
}

TEST(GraficoLlamadas, TextoEspera) {
  const std::vector<std::pair<double, QString>> casos = {
      {0, "0 s"}, {44.6, "45 s"}, {60, "1 min"}, {719, "12 min"}, {3600, "1 h"}, {5400, "1.5 h"}, {172800, "2 d"}};
  for (const auto& [s, t] : casos) EXPECT_EQ(TextoEspera(s), t) << s;
}

// The window over a day of calls on two terminals: bars and the wait line
// are drawn, choosing a terminal redraws only its calls.
TEST(GraficoLlamadas, VentanaDibujada) {
  std::vector<TPuntoLlamada> puntos;
  for (int h = 0; h < 24; ++h) {
    const int n = (h * 7) % 5 + (h > 8 && h < 20 ? 4 : 0);
    for (int k = 0; k < n; ++k) {
      const bool pendiente = h < 2 && k == 0;
      puntos.push_back(Llamada(h * 60 + k * 7, k % 3 == 0 ? "911000444" : "600111222",
                               pendiente ? std::nullopt : std::optional<int>(3 + (h % 6) * 10 + k)));
    }
  }
  TVentanaGrafico v(puntos, kAhora, 24);
  v.show();
  ASSERT_TRUE(EsperarQue([&] { return v.isVisible(); }));
  const QImage antes = v.Grafico()->grab().toImage();
  // Bars (blue) and the wait line (orange) both put colour on the chart.
  EXPECT_GT(PixelesDeColor(antes), 2000);
  int total = 0;
  for (int n : v.Grafico()->Datos().llamadas) total += n;
  EXPECT_EQ(total, static_cast<int>(puntos.size()));
  EXPECT_NE(GuardarCaptura(&v, "visor_grafico_llamadas"), QString());

  ASSERT_EQ(v.Terminal()->count(), 3);  // all, and each terminal
  v.Terminal()->setCurrentIndex(v.Terminal()->findData(QString("911000444")));
  int del_terminal = 0;
  for (int n : v.Grafico()->Datos().llamadas) del_terminal += n;
  int esperadas = 0;
  for (const auto& p : puntos) esperadas += p.terminal == "911000444" ? 1 : 0;
  EXPECT_EQ(del_terminal, esperadas);
  EXPECT_LT(del_terminal, total);
  const QLabel* resumen = v.findChild<QLabel*>("resumen_grafico");
  ASSERT_NE(resumen, nullptr);
  EXPECT_TRUE(resumen->text().startsWith(QString("%1 llamadas; hasta la aceptación, de media: ").arg(esperadas)))
      << resumen->text().toStdString();
  QApplication::processEvents();
  EXPECT_NE(v.Grafico()->grab().toImage(), antes);
}

// A list that reads fewer hours than the chart's 24: the older hours are
// shaded as not read, and the summary says how many hours the list holds.
TEST(GraficoLlamadas, HorasQueLaListaNoLee) {
  TVentanaGrafico v({Llamada(10, "600111222", 5)}, kAhora, 8);
  v.show();
  ASSERT_TRUE(EsperarQue([&] { return v.isVisible(); }));
  const QLabel* resumen = v.findChild<QLabel*>("resumen_grafico");
  ASSERT_NE(resumen, nullptr);
  EXPECT_TRUE(resumen->text().endsWith("(la lista lee las últimas 8 horas)")) << resumen->text().toStdString();
  int leidas = 0;
  for (bool l : v.Grafico()->Datos().leida) leidas += l ? 1 : 0;
  EXPECT_EQ(leidas, 9);  // 8 hours back from 14:20 reach into the 06:00 hour
}
