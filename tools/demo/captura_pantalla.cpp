// A picture of the whole screen of the display it is started on, as PNG: the
// demo's screenshot of the monitor under Xvfb (scripts/demo, NIMBO_CAPTURA).
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

#include <cstdio>

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "uso: captura_pantalla <fichero.png>\n");
    return 2;
  }
  QScreen* pantalla = QGuiApplication::primaryScreen();
  // Window 0 is the root window: everything shown on the display.
  const QPixmap imagen = pantalla != nullptr ? pantalla->grabWindow(0) : QPixmap();
  if (imagen.isNull() || !imagen.save(QString::fromLocal8Bit(argv[1]), "PNG")) {
    std::fprintf(stderr, "captura_pantalla: no se pudo guardar %s\n", argv[1]);
    return 1;
  }
  return 0;
}
