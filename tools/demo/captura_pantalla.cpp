// A picture of what the display it is started on shows, as PNG, cut to the
// windows (the bare background around them is left out): the demo's
// screenshot of the monitor under Xvfb (scripts/demo, NIMBO_CAPTURA).
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QRect>
#include <QScreen>

#include <cstdio>

namespace {

// The smallest rectangle holding every pixel that differs from the corner's.
QRect Contenido(const QImage& img) {
  const QRgb fondo = img.pixel(0, 0);
  int x0 = img.width(), y0 = img.height(), x1 = -1, y1 = -1;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x)
      if (img.pixel(x, y) != fondo) {
        if (x < x0) x0 = x;
        if (x > x1) x1 = x;
        if (y < y0) y0 = y;
        if (y > y1) y1 = y;
      }
  return x1 < 0 ? img.rect() : QRect(QPoint(x0, y0), QPoint(x1, y1));
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "uso: captura_pantalla <fichero.png>\n");
    return 2;
  }
  QScreen* pantalla = QGuiApplication::primaryScreen();
  // Window 0 is the root window: everything shown on the display.
  const QImage imagen = pantalla != nullptr ? pantalla->grabWindow(0).toImage() : QImage();
  if (imagen.isNull() || !imagen.copy(Contenido(imagen)).save(QString::fromLocal8Bit(argv[1]), "PNG")) {
    std::fprintf(stderr, "captura_pantalla: no se pudo guardar %s\n", argv[1]);
    return 1;
  }
  return 0;
}
