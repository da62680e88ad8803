#pragma once
// The modem link's syntax layer: bytes in, answer lines out, no I/O at all.
// Received bytes are ISO 8859-1 (the modem is set to AT+CSCS="8859-1"), so
// every byte is one character; the fields hold the text as UTF-8.
#include <cstddef>
#include <string>

// Longest text kept in one field. Real answers are far shorter; a modem that
// sends noise for minutes between two exchanges must not grow them for ever.
// Past it a field keeps its newest half.
constexpr size_t kMaxCampoSerie = 16 * 1024;

// Receive state of one modem's line: the assembler's state and the answer
// fields that the exchange and its callers read.
struct TEntradaSerie {
  int estado = 0;        // state of the byte machine (0 between lines)
  std::string cad;       // last complete answer line
  std::string cad_ant;   // earlier lines of the current answer, CR LF between them
  std::string aux_cad;   // the line being received
  std::string rona;      // bytes outside any line (echo, noise)

  // Clears the four answer fields and restarts the machine between lines.
  void Vaciar();
};

// Lines a modem sends of its own accord, which belong to no command's answer.
enum class TNoSolicitada {
  ninguna,
  ring,        // V.250 6.3.4: an incoming call rings
  call_ready,  // SIMCOM: the modem has (re)started and takes calls
  prompt,      // 27.005 3.5.1: ">" of AT+CMGS, the modem waits for the message text
};

// Answers to commands: V.250 frames each result and information line as
// CR LF text CR LF. Echo (before ATE0) and noise carry no leading CR LF and
// land in `rona`. A RING or "Call Ready" line may come between or inside
// any answer: it is kept out of the answer fields and returned instead. A
// ">" inside a line is the message-text prompt of AT+CMGS, which comes
// without a line end, so it is taken at once: `cad` becomes ">" and the
// prompt is returned too. Every other byte returns `ninguna`.
TNoSolicitada TratarByteAT(TEntradaSerie& e, unsigned char b);

// Short-message listings (AT+CMGL in text mode): the header line and the
// message text come as separate lines, and the text may hold any character,
// so every line until the final "OK" is appended to `cad_ant` as it stands.
void TratarByteListado(TEntradaSerie& e, unsigned char b);
