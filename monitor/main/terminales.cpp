/*
 * Keeps the modem rows in a vector sorted by PuertoAntes and turns each terminal item into a Qt
 * model change: Actualizar removes the port's row, edits it in place, or inserts it at its sorted
 * place. data and headerData serve the view from that vector. Items need Abrir first; Vaciar
 * clears the rows but leaves the table open.
 */
#include "monitor/main/terminales.h"

#include <QColor>

#include <algorithm>
#include <stdexcept>

bool PuertoAntes(const QString& a, const QString& b) {
  // "COM" and a number: by the number, so COM3 comes before COM10; names of
  // another shape after them, as text.
  const auto numero = [](const QString& p) {
    bool ok = false;
    // Only COM, in any case, followed by text that parses as an integer gets a number; "COM" alone
    // or "COMX" give -1.
    const int n = p.startsWith("COM", Qt::CaseInsensitive) ? p.mid(3).toInt(&ok) : 0;
    return ok ? n : -1;
  };
  const int na = numero(a);
  const int nb = numero(b);
  // When just one side has a number, that side comes first: COM3 against PTY1 gives 3 and -1, so
  // true.
  if ((na < 0) != (nb < 0)) return na >= 0;
  if (na != nb) return na < nb;
  // Same number, as with COM3 and com3, or neither numbered: plain text order decides.
  return a < b;
}

void TTablaTerminales::Vaciar() {
  beginResetModel();
  filas_.clear();
  endResetModel();
}

int TTablaTerminales::FilaDe(const QString& puerto) const {
  for (size_t i = 0; i < filas_.size(); ++i)
    if (filas_[i].puerto == puerto) return static_cast<int>(i);
  return -1;
}

void TTablaTerminales::Actualizar(const QString& puerto_recibido, const QString& valor) {
  if (!abierta_) throw std::runtime_error("La tabla de terminales está cerrada");
  // The row is found by the port as stored, so cut to the column's length.
  const QString puerto = puerto_recibido.left(kLongitudes[kPuerto]);
  const int i = FilaDe(puerto);
  if (valor == "DESTROY") {
    if (i >= 0) {
      beginRemoveRows({}, i, i);
      filas_.erase(filas_.begin() + i);
      endRemoveRows();
    }
    return;
  }
  // An unknown port starts a new row even for an item that only sets its state; the other field
  // stays empty until its own item arrives.
  TFila f = i >= 0 ? filas_[static_cast<size_t>(i)] : TFila{puerto, {}, {}};
  if (valor.startsWith('='))
    f.terminal = valor.mid(1).left(kLongitudes[kTerminal]);
  else
    f.estado = valor.left(kLongitudes[kEstado]);
  if (i >= 0) {
    filas_[static_cast<size_t>(i)] = f;
    emit dataChanged(index(i, 0), index(i, kColumnas - 1));
    return;
  }
  // Rows are added only here, at the lower_bound place, so the vector stays sorted: COM10 lands
  // after COM9, not after COM1.
  const auto pos = std::lower_bound(filas_.begin(), filas_.end(), puerto,
                                    [](const TFila& a, const QString& p) { return PuertoAntes(a.puerto, p); });
  const int fila = static_cast<int>(pos - filas_.begin());
  beginInsertRows({}, fila, fila);
  filas_.insert(pos, f);
  endInsertRows();
}

int TTablaTerminales::rowCount(const QModelIndex& padre) const {
  return padre.isValid() ? 0 : static_cast<int>(filas_.size());
}

int TTablaTerminales::columnCount(const QModelIndex& padre) const { return padre.isValid() ? 0 : kColumnas; }

QVariant TTablaTerminales::data(const QModelIndex& i, int rol) const {
  // Indexes outside the rows give an empty QVariant.
  if (!i.isValid() || i.row() >= rowCount()) return {};
  const TFila& f = filas_[static_cast<size_t>(i.row())];
  if (rol == Qt::DisplayRole) {
    switch (i.column()) {
      case kPuerto: return f.puerto;
      case kTerminal: return f.terminal;
      case kEstado: return f.estado;
      case kLog: return QStringLiteral("(ver logs)");
      case kReset: return QStringLiteral("(resetear)");
      case kNumero: return QStringLiteral("(grabar número)");
    }
  }
  if (rol == Qt::ForegroundRole) {
    switch (i.column()) {
      case kReset: return QColor(128, 0, 0);
      case kLog: return QColor(0, 0, 128);
      case kNumero: return QColor(0, 128, 0);
    }
  }
  return {};
}

QVariant TTablaTerminales::headerData(int seccion, Qt::Orientation o, int rol) const {
  if (o != Qt::Horizontal || rol != Qt::DisplayRole) return {};
  switch (seccion) {
    case kPuerto: return QStringLiteral("Puerto");
    case kTerminal: return QStringLiteral("Terminal");
    case kEstado: return QStringLiteral("Estado");
    case kLog: return QStringLiteral("Logs");
    case kReset: return QStringLiteral("Reset");
    case kNumero: return QStringLiteral("Número SIM");
  }
  return QString();
}
