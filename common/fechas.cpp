/*
 * Formats instants by breaking them into calendar fields and milliseconds, in local time or UTC,
 * then walking a pattern in which runs of letters become zero-padded or plain numbers. NumeroDia
 * counts local calendar days from the same fields, so its result steps at local midnight.
 */
#include "common/fechas.h"

#include <cctype>
#include <cstdio>
#include <ctime>

namespace {

struct TPartes {
  std::tm tm{};
  int milis = 0;
};

TPartes Descomponer(TInstante t, bool utc) {
  using namespace std::chrono;
  TPartes p;
  auto s = time_point_cast<seconds>(t);
  // time_point_cast truncates toward zero: for half a second before the epoch it gives 0, which is
  // after t, so s becomes -1 and milis 500, keeping milis within 0..999.
  if (s > t) s -= seconds(1);  // floor for instants before 1970
  p.milis = static_cast<int>(duration_cast<milliseconds>(t - s).count());
  const std::time_t tt = system_clock::to_time_t(s);
  if (utc)
    gmtime_r(&tt, &p.tm);
  else
    localtime_r(&tt, &p.tm);
  return p;
}

std::string Numero(int v, int cifras) {
  char b[16];
  // Pads to at least `cifras` digits: Numero(42, 3) gives "042", and wider values are written
  // whole.
  std::snprintf(b, sizeof b, "%0*d", cifras, v);
  return b;
}

// Length of the case-insensitive run of one letter starting at i; it is always at least 1.
size_t Repeticiones(const std::string& s, size_t i) {
  size_t n = 1;
  const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(s[i])));
  while (i + n < s.size() &&
         std::tolower(static_cast<unsigned char>(s[i + n])) == c)
    ++n;
  return n;
}

std::string Formatear(const std::string& patron, const TPartes& p) {
  std::string r;
  // Literal characters do not clear this flag, so in "hh:mm" the ':' leaves it set and "mm" reads
  // as minutes.
  bool tras_hora = false;  // "m" right after an hour token means minutes
  for (size_t i = 0; i < patron.size();) {
    const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(patron[i])));
    const size_t n = Repeticiones(patron, i);
    switch (c) {
      case 'y':
        // The whole run of y is consumed: four or more give the full year, fewer give its last two
        // digits.
        if (n >= 4) r += Numero(p.tm.tm_year + 1900, 4);
        else r += Numero((p.tm.tm_year + 1900) % 100, 2);
        tras_hora = false;
        i += n;
        break;
      case 'm':
        if (tras_hora) r += n >= 2 ? Numero(p.tm.tm_min, 2) : std::to_string(p.tm.tm_min);
        else r += n >= 2 ? Numero(p.tm.tm_mon + 1, 2) : std::to_string(p.tm.tm_mon + 1);
        tras_hora = false;
        // A longer run is cut at the token's width and the rest is read as another token: "mmm"
        // gives a two-digit month, then a one-digit one.
        i += n >= 2 ? 2 : 1;
        break;
      case 'd':
        r += n >= 2 ? Numero(p.tm.tm_mday, 2) : std::to_string(p.tm.tm_mday);
        tras_hora = false;
        i += n >= 2 ? 2 : 1;
        break;
      case 'h':
        r += n >= 2 ? Numero(p.tm.tm_hour, 2) : std::to_string(p.tm.tm_hour);
        tras_hora = true;
        i += n >= 2 ? 2 : 1;
        break;
      case 'n':
        r += n >= 2 ? Numero(p.tm.tm_min, 2) : std::to_string(p.tm.tm_min);
        tras_hora = false;
        i += n >= 2 ? 2 : 1;
        break;
      case 's':
        r += n >= 2 ? Numero(p.tm.tm_sec, 2) : std::to_string(p.tm.tm_sec);
        tras_hora = false;
        i += n >= 2 ? 2 : 1;
        break;
      case 'z':
        // "z" gives milliseconds unpadded and "zzz" gives three digits, so 42 ms becomes "42" or
        // "042".
        r += n >= 3 ? Numero(p.milis, 3) : std::to_string(p.milis);
        tras_hora = false;
        i += n >= 3 ? 3 : 1;
        break;
      default:
        // Any other character, letter or not, is copied as it is.
        r += patron[i];
        ++i;
        break;
    }
  }
  return r;
}

}  // namespace

std::string FormatearFecha(const std::string& patron, TInstante t) {
  return Formatear(patron, Descomponer(t, false));
}

std::string FormatearFechaUTC(const std::string& patron, TInstante t) {
  return Formatear(patron, Descomponer(t, true));
}

int32_t NumeroDia(TInstante t) {
  const TPartes p = Descomponer(t, false);
  std::tm tm = p.tm;
  // Days from the civil date (Howard Hinnant's algorithm), independent of DST.
  int y = tm.tm_year + 1900;
  const unsigned m = static_cast<unsigned>(tm.tm_mon + 1);
  const unsigned d = static_cast<unsigned>(tm.tm_mday);
  // Counting years from March puts February, with its leap day, at the end of each year.
  y -= m <= 2;
  const int era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For the epoch's first day, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080, so 584388 +
  // 135080 - 719468 gives 0.
  return era * 146097 + static_cast<int32_t>(doe) - 719468;
}
