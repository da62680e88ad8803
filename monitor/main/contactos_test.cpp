// The call list against a real Firebird server, the tests' own
// (scripts/firebird-pruebas), on a database with the service's schema made
// for each test. The window binds no
// port here: the service's state items are handed to it directly.
#include "monitor/main/contactos.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QAccessible>
#include <QDir>
#include <QFileDialog>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QTimer>
#include <QMouseEvent>
#include <QProcess>
#include <QPushButton>
#include <QSpinBox>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTableView>
#include <QTest>

#include <memory>
#include <vector>

#include "common/reloj_simulado.h"
#include "monitor/funciones/almacen.h"
#include "monitor/main/grafico_llamadas.h"
#include "monitor/main/principal.h"
#include "monitor/main/terminales.h"
#include "monitor/prueba/prueba_visor.h"
#include "service/funciones_datos/prueba_firebird.h"

// With a limit of 10, a null IDWEB gives white below 2 attempts, yellow from 2 through 9, and
// salmon at 10 or more. A set IDWEB gives green below 2 and yellow from 2 on, so in this table it
// never turns salmon, even at 10. The last check uses limit 1 with 1 attempt: the low count alone
// would give white, but reaching the limit wins and gives salmon.
TEST(Contactos, ColorDeFondoPorEstadoDeEnvio) {
  const QRgb blanco = qRgb(255, 255, 255), amarillo = qRgb(255, 255, 117), salmon = qRgb(255, 182, 147),
             verde = qRgb(183, 242, 209);
  struct {
    bool idweb_nulo;
    int intentos;
    QRgb color;
  } casos[] = {{true, 0, blanco},    {true, 1, blanco},  {true, 2, amarillo}, {true, 9, amarillo},
               {true, 10, salmon},   {true, 11, salmon}, {false, 0, verde},   {false, 1, verde},
               {false, 2, amarillo}, {false, 10, amarillo}};
  for (const auto& c : casos)
    EXPECT_EQ(ColorFondoContacto(c.idweb_nulo, c.intentos, 10), c.color) << c.idweb_nulo << " " << c.intentos;
  EXPECT_EQ(ColorFondoContacto(true, 1, 1), salmon) << "the limit comes first";
}

// Each driver text must map to a reason that contains a known phrase. A text that matches none of
// them, such as "algo inesperado", falls to the generic "ha devuelto un error".
TEST(Contactos, MotivoDeUnaListaIlegible) {
  // Texts of Firebird 3 through the QIBASE driver.
  struct {
    const char* error;
    const char* motivo_contiene;
  } casos[] = {
      {"Your user name and password are not defined. Ask your database administrator to set up a Firebird "
       "login. Error opening database",
       "no acepta la contraseña"},
      {"Unable to complete network request to host \"localhost/3059\". Failed to establish a connection. "
       "Error opening database",
       "no responde"},
      {"no permission for SELECT access to TABLE CONTACTOS Unable to execute query", "no tiene permiso"},
      {"I/O error during \"open\" operation for file \"/no/existe/data.fdb\" Error while trying to open file "
       "Error opening database",
       "no encuentra o no puede abrir"},
      {"Database /srv/data.fdb shutdown Unable to execute query", "cerrada"},
      {"Dynamic SQL Error SQL error code = -204 Table unknown CONTACTOS", "no tiene la tabla"},
      {"algo inesperado", "ha devuelto un error"},
  };
  // Each case is checked twice: once through the short reason, and once through the full notice
  // that the call pane shows.
  for (const auto& c : casos) {
    EXPECT_TRUE(MotivoErrorContactos(c.error).contains(QString::fromUtf8(c.motivo_contiene)))
        << c.error << " -> " << MotivoErrorContactos(c.error).toStdString();
    const QString aviso = AvisoErrorContactos(c.error);
    EXPECT_TRUE(aviso.startsWith("No se ha podido leer el registro de contactos.\n"));
    // The notice repeats the driver's text after simplified(), which collapses runs of whitespace.
    // This means a driver message spread over several lines still matches its one-line form here.
    EXPECT_TRUE(aviso.contains(QString(c.error).simplified())) << "the driver's own words too";
  }
}

// These cases use id 7 and a limit of 10. Once attempts reach the limit, the hint says the
// attempts are used up, whatever IDWEB or the telephone hold. Below the limit, a set IDWEB reads
// OK, an empty telephone reads as not uploadable, and anything else reads as pending. Retry is
// true only for a non-empty telephone with attempts at the limit.
TEST(Contactos, HintYReintentoPorRegistro) {
  struct {
    bool idweb_nulo;
    qint64 idweb;
    int intentos;
    const char* tel;
    const char* hint;
    bool reintentar;
  } casos[] = {
      {false, 12345, 1, "700", "ID: 7\r\nIDWEB: 12345 (OK)", false},
      {true, 0, 10, "700", "ID: 7\r\nIDWEB: Agotados intentos de sincronización", true},
      {true, 0, 3, "700", "ID: 7\r\nIDWEB: Sincronización pendiente...", false},
      {true, 0, 0, "", "ID: 7\r\nIDWEB: El registro no se puede sincronizar:\r\nTeléfono desconocido (número oculto)",
       false},
      {true, 0, 10, "", "ID: 7\r\nIDWEB: Agotados intentos de sincronización", false},
      {false, 0, 10, "700", "ID: 7\r\nIDWEB: Agotados intentos de sincronización", true},
  };
  for (const auto& c : casos) {
    EXPECT_EQ(HintContacto(7, c.idweb_nulo, c.idweb, c.intentos, c.tel, 10), QString::fromUtf8(c.hint));
    EXPECT_EQ(PuedeReintentar(c.tel, c.intentos, 10), c.reintentar) << c.tel << " " << c.intentos;
  }
}

