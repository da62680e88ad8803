/*
 * Tests the monitor's helper functions: channel darkening with halves rounded to even, the
 * local-host check, the Firebird connection settings, enabling and centring of widgets, message
 * boxes and the settings store TAlmacenVisor. Message boxes are driven through AlAbrirseModal,
 * which runs a callback on the box once it opens modally and clicks the button under test, so the
 * blocking call returns. The settings tests each work in a fresh folder under gtest's temporary
 * directory, and they check the file's permission bits as well as its values.
 */
#include "monitor/funciones/funciones.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSqlDatabase>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "monitor/funciones/almacen.h"
#include "monitor/prueba/prueba_visor.h"

// Each channel is scaled by porcentaje/100, halves go to the even neighbour, and the result is
// capped at 255. For example, 182*0.80 = 145.6 gives 146, and 10*2.55 = 25.5 gives 26. The
// expected values are built with qRgb, so they are opaque whatever alpha the input had.
TEST(Oscurecer, CanalesRedondeadosAlPar) {
  struct {
    QRgb color;
    int porcentaje;
    QRgb esperado;
  } casos[] = {
      {qRgb(255, 182, 147), 80, qRgb(204, 146, 118)},  // salmon row under the pointer
      {qRgb(255, 117, 183), 80, qRgb(204, 94, 146)},
      {qRgb(255, 255, 255), 80, qRgb(204, 204, 204)},
      {qRgb(183, 242, 209), 80, qRgb(146, 194, 167)},
      {qRgb(5, 15, 25), 50, qRgb(2, 8, 12)},   // halves: 2.5 -> 2, 7.5 -> 8, 12.5 -> 12
      {qRgb(1, 3, 0), 50, qRgb(0, 2, 0)},      // 0.5 -> 0, 1.5 -> 2
      {qRgb(200, 100, 0), 0, qRgb(0, 0, 0)},
      {qRgb(200, 100, 10), 100, qRgb(200, 100, 10)},
      {qRgb(200, 100, 10), 255, qRgb(255, 255, 26)},  // lighter, never past 255
      {qRgba(10, 20, 30, 7), 100, qRgb(10, 20, 30)},  // other bits dropped
  };
  // On a failure the input channels and the percentage are printed, so the failing case can be
  // identified.
  for (const auto& c : casos)
    EXPECT_EQ(Oscurecer(c.color, c.porcentaje), c.esperado)
        << qRed(c.color) << "," << qGreen(c.color) << "," << qBlue(c.color) << " al " << c.porcentaje;
}

TEST(EsEquipoLocal, SoloLocalhostOLaDireccionPropia) {
  struct {
    const char* servidor;
    bool local;
  } casos[] = {{"localhost", true}, {"LocalHost", true}, {"LOCALHOST", true}, {"192.168.1.20", true},
               {"mipc", false},     {"192.168.1.2", false}, {"", false},    {" localhost", false}};
  for (const auto& c : casos) EXPECT_EQ(EsEquipoLocal(c.servidor, "192.168.1.20"), c.local) << c.servidor;
}

// Without a server or a path no settings are produced. Otherwise the database name is
// "server:path" and the user and character set are fixed.
TEST(CadenaConexionVisor, SoloConServidorYRuta) {
  EXPECT_FALSE(CadenaConexionVisor("", "/opt/nimbo/data.fdb", "k"));
  EXPECT_FALSE(CadenaConexionVisor("LOCALHOST", "", "k"));
  const auto c = CadenaConexionVisor("LOCALHOST", "/opt/nimbo/data.fdb", "clave");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->NombreBaseDatos(), "LOCALHOST:/opt/nimbo/data.fdb");
  EXPECT_EQ(c->usuario, "sysdba");
  EXPECT_EQ(c->password, "clave");
  EXPECT_EQ(c->juego_caracteres, "ISO8859_1");
  // A named connection is used so that the application's default connection is left alone.
  QSqlDatabase bd = QSqlDatabase::addDatabase("QIBASE", "prueba_cadena");
  AplicarConexion(bd, *c);
  EXPECT_EQ(bd.hostName(), "LOCALHOST");
  EXPECT_EQ(bd.databaseName(), "/opt/nimbo/data.fdb");
  EXPECT_EQ(bd.userName(), "sysdba");
  EXPECT_EQ(bd.connectOptions(), "ISC_DPB_LC_CTYPE=ISO8859_1");
}

