#pragma once
// Single-key access to an INI file, each read or write atomic within the
// process. Every read looks at the file (one stat) and loads it again when
// it has changed since it was last loaded, or changed within the last two
// seconds, so a change made by hand or by another thread is seen at the next
// call; a file nobody touches is not read again. Section and key names
// match without regard to letter case; files are UTF-8.
#include <optional>
#include <stdexcept>
#include <string>

class EErrorConfig : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TFicheroIni {
 public:
  explicit TFicheroIni(std::string ruta) : ruta_(std::move(ruta)) {}

  const std::string& ruta() const { return ruta_; }

  // The stored text, or nothing when the key (or the file) is missing.
  // Raises EErrorConfig when an existing file cannot be read.
  std::optional<std::string> Leer(const std::string& seccion, const std::string& clave) const;

  // Writes one key. A carriage return or line feed in the value becomes a
  // blank, so no value can start a new key or section. Raises EErrorConfig
  // when the file cannot be written (the file keeps its previous content).
  void Escribir(const std::string& seccion, const std::string& clave, const std::string& valor) const;

  // Reads a key, writing it with the default first when it is missing.
  std::string LeerOEscribir(const std::string& seccion, const std::string& clave,
                            const std::string& defecto) const;

  // Integers: a missing, empty or non-integer value reads as the default.
  int LeerEntero(const std::string& seccion, const std::string& clave, int defecto) const;
  // Booleans: true when the value is an integer other than 0.
  bool LeerBool(const std::string& seccion, const std::string& clave, bool defecto) const;

 private:
  std::string ruta_;
};
