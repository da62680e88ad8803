#pragma once
// Small text helpers shared by both programs. Texts are UTF-8 in memory.
#include <string>
#include <vector>

// Upper case of the letters a to z only; every other byte stays as it is
// (accented letters keep their case).
std::string MayusculasAZ(const std::string& s);
std::string MinusculasAZ(const std::string& s);
// Upper case of a UTF-8 text for people to read (log lines): a to z and the
// accented letters of Latin-1 (á -> Á, ñ -> Ñ, ü -> Ü); every other byte,
// and a byte sequence that is not UTF-8, stays as it is.
std::string MayusculasTexto(const std::string& s);

// Removes blanks and control characters (bytes up to 32) from both ends.
std::string Recortar(const std::string& s);

// Splits at every separator, keeping empty fields ("a,,b" -> a, "", b; "" -> "").
std::vector<std::string> Partir(const std::string& s, char separador);

// Lines of a text as the log readers see them: a line ends at CR LF, at a
// lone CR or at a lone LF; a break at the very end opens no further line.
std::vector<std::string> PartirLineas(const std::string& s);

bool EsUtf8Valido(const std::string& s);

// Number of characters of a UTF-8 text (an invalid byte counts as one).
size_t LongitudCaracteres(const std::string& s);

// Seven-bit ASCII form of a UTF-8 text: every character outside ASCII, and
// every invalid byte, becomes "?".
std::string Utf8AAscii7(const std::string& s);

// Byte-for-character conversions between UTF-8 and ISO 8859-1 (the modems'
// character set). Characters outside Latin-1 become "?".
std::string Latin1AUtf8(const std::string& s);
std::string Utf8ALatin1(const std::string& s);

// Whole text is a decimal integer (optional sign) that fits in 32 bits.
bool LeerEntero(const std::string& s, int& valor);

// Control bytes shown as \r, \n, \t or \xNN so that a logged line can be
// read back exactly.
std::string EscaparControl(const std::string& s);
