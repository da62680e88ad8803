// One QApplication for the whole test binary, created before the first test.
// A binary built with VISOR_XVFB runs on an X server of its own (Xvfb), so
// that its windows are mapped, take pointer input and are grabbed as an
// operator sees them; the others run on Qt's offscreen platform unless the
// environment names another.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QGuiApplication>
#include <QWidget>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "monitor/prueba/prueba_visor.h"

// Last: Xlib's macros (Bool, None, Status ...) would clash with Qt's names.
#include <X11/Xlib.h>

namespace {

// Starts Xvfb on a free display and sets DISPLAY; false when it cannot run.
// The server ends with this process (parent-death signal): the application
// stays connected to it until the very end.
[[maybe_unused]] bool ArrancarXvfb() {
  int tubo[2];
  if (::pipe(tubo) != 0) return false;
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::close(tubo[0]);
    const std::string fd = std::to_string(tubo[1]);
    const int nulo = ::open("/dev/null", O_WRONLY);
    ::dup2(nulo, 2);
    ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
             nullptr);
    ::_exit(127);
  }
  ::close(tubo[1]);
  char buf[16] = {};
  ssize_t n = 0;
  size_t total = 0;
  while (total < sizeof buf - 1 && (n = ::read(tubo[0], buf + total, sizeof buf - 1 - total)) > 0) {
    total += static_cast<size_t>(n);
    if (buf[total - 1] == '\n') break;
  }
  ::close(tubo[0]);
  if (total == 0) return false;
  const std::string display = ":" + std::string(buf, total - (buf[total - 1] == '\n' ? 1 : 0));
  setenv("DISPLAY", display.c_str(), 1);
  return true;
}

class TEntornoQt final : public ::testing::Environment {
 public:
  void SetUp() override {
#ifdef VISOR_XVFB
    if (std::getenv("QT_QPA_PLATFORM") == nullptr && ArrancarXvfb()) setenv("QT_QPA_PLATFORM", "xcb", 1);
#endif
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    app_ = new QApplication(argc_, argv_);
    QApplication::setApplicationName("Visor Nimbo");
    QApplication::setApplicationDisplayName("Visor Nimbo");
  }
  // The application lives until the process ends: Qt's own statics may still
  // refer to it while gtest tears down.

 private:
  int argc_ = 1;
  char nombre_[16] = "visor_prueba";
  char* argv_[2] = {nombre_, nullptr};
  QApplication* app_ = nullptr;
};

const auto* const kEntorno = ::testing::AddGlobalTestEnvironment(new TEntornoQt);

}  // namespace

bool EnServidorX() { return QGuiApplication::platformName() == "xcb"; }

QString GuardarCaptura(QWidget* w, const QString& nombre) {
  QDir().mkpath(NIMBO_ARTEFACTOS);
  const QString ruta = QString(NIMBO_ARTEFACTOS) + "/" + nombre + ".png";
  QApplication::processEvents();
  const QPixmap imagen = w->grab();
  if (!imagen.save(ruta)) return {};
  // The pictures of the documentation come from a run on an X server, with
  // what an operator's screen shows, and only when asked for.
  const char* docs = std::getenv("NIMBO_CAPTURAS_DOCS");
  if (docs != nullptr && *docs != '\0' && EnServidorX()) imagen.save(QString(docs) + "/" + nombre + ".png");
  return ruta;
}

bool PulsarConPuntero(QWidget* w, const QPoint& en_w) {
  if (!EnServidorX()) return false;
  // Device pixels: the scale factor of the screen applies.
  return PulsarEnPantalla(w->mapToGlobal(en_w) * w->devicePixelRatioF());
}

bool PulsarEnPantalla(const QPoint& g) {
  if (!EnServidorX()) return false;
  // XTest moves the X server's own pointer: the event reaches Qt as a real
  // one, through the window manager's input and Qt's modality rules.
  static void* xtst = ::dlopen("libXtst.so.6", RTLD_NOW);
  if (xtst == nullptr) return false;
  using TMover = int (*)(Display*, int, int, int, unsigned long);
  using TBoton = int (*)(Display*, unsigned int, int, unsigned long);
  const auto mover = reinterpret_cast<TMover>(::dlsym(xtst, "XTestFakeMotionEvent"));
  const auto boton = reinterpret_cast<TBoton>(::dlsym(xtst, "XTestFakeButtonEvent"));
  if (mover == nullptr || boton == nullptr) return false;
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return false;
  mover(d, -1, g.x(), g.y(), 0);
  XSync(d, False);
  QApplication::processEvents(QEventLoop::AllEvents, 50);
  boton(d, 1, True, 0);
  boton(d, 1, False, 0);
  XSync(d, False);
  XCloseDisplay(d);
  return true;
}
