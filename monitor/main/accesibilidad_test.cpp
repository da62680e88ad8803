// What an operator's screen reader hears from the monitor: the program
// VisorTelaviso itself, on an X server of its own, read over the real AT-SPI
// bus as Orca reads it (a D-Bus session bus and the accessibility bus of
// at-spi2-core started here, Qt's bridge switched on with
// QT_LINUX_ACCESSIBILITY_ALWAYS_ON), against the real service with simulated
// modems and its calls in the tests' Firebird server. Nothing is asked of
// the monitor in-process: every name, state, table cell and position comes
// over the bus, and the pointer clicks where the bus says a link is.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QRect>
#include <QScreen>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "common/prueba_proceso.h"
#include "common/prueba_simgsm.h"
#include "monitor/prueba/prueba_servicio.h"
#include "monitor/prueba/prueba_visor.h"
#include "service/funciones_datos/prueba_firebird.h"

namespace fs = std::filesystem;
using namespace std::chrono;

// An object of the accessibility tree: the bus name of its application and
// its path, D-Bus "(so)".
struct TObjetoAtspi {
  QString bus;
  QDBusObjectPath ruta;
  bool Valido() const { return !bus.isEmpty() && !ruta.path().isEmpty() && ruta.path() != "/org/a11y/atspi/null"; }
};
Q_DECLARE_METATYPE(TObjetoAtspi)

QDBusArgument& operator<<(QDBusArgument& a, const TObjetoAtspi& o) {
  a.beginStructure();
  a << o.bus << o.ruta;
  a.endStructure();
  return a;
}
const QDBusArgument& operator>>(const QDBusArgument& a, TObjetoAtspi& o) {
  a.beginStructure();
  a >> o.bus >> o.ruta;
  a.endStructure();
  return a;
}

namespace {

// AtspiStateType (at-spi2-core's atspi-constants.h): bits of GetState's first word.
constexpr int kEstadoSensible = 24;
constexpr int kEstadoMostrado = 25;

// A private session bus and the accessibility bus beside it, as a desktop
// session has them; stopped with the object.
class TBusesAccesibilidad {
 public:
  // Empty when both run and this process is connected to the accessibility
  // bus; else why not.
  std::string Arrancar(const fs::path& carpeta) {
    runtime_ = (carpeta / "runtime").string();
    fs::create_directories(runtime_);
    fs::permissions(runtime_, fs::perms::owner_all);
    for (const char* p : {"/usr/bin/dbus-daemon", "/usr/libexec/at-spi-bus-launcher"})
      if (::access(p, X_OK) != 0) return std::string(p) + " is missing (scripts/deps installs it)";
    int salida = -1;
    const std::string registro = (carpeta / "buses.log").string();
    // Their complaints (no right to raise the descriptor limit, say) go to
    // a file beside the test's others, not into its output.
    const auto a_registro = [registro] {
      const int f = ::open(registro.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(f, 2);
    };
    sesion_.Lanzar({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"}, &salida,
                   a_registro);
    std::string linea;
    char c;
    // The daemon prints its address once it listens.
    ::fcntl(salida, F_SETFL, ::fcntl(salida, F_GETFL) & ~O_NONBLOCK);
    while (::read(salida, &c, 1) == 1 && c != '\n') linea += c;
    ::close(salida);
    if (linea.empty()) return "dbus-daemon --session printed no address";
    direccion_sesion_ = linea;
    const std::string direccion = direccion_sesion_, runtime = runtime_;
    lanzador_.Lanzar({"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"}, nullptr,
                     [direccion, runtime, a_registro] {
                       ::setenv("DBUS_SESSION_BUS_ADDRESS", direccion.c_str(), 1);
                       ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
                       a_registro();
                     });
    QDBusConnection sesion = QDBusConnection::connectToBus(QString::fromStdString(direccion_sesion_), "sesion_prueba");
    if (!sesion.isConnected()) return "cannot connect to the session bus: " + sesion.lastError().message().toStdString();
    // The launcher owns org.a11y.Bus once the accessibility bus runs.
    QString a11y;
    EsperarHasta(
        [&] {
          const QDBusMessage r = sesion.call(
              QDBusMessage::createMethodCall("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress"),
              QDBus::Block, 2000);
          if (r.type() == QDBusMessage::ReplyMessage && !r.arguments().isEmpty()) a11y = r.arguments()[0].toString();
          return !a11y.isEmpty();
        },
        seconds(10), milliseconds(100));
    if (a11y.isEmpty()) return "at-spi-bus-launcher did not publish the accessibility bus (org.a11y.Bus)";
    atspi_ = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(a11y, "atspi_prueba"));
    if (!atspi_->isConnected())
      return "cannot connect to the accessibility bus: " + atspi_->lastError().message().toStdString();
    return {};
  }
  ~TBusesAccesibilidad() {
    atspi_.reset();
    QDBusConnection::disconnectFromBus("atspi_prueba");
    QDBusConnection::disconnectFromBus("sesion_prueba");
  }

  // What a program needs in its environment to be read over these buses.
  void Entorno() const {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", direccion_sesion_.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    ::setenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1", 1);
  }
  QDBusConnection& Atspi() { return *atspi_; }

