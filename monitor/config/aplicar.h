#pragma once
// What the configuration window sends when it is applied: one command per
// setting that differs from the value the service last reported.
#include <QString>
#include <QStringList>

struct TValoresConfig {
  QString puertos_excluir;
  QString email_alertas;
  QString nserie;
  int max_intentos = 0;
};

// Commands in the service's order: excluded ports, alert addresses, serial,
// maximum attempts. Texts compare without letter case.
QStringList ComandosAplicar(const TValoresConfig& actuales, const TValoresConfig& recibidos);
