#pragma once
// Test kit of the monitor: answering modal windows, waiting on the event loop
// and saving screenshots.
#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPixmap>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>

#include "common/prueba_espera.h"

// When the next modal window opens, hands it to `accion` (once). Polls every
// 20 ms up to 5 s; *visto tells whether one opened. Setting *visto to true
// disarms it.
inline std::shared_ptr<bool> AlAbrirseModal(std::function<void(QWidget*)> accion) {
  auto visto = std::make_shared<bool>(false);
  auto* t = new QTimer;
  auto reloj = std::make_shared<QElapsedTimer>();
  reloj->start();
  QObject::connect(t, &QTimer::timeout, [t, visto, reloj, accion] {
    if (*visto) {
      t->stop();
      t->deleteLater();
    } else if (QWidget* m = QApplication::activeModalWidget()) {
      *visto = true;
      t->stop();
      t->deleteLater();
      accion(m);
    } else if (reloj->elapsed() > 5000) {
      t->stop();
      t->deleteLater();
    }
  });
  t->start(20);
  return visto;
}

// Runs the event loop until the condition holds or the time is up: what the
// condition waits for (a datagram, a window, a timer) comes through it.
inline bool EsperarQue(const std::function<bool()>& condicion, int ms = 5000) {
  return EsperarHasta(condicion, std::chrono::milliseconds(ms),
                      [] { QApplication::processEvents(QEventLoop::AllEvents, 20); });
}

// Saves a picture of the window among the test artifacts; the path, or empty.
// On an X server, with NIMBO_CAPTURAS_DOCS naming a folder, also there (the
// documentation's screenshots are regenerated that way).
QString GuardarCaptura(QWidget* w, const QString& nombre);

// True when the tests run on an X server (Xvfb), not offscreen.
bool EnServidorX();

// A click of the X server's pointer (XTest) at a point of the widget; false
// when there is no X server to click on.
bool PulsarConPuntero(QWidget* w, const QPoint& en_w);
// The same at a point of the screen, in device pixels: on a window of another
// process (as a screen reader's coordinates give it).
bool PulsarEnPantalla(const QPoint& en_pantalla);

// Pixels of the picture that are clearly coloured (not a shade of grey).
inline int PixelesDeColor(const QImage& imagen) {
  int n = 0;
  for (int y = 0; y < imagen.height(); ++y)
    for (int x = 0; x < imagen.width(); ++x) {
      const QColor c = imagen.pixelColor(x, y);
      if (std::max({c.red(), c.green(), c.blue()}) - std::min({c.red(), c.green(), c.blue()}) > 60) ++n;
    }
  return n;
}
