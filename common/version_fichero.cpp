/*
 * Reads a program's version from an ELF note. BuscarNota checks the ELF magic, lists the note
 * sections through the 32- or 64-bit header layout, then walks each section's notes until one
 * matches the type, name and size of the version note. The two public functions format its four
 * values.
 */
#include "common/version_fichero.h"

#include <elf.h>

#include <cstring>
#include <fstream>
#include <vector>

#include "common/nota_version.h"

namespace {

bool Leer(std::ifstream& f, uint64_t pos, void* dst, size_t n) {
  f.seekg(static_cast<std::streamoff>(pos));
  f.read(static_cast<char*>(dst), static_cast<std::streamsize>(n));
  // Succeeds only when all n bytes at the absolute offset pos could be read.
  return static_cast<size_t>(f.gcount()) == n;
}

struct TSeccion {
  uint64_t offset, size;
};

// Offsets and sizes of the file's SHT_NOTE sections.
template <typename Ehdr, typename Shdr>
std::vector<TSeccion> SeccionesNota(std::ifstream& f) {
  std::vector<TSeccion> r;
  Ehdr eh;
  if (!Leer(f, 0, &eh, sizeof eh)) return r;
  // A header whose section entry size differs from the struct in use, or whose section count is
  // implausible, gives no sections.
  if (eh.e_shentsize != sizeof(Shdr) || eh.e_shnum == 0 || eh.e_shnum > 4096) return r;
  for (unsigned i = 0; i < eh.e_shnum; ++i) {
    Shdr sh;
    if (!Leer(f, eh.e_shoff + uint64_t{i} * sizeof(Shdr), &sh, sizeof sh)) return r;
    if (sh.sh_type == SHT_NOTE && sh.sh_size < (1u << 20)) r.push_back({sh.sh_offset, sh.sh_size});
  }
  return r;
}

bool BuscarNota(const std::string& ruta, uint16_t v[4]) {
  std::ifstream f(ruta, std::ios::binary);
  if (!f) return false;
  unsigned char ident[EI_NIDENT];
  if (!Leer(f, 0, ident, sizeof ident) || std::memcmp(ident, ELFMAG, SELFMAG) != 0) return false;
  std::vector<TSeccion> secciones;
  // Any other ELF class leaves the list empty, so the result is false.
  if (ident[EI_CLASS] == ELFCLASS64)
    secciones = SeccionesNota<Elf64_Ehdr, Elf64_Shdr>(f);
  else if (ident[EI_CLASS] == ELFCLASS32)
    secciones = SeccionesNota<Elf32_Ehdr, Elf32_Shdr>(f);
  for (const TSeccion& s : secciones) {
    std::vector<char> datos(s.size);
    if (!Leer(f, s.offset, datos.data(), datos.size())) continue;
    // Notes: namesz, descsz, type, then name and desc, each padded to 4 bytes.
    size_t p = 0;
    while (p + 12 <= datos.size()) {
      uint32_t cab[3];
      std::memcpy(cab, datos.data() + p, 12);
      // Lengths are rounded up to 4: a namesz of 5 takes 8 bytes.
      const size_t nombre = (cab[0] + 3u) & ~3u, desc = (cab[1] + 3u) & ~3u;
      if (p + 12 + nombre + desc > datos.size()) break;
      // The descriptor must be exactly four 16-bit values; the first match wins.
      if (cab[2] == kTipoNotaVersion && cab[0] == sizeof(kNombreNotaVersion) &&
          std::memcmp(datos.data() + p + 12, kNombreNotaVersion, sizeof(kNombreNotaVersion)) == 0 &&
          cab[1] == 4 * sizeof(uint16_t)) {
        std::memcpy(v, datos.data() + p + 12 + nombre, 4 * sizeof(uint16_t));
        return true;
      }
      p += 12 + nombre + desc;
    }
  }
  return false;
}

}  // namespace

std::string VersionFichero(const std::string& ruta) {
  uint16_t v[4];
  if (!BuscarNota(ruta, v)) return "";
  // Only the first three values: {2,5,1,40} gives "2.5.1".
  return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]);
}

std::string VersionFicheroCompleta(const std::string& ruta) {
  uint16_t v[4];
  if (!BuscarNota(ruta, v)) return "";
  return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]) + "." +
         std::to_string(v[3]);
}
