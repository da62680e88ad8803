/*
 * Runs the low-coverage watch on two fields. inicio_baja_ marks an open low spell and is the epoch
 * when there is none; avisado_ records that the spell's alert was given. Lectura must be fed
 * readings in time order.
 */
#include "service/serie/vigilancia_cobertura.h"

TVigilanciaCobertura::TResultado TVigilanciaCobertura::Lectura(int cobertura, int minimo,
                                                               bool controlar,
                                                               std::chrono::minutes plazo,
                                                               TInstante ahora) {
  TResultado r;
  if (cobertura >= minimo) {
    r.veredicto = TVeredicto::normal;
    if (avisado_) r.aviso = TAviso::recuperada;
    inicio_baja_ = TInstante{};
    avisado_ = false;
    return r;
  }
  if (!controlar) return r;
  if (inicio_baja_ == TInstante{}) {
    inicio_baja_ = ahora;
    avisado_ = false;
    return r;
  }
  r.veredicto = TVeredicto::baja;
  if (ahora > inicio_baja_ + plazo) {
    if (!avisado_) {
      avisado_ = true;
      r.aviso = TAviso::baja;
    }
    // Moving the start after the alert restarts the timer while the spell goes on, and avisado_
    // keeps a second alert from being given.
    inicio_baja_ = ahora;
  }
  return r;
}

void TVigilanciaCobertura::Reiniciar() {
  inicio_baja_ = TInstante{};
  avisado_ = false;
}
