#pragma once
// The low-signal watch of one modem, as pure logic: fed each signal reading
// with the time it was taken, it says whether the modem is in low coverage
// and when the low-coverage alert and its all-clear are due. No I/O; the
// driver does the logging, the alert and the state change.
//
// Rules: a reading at or above the minimum ends a low spell (and announces
// the recovery if the alert was given). The first low reading only starts
// the spell; from the second on the modem is in low coverage, and once the
// spell has lasted longer than the allowed minutes the alert is given once,
// and the spell's start moves to that reading.
#include <chrono>

#include "common/reloj.h"

class TVigilanciaCobertura {
 public:
  enum class TVeredicto {
    normal,     // at or above the minimum
    sin_cambio, // low, but not yet (or not) counted as low coverage
    baja,       // in low coverage
  };
  enum class TAviso {
    ninguno,
    baja,        // the alert of a spell longer than the allowed minutes
    recuperada,  // the all-clear after that alert
  };
  struct TResultado {
    TVeredicto veredicto = TVeredicto::sin_cambio;
    TAviso aviso = TAviso::ninguno;
  };

  // `cobertura` and `minimo` in percent; `controlar` false only watches for
  // the recovery (the low spell is not followed).
  TResultado Lectura(int cobertura, int minimo, bool controlar, std::chrono::minutes plazo,
                     TInstante ahora);
  // A new start of the modem: no spell, no alert given.
  void Reiniciar();
  bool avisado() const { return avisado_; }

 private:
  TInstante inicio_baja_{};  // start of the current low spell; epoch when none
  bool avisado_ = false;     // the alert of the current spell was given
};