// Exceptions are object names or class names separated by ";". An excepted control keeps its
// current state in both directions: Label1 stays disabled on enabling, and label_servicio stays
// enabled on disabling.
TEST(Disposicion, HabilitarControlesRespetaLasExcepciones) {
  QWidget panel;
  auto* l1 = new QLabel("a", &panel);
  l1->setObjectName("Label1");
  auto* l2 = new QLabel("b", &panel);
  l2->setObjectName("label_servicio");
  auto* otro = new QLabel("c", &panel);
  otro->setObjectName("Label9");
  auto* caja = new QCheckBox(&panel);
  caja->setObjectName("casilla");
  QWidget hijo(&panel);
  auto* nieto = new QLabel("d", &hijo);  // not a direct child: left alone
  l1->setEnabled(false);
  HabilitarControles(&panel, true, "Label1;label_servicio");
  EXPECT_FALSE(l1->isEnabled());
  HabilitarControles(&panel, false, "Label1;label_servicio");
  EXPECT_TRUE(l2->isEnabled());
  EXPECT_FALSE(otro->isEnabled());
  EXPECT_FALSE(caja->isEnabled());
  EXPECT_FALSE(hijo.isEnabled());
  // Only direct children are switched. The grandchild's own flag is untouched, although its parent
  // is disabled.
  EXPECT_TRUE(nieto->isEnabledTo(&hijo));
  // A class name excepts every control of that class.
  HabilitarControles(&panel, true, "QCheckBox");
  // Label9 is enabled again because only the class QCheckBox is excepted this time, and the check
  // box keeps its disabled state.
  EXPECT_TRUE(otro->isEnabled());
  EXPECT_FALSE(caja->isEnabled());
  HabilitarControles(nullptr, true, "");  // no panel: nothing to do
}

// The centred offset is truncated. With a width of (301-100)/2 = 100.5 the x becomes 100, and with
// a height of (101-30)/2 = 35.5 the y becomes 35. The axis that is not centred keeps its
// coordinate.
TEST(Disposicion, CentrarBotonRedondeaHaciaCero) {
  QWidget padre;
  padre.resize(301, 101);
  QPushButton b(&padre);
  b.setGeometry(3, 4, 100, 30);
  CentrarBoton(&b, true, false);
  EXPECT_EQ(b.pos(), QPoint(100, 4));
  CentrarBoton(&b, false, true);
  EXPECT_EQ(b.pos(), QPoint(100, 35));
  QPushButton suelto;
  suelto.move(7, 7);
  CentrarBoton(&suelto, true, true);  // no parent: stays
  EXPECT_EQ(suelto.pos(), QPoint(7, 7));
}

// An out-of-range type and button set (9) give a box with no icon and an Ok button, which answers
// kRespuestaOk.
TEST(MostrarMensaje, IconoBotonesYRespuesta) {
  struct {
    TTipoMensaje tipo;
    TBotonesMensaje botones;
    QMessageBox::Icon icono;
    QMessageBox::StandardButton pulsar;
    int esperado;
  } casos[] = {
      {kMensajeAviso, kBotonesSiNo, QMessageBox::Warning, QMessageBox::Yes, kRespuestaSi},
      {kMensajeAviso, kBotonesSiNo, QMessageBox::Warning, QMessageBox::No, kRespuestaNo},
      {kMensajePregunta, kBotonesSiNoCancelar, QMessageBox::Question, QMessageBox::Cancel, kRespuestaCancelar},
      {kMensajeInformacion, kBotonesOk, QMessageBox::Information, QMessageBox::Ok, kRespuestaOk},
      {kMensajeErrorGrave, kBotonesOk, QMessageBox::Critical, QMessageBox::Ok, kRespuestaOk},
      {static_cast<TTipoMensaje>(9), static_cast<TBotonesMensaje>(9), QMessageBox::NoIcon, QMessageBox::Ok,
       kRespuestaOk},
  };
  for (const auto& c : casos) {
    QMessageBox::Icon icono = QMessageBox::NoIcon;
    QString titulo, texto;
    int botones = 0;
    // The callback records what the box shows and then clicks the case's button. The returned flag
    // tells whether a modal dialog opened at all.
    auto visto = AlAbrirseModal([&](QWidget* w) {
      auto* caja = qobject_cast<QMessageBox*>(w);
      ASSERT_NE(caja, nullptr);
      icono = caja->icon();
      titulo = caja->windowTitle();
      texto = caja->text();
      botones = static_cast<int>(caja->standardButtons());
      caja->button(c.pulsar)->click();
    });
    // "\r\n" and a lone "\r" both become "\n" in the text shown.
    EXPECT_EQ(MostrarMensaje("uno\r\ndos\rtres", c.tipo, c.botones), c.esperado);
    EXPECT_TRUE(*visto);
    EXPECT_EQ(icono, c.icono);
    EXPECT_EQ(titulo, QApplication::applicationDisplayName());
    EXPECT_EQ(texto, "uno\ndos\ntres");
    // The clicked button must have been among the ones the box offered.
    EXPECT_TRUE(botones & c.pulsar);
  }
}

TEST(MostrarMensaje, ProgramacionSinFicheroDeDepuracionNoMuestraNada) {
  auto visto = AlAbrirseModal([](QWidget* w) { w->close(); });
  MensajeProgramacion("Error en algo");
  // The condition is never true, so events run for the full 300 ms, giving a late dialog time to
  // appear and be caught.
  EsperarQue([] { return false; }, 300);
  EXPECT_FALSE(*visto);
}