 private:
  std::string runtime_, direccion_sesion_;
  TProcesoPrueba sesion_, lanzador_;
  std::unique_ptr<QDBusConnection> atspi_;
};

// The monitor's tree as a screen reader walks it.
class TLectorAtspi {
 public:
  explicit TLectorAtspi(QDBusConnection& bus) : bus_(bus) {
    qDBusRegisterMetaType<TObjetoAtspi>();
    qDBusRegisterMetaType<QList<TObjetoAtspi>>();
  }

  // The application of a process, from the registry's list (as Orca finds
  // the applications of a desktop); invalid when it is not there.
  TObjetoAtspi Aplicacion(pid_t pid) {
    for (const TObjetoAtspi& a : Hijos({"org.a11y.atspi.Registry", QDBusObjectPath("/org/a11y/atspi/accessible/root")})) {
      const QDBusMessage r =
          bus_.call(QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                   "org.freedesktop.DBus", "GetConnectionUnixProcessID")
                        << a.bus,
                    QDBus::Block, 2000);
      if (r.type() == QDBusMessage::ReplyMessage && r.arguments().value(0).toUInt() == static_cast<uint>(pid)) return a;
    }
    return {};
  }

  QList<TObjetoAtspi> Hijos(const TObjetoAtspi& o) {
    const QDBusMessage r = Llamar(o, "org.a11y.atspi.Accessible", "GetChildren");
    if (r.arguments().isEmpty()) return {};
    return qdbus_cast<QList<TObjetoAtspi>>(r.arguments()[0]);
  }
  QString Rol(const TObjetoAtspi& o) { return Llamar(o, "org.a11y.atspi.Accessible", "GetRoleName").arguments().value(0).toString(); }
  QString Nombre(const TObjetoAtspi& o) { return Propiedad(o, "org.a11y.atspi.Accessible", "Name").toString(); }
  bool Estado(const TObjetoAtspi& o, int bit) {
    const QDBusMessage r = Llamar(o, "org.a11y.atspi.Accessible", "GetState");
    if (r.arguments().isEmpty()) return false;
    const auto palabras = qdbus_cast<QList<uint>>(r.arguments()[0]);
    return palabras.size() > bit / 32 && (palabras[bit / 32] >> (bit % 32) & 1u) != 0;
  }
  // Where it is on the screen (Component, screen coordinates).
  QRect Extension(const TObjetoAtspi& o) {
    const QDBusMessage r = Llamar(o, "org.a11y.atspi.Component", "GetExtents", {QVariant::fromValue(0u)});
    if (r.arguments().isEmpty()) return {};
    int x = 0, y = 0, w = 0, h = 0;
    const QDBusArgument a = r.arguments()[0].value<QDBusArgument>();
    a.beginStructure();
    a >> x >> y >> w >> h;
    a.endStructure();
    return {x, y, w, h};
  }

  // Table.
  int Filas(const TObjetoAtspi& t) { return Propiedad(t, "org.a11y.atspi.Table", "NRows").toInt(); }
  int Columnas(const TObjetoAtspi& t) { return Propiedad(t, "org.a11y.atspi.Table", "NColumns").toInt(); }
  TObjetoAtspi Celda(const TObjetoAtspi& t, int f, int c) {
    return Objeto(Llamar(t, "org.a11y.atspi.Table", "GetAccessibleAt", {f, c}));
  }
  TObjetoAtspi CabeceraColumna(const TObjetoAtspi& t, int c) {
    return Objeto(Llamar(t, "org.a11y.atspi.Table", "GetColumnHeader", {c}));
  }
  // The titles of its column headers, among its children.
  QStringList Cabeceras(const TObjetoAtspi& t) {
    QStringList r;
    for (const TObjetoAtspi& h : Hijos(t))
      if (Rol(h) == "column header") r << Nombre(h);
    return r;
  }
  // The titles of its columns, as each column's header says it (Table).
  QStringList Titulos(const TObjetoAtspi& t) {
    QStringList r;
    for (int c = 0; c < Columnas(t); ++c) r << Nombre(CabeceraColumna(t, c));
    return r;
  }
  QStringList Columna(const TObjetoAtspi& t, int c) {
    QStringList r;
    for (int f = 0; f < Filas(t); ++f) r << Nombre(Celda(t, f, c));
    return r;
  }

