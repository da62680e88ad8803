#include "monitor/funciones/csv.h"

#include <QAbstractItemModel>
#include <QSaveFile>

QString CampoCSV(const QString& valor) {
  QString v = valor;
  // OWASP's list of the characters that open a formula in the common
  // spreadsheets; a caller's "+34..." is shown as it was received.
  static const QString kFormula = QStringLiteral("=+-@\t\r");
  if (!v.isEmpty() && kFormula.contains(v.front())) v.prepend(u'\'');
  // "," too: a spreadsheet set to another separator still keeps the field whole.
  const bool entre_comillas = v.contains(kSeparadorCSV) || v.contains(u',') || v.contains(u'"') ||
                              v.contains(u'\n') || v.contains(u'\r');
  if (!entre_comillas) return v;
  v.replace(QStringLiteral("\""), QStringLiteral("\"\""));
  return u'"' + v + u'"';
}

QString LineaCSV(const QStringList& campos) {
  QStringList escritos;
  escritos.reserve(campos.size());
  for (const QString& c : campos) escritos << CampoCSV(c);
  return escritos.join(kSeparadorCSV);
}

QString TextoCSV(const QAbstractItemModel& modelo) {
  QString texto;
  QStringList campos;
  for (int c = 0; c < modelo.columnCount(); ++c) campos << modelo.headerData(c, Qt::Horizontal).toString();
  texto += LineaCSV(campos) + "\r\n";
  for (int f = 0; f < modelo.rowCount(); ++f) {
    campos.clear();
    for (int c = 0; c < modelo.columnCount(); ++c) campos << modelo.index(f, c).data().toString();
    texto += LineaCSV(campos) + "\r\n";
  }
  return texto;
}

bool GuardarCSV(const QAbstractItemModel& modelo, const QString& ruta, QString& error) {
  QSaveFile f(ruta);
  if (!f.open(QIODevice::WriteOnly)) {
    error = f.errorString();
    return false;
  }
  f.write("\xEF\xBB\xBF");
  f.write(TextoCSV(modelo).toUtf8());
  if (!f.commit()) {
    error = f.errorString();
    return false;
  }
  return true;
}
