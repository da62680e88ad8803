/*
 * Drives TTablaTerminales directly, without a view, checking how items edit, order, cut and remove
 * rows, that a closed table rejects items, and the fixed texts, colours and titles the model hands
 * the view.
 */
#include "monitor/main/terminales.h"

#include <gtest/gtest.h>

#include <QColor>

#include <stdexcept>

namespace {
// Lists the port column in row order, so the sorting can be compared in one assertion.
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
  // Inserted out of order, with two-digit ports and a name not shaped as COMn, to see numeric
  // order and PTY1 last.
  for (const char* p : {"COM3", "COM10", "COM2", "COM11", "COM97", "COM9", "PTY1", "COM1"}) t.Actualizar(p, "x");
  EXPECT_EQ(Puertos(t), (QStringList{"COM1", "COM2", "COM3", "COM9", "COM10", "COM11", "COM97", "PTY1"}));
  // Items for a port already listed edit its row in place.
  t.Actualizar("COM10", "=600");
  // COM1, COM2, COM3 and COM9 come before it, so it stays at index 4 after the edit.
  EXPECT_EQ(t.FilaDe("COM10"), 4);
  // Removing every port empties the table before the length checks.
  for (const char* p : {"COM3", "COM10", "COM2", "COM11", "COM97", "COM9", "PTY1", "COM1"}) t.Actualizar(p, "DESTROY");
  // 70 characters go in; the state column keeps 60.
  t.Actualizar("COM5", QString(70, 'e'));
  t.Actualizar("COM5", "=" + QString(20, '6'));
  // The port itself is cut to 5 characters, so this row is stored and found as COM12.
  t.Actualizar("COM123456", "y");
  const auto& f = t.Filas()[static_cast<size_t>(t.FilaDe("COM5"))];
  EXPECT_EQ(f.estado, QString(60, 'e'));
  EXPECT_EQ(f.terminal, QString(15, '6'));
  EXPECT_GE(t.FilaDe("COM12"), 0);
}

TEST(Terminales, CerradaRechazaSinCambiarYVaciarLaDejaAbierta) {
  TTablaTerminales t;
  // The table was never opened, so the item throws and no row appears.
  EXPECT_THROW(t.Actualizar("COM3", "x"), std::runtime_error);
  EXPECT_EQ(t.rowCount(), 0);
  t.Abrir();
  t.Actualizar("COM3", "x");
  // Vaciar removes the rows but does not close the table, so the next item is accepted.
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
  // Only the three action columns have a colour; the state column gives an empty QVariant.
  EXPECT_FALSE(t.data(t.index(0, TTablaTerminales::kEstado), Qt::ForegroundRole).isValid());
  EXPECT_EQ(t.headerData(0, Qt::Horizontal, Qt::DisplayRole).toString(), "Puerto");
  EXPECT_EQ(t.headerData(1, Qt::Horizontal, Qt::DisplayRole).toString(), "Terminal");
  EXPECT_EQ(t.headerData(2, Qt::Horizontal, Qt::DisplayRole).toString(), "Estado");
  // The action columns say what they hold.
  EXPECT_EQ(t.headerData(TTablaTerminales::kLog, Qt::Horizontal, Qt::DisplayRole).toString(), "Logs");
  EXPECT_EQ(t.headerData(TTablaTerminales::kReset, Qt::Horizontal, Qt::DisplayRole).toString(), "Reset");
  EXPECT_EQ(t.headerData(TTablaTerminales::kNumero, Qt::Horizontal, Qt::DisplayRole).toString(), "Número SIM");
}
