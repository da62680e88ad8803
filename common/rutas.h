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
