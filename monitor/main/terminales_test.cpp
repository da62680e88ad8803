#include "monitor/main/terminales.h"

#include <gtest/gtest.h>

#include <QColor>
#include <QDateTime>

#include <stdexcept>
#include <vector>

namespace {
QStringList Puertos(const TTablaTerminales& t) {
  QStringList r;
  for (const auto& f : t.Filas()) r << f.puerto;
  return r;
}
}  // namespace

TEST(Terminales, NumeroYEstadoEnUnaFilaYDestroyLaQuita) {
  TTablaTerminales t;
  t.Abrir();
  t.Actualizar("COM3", "=600111222");
  t.Actualizar("COM3", "Esperando llamadas");
  ASSERT_EQ(t.rowCount(), 1);
  EXPECT_EQ(t.Filas()[0].puerto, "COM3");
  EXPECT_EQ(t.Filas()[0].terminal, "600111222");
  EXPECT_EQ(t.Filas()[0].estado, "Esperando llamadas");
  t.Actualizar("COM3", "cobertura=17");  // not "=": a state text
  EXPECT_EQ(t.Filas()[0].estado, "cobertura=17");
  EXPECT_EQ(t.Filas()[0].terminal, "600111222");
  t.Actualizar("COM4", "DESTROY");  // no row: nothing
  EXPECT_EQ(t.rowCount(), 1);
  t.Actualizar("COM3", "DESTROY");
  EXPECT_EQ(t.rowCount(), 0);
}

TEST(Terminales, OrdenPorNumeroDePuertoYLongitudes) {
  TTablaTerminales t;
  t.Abrir();
  for (const char* p : {"COM3", "COM10", "COM2", "COM11", "COM97", "COM9", "PTY1", "COM1"}) t.Actualizar(p, "x");
  EXPECT_EQ(Puertos(t), (QStringList{"COM1", "COM2", "COM3", "COM9", "COM10", "COM11", "COM97", "PTY1"}));
  // Items for a port already listed edit its row in place.
  t.Actualizar("COM10", "=600");
  EXPECT_EQ(t.FilaDe("COM10"), 4);
  for (const char* p : {"COM3", "COM10", "COM2", "COM11", "COM97", "COM9", "PTY1", "COM1"}) t.Actualizar(p, "DESTROY");
  t.Actualizar("COM5", QString(70, 'e'));
  t.Actualizar("COM5", "=" + QString(20, '6'));
  t.Actualizar("COM123456", "y");
  const auto& f = t.Filas()[static_cast<size_t>(t.FilaDe("COM5"))];
  EXPECT_EQ(f.estado, QString(60, 'e'));
  EXPECT_EQ(f.terminal, QString(15, '6'));
  EXPECT_GE(t.FilaDe("COM12"), 0);
}

TEST(Terminales, CerradaRechazaSinCambiarYVaciarLaDejaAbierta) {
  TTablaTerminales t;
  EXPECT_THROW(t.Actualizar("COM3", "x"), std::runtime_error);
  EXPECT_EQ(t.rowCount(), 0);
  t.Abrir();
  t.Actualizar("COM3", "x");
  t.Vaciar();
  EXPECT_EQ(t.rowCount(), 0);
  t.Actualizar("COM4", "y");
  EXPECT_EQ(t.rowCount(), 1);
}

TEST(Terminales, TextosFijosColoresYTitulos) {
  TTablaTerminales t;
  t.Abrir();
  t.Actualizar("COM3", "x");
  struct {
    int columna;
    QString texto;
    QColor color;
  } casos[] = {{TTablaTerminales::kLog, "(ver logs)", QColor(0, 0, 128)},
               {TTablaTerminales::kReset, "(resetear)", QColor(128, 0, 0)},
               {TTablaTerminales::kNumero, "(grabar número)", QColor(0, 128, 0)}};
  for (const auto& c : casos) {
    EXPECT_EQ(t.data(t.index(0, c.columna), Qt::DisplayRole).toString(), c.texto);
    EXPECT_EQ(t.data(t.index(0, c.columna), Qt::ForegroundRole).value<QColor>(), c.color);
  }
  EXPECT_FALSE(t.data(t.index(0, TTablaTerminales::kEstado), Qt::ForegroundRole).isValid());
  // Every column says what it holds, the action columns too.
  QStringList titulos;
  for (int c = 0; c < t.columnCount(); ++c) titulos << t.headerData(c, Qt::Horizontal, Qt::DisplayRole).toString();
  EXPECT_EQ(titulos, (QStringList{"Puerto", "Terminal", "Cobertura", "Última llamada", "Estado", "Logs", "Reset",
                                  "Número SIM"}));
}

