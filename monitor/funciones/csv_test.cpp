// The CSV written from a grid: escaping by field, and the file read back as
// a spreadsheet reads it.
#include "monitor/funciones/csv.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QStandardItemModel>

namespace {

// Splits a CSV text as RFC 4180 readers do (";" between fields, CR LF after
// lines, quoted fields with doubled quotes).
QList<QStringList> LeerCSV(const QString& texto) {
  // Walks the text one character at a time, with `comillas` telling whether the current position
  // is inside a quoted field.
  QList<QStringList> lineas;
  QStringList campos;
  QString campo;
  bool comillas = false;
  for (int i = 0; i < texto.size(); ++i) {
    const QChar c = texto[i];
    if (comillas) {
      // Inside quotes a doubled quote stands for one quote, and the index skips the second of the
      // pair.
      if (c == u'"' && i + 1 < texto.size() && texto[i + 1] == u'"') {
        campo += u'"';
        ++i;
      } else if (c == u'"') {
        comillas = false;
      } else {
        campo += c;
      }
    } else if (c == u'"') {
      comillas = true;
    } else if (c == kSeparadorCSV) {
      campos << campo;
      campo.clear();
    } else if (c == u'\r' && i + 1 < texto.size() && texto[i + 1] == u'\n') {
      campos << campo;
      campo.clear();
      lineas << campos;
      campos.clear();
      ++i;
    } else {
      campo += c;
    }
  }
  // Fields after the last CR LF are not returned; TextoCSV ends every line with CR LF, so it
  // leaves none.
  return lineas;
}

}  // namespace

TEST(CSV, CampoEscapado) {
  struct {
    const char* caso;
    QString valor;
    QString escrito;
  } casos[] = {
      {"simple", "COM3", "COM3"},
      {"vacío", "", ""},
      {"fecha", "01/05/24 10:00:00", "01/05/24 10:00:00"},
      {"acento", "(número oculto)", "(número oculto)"},
      {"separador", "a;b", "\"a;b\""},
      {"coma", "a,b", "\"a,b\""},
      {"comillas", "di \"hola\"", "\"di \"\"hola\"\"\""},
      {"salto de línea", "uno\ndos", "\"uno\ndos\""},
      {"retorno de carro", "uno\r\ndos", "\"uno\r\ndos\""},
      {"fórmula =", "=HYPERLINK(\"x\")", "\"'=HYPERLINK(\"\"x\"\")\""},
      {"fórmula + (número internacional)", "+34668678906", "'+34668678906"},
      {"fórmula -", "-1+1", "'-1+1"},
      {"fórmula @", "@SUM(A1)", "'@SUM(A1)"},
      {"tabulador inicial", "\t=1", "'\t=1"},
      {"retorno de carro inicial", "\r=1", "\"'\r=1\""},
      {"fórmula con separador", "=1;2", "\"'=1;2\""},
      {"signo no inicial", "600+1=2", "600+1=2"},
  };
  // Example "fórmula =": an apostrophe is put in front, then the field is quoted because it holds
  // quotes, and those quotes are doubled. "\r=1" is both prefixed and quoted, because of its CR.
  for (const auto& c : casos) EXPECT_EQ(CampoCSV(c.valor), c.escrito) << c.caso;
  // The empty field leaves two separators side by side; "=d" gets the apostrophe but no quotes.
  EXPECT_EQ(LineaCSV({"a", "b;c", "", "=d"}), "a;\"b;c\";;'=d");
}

TEST(CSV, ModeloGuardadoYLeidoDeNuevo) {
  QStandardItemModel m(0, 3);
  m.setHorizontalHeaderLabels({"Puerto", "Teléfono", "Nota"});
  const QList<QStringList> filas = {{"COM3", "+34600111222", "normal"},
                                    {"COM10", "(número oculto)", "con \"comillas\"; y separador"},
                                    {"COM4", "=cmd|' /C calc'!A0", "dos\nlíneas"}};
  for (const auto& f : filas) {
    QList<QStandardItem*> items;
    for (const auto& v : f) items << new QStandardItem(v);
    m.appendRow(items);
  }
  // Any file left from an earlier run is removed, so what is read back was written by this save.
  const QString ruta = QDir::tempPath() + "/visor_csv_prueba.csv";
  QFile::remove(ruta);
  QString error;
  ASSERT_TRUE(GuardarCSV(m, ruta, error)) << error.toStdString();
  QFile f(ruta);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const QByteArray bytes = f.readAll();
  ASSERT_TRUE(bytes.startsWith("\xEF\xBB\xBF")) << "UTF-8 marked as such";
  // The three bytes of the byte-order mark are skipped before decoding.
  const auto leidas = LeerCSV(QString::fromUtf8(bytes.mid(3)));
  // Titles plus three rows; the quoted "dos\nlíneas" keeps the last row a single line.
  ASSERT_EQ(leidas.size(), 4);
  EXPECT_EQ(leidas[0], (QStringList{"Puerto", "Teléfono", "Nota"}));
  for (int i = 0; i < filas.size(); ++i) {
    QStringList esperada = filas[i];
    // Only the phone numbers "+34..." and "=cmd..." start with a formula character, so only they
    // gain the apostrophe.
    for (QString& v : esperada)
      if (v.startsWith('=') || v.startsWith('+')) v.prepend('\'');
    EXPECT_EQ(leidas[i + 1], esperada);
  }
  QFile::remove(ruta);

  // A folder that does not exist: the reason, and no file.
  EXPECT_FALSE(GuardarCSV(m, "/no/existe/contactos.csv", error));
  // QSaveFile's reason is handed back in `error`.
  EXPECT_FALSE(error.isEmpty());
}
