#pragma once
// What a grid shows, written as a CSV file for a spreadsheet: one line of
// titles, then one line per row, fields separated by ";" (what spreadsheets
// in Spanish expect, where "," is the decimal mark), lines ended by CR LF,
// UTF-8 with a byte-order mark so that accents survive the opening.
#include <QString>
#include <QStringList>

class QAbstractItemModel;

inline constexpr QChar kSeparadorCSV = u';';

// One field: quoted when it holds the separator, a quote or a line break
// (quotes doubled inside). A field that a spreadsheet would take as a formula
// (first character "=", "+", "-", "@", a tab or a carriage return) is written
// as text, behind an apostrophe, so that opening the file runs nothing.
QString CampoCSV(const QString& valor);

// One line without its end.
QString LineaCSV(const QStringList& campos);

// Titles and rows of a model as displayed, in its order; CR LF after each line.
QString TextoCSV(const QAbstractItemModel& modelo);

// Writes TextoCSV to the file (replaced whole, or left as it was when the
// writing fails); false with the reason.
bool GuardarCSV(const QAbstractItemModel& modelo, const QString& ruta, QString& error);