namespace {

// The password of the tests' Firebird server, as the test helper gives it.
QString Password() { return QString::fromStdString(PasswordPruebas()); }
// The server as the monitor's configuration names it: "localhost/<port>".
QString Servidor() { return QString::fromStdString(ServidorPruebas()); }

// A database with the service's CONTACTOS table, created through the tests'
// server in a folder its user can write.
class BaseContactos {
 public:
  // The folder is removed first so that a database left by an earlier run cannot make CREATE
  // DATABASE fail. chmod 0777 lets any user write there, including the user of the server that
  // creates the file.
  explicit BaseContactos(const QString& nombre) {
    dir_ = QDir::tempPath() + "/visor_contactos_" + nombre;
    QDir(dir_).removeRecursively();
    QDir().mkpath(dir_);
    ::chmod(dir_.toLocal8Bit().constData(), 0777);
    ruta_ = dir_ + "/data.fdb";
    Isql("CREATE DATABASE '" + Servidor() + ":" + ruta_ + "' PAGE_SIZE 8192 DEFAULT CHARACTER SET ISO8859_1;\n"
         "CREATE TABLE CONTACTOS (ID BIGINT NOT NULL, FH TIMESTAMP DEFAULT CURRENT_TIMESTAMP NOT NULL, "
         "PUERTO VARCHAR(5) DEFAULT NULL, TER VARCHAR(20) NOT NULL, TEL VARCHAR(20) NOT NULL, UTC INTEGER "
         "DEFAULT 0 NOT NULL, WEB TIMESTAMP DEFAULT NULL, IDWEB BIGINT DEFAULT NULL, INTENTOS INTEGER DEFAULT 0 "
         "NOT NULL, CONSTRAINT PK_CONTACTOS PRIMARY KEY (ID));\nCOMMIT;\n",
         false);
  }
  // Removing the folder takes the database file with it, so each fixture starts from an empty
  // table.
  ~BaseContactos() { QDir(dir_).removeRecursively(); }

  // Runs a script with isql-fb, on this database unless it creates it.
  bool Isql(const QString& guion, bool sobre_base = true) {
    // Runs isql-fb as SYSDBA and passes the whole script on its standard input.
    QProcess p;
    QStringList args{"-q", "-user", "SYSDBA", "-password", Password()};
    if (sobre_base) args << Servidor() + ":" + ruta_;
    p.start("isql-fb", args);
    p.waitForStarted();
    p.write(guion.toUtf8());
    // Closing the write channel sends end of input, which lets isql finish the script and exit
    // instead of waiting for more.
    p.closeWriteChannel();
    p.waitForFinished(60000);
    const QByteArray err = p.readAllStandardError();
    // Any output on standard error fails the test here, so callers that ignore the return value
    // still see a failed script.
    EXPECT_TRUE(err.isEmpty()) << err.constData();
    return p.exitCode() == 0 && err.isEmpty();
  }

  // hace_min: minutes before now.
  void Insertar(int id, int hace_min, const QString& tel, int intentos, const QString& idweb = "NULL") {
    // A shorthand for records on port COM3 with a fixed terminal, which is all most cases need.
    InsertarEn(id, hace_min, "COM3", "600111222", tel, intentos, idweb);
  }
  void InsertarEn(int id, int hace_min, const QString& puerto, const QString& ter, const QString& tel,
                  int intentos = 0, const QString& idweb = "NULL") {
    // WEB is set to the insert's timestamp only when an IDWEB is given. Uploaded records then
    // carry a send time, while pending ones keep WEB NULL.
    const QString web = idweb == "NULL" ? "NULL" : "CURRENT_TIMESTAMP";
    // FH is set hace_min minutes before the server's CURRENT_TIMESTAMP; for example, 30 * 60 =
    // 1800 minutes is 30 hours back. idweb is pasted in unquoted, so "NULL" becomes SQL NULL and
    // "12345" becomes a number. An empty tel is stored as the empty string, which the NOT NULL
    // column accepts.
    Isql(QString("INSERT INTO CONTACTOS (ID, FH, PUERTO, TER, TEL, INTENTOS, IDWEB, WEB) VALUES (%1, "
                 "DATEADD(-%2 MINUTE TO CURRENT_TIMESTAMP), '%3', '%4', '%5', %6, %7, %8);\nCOMMIT;\n")
             .arg(id)
             .arg(hace_min)
             .arg(puerto, ter, tel)
             .arg(intentos)
             .arg(idweb, web));
  }

