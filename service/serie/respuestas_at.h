#pragma once
// Answer parsers of the modem link, one free function per answer, each over
// the text that the line assembler left in `cad_ant` (information lines,
// CR LF between them) or `cad` (final result). Positions follow the answers'
// fixed layouts of 3GPP TS 27.007 and the makers' manuals; where a maker
// departs from the standard the function says so.
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "service/serie/perfiles_fabricante.h"

// Raised when an answer lacks the fields its layout needs.
class EErrorRespuesta : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One call of the list of current calls (27.007 7.18):
//   +CLCC: <idx>,<dir>,<stat>,<mode>,<mpty>[,<number>,<type>[,<alpha>[,...]]]
// The values that have names in the standard are named here; a value the
// standard adds later is kept as its number.
enum class TDireccionLlamada : int {
  saliente = 0,  // mobile originated: this terminal dialled it
  entrante = 1,  // mobile terminated: someone calls this terminal
};
enum class TEstadoLlamada : int {
  activa = 0,
  retenida = 1,   // on hold (AT+CHLD=2)
  marcando = 2,   // outgoing, being set up
  alertando = 3,  // outgoing, ringing at the far end
  entrante = 4,   // incoming, ringing here, no other call in progress
  en_espera = 5,  // incoming while another call is up (call waiting)
};
enum class TModoLlamada : int {
  voz = 0,
  datos = 1,
  fax = 2,
  // 3 to 8 are the alternating and "followed by" voice/data/fax services.
  desconocido = 9,
};
struct TLlamadaCLCC {
  int indice = 0;  // <idx>: the number AT+CHLD=1x / 2x names the call by
  TDireccionLlamada direccion = TDireccionLlamada::entrante;
  TEstadoLlamada estado = TEstadoLlamada::entrante;
  TModoLlamada modo = TModoLlamada::voz;
  bool multiparte = false;  // <mpty>: part of a conference
  // Quotes removed, trimmed. Empty when the caller withheld it (type 128 or
  // 129 with an empty pair of quotes) or when the modem left the field out.
  std::string numero;
  // Type of address of 24.008 10.5.4.7: 129 national or unknown, 145
  // international ("+" in front), 128 and others for unknown numbering.
  // 0 when the field is missing (every real type has its top bit set).
  int tipo = 0;
  // <alpha>: the number's name in the modem's phone book, quotes removed;
  // empty when the modem gives none.
  std::string alfa;
};

// Every call of an AT+CLCC answer: the information lines joined by CR LF, as
// TRespuestaAT::info holds them, in the modem's order. Lines that are not
// +CLCC (a RING or a +CLIP that crossed the answer) are skipped. Fields may
// carry blanks around them, and the number may come without quotes (some
// firmwares drop them); fields after <alpha> (priority, CLI validity of
// later releases) are ignored. Raises EErrorRespuesta on a +CLCC line with
// fewer than five fields, a first five that are not numbers (direction and
// multiparty not 0 or 1), a type that is not a number or a quote left open.
std::vector<TLlamadaCLCC> AnalizarCLCC(const std::string& cad_ant);

// The call that is ringing at this terminal: the first incoming call in state
// "incoming" (4), or else the first call "waiting" (5); nullopt when no call
// rings (only outgoing, active or held calls).
std::optional<TLlamadaCLCC> ElegirLlamadaEntrante(const std::vector<TLlamadaCLCC>& llamadas);

// Calling number from +CLCC. Where the answer lists several calls the number
// is the ringing one's (ElegirLlamadaEntrante): with call waiting, or a call
// already up, the first line is not the caller. With one call, or none
// ringing, or a garbled line among them, the first quoted text wins; without
// quotes the sixth comma field is taken. Empty for a withheld number (an
// empty pair of quotes with type 128). Raises EErrorRespuesta when there is
// no quoted number and fewer than six fields.
std::string ExtraerNumeroCLCC(const std::string& s);

// WAVECOM, SIMCOM, TELIT or QUECTEL from the AT+CGMI answer (the markers of
// the maker profile table), else empty.
std::string FabricanteDeCGMI(const std::string& cad_ant);

