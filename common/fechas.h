#pragma once
// Date-time texts in the patterns the system writes: "yyyy-mm-dd" for file
// names, "hh:mm:ss" for log lines, "d.m.yyyy HH:nn:ss.zzz" for the database,
// "dd/mm/yy HH:nn" for e-mails ... Tokens: yyyy yy (year), m mm (month, or
// minutes right after an hour), d dd (day), h hh H HH (hour 00-23), n nn
// (minutes), s ss (seconds), z zzz (milliseconds). Anything else is literal;
// "/" and ":" are written as they are (the separators of a Linux system).
#include <cstdint>
#include <string>

#include "common/reloj.h"

std::string FormatearFecha(const std::string& patron, TInstante t);     // local time
std::string FormatearFechaUTC(const std::string& patron, TInstante t);  // UTC

// Whole local days since 1970-01-01: changes at local midnight.
int32_t NumeroDia(TInstante t);
