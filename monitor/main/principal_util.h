#pragma once
// Small helpers that the main window's files share.
#include <QFont>
#include <QLabel>
#include <QString>
#include <QWidget>

inline QLabel* Etiqueta(const QString& nombre, const QString& texto, QWidget* padre) {
  auto* l = new QLabel(texto, padre);
  l->setObjectName(nombre);
  return l;
}

inline void Negrita(QWidget* w, bool si) {
  QFont f = w->font();
  f.setBold(si);
  w->setFont(f);
}
