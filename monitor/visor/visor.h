#pragma once
// The text viewer: the service's event lines as they arrive. Created on first
// use and kept for the life of the program.
#include <QWidget>

class QPlainTextEdit;
class QPushButton;

class TFormVisor final : public QWidget {
  Q_OBJECT
 public:
  explicit TFormVisor(QWidget* principal);

  QPlainTextEdit* memo;
  QPushButton* BCerrar;

  void Anadir(const QString& linea);
  // Shows the window (not modal), centred on the main window the first time.
  void Mostrar();

 protected:
  void resizeEvent(QResizeEvent* e) override;

 private:
  QWidget* principal_;
  bool colocado_ = false;
};