  // Returns -1 when the connection fails or the id has no row.
  int IntentosDe(int id) {
    int r = -1;
    {
      // This connection has its own name, "comprobar", so it does not disturb the list's own
      // connection in QSqlDatabase's registry.
      QSqlDatabase bd = QSqlDatabase::addDatabase("QIBASE", "comprobar");
      bd.setHostName("localhost");
      bd.setPort(PuertoPruebas());
      bd.setDatabaseName(ruta_);
      bd.setUserName("sysdba");
      bd.setPassword(Password());
      if (bd.open()) {
        QSqlQuery q(bd);
        q.exec(QString("select intentos from contactos where id = %1").arg(id));
        if (q.next()) r = q.value(0).toInt();
      }
      bd.close();
    }
    // The inner block ends first so that the QSqlDatabase and QSqlQuery objects are gone before
    // removeDatabase. Qt reports a connection that is still in use otherwise.
    QSqlDatabase::removeDatabase("comprobar");
    return r;
  }

  const QString& Ruta() const { return ruta_; }

 private:
  QString dir_;
  QString ruta_;
};

// Each test gets a fresh database and a fresh settings file, a main window and its configuration
// window, all named after the running test.
class ListaContactos : public ::testing::Test {
 protected:
  void SetUp() override {
    // When the tests' Firebird server cannot be reached, the test is skipped with the reason
    // instead of failing.
    if (const std::string motivo = ServidorNoDisponible(); !motivo.empty()) GTEST_SKIP() << motivo;
    base_ = std::make_unique<BaseContactos>(
        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // The settings file is removed first so that values written by an earlier run, such as a wrong
    // password, do not carry over.
    const QString ini = QDir::tempPath() + "/visor_contactos_ini_" +
                        ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".ini";
    QFile::remove(ini);
    almacen_ = std::make_unique<TAlmacenVisor>(ini);
    almacen_->Escribir("firebird/password", Password());
    TEntornoVisor e;
    e.reloj = &reloj_;
    // Fixed network data, so the window never reads the real machine's network.
    e.leer_datos_red = [] { return TDatosRed{"192.168.7.7", "equipo"}; };
    principal_ = std::make_unique<TFormMain>(*almacen_, e);
    config_ = std::make_unique<TFormConfig>(*principal_, *almacen_, principal_.get());
    principal_->FijarConfig(config_.get());
    m().servidor = Servidor();
  }
  // The configuration window has the main window as its Qt parent. Destroying it first keeps the
  // parent from deleting it a second time. The database folder goes last, after the window.
  void TearDown() override {
    config_.reset();
    principal_.reset();
    base_.reset();
  }
  // Feeds the window the service's messages in the form "0|key|value": first that the service has
  // started, then the data path. The tests expect the list to be open once the path has arrived.
  void Iniciar() {
    m().UDPUDPRead("127.0.0.1", "0|servicio|iniciado");
    m().UDPUDPRead("127.0.0.1", ("0|ruta_datos|" + base_->Ruta()).toUtf8());
  }
  // Column 2 of the model is FH. Every cell in a row shares the row's background, so one column is
  // enough to check it.
  QColor Fondo(int fila) { return m().Contactos().data(m().Contactos().index(fila, 2), Qt::BackgroundRole).value<QColor>(); }
  // The pointer over the middle of a data row.
  void RatonSobre(int fila) {
    // The point lies 2 pixels into the row. Its x falls inside the telephone column as the grid
    // numbers it, that is, kTel - kFH = 3.
    const int y = m().contactos->rowViewportPosition(fila) + 2;
    const QPoint p(m().contactos->columnViewportPosition(TListaContactos::ColumnaVisible(TListaContactos::kTel)) + 5, y);
    // A move with no buttons pressed, sent straight to the viewport, just as a hovering pointer
    // would.
    QMouseEvent e(QEvent::MouseMove, p, m().contactos->viewport()->mapToGlobal(p), Qt::NoButton, Qt::NoButton,
                  Qt::NoModifier);
    QApplication::sendEvent(m().contactos->viewport(), &e);
  }
  TFormMain& m() { return *principal_; }

  // The window's simulated clock. Later tests read hora_servicio from it.
  TRelojSimulado reloj_{InstanteLocal(2024, 5, 1, 10)};
  std::unique_ptr<BaseContactos> base_;
  std::unique_ptr<TAlmacenVisor> almacen_;
  std::unique_ptr<TFormMain> principal_;
  std::unique_ptr<TFormConfig> config_;
};

}  // namespace

// Record 7 lies 30 hours back, outside the default 8 hours, so 6 rows are read. Ids 1 to 6 were
// inserted 10 to 60 minutes back, so newest first they come in id order.
TEST_F(ListaContactos, ColoresHintsYReintento) {
  base_->Insertar(1, 10, "700000001", 0);
  base_->Insertar(2, 20, "700000002", 3);
  base_->Insertar(3, 30, "700000003", 10);
  base_->Insertar(4, 40, "", 10);
  base_->Insertar(5, 50, "", 0);
  base_->Insertar(6, 60, "700000006", 1, "12345");
  base_->Insertar(7, 30 * 60, "700000007", 0);  // 30 hours ago
  m().show();
  m().resize(1084, 531);
  Iniciar();
  ASSERT_TRUE(m().Contactos().Abierta());
  ASSERT_EQ(m().Contactos().rowCount(), 6);
  EXPECT_TRUE(m().contactos->isEnabled());
  auto& l = m().Contactos();
  for (int f = 0; f < 6; ++f) EXPECT_EQ(l.Id(f), f + 1) << "newest first";
  const QColor blanco(255, 255, 255), amarillo(255, 255, 117), salmon(255, 182, 147), verde(183, 242, 209);
  // Rows 1 to 5 hold ids 2 to 6. Id 2 has 3 attempts (yellow), id 3 has 10 (salmon), and id 4 has
  // an empty telephone but 10 attempts (still salmon). Id 5 has none (white), and id 6 has IDWEB
  // 12345 (green).
  EXPECT_EQ(Fondo(1), amarillo);
  EXPECT_EQ(Fondo(2), salmon);
  EXPECT_EQ(Fondo(3), salmon);
  EXPECT_EQ(Fondo(4), blanco);
  EXPECT_EQ(Fondo(5), verde);
  // An empty telephone is shown as "(número oculto)" in red. A known number gets no foreground
  // role at all.
  EXPECT_EQ(l.data(l.index(3, TListaContactos::kTel)).toString(), "(número oculto)");
  EXPECT_EQ(l.data(l.index(3, TListaContactos::kTel), Qt::ForegroundRole).value<QColor>(), QColor(255, 0, 0));
  EXPECT_FALSE(l.data(l.index(2, TListaContactos::kTel), Qt::ForegroundRole).isValid());
  // WEB is formatted as dd/MM/yy hh:mm:ss; only its length is compared, since the time comes from
  // the server. A NULL WEB shows as empty.
  EXPECT_EQ(l.data(l.index(5, TListaContactos::kWeb)).toString().size(), QString("dd/MM/yy hh:mm:ss").size());
  EXPECT_EQ(l.data(l.index(0, TListaContactos::kWeb)).toString(), "");
  EXPECT_EQ(l.headerData(TListaContactos::kTel, Qt::Horizontal).toString(), "Teléfono");
  // The grid holds what it shows: ID and IDWEB are not among its columns,
  // for the eye nor for a screen reader.
  {
    // The accessible table lists exactly the six visible titles. Cell (3, 3) is the telephone of
    // row 3, because the grid's column 3 is kTel.
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(m().contactos);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(a->tableInterface(), nullptr);
    QStringList titulos;
    for (int c = 0; c < a->tableInterface()->columnCount(); ++c)
      titulos << a->tableInterface()->columnDescription(c);
    EXPECT_EQ(titulos, (QStringList{"H. recibido", "Puerto", "Terminal", "Teléfono", "H. enviado", "Intentos"}));
    EXPECT_EQ(a->tableInterface()->cellAt(3, 3)->text(QAccessible::Name), "(número oculto)");
  }
  // The terminal column is widened to at least 140 pixels.
  EXPECT_GE(m().contactos->columnWidth(TListaContactos::ColumnaVisible(TListaContactos::kTer)), 140);

  // The row under the pointer: darker, selected, with its hint.
  RatonSobre(0);
  // The hovered row is drawn darker: white 255 turns to 204. Salmon (255, 182, 147) turns to (204,
  // 146, 118) further down. Both agree with each channel scaled by 0.8 and rounded, for example
  // 182 × 0.8 = 145.6 → 146.
  EXPECT_EQ(Fondo(0), QColor(204, 204, 204));
  EXPECT_EQ(m().HintContactos(), "ID: 1\r\nIDWEB: Sincronización pendiente...");
  // Id 1 has 0 attempts, so the popup's retry does not apply.
  EXPECT_FALSE(m().PopupMenu1Popup());
  RatonSobre(4);
  // Moving the pointer to another row gives back row 0's own white.
  EXPECT_EQ(Fondo(0), blanco);
  EXPECT_EQ(m().HintContactos(),
            "ID: 5\r\nIDWEB: El registro no se puede sincronizar:\r\nTeléfono desconocido (número oculto)");
  RatonSobre(5);
  EXPECT_EQ(m().HintContactos(), "ID: 6\r\nIDWEB: 12345 (OK)");
  RatonSobre(3);
  EXPECT_EQ(m().HintContactos(), "ID: 4\r\nIDWEB: Agotados intentos de sincronización");
  // Id 4 has used up its attempts, but it has no telephone to send.
  EXPECT_FALSE(m().PopupMenu1Popup()) << "no number: nothing to retry";
  RatonSobre(2);
  EXPECT_EQ(Fondo(2), QColor(204, 146, 118));
  EXPECT_EQ(m().HintContactos(), "ID: 3\r\nIDWEB: Agotados intentos de sincronización");
  // Id 3 has a telephone and 10 attempts, so the retry applies.
  ASSERT_TRUE(m().PopupMenu1Popup());
  EXPECT_FALSE(GuardarCaptura(&m(), "visor_contactos").isEmpty());

  // The popup menu over a row: its one item, enabled or not, chosen.
  const auto menu_sobre = [&](int fila) {
    RatonSobre(fila);
    QString texto;
    bool habilitado = false;
    QTimer::singleShot(100, [&] {
      auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
      ASSERT_NE(menu, nullptr);
      ASSERT_EQ(menu->actions().size(), 1);
      texto = menu->actions()[0]->text();
      habilitado = menu->actions()[0]->isEnabled();
      menu->actions()[0]->trigger();  // a disabled action ignores it
      menu->close();
    });
    // The signal is emitted directly, at a point 3 pixels into the row, so no real right click is
    // needed.
    emit m().contactos->customContextMenuRequested(QPoint(10, m().contactos->rowViewportPosition(fila) + 3));
    EXPECT_EQ(texto, "Reintentar envío al servidor");
    return habilitado;
  };
  // The action is disabled over id 4, so triggering it leaves the attempts at 10.
  EXPECT_FALSE(menu_sobre(3));
  EXPECT_EQ(base_->IntentosDe(4), 10);
  // Over id 3 the retry runs and sets attempts to limit - 1 = 9, which allows the service one more
  // upload.
  EXPECT_TRUE(menu_sobre(2));
  EXPECT_EQ(base_->IntentosDe(3), 9);
  // The list is read again after the retry and shows 9, while keeping its 6 rows.
  ASSERT_EQ(l.rowCount(), 6);
  EXPECT_EQ(l.Intentos(2), 9);
  // With no hovered row, row 2 shows the yellow of 9 attempts, below the limit of 10.
  l.FijarFilaRaton(-1);
  EXPECT_EQ(Fondo(2), amarillo);

  // The limit is the configuration window's max_intentos.
  m().UDPUDPRead("127.0.0.1", "3|max_intentos|3");
  EXPECT_EQ(Fondo(1), salmon);

  // More hours: the older record too, re-run on the same connection.
  const QStringList conexiones = QSqlDatabase::connectionNames();
  // 48 hours takes in id 7, 30 hours back, so there are 7 rows.
  m().horas->setValue(48);
  EXPECT_EQ(l.rowCount(), 7);
  // A record 1 minute old, picked up by the "2||refresco" notice, comes first.
  base_->Insertar(8, 1, "700000008", 0);
  m().UDPUDPRead("127.0.0.1", "2||refresco");
  EXPECT_EQ(l.rowCount(), 8);
  EXPECT_EQ(l.Id(0), 8);
  EXPECT_EQ(QSqlDatabase::connectionNames(), conexiones) << "refreshes do not reconnect";

  // A stopped service closes the list.
  m().UDPUDPRead("127.0.0.1", "0|servicio|detenido");
  EXPECT_FALSE(l.Abierta());
  EXPECT_EQ(l.rowCount(), 0);
  EXPECT_FALSE(m().contactos->isEnabled());
}

// Each case breaks one thing, namely the file, the password or the server port, then puts it right
// again inside the same loop pass.
TEST_F(ListaContactos, BaseQueRechazaLaConexion) {
  // Each way the list cannot be read is said in the pane, in words; the next
  // refresh notification tries again and, once it reads, the words go.
  struct {
    const char* caso;
    QString servidor;
    QString ruta;      // empty: the test's database
    QString password;  // empty: the right one
    const char* motivo;
  } casos[] = {
      {"fichero que no existe", Servidor(), "/no/existe/data.fdb", "",
       "no encuentra o no puede abrir el fichero de datos"},
      {"contraseña equivocada", Servidor(), "", "otra", "no acepta la contraseña"},
      // A port where no database server listens.
      {"servidor de base de datos parado", "localhost/3059", "", "", "no responde"},
  };
  base_->Insertar(1, 10, "700000001", 0);
  m().show();
  m().resize(1084, 531);
  for (const auto& c : casos) {
    SCOPED_TRACE(c.caso);
    m().servidor = c.servidor;
    // An empty password in a case means the right one.
    almacen_->Escribir("firebird/password", c.password.isEmpty() ? Password() : c.password);
    // hora_servicio is given a value before the failure so that its reset to an empty TInstante
    // can be seen.
    m().hora_servicio = reloj_.Ahora();
    m().UDPUDPRead("127.0.0.1", "0|servicio|iniciado");
    m().UDPUDPRead("127.0.0.1", ("0|ruta_datos|" + (c.ruta.isEmpty() ? base_->Ruta() : c.ruta)).toUtf8());
    EXPECT_FALSE(m().Contactos().Abierta());
    EXPECT_EQ(m().hora_servicio, TInstante{}) << "the watchdog checks again at its next tick";
    EXPECT_TRUE(m().aviso_contactos->isVisible());
    EXPECT_TRUE(m().aviso_contactos->text().startsWith("No se ha podido leer el registro de contactos.\n"));
    EXPECT_TRUE(m().aviso_contactos->text().contains(c.motivo)) << m().aviso_contactos->text().toStdString();
    // The notice is allowed to fall one pixel short of the viewport's height.
    EXPECT_GE(m().aviso_contactos->height(), m().contactos->viewport()->height() - 1) << "covers the pane";
    // &c - casos is the case's index, 0, 1 or 2, used to name the screenshot.
    GuardarCaptura(&m(), QString("visor_contactos_ilegibles_%1").arg(&c - casos));
    // Still unreadable at the next refresh: still said.
    m().UDPUDPRead("127.0.0.1", "2||refresco");
    EXPECT_TRUE(m().aviso_contactos->isVisible());
    // Mended: the next refresh reads it and the words go.
    m().servidor = Servidor();
    almacen_->Escribir("firebird/password", Password());
    // The data path is sent again with the right file. A refresh that finds the list closed then
    // opens it and hides the notice.
    m().UDPUDPRead("127.0.0.1", ("0|ruta_datos|" + base_->Ruta()).toUtf8());
    m().UDPUDPRead("127.0.0.1", "2||refresco");
    EXPECT_TRUE(m().Contactos().Abierta());
    EXPECT_EQ(m().Contactos().rowCount(), 1);
    EXPECT_FALSE(m().aviso_contactos->isVisible());
    // Stopping at the end of each pass lets the next case start from a closed list.
    m().UDPUDPRead("127.0.0.1", "0|servicio|detenido");
  }
}

// The database goes offline under a list that is already open. The next refresh fails, which
// closes the list and clears hora_servicio.
TEST_F(ListaContactos, BaseQueDesapareceConLaListaAbierta) {
  base_->Insertar(1, 10, "700000001", 0);
  Iniciar();
  ASSERT_TRUE(m().Contactos().Abierta());
  m().hora_servicio = reloj_.Ahora();
  // The database is shut down under the open list.
  QProcess gfix;
  // "-shut full -force 0" shuts the database at once, without waiting for its attachments.
  gfix.start("gfix", {"-user", "SYSDBA", "-password", Password(), "-shut", "full", "-force", "0",
                      Servidor() + ":" + base_->Ruta()});
  ASSERT_TRUE(gfix.waitForFinished(30000));
  ASSERT_EQ(gfix.exitCode(), 0) << gfix.readAllStandardError().constData();
  m().UDPUDPRead("127.0.0.1", "2||refresco");
  EXPECT_FALSE(m().Contactos().Abierta());
  EXPECT_EQ(m().hora_servicio, TInstante{});
  // "-online" brings the database back, and the refresh after it connects anew.
  gfix.start("gfix", {"-user", "SYSDBA", "-password", Password(), "-online", Servidor() + ":" + base_->Ruta()});
  ASSERT_TRUE(gfix.waitForFinished(30000));
  m().UDPUDPRead("127.0.0.1", "2||refresco");
  EXPECT_TRUE(m().Contactos().Abierta()) << "the next refresh connects anew";
  EXPECT_EQ(m().Contactos().rowCount(), 1);
}

// Ids 0 to 49999 go in, each i seconds back, so the oldest is about 13.9 hours back. INTENTOS
// cycles from 0 to 11.
TEST_F(ListaContactos, CincuentaMilFilasPorBloques) {
  // SET TERM switches isql's terminator to ^, so that the semicolons inside EXECUTE BLOCK do not
  // end the statement early.
  base_->Isql(
      "SET TERM ^;\nEXECUTE BLOCK AS DECLARE i INTEGER = 0; BEGIN WHILE (i < 50000) DO BEGIN "
      "INSERT INTO CONTACTOS (ID, FH, PUERTO, TER, TEL, INTENTOS) VALUES (:i, "
      "DATEADD(-:i SECOND TO CURRENT_TIMESTAMP), 'COM3', '600111222', '700', MOD(:i, 12)); i = i + 1; END END^\n"
      "SET TERM ;^\nCOMMIT;\n");
  // 24 hours is set before the list opens, because the default 8 hours would leave out the rows
  // older than 28800 seconds.
  m().horas->setValue(24);
  Iniciar();
  auto& l = m().Contactos();
  ASSERT_TRUE(l.Abierta());
  // Rows arrive in blocks, so right after opening fewer than all 50000 are fetched.
  EXPECT_LT(l.rowCount(), 50000) << "fetched in blocks, not all at once";
  // A filter looks at every row, not only the blocks fetched so far.
  base_->InsertarEn(60000, 23 * 60, "COM9", "600100209", "611000000");
  m().UDPUDPRead("127.0.0.1", "2||refresco");
  m().filtro_contactos->setText("com9");
  ASSERT_EQ(m().ContactosVisibles().rowCount(), 1);
  EXPECT_EQ(m().ContactosVisibles().index(0, 2).data().toString(), "600100209");
  m().filtro_contactos->clear();
  EXPECT_GE(m().ContactosVisibles().rowCount(), 50001);
  m().contactos->scrollToBottom();
  while (l.canFetchMore()) l.fetchMore();
  EXPECT_EQ(l.rowCount(), 50001);
  EXPECT_EQ(l.Id(49999), 49999);
}

// "0" and "palabra" leave the hours at their default of 8, while "24" is taken.
TEST_F(ListaContactos, HorasNoValidasNoRefrescan) {
  base_->Insertar(1, 10, "700000001", 0);
  m().show();
  Iniciar();
  ASSERT_TRUE(m().Contactos().Abierta());
  QLineEdit* ehoras = m().horas->findChild<QLineEdit*>("ehoras");
  ASSERT_NE(ehoras, nullptr);
  for (const char* texto : {"0", "palabra"}) {
    // Selecting all first makes the typed text replace the field's content instead of adding to
    // it.
    ehoras->selectAll();
    QTest::keyClicks(ehoras, texto);
    EXPECT_EQ(m().horas->value(), 8) << texto;
  }
  ehoras->selectAll();
  QTest::keyClicks(ehoras, "24");
  EXPECT_EQ(m().horas->value(), 24);
}

// The grid filtered by port, terminal or telephone; the rows shown, and only
// they, exported through the file dialog; each terminal's last call.
TEST_F(ListaContactos, FiltroExportacionYUltimaLlamada) {
  base_->InsertarEn(1, 5, "COM3", "600111222", "700000001");
  base_->InsertarEn(2, 10, "COM10", "600100210", "+34668678906");
  base_->InsertarEn(3, 15, "COM10", "600100210", "", 10);
  base_->InsertarEn(4, 20, "COM4", "600100204", "=2+5;x");
  base_->InsertarEn(5, 25, "COM3", "600111222", "700000005", 10);
  base_->InsertarEn(6, 30 * 60, "COM7", "600100207", "700000006");  // beyond the 8 hours shown
  m().show();
  m().resize(1084, 531);
  Iniciar();
  // Type-1 messages fill the terminals grid with rows for COM3, COM10, COM7 and COM4. The COM4
  // message carries a coverage of 71.
  for (const char* t : {"1|COM3|=600111222", "1|COM10|=600100210", "1|COM7|=600100207", "1|COM4|cobertura=71"})
    m().UDPUDPRead("127.0.0.1", t);
  auto& l = m().Contactos();
  ASSERT_TRUE(l.Abierta());
  ASSERT_EQ(l.rowCount(), 5);
  EXPECT_TRUE(m().filtro_contactos->isEnabled());
  EXPECT_TRUE(m().BExportarContactos->isEnabled());

  // Each terminal's newest call within the hours shown.
  const auto ultima = [&](const char* puerto) {
    const auto& t = m().Terminales();
    return t.data(t.index(t.FilaDe(puerto), TTablaTerminales::kUltimaLlamada), Qt::DisplayRole).toString();
  };
  const auto fh = [&](int fila) { return l.data(l.index(fila, TListaContactos::kFH)).toString(); };
  // COM3's newest call is id 1 on row 0, COM10's is id 2 on row 1, and COM4's is id 4 on row 3.
  EXPECT_EQ(ultima("COM3"), fh(0));
  EXPECT_EQ(ultima("COM10"), fh(1));
  EXPECT_EQ(ultima("COM4"), fh(3));
  // Going to 48 hours and back to 8 shows that the last call follows the hours read.
  EXPECT_EQ(ultima("COM7"), "") << "its call is older than the hours shown";
  m().horas->setValue(48);
  EXPECT_FALSE(ultima("COM7").isEmpty());
  m().horas->setValue(8);

  // Filters, as typed: what the grid shows, and what the pointer and the
  // popup act on.
  struct {
    const char* texto;
    std::vector<qint64> ids;
  } filtros[] = {
      {"com10", {2, 3}}, {"6686", {2}}, {"oculto", {3}}, {"600111222", {1, 5}}, {"  COM4 ", {4}}, {"nada", {}},
      {"", {1, 2, 3, 4, 5}},
  };
  const auto& v = m().ContactosVisibles();
  for (const auto& f : filtros) {
    SCOPED_TRACE(f.texto);
    m().filtro_contactos->clear();
    QTest::keyClicks(m().filtro_contactos, f.texto);
    std::vector<qint64> ids;
    // FilaLista maps a shown row back to its row in the list, so the ids are read from the list
    // itself.
    for (int r = 0; r < v.rowCount(); ++r) ids.push_back(l.Id(v.FilaLista(r)));
    EXPECT_EQ(ids, f.ids);
  }
  // The pointer over the second row shown acts on that record, not on the
  // list's second row.
  QTest::keyClicks(m().filtro_contactos, "600111222");
  RatonSobre(1);
  EXPECT_EQ(m().HintContactos(), "ID: 5\r\nIDWEB: Agotados intentos de sincronización");
  EXPECT_TRUE(m().PopupMenu1Popup());
  m().Reintentarenvoalservidor1Click();
  // Only id 5 changes, from 10 to 9 attempts; ids 2 and 3 keep theirs.
  EXPECT_EQ(base_->IntentosDe(5), 9);
  EXPECT_EQ(base_->IntentosDe(2), 0);
  EXPECT_EQ(base_->IntentosDe(3), 10);
  EXPECT_EQ(v.rowCount(), 2) << "the filter holds across a refresh";

  // Export what is shown, through the dialog, as an operator does.
  m().filtro_contactos->clear();
  // "COM1" is a substring of COM10, so ids 2 and 3 are shown.
  QTest::keyClicks(m().filtro_contactos, "COM1");
  ASSERT_EQ(v.rowCount(), 2);
  const QString ruta = QDir::tempPath() + "/visor_contactos_exportados.csv";
  QFile::remove(ruta);
  QString titulo;
  // The callback runs once the modal dialog opens. It picks the file and accepts, just as the
  // operator would.
  auto visto = AlAbrirseModal([&](QWidget* w) {
    auto* d = qobject_cast<QFileDialog*>(w);
    ASSERT_NE(d, nullptr);
    titulo = d->windowTitle();
    d->selectFile(ruta);
    GuardarCaptura(&m(), "visor_contactos_filtro");
    QMetaObject::invokeMethod(d, "accept");
  });
  m().BExportarContactos->click();
  EXPECT_TRUE(*visto);
  EXPECT_EQ(titulo, "Exportar contactos");
  QFile f(ruta);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const QByteArray bytes = f.readAll();
  // The file starts with the UTF-8 byte order mark, and the lines are split after those 3 bytes.
  EXPECT_TRUE(bytes.startsWith("\xEF\xBB\xBF"));
  const QString texto = QString::fromUtf8(bytes.mid(3));
  const QStringList lineas = texto.split("\r\n");
  // The pieces are the header, two rows, and an empty piece after the final CRLF.
  ASSERT_EQ(lineas.size(), 4) << texto.toStdString();
  EXPECT_EQ(lineas[0], "H. recibido;Puerto;Terminal;Teléfono;H. enviado;Intentos");
  // A telephone that starts with + gets a leading apostrophe. The empty WEB leaves an empty field.
  EXPECT_EQ(lineas[1], fh(1) + ";COM10;600100210;'+34668678906;;0");
  EXPECT_EQ(lineas[2], fh(2) + ";COM10;600100210;(número oculto);;10");
  EXPECT_EQ(lineas[3], "");

  // The formula-looking telephone, exported whole: quoted, and as text.
  m().filtro_contactos->setText("COM4");
  QString error;
  ASSERT_TRUE(m().ExportarContactos(ruta, error)) << error.toStdString();
  f.close();
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_TRUE(QString::fromUtf8(f.readAll()).contains(";COM4;600100204;\"'=2+5;x\";;0\r\n"));
  QFile::remove(ruta);

  // Coverage as a bar in the terminals grid; screenshot of both panes.
  m().filtro_contactos->clear();
  // Rows shown again after a filter fit their columns too.
  const int c_puerto = TListaContactos::ColumnaVisible(TListaContactos::kPuerto);
  // The port column is wider than the text "COM10" once all rows show again.
  EXPECT_GT(m().contactos->columnWidth(c_puerto), m().contactos->fontMetrics().horizontalAdvance("COM10"));
  {
    const QRect celda = m().terminales->visualRect(
        m().terminales->model()->index(m().Terminales().FilaDe("COM4"), TTablaTerminales::kCobertura));
    QApplication::processEvents();
    const QImage imagen = m().terminales->viewport()->grab(celda).toImage();
    const QImage vacia = m().terminales->viewport()->grab(m().terminales->visualRect(
        m().terminales->model()->index(m().Terminales().FilaDe("COM3"), TTablaTerminales::kCobertura))).toImage();
    // The pixel checks run only on an X server. There, COM4's bar fills more than a fifth of its
    // cell, and COM3, with no coverage, draws none.
    if (EnServidorX()) {
      EXPECT_GT(PixelesDeColor(imagen), celda.width() * celda.height() / 5) << "a filled bar";
      EXPECT_EQ(PixelesDeColor(vacia), 0) << "no coverage reported: no bar";
    }
  }
  EXPECT_EQ(m().Terminales().data(m().Terminales().index(m().Terminales().FilaDe("COM4"),
                                                         TTablaTerminales::kCobertura),
                                      Qt::DisplayRole)
                .toString(),
            "71 %");
  GuardarCaptura(&m(), "visor_terminales_cobertura");

  // A stopped service: no list, no last calls.
  m().UDPUDPRead("127.0.0.1", "0|servicio|detenido");
  EXPECT_FALSE(m().filtro_contactos->isEnabled());
  EXPECT_FALSE(m().BExportarContactos->isEnabled());
}

// The chart's points are the list's rows: each call's time and terminal, and
// the platform's acceptance time of those uploaded.
TEST_F(ListaContactos, PuntosDelGrafico) {
  // Ids 1 and 3 have an IDWEB, so their WEB is the insert's moment, 5 and 125 minutes after their
  // FH. That is 300 and 7500 seconds, checked within 5 seconds.
  base_->InsertarEn(1, 5, "COM3", "600111222", "700000001", 0, "777");
  // Id 2 has no IDWEB, so its point has no acceptance time.
  base_->InsertarEn(2, 65, "COM10", "600100210", "+34668678906");
  base_->InsertarEn(3, 125, "COM3", "600111222", "", 2, "778");
  m().show();
  Iniciar();
  auto& l = m().Contactos();
  ASSERT_TRUE(l.Abierta());
  EXPECT_TRUE(m().BGraficoContactos->isEnabled());
  const std::vector<TPuntoLlamada> puntos = PuntosDeLista(l);
  ASSERT_EQ(puntos.size(), 3u);
  struct TEsperado {
    QString terminal;
    std::optional<int> espera_min;  // WEB is the insert's moment: FH lies that many minutes before
  };
  // Newest first, as the list reads them.
  const std::vector<TEsperado> esperado = {{"600111222", 5}, {"600100210", std::nullopt}, {"600111222", 125}};
  for (size_t i = 0; i < puntos.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(puntos[i].fh.isValid());
    EXPECT_EQ(puntos[i].terminal, esperado[i].terminal);
    ASSERT_EQ(puntos[i].enviada.has_value(), esperado[i].espera_min.has_value());
    if (esperado[i].espera_min) {
      EXPECT_NEAR(puntos[i].fh.secsTo(*puntos[i].enviada), *esperado[i].espera_min * 60, 5);
    }
  }
  // Each terminal appears once: 600100210 comes ahead of 600111222, even though the newest point
  // belongs to 600111222.
  EXPECT_EQ(TerminalesDe(puntos), (QStringList{"600100210", "600111222"}));
}