namespace {
// The folder is removed and created again, so nothing from an earlier run is left in it.
std::filesystem::path Carpeta(const char* nombre) {
  const auto d = std::filesystem::path(::testing::TempDir()) / nombre;
  std::filesystem::remove_all(d);
  std::filesystem::create_directories(d);
  return d;
}
// Only the permission bits are kept. If stat fails, the zeroed struct gives 0.
mode_t Permisos(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}
}  // namespace

TEST(AlmacenVisor, FicheroPrivadoYBooleanosDelAlmacen) {
  const auto ini = Carpeta("almacen_visor") / "VisorTelaviso.ini";
  {
    TAlmacenVisor a(QString::fromStdString(ini.string()));
    // The store creates the file readable and writable by its owner only.
    EXPECT_EQ(Permisos(ini), 0600u);
    a.Escribir("firebird/password", "clave");
    a.EscribirBool("main/Panel_derecha.Visible", true);
    a.Escribir("main/horas.Position", 24);
    a.Sincronizar();
  }
  // The permissions are checked again after QSettings has written the file.
  EXPECT_EQ(Permisos(ini), 0600u) << "rewritten by QSettings";
  {
    QFile f(QString::fromStdString(ini.string()));
    ASSERT_TRUE(f.open(QIODevice::Append));
    // Section [b] is written by hand to check boolean spellings. TRUE, yes and Y read as true,
    // FALSE, no and N read as false, and any other text falls back to the default.
    f.write("[b]\nt1=TRUE\nt2=yes\nt3=Y\nf1=FALSE\nf2=no\nf3=N\nx=quizá\n");
  }
  TAlmacenVisor a(QString::fromStdString(ini.string()));
  EXPECT_EQ(a.PasswordFirebird(), "clave");
  EXPECT_TRUE(a.LeerBool("main/Panel_derecha.Visible", false));
  EXPECT_EQ(a.LeerEntero("main/horas.Position", 8), 24);
  for (const char* k : {"b/t1", "b/t2", "b/t3"}) EXPECT_TRUE(a.LeerBool(k, false)) << k;
  for (const char* k : {"b/f1", "b/f2", "b/f3"}) EXPECT_FALSE(a.LeerBool(k, true)) << k;
  EXPECT_TRUE(a.LeerBool("b/x", true));
  EXPECT_FALSE(a.LeerBool("b/ninguna", false));
  // A value that is not an integer gives the default.
  EXPECT_EQ(a.LeerEntero("b/x", 8), 8);

  // Once the group may read the file, the stored password is no longer returned.
  std::filesystem::permissions(ini, std::filesystem::perms::group_read, std::filesystem::perm_options::add);
  EXPECT_EQ(a.PasswordFirebird(), "") << "a file others can read gives no password";
}

TEST(AlmacenVisor, VentanaGuardadaYRestaurada) {
  const auto ini = Carpeta("almacen_ventana") / "VisorTelaviso.ini";
  TAlmacenVisor a(QString::fromStdString(ini.string()));
  QWidget w;
  w.setGeometry(40, 50, 600, 300);
  // The geometry is written to the store and then applied to a different widget, so the second
  // widget's position can only come from the stored values.
  a.GuardarVentana("main", &w, true);
  QWidget otra;
  otra.setGeometry(0, 0, 10, 10);
  a.RestaurarVentana("main", &otra, true);
  EXPECT_EQ(otra.geometry(), QRect(40, 50, 600, 300));
  EXPECT_EQ(a.LeerTexto("main/WindowState"), "normal");
}

// Beside the executable wherever this user may write it; the user's own
// folder in a folder of root's (the packaged installation).
TEST(AlmacenVisor, RutaJuntoAlEjecutableOEnLaCarpetaDelUsuario) {
  const auto carpeta = Carpeta("almacen_ruta");
  const QString junto = QString::fromStdString((carpeta / "VisorTelaviso.ini").string());
  const QString existente = QString::fromStdString((carpeta / "Existente.ini").string());
  {
    QFile f(existente);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  }
  const QString usuario = "/home/operador/.config/orbanza-nimbo";
  const QString dir = QString::fromStdString(carpeta.string());
  struct Caso {
    const char* nombre;
    QString ini;
    std::vector<QString> escribibles;
    QString esperada;
  } casos[] = {
      {"new file, folder writable", junto, {dir}, junto},
      {"new file, folder of root", junto, {}, usuario + "/VisorTelaviso.ini"},
      {"existing file of this user", existente, {existente}, existente},
      {"existing file of another user, folder writable", existente, {dir}, usuario + "/Existente.ini"},
      {"existing file of another user, folder of root", existente, {}, usuario + "/Existente.ini"},
  };
  for (const auto& c : casos) {
    // A list replaces the real check of write access, so the choice depends only on the case's
    // data.
    const auto escribible = [&](const QString& r) {
      return std::find(c.escribibles.begin(), c.escribibles.end(), r) != c.escribibles.end();
    };
    // An existing file is kept only if it is itself writable, and a new file only if its folder is
    // writable. In every other case the file's name moves into the user's folder; even a writable
    // folder does not keep another user's file.
    EXPECT_EQ(TAlmacenVisor::ElegirRuta(c.ini, usuario, escribible), c.esperada) << c.nombre;
  }
}
