/*
 * Parses simgsm's event log back into events for tests. LeerEventos reads the file line by line
 * and turns each well-formed line into a time point, a port and the remaining text as the event.
 */
#pragma once
// Reading simgsm's event log in tests: one line per event,
// "2024-05-01T10:00:00.123456Z COM3 RING 1".
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

namespace prueba_simgsm {

using Reloj = std::chrono::system_clock;

struct TEvento {
  Reloj::time_point t;
  std::string puerto, evento;
};

inline std::vector<TEvento> LeerEventos(const std::string& fichero) {
  std::vector<TEvento> r;
  std::ifstream f(fichero);
  std::string l;
  while (std::getline(f, l)) {
    std::tm tm{};
    int us = 0;
    char puerto[16] = {};
    int n = 0;
    // The return value counts the eight converted fields but not %n, so shorter or malformed lines
    // are skipped. n marks where the event text starts, past the blanks after the port, which
    // holds at most 15 characters.
    if (std::sscanf(l.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%6dZ %15s %n", &tm.tm_year, &tm.tm_mon,
                    &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &us, puerto, &n) < 8)
      continue;
    // struct tm counts years from 1900 and months from 0. timegm then reads the fields as UTC,
    // matching the Z stamp.
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    r.push_back({Reloj::from_time_t(timegm(&tm)) + std::chrono::microseconds(us), puerto,
                 l.substr(static_cast<size_t>(n))});
  }
  return r;
}

}  // namespace prueba_simgsm
