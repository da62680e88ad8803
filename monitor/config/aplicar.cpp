/*
 * Builds the commands the configuration window sends on apply by comparing each of its values with
 * the value the service last reported, one command per difference.
 */
#include "monitor/config/aplicar.h"

#include "monitor/funciones/datagramas.h"

QStringList ComandosAplicar(const TValoresConfig& a, const TValoresConfig& r) {
  QStringList c;
  // Compares the raw texts, but the command carries the PrepararPuertosExcluir form of the
  // window's ports.
  if (a.puertos_excluir.toUpper() != r.puertos_excluir.toUpper())
    c << "puertos_excluir=" + PrepararPuertosExcluir(a.puertos_excluir);
  if (a.email_alertas.toUpper() != r.email_alertas.toUpper()) c << "email_alertas=" + a.email_alertas;
  if (a.nserie.toUpper() != r.nserie.toUpper()) c << "nserie=" + a.nserie;
  if (a.max_intentos != r.max_intentos) c << "max_intentos=" + QString::number(a.max_intentos);
  return c;
}
