/*
 * These are serial port speed helpers over the Linux termios2 interface. VelocidadDeTabla maps a
 * baud rate to its standard B code. FijarVelocidadLibre sets any integer rate through BOTHER and
 * reports the rate the driver actually kept, and VelocidadActual reads the current output rate.
 * AvisoVelocidad turns the error and kept rate from FijarVelocidadLibre into a Spanish warning, or
 * an empty string.
 */
#include "service/serie/velocidad_serie.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

// Returns 0 for any rate outside the eleven listed, so a caller can tell a standard rate from one
// that needs BOTHER.
unsigned VelocidadDeTabla(int baudios) {
  switch (baudios) {
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 921600: return B921600;
    default: return 0;
  }
}

// Returns 0 or an errno value. obtenida stays 0 unless the final read-back succeeds.
int FijarVelocidadLibre(int fd, int baudios, int& obtenida) {
  obtenida = 0;
  if (baudios <= 0) return EINVAL;
  termios2 t{};
  if (ioctl(fd, TCGETS2, &t) != 0) return errno;
  // The input speed field sits IBSHIFT bits above the output one. Clearing both fields and setting
  // BOTHER in each makes the driver take c_ispeed and c_ospeed as plain numbers.
  t.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
  t.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
  t.c_ispeed = static_cast<speed_t>(baudios);
  t.c_ospeed = static_cast<speed_t>(baudios);
  if (ioctl(fd, TCSETS2, &t) != 0) return errno;
  // A driver rounds to what its clock can divide, or keeps its old rate.
  termios2 leida{};
  if (ioctl(fd, TCGETS2, &leida) != 0) return errno;
  // Only the output rate is reported; the input rate was set to the same value.
  obtenida = static_cast<int>(leida.c_ospeed);
  return 0;
}

int VelocidadActual(int fd) {
  termios2 t{};
  // -1 marks a failed ioctl, for example on a descriptor that is not a tty.
  if (ioctl(fd, TCGETS2, &t) != 0) return -1;
  return static_cast<int>(t.c_ospeed);
}

std::string AvisoVelocidad(int pedida, int error, int obtenida) {
  const std::string n = std::to_string(pedida);
  if (error != 0)
    return "El controlador del puerto no admite la velocidad de " + n +
           " baudios (comm_baudios): " + std::strerror(error);
  // A UART tolerates about 2 % between the two ends; closer than that the
  // driver's rounding is not worth a line.
  if (std::abs(obtenida - pedida) * 50 > pedida)
    return "El controlador del puerto funciona a " + std::to_string(obtenida) +
           " baudios en lugar de los " + n + " de comm_baudios";
  return "";
}