  // Every object below `o` that `elegir` takes, depth first; a table's cells
  // are read through its Table interface, not walked into.
  QList<TObjetoAtspi> Buscar(const TObjetoAtspi& o, const std::function<bool(const TObjetoAtspi&)>& elegir) {
    QList<TObjetoAtspi> r;
    for (const TObjetoAtspi& h : Hijos(o)) {
      if (elegir(h)) r << h;
      const QString rol = Rol(h);
      if (rol != "table cell" && rol != "column header" && rol != "row header") r << Buscar(h, elegir);
    }
    return r;
  }
  QList<TObjetoAtspi> BuscarRol(const TObjetoAtspi& o, const QString& rol) {
    return Buscar(o, [&](const TObjetoAtspi& x) { return Rol(x) == rol; });
  }
  TObjetoAtspi BuscarNombre(const TObjetoAtspi& o, const QString& nombre) {
    const auto r = Buscar(o, [&](const TObjetoAtspi& x) { return Nombre(x) == nombre; });
    return r.isEmpty() ? TObjetoAtspi{} : r.front();
  }

 private:
  QDBusMessage Llamar(const TObjetoAtspi& o, const QString& interfaz, const QString& metodo,
                      const QList<QVariant>& args = {}) {
    QDBusMessage m = QDBusMessage::createMethodCall(o.bus, o.ruta.path(), interfaz, metodo);
    m.setArguments(args);
    return bus_.call(m, QDBus::Block, 5000);
  }
  QVariant Propiedad(const TObjetoAtspi& o, const QString& interfaz, const QString& nombre) {
    const QDBusMessage r = Llamar(o, "org.freedesktop.DBus.Properties", "Get", {interfaz, nombre});
    if (r.arguments().isEmpty()) return {};
    return r.arguments()[0].value<QDBusVariant>().variant();
  }
  static TObjetoAtspi Objeto(const QDBusMessage& r) {
    if (r.type() != QDBusMessage::ReplyMessage || r.arguments().isEmpty()) return {};
    return qdbus_cast<TObjetoAtspi>(r.arguments()[0]);
  }

  QDBusConnection& bus_;
};

// Clearly coloured pixels of a part of the screen: a link drawn enabled has
// its colour, one drawn disabled is grey.
int PixelesDeColorEnPantalla(const QRect& r) {
  return PixelesDeColor(QGuiApplication::primaryScreen()->grabWindow(0, r.x(), r.y(), r.width(), r.height()).toImage());
}

constexpr int kModems = 3;
const char* const kTelefono = "612345678";

class Accesibilidad : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("NIMBO_NETNS") == nullptr) GTEST_SKIP() << "needs scripts/test (network namespace)";
    if (!EnServidorX()) GTEST_SKIP() << "needs an X server (Xvfb)";
    const std::string motivo = ServidorNoDisponible();
    if (!motivo.empty()) GTEST_SKIP() << motivo;
    dir_ = fs::path(::testing::TempDir()) / "visor_accesibilidad";
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const std::string sin_bus = buses_.Arrancar(dir_);
    if (!sin_bus.empty()) GTEST_SKIP() << "the AT-SPI bus could not start: " << sin_bus;
    lector_ = std::make_unique<TLectorAtspi>(buses_.Atspi());
  }
  void TearDown() override { monitor_.Terminar(); }

  // VisorTelaviso from a folder of its own, its settings file beside it
  // (LOCALHOST, the database password given), read over the buses.
  void ArrancarMonitor(const std::string& password) {
    monitor_.Terminar();
    const fs::path carpeta = dir_ / "visor";
    fs::remove_all(carpeta);
    fs::create_directories(carpeta / "tmp");
    fs::copy_file(VISOR_EXE, carpeta / "VisorTelaviso");
    const fs::path ini = carpeta / "VisorTelaviso.ini";
    std::ofstream(ini) << "[config]\nservidor.Text=LOCALHOST\n\n[firebird]\npassword=" << password << "\n";
    fs::permissions(ini, fs::perms::owner_read | fs::perms::owner_write);
    const std::string tmp = (carpeta / "tmp").string();
    monitor_.Lanzar({(carpeta / "VisorTelaviso").string()}, nullptr, [this, tmp] {
      buses_.Entorno();
      ::setenv("QT_QPA_PLATFORM", "xcb", 1);
      // Its single-instance socket apart from any other monitor's.
      ::setenv("TMPDIR", tmp.c_str(), 1);
    });
    ASSERT_TRUE(EsperarHasta([&] { return (app_ = lector_->Aplicacion(monitor_.pid())).Valido(); }, seconds(20),
                             milliseconds(200)))
        << "the monitor's application never reached the registry";
  }
  // The table whose first column header says `titulo`.
  TObjetoAtspi Tabla(const QString& titulo) {
    for (const TObjetoAtspi& t : lector_->BuscarRol(app_, "table"))
      if (lector_->Cabeceras(t).value(0) == titulo) return t;
    return {};
  }
  bool Esperar(const std::function<bool()>& condicion, seconds plazo = seconds(30)) {
    return EsperarHasta(condicion, plazo, milliseconds(250));
  }

  fs::path dir_;
  TBusesAccesibilidad buses_;
  std::unique_ptr<TLectorAtspi> lector_;
  TProcesoPrueba monitor_;
  TObjetoAtspi app_;
};

}  // namespace

