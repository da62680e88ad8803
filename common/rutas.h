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

// What a stat of the file says of its contents (inode, size, times of the
// last change, to the nanosecond): it differs after every write, and reading
// it costs one system call and no open. Empty when the file cannot be
// looked at, which callers take as "may have changed". The file system keeps
// its times to its own clock tick (a few milliseconds): a write of the same
// size within the tick of the one before may leave the fingerprint as it was.
std::string HuellaFichero(const std::string& ruta);
