#pragma once
// Start and stop of the service on the server through systemd: systemctl,
// run without a shell, with --host (SSH) when the server is another computer.
// Reason codes when it fails:
//   0 systemd or the service unit could not be reached (or the server text is
//     not a host name or address), 1 a status query failed while waiting,
//   2 the wanted state was not reached within 60 s, 3 the request was
//     accepted but the first status query failed, 4 the request failed.
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>

#include "common/reloj.h"

// A host name or dotted address that can go into an argument list: letters,
// digits, "." and "-", not beginning with "-", at most 253 characters.
bool ServidorValido(const QString& servidor);

class TControlServicio {
 public:
  enum TMotivo : int {
    kSinAcceso = 0,
    kFalloConsulta = 1,
    kTiempoAgotado = 2,
    kFalloPrimeraConsulta = 3,
    kFalloPeticion = 4,
  };

  // `esperar` waits the given time letting window messages run; `reloj`
  // measures the 60 s. Both default to the real ones.
  explicit TControlServicio(QString programa = "systemctl", TReloj* reloj = nullptr,
                            std::function<void(std::chrono::milliseconds)> esperar = {});

  // servidor: as configured; ip_propia: this computer's address (a server
  // that names this computer is handled without --host).
  bool IniciarServicio(const QString& servidor, const QString& ip_propia, const QString& servicio, int& motivo);
  bool DetenerServicio(const QString& servidor, const QString& ip_propia, const QString& servicio, int& motivo);

  // Told true when a start or stop begins and false when it ends, so that
  // the window can show it is busy; the window's events run meanwhile.
  std::function<void(bool)> ocupado;
  // Time allowed to one systemctl call; one that takes longer is killed and
  // counts as failed.
  void FijarEsperaOrden(std::chrono::milliseconds ms) { espera_orden_ = ms; }

  // The argument list of one systemctl call (for the record and the tests).
  static QStringList Argumentos(const QString& servidor, const QString& ip_propia, const QStringList& orden);

 private:
  bool Controlar(bool iniciar, const QString& servidor, const QString& ip_propia, const QString& servicio,
                 int& motivo);
  // Runs systemctl; false when it could not run or ended with an error.
  bool Ejecutar(const QStringList& argumentos, QString& salida);

  struct TOcupado {
    explicit TOcupado(const std::function<void(bool)>& f) : f_(f) {
      if (f_) f_(true);
    }
    ~TOcupado() {
      if (f_) f_(false);
    }
    const std::function<void(bool)>& f_;
  };

  QString programa_;
  // A remote server is reached through SSH: give it time to answer.
  std::chrono::milliseconds espera_orden_{30000};
  TReloj* reloj_;
  std::function<void(std::chrono::milliseconds)> esperar_;
};
