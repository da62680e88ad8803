// The monitor's call list over 50,000 records through a Firebird server on
// this machine: opening it (first block), re-running it in place (a
// "refresco"), and fetching every row as a scroll to the bottom does. The
// server is the tests' own: run it under scripts/firebird-pruebas (which
// names it in NIMBO_FB_PUERTO); the database is made in /tmp with isql-fb.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <QApplication>
#include <QDir>
#include <QProcess>
#include <QSettings>

#include <cstdio>
#include <cstdlib>

#include "monitor/main/contactos.h"

namespace {

// Used both to fill the table and to check that a full scroll loaded every row.
constexpr int kFilas = 50000;

QString Password() {
  QSettings ini(NIMBO_DESPLIEGUE_PRUEBAS, QSettings::IniFormat);
  // Reads the password from the test deployment file. The result is empty if the key is absent.
  return ini.value("firebird/password").toString();
}

// The server as the monitor's configuration names it: "localhost/<port>".
QString Servidor() { return "localhost/" + qEnvironmentVariable("NIMBO_FB_PUERTO"); }

QString Ruta() { return QDir::tempPath() + "/bench_visor/data.fdb"; }

// Feeds the script to isql-fb on standard input. Without sobre_base no database is named, because
// CREATE DATABASE names its own. Success needs exit code 0 and nothing written to standard error,
// waiting at most 120 s.
bool Isql(const QString& guion, bool sobre_base) {
  QProcess p;
  QStringList args{"-q", "-user", "SYSDBA", "-password", Password()};
  if (sobre_base) args << Servidor() + ":" + Ruta();
  p.start("isql-fb", args);
  p.waitForStarted();
  p.write(guion.toUtf8());
  p.closeWriteChannel();
  p.waitForFinished(120000);
  return p.exitCode() == 0 && p.readAllStandardError().isEmpty();
}

// Recreates the directory from scratch and makes it writable by all users.
bool CrearBase() {
  const QString dir = QDir::tempPath() + "/bench_visor";
  QDir(dir).removeRecursively();
  QDir().mkpath(dir);
  ::chmod(dir.toLocal8Bit().constData(), 0777);
  // The second script runs only if creation succeeded. It inserts kFilas rows where row i is
  // stamped i seconds before now, so row 0 is the newest, and INTENTOS is i mod 12, so row 25 gets
  // 1.
  return Isql("CREATE DATABASE '" + Servidor() + ":" + Ruta() +
                  "' PAGE_SIZE 8192 DEFAULT CHARACTER SET ISO8859_1;\n"
                  "CREATE TABLE CONTACTOS (ID BIGINT NOT NULL, FH TIMESTAMP DEFAULT CURRENT_TIMESTAMP NOT NULL, "
                  "PUERTO VARCHAR(5) DEFAULT NULL, TER VARCHAR(20) NOT NULL, TEL VARCHAR(20) NOT NULL, UTC "
                  "INTEGER DEFAULT 0 NOT NULL, WEB TIMESTAMP DEFAULT NULL, IDWEB BIGINT DEFAULT NULL, INTENTOS "
                  "INTEGER DEFAULT 0 NOT NULL, CONSTRAINT PK_CONTACTOS PRIMARY KEY (ID));\n"
                  "CREATE INDEX IDX_CONTACTOS ON CONTACTOS (FH,TER,TEL);\nCOMMIT;\n",
              false) &&
         Isql(QString("SET TERM ^;\nEXECUTE BLOCK AS DECLARE i INTEGER = 0; BEGIN WHILE (i < %1) DO BEGIN "
                      "INSERT INTO CONTACTOS (ID, FH, PUERTO, TER, TEL, INTENTOS) VALUES (:i, "
                      "DATEADD(-:i SECOND TO CURRENT_TIMESTAMP), 'COM3', '600111222', '700', MOD(:i, 12)); "
                      "i = i + 1; END END^\nSET TERM ;^\nCOMMIT;\n")
                  .arg(kFilas),
              true);
}

TCadenaConexion Cadena() { return *CadenaConexionVisor(Servidor(), Ruta(), Password()); }

// What a view shows of one screenful of rows: every role of every cell.
void LeerPantalla(TListaContactos& l, int desde) {
  // Reads up to 20 rows starting at desde, stopping at rowCount. DoNotOptimize keeps every data
  // call in the timing.
  for (int f = desde; f < desde + 20 && f < l.rowCount(); ++f)
    for (int c = 0; c < TListaContactos::kColumnas; ++c)
      for (int rol : {Qt::DisplayRole, Qt::BackgroundRole, Qt::ForegroundRole})
        benchmark::DoNotOptimize(l.data(l.index(f, c), rol));
}

void BM_AbrirLista(benchmark::State& s) {
  // Each iteration builds and opens a new list, so the opening query and the first screen are
  // timed together.
  for (auto _ : s) {
    TListaContactos l([] { return 10; });
    QString error;
    if (!l.Abrir(Cadena(), 24, error)) s.SkipWithError(error.toLocal8Bit().constData());
    LeerPantalla(l, 0);
  }
}
BENCHMARK(BM_AbrirLista)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_ReleerEnSitio(benchmark::State& s) {
  TListaContactos l([] { return 10; });
  QString error;
  // The list is opened once outside the loop, so only Releer and the screen read are timed.
  if (!l.Abrir(Cadena(), 24, error)) s.SkipWithError(error.toLocal8Bit().constData());
  for (auto _ : s) {
    if (!l.Releer(24, error)) s.SkipWithError(error.toLocal8Bit().constData());
    LeerPantalla(l, 0);
  }
}
BENCHMARK(BM_ReleerEnSitio)->Unit(benchmark::kMillisecond)->Iterations(20);

// Fetches until the model has no more rows, requires all 50,000, then reads rows 49,980 to 49,999.
void BM_HastaLaUltimaFila(benchmark::State& s) {
  for (auto _ : s) {
    TListaContactos l([] { return 10; });
    QString error;
    if (!l.Abrir(Cadena(), 24, error)) s.SkipWithError(error.toLocal8Bit().constData());
    while (l.canFetchMore()) l.fetchMore();
    if (l.rowCount() != kFilas) s.SkipWithError("rows missing");
    LeerPantalla(l, kFilas - 20);
  }
}
BENCHMARK(BM_HastaLaUltimaFila)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  // The zero argument keeps any platform the caller already set. Offscreen needs no display.
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  // The port variable must parse as a positive integer.
  if (qEnvironmentVariableIntValue("NIMBO_FB_PUERTO") <= 0) {
    std::fprintf(stderr, "sin servidor Firebird de pruebas: scripts/firebird-pruebas %s\n", argv[0]);
    return 1;
  }
  if (!CrearBase()) {
    std::fprintf(stderr, "no se pudo crear la base de prueba (¿se ejecutó con scripts/firebird-pruebas?)\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The temporary database is removed only when the run reaches this point.
  QDir(QDir::tempPath() + "/bench_visor").removeRecursively();
  return 0;
}
