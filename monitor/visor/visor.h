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
  // The window it belongs to. While a modal window is up (the configuration
  // window) the viewer must belong to it: a window outside a modal one's
  // family takes no pointer input until the modal one closes.
  void FijarDueno(QWidget* dueno);
  // Shown and not closed by the operator.
  bool Abierto() const { return abierto_; }
  // Shows the window (not modal), centred on the main window the first time.
  void Mostrar();

 protected:
  void resizeEvent(QResizeEvent* e) override;
  void closeEvent(QCloseEvent* e) override;

 private:
  QWidget* principal_;
  bool colocado_ = false;
  bool abierto_ = false;
};
