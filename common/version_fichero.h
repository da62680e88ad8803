#pragma once
#include <string>

// Version "major.minor.release" of an executable, read from its version note;
// the empty text when the file cannot be read or carries no note.
std::string VersionFichero(const std::string& ruta);

// The full version "major.minor.release.build", or empty.
std::string VersionFicheroCompleta(const std::string& ruta);
