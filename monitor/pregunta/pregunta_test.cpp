/*
 * Tests Preguntar by running it for real. AlAbrirseModal catches the modal dialog from inside its
 * event loop, copies its geometry, title, initial text and focus into TMedidas, and then lets a
 * callback answer it. The cases cover accepting with the button and with Return, and cancelling
 * with Escape and with the button. They also check how a multi-line or very long prompt grows the
 * window's height or width beyond the minimum size.
 */
#include "monitor/pregunta/pregunta.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "monitor/prueba/prueba_visor.h"

namespace {
// A snapshot taken while the dialog is open, since the dialog no longer exists once Preguntar
// returns.
struct TMedidas {
  QSize ventana;
  int alto_mensaje = 0;
  int y_mensaje = 0;
  int y_respuesta = 0;
  QString titulo;
  QString inicial;
  bool foco_en_respuesta = false;
};

// Asks, measures the open window and then lets `responder` answer it.
bool PreguntarMidiendo(const QString& pregunta, QString& respuesta, TMedidas& m,
                       const std::function<void(TFormPregunta*)>& responder) {
  // The watcher is armed before Preguntar blocks in exec, and it fires from inside that loop.
  // Measuring comes before responder, because responder closes the dialog.
  auto visto = AlAbrirseModal([&](QWidget* w) {
    auto* f = qobject_cast<TFormPregunta*>(w);
    ASSERT_NE(f, nullptr);
    m.ventana = f->size();
    m.alto_mensaje = f->mensaje->height();
    m.y_mensaje = f->mensaje->y();
    m.y_respuesta = f->respuesta->y();
    m.titulo = f->windowTitle();
    m.inicial = f->respuesta->text();
    m.foco_en_respuesta = f->focusWidget() == f->respuesta;
    responder(f);
  });
  // The title is fixed here, so every case can check that it reached the window.
  const bool r = Preguntar("Grabar número SIM", pregunta, respuesta);
  EXPECT_TRUE(*visto);
  return r;
}
}  // namespace

TEST(Preguntar, AceptarDevuelveLoEscrito) {
  QString r = "600";
  TMedidas m;
  EXPECT_TRUE(PreguntarMidiendo("Introduzca el número de la línea:", r, m, [](TFormPregunta* f) {
    f->respuesta->setText("600111222");
    f->BOk->click();
  }));
  EXPECT_EQ(r, "600111222");
  EXPECT_EQ(m.titulo, "Grabar número SIM");
  EXPECT_EQ(m.inicial, "600");
  // A short one-line prompt stays under both the 40-pixel height threshold and 400/1.2 in width,
  // so the window keeps its minimum size.
  EXPECT_EQ(m.ventana, QSize(TFormPregunta::kAnchoMinimo, TFormPregunta::kAltoMinimo));
  EXPECT_EQ(m.y_respuesta, m.y_mensaje + m.alto_mensaje + 10);
}

TEST(Preguntar, EnterAceptaYEscapeCancelaConRespuestaVacia) {
  struct {
    Qt::Key tecla;
    bool resultado;
    const char* respuesta;
  } casos[] = {{Qt::Key_Return, true, "abc"}, {Qt::Key_Escape, false, ""}};
  for (const auto& c : casos) {
    QString r = "abc";
    TMedidas m;
    EXPECT_EQ(PreguntarMidiendo("¿Número?", r, m, [&](TFormPregunta* f) { QTest::keyClick(f, c.tecla); }),
              c.resultado);
    EXPECT_EQ(r, c.respuesta);
  }
  QString r = "x";
  TMedidas m;
  EXPECT_FALSE(PreguntarMidiendo("¿Número?", r, m, [](TFormPregunta* f) { f->BCancel->click(); }));
  EXPECT_EQ(r, "");
}

TEST(Preguntar, PreguntaDeTresLineasAgrandaLaVentana) {
  QString r;
  TMedidas m;
  PreguntarMidiendo("Primera línea\r\nSegunda línea\r\nTercera línea", r, m,
                    [](TFormPregunta* f) { f->reject(); });
  ASSERT_GT(m.alto_mensaje, 40);
  // This mirrors Ajustar: every pixel of prompt height past 40 is added to kAltoMinimo.
  EXPECT_EQ(m.ventana.height(), TFormPregunta::kAltoMinimo + m.alto_mensaje - 40);
  EXPECT_EQ(m.y_respuesta, m.y_mensaje + m.alto_mensaje + 10);
  EXPECT_TRUE(m.foco_en_respuesta);
}

TEST(Preguntar, PreguntaLargaEnsanchaLaVentana) {
  QString r;
  TMedidas m;
  const QString larga = QString("Una pregunta muy larga ").repeated(8);
  PreguntarMidiendo(larga, r, m, [](TFormPregunta* f) { f->reject(); });
  // A separate label with the same text measures the prompt's natural width. It is given a parent
  // so that it is not a top-level window.
  QWidget padre;
  QLabel medida(larga, &padre);
  medida.adjustSize();
  // Eight repetitions make the prompt so wide that 1.2 times its width exceeds kAnchoMinimo, so
  // std::max picks the scaled width.
  EXPECT_EQ(m.ventana.width(), static_cast<int>(1.2 * medida.width()));
  EXPECT_GT(m.ventana.width(), TFormPregunta::kAnchoMinimo);
}
