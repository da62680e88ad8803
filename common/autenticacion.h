#pragma once
// Authenticator of the control commands that monitors send to the service.
//
// Each installation has a key of 32 random bytes, written as 64 hexadecimal
// digits in the service's despliegue.ini ([red] clave) and in each monitor's
// VisorTelaviso.ini. A command travels as
//
//   <command>=#A1.<seconds>.<nonce>.<mac>
//
// <seconds> is the sender's Unix time in decimal, <nonce> 16 hexadecimal
// digits drawn at random for this datagram, and <mac> the HMAC-SHA256 with
// the key over "nimbo-orden-1|" <seconds> "|" <nonce> "|" <command>, in 64
// lower-case hexadecimal digits. The trailer starts with "=": a reader that
// splits a command at every "=" and cuts each argument at its first "=" (as
// every version of the service does) sees the command's own arguments
// unchanged, and no value can absorb the trailer. The presence probe "ACK?"
// goes bare.
//
// The service's datagrams to its monitors ("code|key|value") carry the same
// trailer, its MAC over "nimbo-aviso-1|" <seconds> "|" <nonce> "|" <text>:
// the two directions sign different texts, so a datagram of one way can
// never pass for one of the other. Only "ACK?" and its bare answer "ACK"
// travel without it.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

using TClaveOrdenes = std::array<uint8_t, 32>;

// A new key from the system's random source, as 64 hexadecimal digits.
std::string GenerarClaveOrdenes();
// The key written as 64 hexadecimal digits (either case, blanks around
// ignored); nothing for any other text.
std::optional<TClaveOrdenes> LeerClaveOrdenes(const std::string& texto);

// The command with its trailer, for the given time and nonce (16 hex digits).
std::string FirmarOrden(const std::string& orden, const TClaveOrdenes& clave, int64_t segundos,
                        const std::string& nonce);
// The same with the system clock and a fresh random nonce.
std::string FirmarOrden(const std::string& orden, const TClaveOrdenes& clave);

// Which way a signed datagram goes.
enum class TSentidoFirma {
  orden,  // monitor to service
  aviso,  // service to monitor
};

// A datagram of the service with its trailer, for the given time and nonce.
std::string FirmarAviso(const std::string& texto, const TClaveOrdenes& clave, int64_t segundos,
                        const std::string& nonce);

// Signs many datagrams with one key: the HMAC's two keyed hash states are
// computed once and copied for each datagram (a state request signs some
// 260 of them), and nonces come from a random start drawn once and a
// counter, so no two datagrams of one signer share a nonce. Safe to call
// from several threads.
class TFirmante {
 public:
  TFirmante(const TClaveOrdenes& clave, TSentidoFirma sentido);
  ~TFirmante();
  TFirmante(const TFirmante&) = delete;
  TFirmante& operator=(const TFirmante&) = delete;
  // `texto` with its trailer; `segundos`: the sender's Unix time.
  std::string Firmar(const std::string& texto, int64_t segundos);

 private:
  struct TEstados;
  const TSentidoFirma sentido_;
  std::unique_ptr<TEstados> estados_;  // read only after the constructor
  std::atomic<uint64_t> siguiente_{0};
};

// What the receiving side concludes of one datagram.
enum class TVeredictoOrden {
  valida,      // authenticated; `orden` holds the bare command
  sin_firma,   // no trailer
  incorrecta,  // a trailer whose MAC does not match (wrong key, altered text)
  caducada,    // a good MAC, but its time is outside the window
  repetida,    // a good MAC already seen within the window
  anterior,    // a good MAC, signed before the receiver started
};
// The short word the service's refusal carries ("5|clave|<word>").
const char* TextoVeredicto(TVeredictoOrden v);

// Checks trailers against one key. Remembers the nonces of the accepted
// commands for as long as their time stays within the window, so a captured
// datagram cannot be played again. The nonces seen live only in memory: a
// receiver that starts again refuses whatever was signed before it started
// (FijarArranque), since it can no longer tell a replay from a first
// arrival. Safe to call from several threads.
class TVerificadorOrdenes {
 public:
  explicit TVerificadorOrdenes(const TClaveOrdenes& clave,
                               std::chrono::seconds ventana = std::chrono::seconds(30),
                               size_t max_recordadas = 65536, TSentidoFirma sentido = TSentidoFirma::orden)
      : clave_(clave), ventana_(ventana), max_(max_recordadas), sentido_(sentido) {}
  // `ahora`: the receiver's Unix time in seconds. `sello`: where a valid
  // datagram's own time goes.
  TVeredictoOrden Verificar(const std::string& datagrama, int64_t ahora, std::string& orden,
                            int64_t* sello = nullptr);
  // Datagrams signed at or before this Unix second are refused as `anterior`.
  void FijarArranque(int64_t segundos) { arranque_ = segundos; }

 private:
  const TClaveOrdenes clave_;
  const std::chrono::seconds ventana_;
  const size_t max_;
  const TSentidoFirma sentido_;
  std::atomic<int64_t> arranque_{-1};
  std::mutex cerrojo_;  // guards vistas_
  // nonce -> time stamp of the accepted command that carried it
  std::map<std::string, int64_t> vistas_;
};
