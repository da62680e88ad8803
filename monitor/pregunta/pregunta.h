#pragma once
// The question window: one prompt, one answer field, "Aceptar" and "Cancelar".
#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;

class TFormPregunta final : public QDialog {
  Q_OBJECT
 public:
  static constexpr int kAnchoMinimo = 400;
  static constexpr int kAltoMinimo = 197;

  explicit TFormPregunta(QWidget* padre = nullptr);

  QLabel* mensaje;
  QLineEdit* respuesta;
  QPushButton* BOk;
  QPushButton* BCancel;

  // Sizes the window to its prompt and places the answer below it (what the
  // window does when it becomes active).
  void Ajustar();

 protected:
  void showEvent(QShowEvent* e) override;
};

// Asks one question. With "Aceptar" the answer is the field's text and the
// result true; otherwise the answer is emptied and the result false.
bool Preguntar(const QString& titulo, const QString& pregunta, QString& respuesta);
