#pragma once
// One monitor per desktop session: a local socket named after the window
// class and the user. A second start finds it, asks the first to come to the
// front and ends.
#include <QObject>
#include <QString>

class QLocalServer;

class TInstanciaUnica final : public QObject {
  Q_OBJECT
 public:
  explicit TInstanciaUnica(const QString& nombre = NombrePredeterminado(), QObject* padre = nullptr);

  // "ORBNIMBOVISOR-" + the user's id.
  static QString NombrePredeterminado();

  // True when another instance answered and was asked to come to the front.
  bool AvisarPrimera();
  // Starts listening for later starts; false when the name cannot be taken.
  bool Escuchar();

 signals:
  void Activar();

 private:
  QString nombre_;
  QLocalServer* servidor_ = nullptr;
};
