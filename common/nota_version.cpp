#include "common/nota_version.h"

// GCC gives sections whose name begins with ".note" the type SHT_NOTE.
__attribute__((section(".note.orbanza.version"), used, aligned(4)))
const TNotaVersion nota_version_orbanza = {
    sizeof(kNombreNotaVersion), 4 * sizeof(uint16_t), kTipoNotaVersion, "Orbanza",
    {NIMBO_V_MAJOR, NIMBO_V_MINOR, NIMBO_V_RELEASE, NIMBO_V_BUILD}};
