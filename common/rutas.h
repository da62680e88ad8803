#pragma once
#include <string>

// Full path of the running executable (/proc/self/exe).
std::string RutaEjecutable();

// Folder of the running executable, with one trailing "/".
std::string CarpetaPrograma();

// The path with the extension of its file name replaced (or added when it has
// none): CambiarExtension("/opt/x/_OrbServNimbo", ".ini") -> "/opt/x/_OrbServNimbo.ini".
std::string CambiarExtension(const std::string& ruta, const std::string& extension);

// Debug mode: a file with the executable's name and the extension ".dpr"
// lies beside it (a development tree).
bool ModoDepuracion();
bool ModoDepuracion(const std::string& ruta_ejecutable);

bool ExisteFichero(const std::string& ruta);

// Where the service keeps its files. A copy run by hand (--install,
// scripts/run, the tests) keeps everything in its installation folder, the
// executable's. Installed by the package, with the executable in /usr/sbin
// (the monitor's in /usr/bin), each kind of file goes to Debian's place:
// what the operator writes (despliegue.ini, the serial-port map) in
// /etc/orbanza-nimbo; what the service itself rewrites (its settings file,
// the call store and its journal) in /var/lib/orbanza-nimbo; the logs in
// /var/log/orbanza-nimbo. Nothing is written under /usr.
struct TCarpetasServicio {
  std::string configuracion;  // despliegue.ini, ending in "/"
  std::string datos;          // _OrbServNimbo.ini, data.fdb, the journal, ending in "/"
  std::string logs;           // the daily log files, ending in "/"
  std::string mapa;           // the serial-port map, no trailing "/"
  bool sistema = false;       // the package's places
};

// The places of the service whose executable is ruta_exe_servicio (the
// service's own, or the one a monitor was told about).
TCarpetasServicio CarpetasServicio(const std::string& ruta_exe_servicio);

// The logs folder of the service whose call store lies in carpeta_datos
// (ending in "/"): what a monitor on the same computer opens.
std::string CarpetaLogsDeDatos(const std::string& carpeta_datos);

// The package's folders for the service's files.
inline constexpr const char* kCarpetaConfiguracionSistema = "/etc/orbanza-nimbo/";
inline constexpr const char* kCarpetaDatosSistema = "/var/lib/orbanza-nimbo/";
inline constexpr const char* kCarpetaLogsSistema = "/var/log/orbanza-nimbo/";

// What a stat of the file says of its contents (inode, size, times of the
// last change, to the nanosecond): it differs after every write, and reading
// it costs one system call and no open. Empty when the file cannot be
// looked at, which callers take as "may have changed". The file system keeps
// its times to its own clock tick (a few milliseconds): a write of the same
// size within the tick of the one before may leave the fingerprint as it was.
std::string HuellaFichero(const std::string& ruta);
