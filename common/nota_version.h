#pragma once
// Layout of the version note that every executable of the system carries
// (compiled in by nimbo_version_note() in CMake). The note lives in an ELF
// section of type SHT_NOTE so that VersionFichero can read it from the file.
#include <cstdint>

constexpr char kNombreNotaVersion[] = "Orbanza";  // 7 characters + NUL = 8 bytes
constexpr uint32_t kTipoNotaVersion = 0x4F52424E;  // "ORBN"

struct TNotaVersion {
  uint32_t namesz;
  uint32_t descsz;
  uint32_t type;
  char name[8];
  uint16_t version[4];  // major, minor, release, build
};
