// One QApplication for the whole test binary, created before the first test.
#include <gtest/gtest.h>

#include <QApplication>

#include <cstdlib>

namespace {

class TEntornoQt final : public ::testing::Environment {
 public:
  void SetUp() override {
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

#include <QDir>

#include "monitor/prueba/prueba_visor.h"

QString GuardarCaptura(QWidget* w, const QString& nombre) {
  QDir().mkpath(NIMBO_ARTEFACTOS);
  const QString ruta = QString(NIMBO_ARTEFACTOS) + "/" + nombre + ".png";
  QApplication::processEvents();
  return w->grab().save(ruta) ? ruta : QString();
}