TEST(Terminales, CoberturaComoNumeroYTexto) {
  struct {
    const char* valor;
    int cobertura;  // after the item, starting from 40
    const char* texto;
  } casos[] = {
      {"cobertura=17", 17, "17 %"},
      {"cobertura=0", 0, "0 %"},
      {"cobertura=100", 100, "100 %"},
      {"Terminal conectado. 600100210 MOVISTAR", 40, "40 %"},  // other states keep it
      {"cobertura=", 40, "40 %"},
      {"cobertura=abc", 40, "40 %"},
      {"cobertura=101", 40, "40 %"},
      {"cobertura=-3", 40, "40 %"},
      {"=600111222", 40, "40 %"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.valor);
    TTablaTerminales t;
    t.Abrir();
    t.Actualizar("COM3", "x");
    const QModelIndex i = t.index(0, TTablaTerminales::kCobertura);
    EXPECT_EQ(t.data(i, TTablaTerminales::kRolCobertura).toInt(), -1) << "unknown until reported";
    EXPECT_EQ(t.data(i, Qt::DisplayRole).toString(), "");
    t.Actualizar("COM3", "cobertura=40");
    t.Actualizar("COM3", c.valor);
    EXPECT_EQ(t.data(i, TTablaTerminales::kRolCobertura).toInt(), c.cobertura);
    EXPECT_EQ(t.data(i, Qt::DisplayRole).toString(), c.texto);
    EXPECT_EQ(t.data(i, Qt::ToolTipRole).toString(), QString("Cobertura de la señal: ") + c.texto);
  }
}

TEST(Terminales, UltimaLlamadaPorPuerto) {
  TTablaTerminales t;
  t.Abrir();
  t.Actualizar("COM3", "x");
  t.Actualizar("COM10", "x");
  const QDateTime a(QDate(2024, 5, 1), QTime(9, 58, 7));
  const QDateTime b(QDate(2024, 4, 30), QTime(23, 1, 2));
  std::vector<int> cambiadas;
  QObject::connect(&t, &QAbstractItemModel::dataChanged, [&](const QModelIndex& i, const QModelIndex& j) {
    EXPECT_EQ(i.column(), TTablaTerminales::kUltimaLlamada);
    EXPECT_EQ(j.column(), TTablaTerminales::kUltimaLlamada);
    cambiadas.push_back(i.row());
  });
  t.FijarUltimasLlamadas({{"COM10", a}, {"COM5", b}});
  const auto texto = [&](const QString& p, int rol = Qt::DisplayRole) {
    return t.data(t.index(t.FilaDe(p), TTablaTerminales::kUltimaLlamada), rol).toString();
  };
  EXPECT_EQ(texto("COM10"), "01/05/24 09:58:07");
  EXPECT_EQ(texto("COM10", Qt::ToolTipRole), "Última llamada: 01/05/24 09:58:07");
  EXPECT_EQ(texto("COM3"), "");
  EXPECT_EQ(texto("COM3", Qt::ToolTipRole), "Sin llamadas en las horas mostradas");
  EXPECT_EQ(cambiadas, (std::vector<int>{t.FilaDe("COM10")})) << "only the rows that changed";
  // A terminal reported after the list was read shows its call at once.
  t.Actualizar("COM5", "=600");
  EXPECT_EQ(texto("COM5"), "30/04/24 23:01:02");
  // No list: no times.
  t.FijarUltimasLlamadas({});
  EXPECT_EQ(texto("COM10"), "");
  EXPECT_EQ(texto("COM5"), "");
}
