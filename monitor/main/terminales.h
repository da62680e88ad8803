#pragma once
// The terminals table: one row per modem the service reports, kept ordered by
// port number (COM2 before COM10), with the field lengths of the grid
// (longer values are cut). Read-only for the view; terminal items change it.
#include <QAbstractTableModel>
#include <QString>

#include <vector>

// Order of the rows: COMn by n, then any other name as text.
bool PuertoAntes(const QString& a, const QString& b);

class TTablaTerminales final : public QAbstractTableModel {
  Q_OBJECT
 public:
  enum TColumna : int { kPuerto = 0, kTerminal, kEstado, kLog, kReset, kNumero, kColumnas };
  static constexpr int kLongitudes[kColumnas] = {5, 15, 60, 30, 30, 30};

  struct TFila {
    QString puerto;
    QString terminal;
    QString estado;
  };

  using QAbstractTableModel::QAbstractTableModel;

  // Created empty and closed; opened when the service reports "iniciado".
  void Abrir() { abierta_ = true; }
  bool Abierta() const { return abierta_; }
  void Vaciar();

  // One terminal item: "DESTROY" removes the port's row; "=" + number sets
  // its number; any other value its state. Throws std::runtime_error (and
  // changes nothing) while the table is closed.
  void Actualizar(const QString& puerto, const QString& valor);

  const std::vector<TFila>& Filas() const { return filas_; }
  int FilaDe(const QString& puerto) const;

  int rowCount(const QModelIndex& padre = {}) const override;
  int columnCount(const QModelIndex& padre = {}) const override;
  QVariant data(const QModelIndex& i, int rol) const override;
  QVariant headerData(int seccion, Qt::Orientation o, int rol) const override;

 private:
  bool abierta_ = false;
  std::vector<TFila> filas_;
};