TEST_F(Accesibilidad, LoQueOyeElOperador) {
  prueba_servicio::TServicio servicio(dir_ / "servicio",
                                      prueba_servicio::FirebirdServidor(PasswordPruebas(), PuertoPruebas()));
  prueba_servicio::TPuenteFirebird puente(PuertoPruebas());
  ASSERT_TRUE(puente.Esperar()) << "socat on 127.0.0.1:3050";
  prueba_simgsm::TSimuladorGsm simulador(SIMGSM, servicio.carpeta());
  ASSERT_TRUE(simulador.Arrancar({"--perfiles", "COM3=SIMCOM,COM4=WAVECOM,COM5=SIMCOM"}, seconds(10)));
  for (int i = 0; i < kModems; ++i)
    ASSERT_TRUE(simulador.OrdenOk("numero COM" + std::to_string(3 + i) + " 60010020" + std::to_string(3 + i)));
  servicio.Arrancar();
  ASSERT_NO_FATAL_FAILURE(ArrancarMonitor(PasswordPruebas()));

  // The terminals' grid: the columns it shows, each with its title (the
  // action columns too), and the ports as the service names them.
  const QStringList titulos_terminales{"Puerto", "Terminal", "Cobertura", "Última llamada", "Estado", "Logs",
                                       "Reset",  "Número SIM"};
  TObjetoAtspi terminales;
  ASSERT_TRUE(Esperar([&] {
    terminales = Tabla("Puerto");
    return terminales.Valido() && lector_->Filas(terminales) == kModems &&
           !lector_->Columna(terminales, 1).contains(QString()) && !lector_->Columna(terminales, 4).contains(QString());
  })) << "the terminals never reached the grid as read over the bus";
  EXPECT_EQ(lector_->Nombre(terminales), "Estado de los terminales");
  EXPECT_EQ(lector_->Cabeceras(terminales), titulos_terminales);
  EXPECT_EQ(lector_->Titulos(terminales), titulos_terminales);
  EXPECT_EQ(lector_->Columna(terminales, 0), (QStringList{"COM3", "COM4", "COM5"}));
  EXPECT_EQ(lector_->Columna(terminales, 1), (QStringList{"600100203", "600100204", "600100205"}));
  // The action cells say what they do.
  for (const auto& [c, accion] : {std::pair{5, "(ver logs)"}, std::pair{6, "(resetear)"}, std::pair{7, "(grabar número)"}})
    EXPECT_EQ(lector_->Columna(terminales, c), QStringList(kModems, QString::fromUtf8(accion)));
  for (int f = 0; f < kModems; ++f) {
    const TObjetoAtspi celda = lector_->Celda(terminales, f, 0);
    EXPECT_TRUE(lector_->Estado(celda, kEstadoSensible)) << "the grid is enabled with the service running";
  }

  // A call: the call list as read. Only its shown columns (no ID, no IDWEB).
  ASSERT_TRUE(simulador.OrdenOk(std::string("llamar COM4 ") + kTelefono));
  const QStringList titulos_contactos{"H. recibido", "Puerto", "Terminal", "Teléfono", "H. enviado", "Intentos"};
  TObjetoAtspi contactos;
  ASSERT_TRUE(Esperar([&] {
    contactos = Tabla("H. recibido");
    return contactos.Valido() && lector_->Filas(contactos) >= 1;
  })) << "the call never reached the call list as read over the bus";
  EXPECT_EQ(lector_->Columnas(contactos), titulos_contactos.size());
  EXPECT_EQ(lector_->Nombre(contactos), "Registro de contactos");
  EXPECT_EQ(lector_->Cabeceras(contactos), titulos_contactos);
  EXPECT_EQ(lector_->Titulos(contactos), titulos_contactos);
  EXPECT_EQ(lector_->Nombre(lector_->Celda(contactos, 0, 1)), "COM4");
  EXPECT_EQ(lector_->Nombre(lector_->Celda(contactos, 0, 2)), "600100204");
  EXPECT_EQ(lector_->Nombre(lector_->Celda(contactos, 0, 3)), kTelefono);

  // The links: a screen reader tells enabled from disabled as the screen
  // draws them (coloured, or grey). "Configuración" opens the configuration
  // window, clicked where the bus says it is.
  const TObjetoAtspi configuracion = lector_->BuscarNombre(app_, "Configuración");
  ASSERT_TRUE(configuracion.Valido());
  EXPECT_TRUE(lector_->Estado(configuracion, kEstadoSensible));
  EXPECT_GT(PixelesDeColorEnPantalla(lector_->Extension(configuracion)), 0);
  ASSERT_TRUE(PulsarEnPantalla(lector_->Extension(configuracion).center()));
  TObjetoAtspi dialogo;
  ASSERT_TRUE(Esperar([&] {
    const auto d = lector_->BuscarRol(app_, "dialog");
    dialogo = d.isEmpty() ? TObjetoAtspi{} : d.front();
    return dialogo.Valido() && lector_->Estado(dialogo, kEstadoMostrado) &&
           lector_->BuscarNombre(dialogo, "detener").Valido();
  })) << "the configuration window did not open";
  // Each link as the bus says it and as the screen shows it, with the
  // service running on this computer and once it has stopped (its stop
  // notice turns them).
  const QStringList nombres{"iniciar", "detener", "Re-conectar terminales", "Ver fichero log del proceso principal",
                            "Ver fichero log del proceso de envíos",
                            "Explorar ficheros log (sólo desde el PC host)"};
  const auto sensibles = [&] {
    QList<bool> r;
    for (const QString& n : nombres) r << lector_->Estado(lector_->BuscarNombre(dialogo, n), kEstadoSensible);
    return r;
  };
  const struct {
    const char* caso;
    bool parar;               // the service is stopped first
    QList<bool> habilitados;  // in the order of `nombres`
  } estados[] = {
      {"servicio iniciado", false, {false, true, true, true, true, true}},
      {"servicio detenido", true, {true, false, false, false, false, false}},
  };
  for (const auto& c : estados) {
    SCOPED_TRACE(c.caso);
    if (c.parar) servicio.Detener();
    EXPECT_TRUE(Esperar([&] { return sensibles() == c.habilitados; }, seconds(10)));
    // Painted before it is looked at.
    EsperarHasta([] { return false; }, milliseconds(500));
    for (qsizetype i = 0; i < nombres.size(); ++i) {
      SCOPED_TRACE(nombres[i].toStdString());
      const TObjetoAtspi enlace = lector_->BuscarNombre(dialogo, nombres[i]);
      ASSERT_TRUE(enlace.Valido());
      EXPECT_TRUE(lector_->Estado(enlace, kEstadoMostrado));
      EXPECT_EQ(lector_->Estado(enlace, kEstadoSensible), c.habilitados[i]);
      const int color = PixelesDeColorEnPantalla(lector_->Extension(enlace));
      if (c.habilitados[i]) {
        EXPECT_GT(color, 0) << "read as enabled, drawn grey";
      } else {
        EXPECT_EQ(color, 0) << "read as disabled, drawn in its colour";
      }
    }
  }
  servicio.Arrancar();

  // A call list that cannot be read is said in words, reachable as text:
  // the same monitor with a password the database server refuses.
  ASSERT_NO_FATAL_FAILURE(ArrancarMonitor("otra-clave"));
  const QString aviso = "No se ha podido leer el registro de contactos.";
  TObjetoAtspi etiqueta;
  ASSERT_TRUE(Esperar([&] {
    const auto r = lector_->Buscar(app_, [&](const TObjetoAtspi& o) { return lector_->Nombre(o).startsWith(aviso); });
    etiqueta = r.isEmpty() ? TObjetoAtspi{} : r.front();
    return etiqueta.Valido() && lector_->Estado(etiqueta, kEstadoMostrado);
  })) << "the notice never reached the bus";
  EXPECT_TRUE(lector_->Nombre(etiqueta).contains("El servidor de base de datos no acepta la contraseña de \"sysdba\""))
      << lector_->Nombre(etiqueta).toStdString();
  EXPECT_FALSE(lector_->Extension(etiqueta).isEmpty());
  servicio.Detener();
  simulador.Parar();
}
