#pragma once
// The AT channel of one modem: it owns the serial transport and the line
// assembler, writes each command line in one call, drains what the modem
// sends and runs one command/answer exchange at a time, returning the answer
// as a value (V.250 5.7: information lines, then one final result).
//
// Unsolicited lines never land in an answer: RING, "Call Ready" and the
// message prompt are handed to the owner's handler the moment they are read,
// whichever exchange is running. Trouble with the line (error flags, a
// device gone) is reported the same way; the owner decides what follows.
//
// No thread and no lock of its own: the owner (the modem) calls it under the
// modem's line lock, so two exchanges never interleave on one port.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/reloj.h"
#include "service/serie/lineas_at.h"
#include "service/serie/puerto_serie.h"

// What one AT exchange read: whether the awaited final result came, the last
// line (the final result, or what stood in its place) and the information
// lines before it (CR LF between them).
struct TRespuestaAT {
  bool ok = false;
  std::string final;
  std::string info;
  explicit operator bool() const { return ok; }
};

// Which assembler the received bytes go to.
enum class TModoLinea {
  respuestas,  // answers to commands (TratarByteAT)
  listado,     // a short-message listing in text mode (TratarByteListado)
  descartar,   // a refused modem: bytes are read and dropped
};

// What went wrong with the line while it was drained.
enum class TFalloLinea {
  error_linea,     // line error flags, or the queue could not be asked: the port must be closed
  puerto_perdido,  // the device went away under the open port (unplugged)
};

class TCanalAT {
 public:
  // What the channel tells and asks its owner. Every member must be set.
  struct TEnlace {
    std::function<void(const std::string&)> log;       // one line of the modem's log
    std::function<void(TNoSolicitada)> no_solicitada;  // RING, "Call Ready", the prompt
    // A line error comes already logged; a lost device is the owner's to say.
    std::function<void(TFalloLinea)> fallo;
    std::function<TModoLinea()> modo;  // read before every chunk
    std::function<bool()> cancelado;   // the owner stops: nothing waits any more
  };

  TCanalAT(std::unique_ptr<TPuertoSerie> puerto, TReloj& reloj, TEnlace enlace);

  // debug: every line sent and received goes to the log. retardo_at: how
  // long an exchange waits for its answer, in ms (the one time-out of every
  // command).
  void Ajustar(bool debug, int retardo_at);

  bool Existe(const std::string& nombre);
  // Opens the port and restarts the assembler between lines.
  bool Abrir(const std::string& nombre, int baudios);
  std::string AvisoApertura() const;
  std::string OtrosEnElPuerto() const;
  void Cerrar();
  bool Abierto() const;

  // Reads whatever the line holds into the assembler. A line error or a
  // lost device is handed to `fallo`.
  void Drenar();
  // Writes the text (ISO 8859-1 on the wire) in one call. False when not
  // all of it was written.
  bool EnviarLinea(const std::string& texto);
  // One exchange: writes the command and CR, waits up to retardo_at ms for
  // `esperado` ("*": any answer; "": none, found at the first look) and
  // returns what the modem answered. `vaciar` drains stale input first.
  TRespuestaAT Intercambio(const std::string& comando, const std::string& esperado, bool vaciar = true);
  // One probe of a freshly opened port: "AT" written, and after `espera`
  // whether the last line read is "OK".
  bool Sondear(milliseconds espera);

  // The transport's status side, for the modem's checks and its DTR reset.
  bool EstadoCola(uint32_t& errores, int& en_cola);
  bool Perdido() const;
  bool LeerLineas(TLineasModem& l, bool& sin_soporte);
  bool FijarDTR(bool activo);
  // What a sleeping thread can poll for input between exchanges, or -1.
  // Called without the modem's lock.
  int DescriptorEntrada() const;

 private:
  void Asimilar(const unsigned char* bytes, int n, TModoLinea modo);
  void AnotarRX();

  std::unique_ptr<TPuertoSerie> puerto_;
  TReloj& reloj_;
  TEnlace enlace_;
  TEntradaSerie entrada_;
  bool debug_ = false;
  int retardo_at_ = 550;
};
