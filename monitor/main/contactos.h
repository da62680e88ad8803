#pragma once
// The call list: the records of the last hours read straight from the
// service's database through the Firebird server of its computer (Qt's QIBASE
// driver). The connection is opened once and the statement re-run in place on
// every refresh; rows are fetched in blocks as the view scrolls, so large
// lists open at once.
#include <QRgb>
#include <QSqlQueryModel>
#include <QString>

#include <functional>
#include <optional>

#include "monitor/funciones/funciones.h"

// Background of a record by its upload state; L is the attempt limit.
QRgb ColorFondoContacto(bool idweb_nulo, int intentos, int limite);

// The hint of a record under the pointer.
QString HintContacto(qint64 id, bool idweb_nulo, qint64 idweb, int intentos, const QString& tel, int limite);

// The popup's retry applies to a record with a caller's number whose
// attempts are used up.
bool PuedeReintentar(const QString& tel, int intentos, int limite);

// One more upload attempt for a record (attempts := limit - 1), on a
// connection of its own that is closed afterwards. Empty, or the error.
QString ReintentarEnvio(const TCadenaConexion& cadena, qint64 id, int limite);

// Why the call list could not be read, in the operator's words, from the
// database driver's error text (Firebird's messages are English).
QString MotivoErrorContactos(const QString& error);

// The text the call pane shows in place of the list when it cannot be read.
QString AvisoErrorContactos(const QString& error);

class TListaContactos final : public QSqlQueryModel {
  Q_OBJECT
 public:
  // Columns of the statement, in its order.
  enum TColumna : int { kId = 0, kIdWeb, kFH, kPuerto, kTer, kTel, kWeb, kIntentos, kColumnas };
  // The grid shows the columns from FH on (ID and IDWEB are not shown): a
  // column of the statement as the grid numbers it.
  static constexpr int ColumnaVisible(int c) { return c - kFH; }

  // `limite` gives the attempt limit at the moment it is needed.
  explicit TListaContactos(std::function<int()> limite, QObject* padre = nullptr);
  ~TListaContactos() override;

  bool Abierta() const { return abierta_; }
  // Opens the list on a new connection; false with the error's text.
  bool Abrir(const TCadenaConexion& cadena, int horas, QString& error);
  // Re-runs the statement on the open connection; false with the error's text.
  bool Releer(int horas, QString& error);
  // Closes the list and its connection (the next opening connects anew).
  void Cerrar();

  // The data row under the pointer (-1: none), drawn darker.
  void FijarFilaRaton(int fila);
  int FilaRaton() const { return fila_raton_; }

  // Values of one row.
  qint64 Id(int fila) const;
  bool IdWebNulo(int fila) const;
  qint64 IdWeb(int fila) const;
  int Intentos(int fila) const;
  QString Tel(int fila) const;

  QVariant data(const QModelIndex& i, int rol = Qt::DisplayRole) const override;
  QVariant headerData(int seccion, Qt::Orientation o, int rol = Qt::DisplayRole) const override;

 private:
  bool Ejecutar(int horas, QString& error);

  std::function<int()> limite_;
  QString conexion_;  // name of this list's connection in QSqlDatabase's registry
  bool abierta_ = false;
  int fila_raton_ = -1;
};
