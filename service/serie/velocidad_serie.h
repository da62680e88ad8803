#pragma once
// Bit rates outside the termios table (14400, 28800, 250000 ...): Linux takes
// any rate through termios2 with BOTHER. Kept in a unit of its own because
// the kernel's termios2 header cannot live beside <termios.h>.
#include <string>

// The rate as a speed_t constant of the termios table, or 0 when it has none.
unsigned VelocidadDeTabla(int baudios);

// Sets `baudios` on an open terminal through termios2 and reads back the
// rate the driver took. 0 on success (then `obtenida` holds it), else the
// errno of the refusal.
int FijarVelocidadLibre(int fd, int baudios, int& obtenida);

// The output rate the terminal is set to (termios2), or -1.
int VelocidadActual(int fd);

// What the log says about a rate the driver did not take as asked (empty when
// it did): refused outright (error != 0), or adjusted to another rate.
std::string AvisoVelocidad(int pedida, int error, int obtenida);