struct TModeloFirmware {
  std::string modelo;    // empty when no marker was found (AT+CGMM decides)
  std::string firmware;
};
// Model markers of the AT+CGMR answer (WAVECOM Q2406B and FSU001 on Wismo
// boards, SIMCOM SIM300C/D, QUECTEL M66) and the firmware text cut from it.
TModeloFirmware AnalizarCGMR(const std::string& cad_ant);

// ICCID from AT+CCID (or TELIT's AT#CCID). nullopt: keep the old value.
std::optional<std::string> ExtraerICCID(const std::string& cad_ant, bool telit);

// PIN state of the SIM card. The values are the driver's codes of old and
// are what its state texts (state 100) are chosen by.
enum class TEstadoPIN : int {
  bloqueada = -4,    // SIM BLOCK
  falta_puk = -2,    // SIM PUK: the card waits for its unblocking key
  falta_pin = -1,    // SIM PIN
  sin_sim = 0,       // no card, or the card answered with an error
  lista = 1,         // READY
  desconocido = 99,  // not asked since the terminal was found
};

// PIN state from AT+CPIN? (27.007 8.3): sin_sim on an error, READY,
// SIM PIN, SIM PUK, SIM BLOCK; `actual` when nothing matches.
TEstadoPIN EstadoPINDeCPIN(const std::string& cad, const std::string& cad_ant, TEstadoPIN actual);

// The SIM's PIN lock is on, from AT+CLCK="SC",2 (SIMCOM, TELIT, QUECTEL) or
// WAVECOM's AT+CLCK? listing of every facility.
bool UsaPinDeCLCK(const std::string& fabricante, const std::string& cad_ant);
bool UsaPinDeCLCK(TFormaBloqueoPin forma, const std::string& cad_ant);

// SIM present by maker: SIMCOM's AT+CSMINS? and QUECTEL's AT+QSIMSTAT? give
// "<n>,<inserted>"; WAVECOM and TELIT only answer AT+CPIN? with an error.
bool SimPresente(const std::string& fabricante, const std::string& cad, const std::string& cad_ant);
bool SimPresente(TPresenciaSim forma, const std::string& cad, const std::string& cad_ant);

// Own number from entry 1 of the "ON" phone book (+CPBR: 1,"number",type,...).
std::string NumeroDeCPBR(const std::string& cad_ant);
// Own number from AT+CNUM (+CNUM: "alpha","number",type).
std::string NumeroDeCNUM(const std::string& cad_ant);

// Service provider name of SIMCOM's AT+CSPN? (+CSPN: "name",display).
std::string OperadorDeCSPN(const std::string& cad_ant);
// Operator of AT+COPS? in long alphanumeric format (+COPS: 0,0,"name"[,act]).
std::string OperadorDeCOPS(const std::string& cad_ant);
// Trimmed, upper case a-z; the old Spanish brands Amena and Retevisión
// became Orange, and some SIMs still carry them.
std::string NormalizarOperador(const std::string& operador);

// SMS service centre of AT+CSCA? (+CSCA: "number",type).
std::string CentroDeCSCA(const std::string& cad, const std::string& cad_ant);

// Registration code of AT+CREG? (+CREG: n,stat): the digit after the first
// comma, -1 when it is not a digit.
int RegistroDeCREG(const std::string& cad_ant);

// Signal quality of AT+CSQ (+CSQ: rssi,ber); nullopt when the answer is not
// a +CSQ line; 0 when rssi is not a number; 99 means not known.
std::optional<int> CalidadDeCSQ(const std::string& cad_ant);

// Forwarded-to number of an active voice forwarding (+CCFC: 1,1,"number",type),
// else empty.
std::string NumeroDeCCFC(const std::string& cad_ant);

struct TMensajeSMS {
  std::string indice;
  std::string remitente;
  std::string texto;
};
// First message of an AT+CMGL="REC UNREAD" listing as assembled by
// TratarByteListado (lines joined without separator). Raises
// EErrorRespuesta when the listing does not start with "+CMGL: ".
TMensajeSMS AnalizarCMGL(const std::string& cad_ant);
