#pragma once
// The terminals table: one row per modem the service reports, kept ordered by
// port number (COM2 before COM10), with the field lengths of the grid
// (longer values are cut). Read-only for the view; terminal items change it.
// Beside the service's fields, each row shows the signal coverage the modem
// last reported and the time of its newest call in the call list.
#include <QAbstractTableModel>
#include <QDateTime>
#include <QHash>
#include <QString>

#include <vector>

// Order of the rows: COMn by n, then any other name as text.
bool PuertoAntes(const QString& a, const QString& b);

class TTablaTerminales final : public QAbstractTableModel {
  Q_OBJECT
 public:
  enum TColumna : int {
    kPuerto = 0,
    kTerminal,
    kCobertura,
    kUltimaLlamada,
    kEstado,
    kLog,
    kReset,
    kNumero,
    kColumnas
  };
  static constexpr int kLongitudes[kColumnas] = {5, 15, 0, 0, 60, 30, 30, 30};
  // The coverage as a number (percent, -1 unknown) for the bar's delegate.
  static constexpr int kRolCobertura = Qt::UserRole + 1;

  struct TFila {
    QString puerto;
    QString terminal;
    QString estado;
    int cobertura = -1;  // percent; -1 until the modem reports one
    QDateTime ultima_llamada;  // invalid: no call in the hours read
  };

  using QAbstractTableModel::QAbstractTableModel;

  // Created empty and closed; opened when the service reports "iniciado".
  void Abrir() { abierta_ = true; }
  bool Abierta() const { return abierta_; }
  void Vaciar();

  // One terminal item: "DESTROY" removes the port's row; "=" + number sets
  // its number; any other value its state ("cobertura=" + percent also sets
  // the coverage). Throws std::runtime_error (and changes nothing) while the
  // table is closed.
  void Actualizar(const QString& puerto, const QString& valor);

  // The newest call of each port (ports not named: none).
  void FijarUltimasLlamadas(const QHash<QString, QDateTime>& ultimas);

  const std::vector<TFila>& Filas() const { return filas_; }
  int FilaDe(const QString& puerto) const;

  int rowCount(const QModelIndex& padre = {}) const override;
  int columnCount(const QModelIndex& padre = {}) const override;
  QVariant data(const QModelIndex& i, int rol) const override;
  QVariant headerData(int seccion, Qt::Orientation o, int rol) const override;

 private:
  bool abierta_ = false;
  std::vector<TFila> filas_;
  // The last calls as last given, for rows that appear afterwards.
  QHash<QString, QDateTime> ultimas_;
};
