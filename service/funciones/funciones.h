#pragma once
// Facts about this computer and the running program.
#include <stdexcept>
#include <string>
#include <vector>

#include "common/datos_red.h"
#include "common/reloj.h"
#include "common/rutas.h"
#include "common/version_fichero.h"

class EErrorConversion : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The computer's serial ports, from the port map folder: each entry is a
// symbolic link named after the port (COM3 -> /dev/ttyUSB0). Entries whose
// name does not hold "COM" or "Device", entries whose device is gone, and
// COM1, are left out. The result is sorted by number for numbers up to 99
// (COM2, COM10, COM100, COM11 ...). An entry that does not lead to a terminal
// (a link to /dev/null, a plain file) is no port either. A name whose text
// after "COM" is not a number raises EErrorConversion, or, when `no_validos`
// is given, is left out of the list and put there instead, so that one stray
// entry (COM9.bak, COMX, Device0) does not keep every other modem offline.
// Everything in the service reads the list in that second form.
void ListaPuertosSerie(std::vector<std::string>& lista, const std::string& carpeta_mapa,
                       std::vector<std::string>* no_validos = nullptr);
// The port an entry of the map folder stands for ("com03" -> "COM3"), or
// empty when its name is not COM and a number.
std::string NombrePuertoDeEntrada(const std::string& entrada);
// The map folder of the service: "serialcomm" beside the executable, or in
// /etc/orbanza-nimbo for the package (CarpetasServicio).
std::string CarpetaMapaSerie();

// Identity of the root file system as 8 upper-case hexadecimal digits: the low
// 32 bits of statvfs("/").f_fsid. "- error -" when the root cannot be
// examined, "00000000" when the query fails.
std::string CodigoInstalacion();
std::string CodigoInstalacion(const std::string& raiz);

// Offset of local time from UTC in whole hours: standard offset and daylight
// saving part each rounded to the nearest hour, halves to the even neighbour.
int DiferenciaUTC();
int DiferenciaUTC(TInstante t);
// The rounding rule, from offsets in minutes east of UTC.
int DiferenciaUTCMinutos(int minutos_estandar, int minutos_verano);

// Last modification time of a file (0 epoch when it does not exist).
TInstante FechaFichero(const std::string& ruta);

TInstante AhoraUTC(TReloj& reloj = RelojSistema());

// Signal quality 0..31 (32 = 100) as a percentage.
int PorcentajeCobertura(int n);
