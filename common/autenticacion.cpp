/*
 * Builds and checks the signed trailer that follows a datagram's text. The free functions turn
 * random bytes and MACs into lower-case hex, parse keys, and sign one datagram at a time with a
 * full HMAC call. TFirmante keeps the two keyed SHA-256 states of one HMAC and a nonce counter, so
 * its output matches what Mac computes and passes TVerificadorOrdenes::Verificar. Verificar checks
 * the format, then the MAC, then the time window, then the start second. Only after all of these
 * does it touch the shared nonce map under its mutex, so a datagram without a valid MAC never
 * reaches the map.
 */
#include "common/autenticacion.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <openssl/rand.h>

#include <cstring>
#include <stdexcept>

#include "common/texto.h"

namespace {

// Verificar skips exactly these five characters with p + 5 after finding the marker.
constexpr const char* kMarca = "=#A1.";
// Lengths in hex digits: a nonce of 8 bytes and a SHA-256 MAC of 32 bytes, each byte written as
// two digits.
constexpr size_t kLargoNonce = 16;
constexpr size_t kLargoMac = 64;

// Lower-case hex, high nibble first: the byte 0xA5 becomes "a5", so n bytes give 2n digits.
std::string Hex(const uint8_t* d, size_t n) {
  static const char* digitos = "0123456789abcdef";
  std::string r;
  r.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    r += digitos[d[i] >> 4];
    r += digitos[d[i] & 0x0F];
  }
  return r;
}

// Value of one hex digit in either case, or -1 for anything else, which EsHex uses as its reject
// test.
int ValorHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// True only for exactly `largo` digits, all of them hex; an empty string passes only when largo is
// 0.
bool EsHex(const std::string& s, size_t largo) {
  if (s.size() != largo) return false;
  for (char c : s)
    if (ValorHex(c) < 0) return false;
  return true;
}

// Throws instead of returning when the system source fails; the result has twice as many digits as
// bytes, so Aleatorio(32) gives a 64-digit key.
std::string Aleatorio(size_t bytes) {
  std::string b(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(b.data()), static_cast<int>(bytes)) != 1)
    throw std::runtime_error("no hay datos aleatorios del sistema");
  return Hex(reinterpret_cast<const uint8_t*>(b.data()), bytes);
}

// The two labels differ, so the same text, time and nonce yield different MACs in each direction.
const char* Etiqueta(TSentidoFirma sentido) {
  return sentido == TSentidoFirma::aviso ? "nimbo-aviso-1|" : "nimbo-orden-1|";
}

// Full HMAC-SHA256 over label, seconds, "|", nonce, "|", text; seconds and nonce are hashed
// exactly as written in the trailer, so the verifier can pass the received strings unchanged.
std::string Mac(const TClaveOrdenes& clave, const std::string& segundos, const std::string& nonce,
                const std::string& orden, TSentidoFirma sentido = TSentidoFirma::orden) {
  const std::string mensaje = Etiqueta(sentido) + segundos + "|" + nonce + "|" + orden;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int largo = 0;
  if (!HMAC(EVP_sha256(), clave.data(), static_cast<int>(clave.size()),
            reinterpret_cast<const unsigned char*>(mensaje.data()), mensaje.size(), mac, &largo))
    throw std::runtime_error("HMAC-SHA256 no disponible");
  return Hex(mac, largo);
}

// Unix seconds as the trailer writes them: plain decimal digits, no sign.
bool LeerSegundos(const std::string& s, int64_t& v) {
  // Twelve digits at most keep stoll far from int64 overflow; a sign, a blank or an empty field
  // fails here, so "-5" is refused as malformed before any MAC is computed.
  if (s.empty() || s.size() > 12 || s.find_first_not_of("0123456789") != std::string::npos) return false;
  v = std::stoll(s);
  return true;
}

}  // namespace

// 32 bytes from the system source as 64 hex digits, the form LeerClaveOrdenes reads back.
std::string GenerarClaveOrdenes() { return Aleatorio(32); }

std::optional<TClaveOrdenes> LeerClaveOrdenes(const std::string& texto) {
  // The trim lets a key read from a file keep blanks and line ends around it; EsHex still rejects
  // any inner blank.
  const std::string t = Recortar(texto);
  if (!EsHex(t, 64)) return std::nullopt;
  TClaveOrdenes c{};
  for (size_t i = 0; i < c.size(); ++i)
    c[i] = static_cast<uint8_t>(ValorHex(t[2 * i]) * 16 + ValorHex(t[2 * i + 1]));
  return c;
}

std::string FirmarOrden(const std::string& orden, const TClaveOrdenes& clave, int64_t segundos,
                        const std::string& nonce) {
  // The seconds enter the trailer and the MAC as the same decimal text.
  const std::string s = std::to_string(segundos);
  return orden + kMarca + s + "." + nonce + "." + Mac(clave, s, nonce, orden);
}

std::string FirmarAviso(const std::string& texto, const TClaveOrdenes& clave, int64_t segundos,
                        const std::string& nonce) {
  const std::string s = std::to_string(segundos);
  // Same layout as FirmarOrden; only the label inside the MAC differs.
  return texto + kMarca + s + "." + nonce + "." + Mac(clave, s, nonce, texto, TSentidoFirma::aviso);
}

// The low-level SHA-256 calls are deprecated in OpenSSL 3 in favour of EVP,
// whose context copies cost several times the hash of a short datagram.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
struct TFirmante::TEstados {
  // Each context already holds the hash of one 64-byte block, so a signature copies it instead of
  // hashing the key again.
  SHA256_CTX interno, externo;  // after the key xor ipad / opad block
};

TFirmante::TFirmante(const TClaveOrdenes& clave, TSentidoFirma sentido)
    : sentido_(sentido), estados_(std::make_unique<TEstados>()) {
  unsigned char ipad[SHA256_CBLOCK], opad[SHA256_CBLOCK];
  for (size_t i = 0; i < SHA256_CBLOCK; ++i) {
    // The 32-byte key is zero-padded to the 64-byte block, as HMAC does for keys shorter than a
    // block.
    const unsigned char b = i < clave.size() ? clave[i] : 0;
    ipad[i] = b ^ 0x36;
    opad[i] = b ^ 0x5c;
  }
  if (SHA256_Init(&estados_->interno) != 1 || SHA256_Update(&estados_->interno, ipad, sizeof ipad) != 1 ||
      SHA256_Init(&estados_->externo) != 1 || SHA256_Update(&estados_->externo, opad, sizeof opad) != 1)
    throw std::runtime_error("HMAC-SHA256 no disponible");
  // The pads carry the key, so they are wiped once the states have absorbed them.
  OPENSSL_cleanse(ipad, sizeof ipad);
  OPENSSL_cleanse(opad, sizeof opad);
  unsigned char inicio[8];
  if (RAND_bytes(inicio, sizeof inicio) != 1) throw std::runtime_error("no hay datos aleatorios del sistema");
  uint64_t n = 0;
  // The 8 random bytes, read big-endian, give the counter's start, so each signer begins at its
  // own place.
  for (unsigned char b : inicio) n = (n << 8) | b;
  siguiente_ = n;
}

// The states derive from the key's padded blocks, so they are wiped before the memory is freed.
TFirmante::~TFirmante() { OPENSSL_cleanse(estados_.get(), sizeof *estados_); }

std::string TFirmante::Firmar(const std::string& texto, int64_t segundos) {
  const std::string s = std::to_string(segundos);
  // The atomic post-increment hands each call its own value, even across threads.
  uint64_t n = siguiente_++;
  uint8_t b[8];
  // The counter's big-endian bytes give 16 hex digits, the length Verificar demands of a nonce.
  for (int i = 7; i >= 0; --i, n >>= 8) b[i] = static_cast<uint8_t>(n & 0xFF);
  const std::string nonce = Hex(b, sizeof b);
  const char* etiqueta = Etiqueta(sentido_);
  unsigned char interior[SHA256_DIGEST_LENGTH], mac[SHA256_DIGEST_LENGTH];
  // Copying the inner state replaces hashing key xor ipad again; the fields then follow the same
  // order as Mac's message.
  SHA256_CTX c = estados_->interno;
  SHA256_Update(&c, etiqueta, std::strlen(etiqueta));
  SHA256_Update(&c, s.data(), s.size());
  SHA256_Update(&c, "|", 1);
  SHA256_Update(&c, nonce.data(), nonce.size());
  SHA256_Update(&c, "|", 1);
  SHA256_Update(&c, texto.data(), texto.size());
  SHA256_Final(interior, &c);
  // Outer pass: the key xor opad state followed by the inner digest, which completes the HMAC.
  c = estados_->externo;
  SHA256_Update(&c, interior, sizeof interior);
  SHA256_Final(mac, &c);
  return texto + kMarca + s + "." + nonce + "." + Hex(mac, sizeof mac);
}
#pragma GCC diagnostic pop

std::string FirmarOrden(const std::string& orden, const TClaveOrdenes& clave) {
  const int64_t ahora =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // kLargoNonce / 2 = 8 bytes, which Aleatorio writes as 16 digits.
  return FirmarOrden(orden, clave, ahora, Aleatorio(kLargoNonce / 2));
}

const char* TextoVeredicto(TVeredictoOrden v) {
  switch (v) {
    case TVeredictoOrden::valida: return "valida";
    case TVeredictoOrden::sin_firma: return "falta";
    case TVeredictoOrden::incorrecta: return "incorrecta";
    case TVeredictoOrden::caducada: return "caducada";
    case TVeredictoOrden::repetida: return "repetida";
    case TVeredictoOrden::anterior: return "anterior";
  }
  // Reached only for a value outside the enumerators, which is answered as a failed MAC.
  return "incorrecta";
}

TVeredictoOrden TVerificadorOrdenes::Verificar(const std::string& datagrama, int64_t ahora,
                                               std::string& orden, int64_t* sello) {
  // rfind takes the last marker, so a command whose own text contains "=#A1." still has its
  // trailer found at the end.
  const size_t p = datagrama.rfind(kMarca);
  if (p == std::string::npos) return TVeredictoOrden::sin_firma;
  // Past the five-character marker, seconds, nonce and MAC must be exactly three fields.
  const std::vector<std::string> partes = Partir(datagrama.substr(p + 5), '.');
  int64_t segundos = 0;
  if (partes.size() != 3 || !LeerSegundos(partes[0], segundos) || !EsHex(partes[1], kLargoNonce) ||
      !EsHex(partes[2], kLargoMac))
    return TVeredictoOrden::incorrecta;
  const std::string cuerpo = datagrama.substr(0, p);
  // The MAC covers the received seconds and nonce strings as they are, plus the body before the
  // marker.
  const std::string esperada = Mac(clave_, partes[0], partes[1], cuerpo, sentido_);
  // The received MAC is lower-cased to match Hex's output, and CRYPTO_memcmp compares all 64
  // digits in a time that does not depend on where they differ; EsHex has already fixed that
  // length.
  if (CRYPTO_memcmp(esperada.data(), MinusculasAZ(partes[2]).data(), kLargoMac) != 0)
    return TVeredictoOrden::incorrecta;
  const int64_t ventana = ventana_.count();
  // Both ends are inclusive: with a 30-second window, a stamp T passes for ahora from T-30 to T+30
  // and is refused at T+31.
  if (segundos < ahora - ventana || segundos > ahora + ventana) return TVeredictoOrden::caducada;
  // With arranque_ at its initial -1 no stamp is refused here, since LeerSegundos admits no
  // negative number.
  if (segundos <= arranque_) return TVeredictoOrden::anterior;
  std::lock_guard<std::mutex> l(cerrojo_);
  // Drops nonces whose stamps fell outside the window; those datagrams would now fail the time
  // check anyway, so forgetting them lets nothing replay.
  for (auto it = vistas_.begin(); it != vistas_.end();)
    it = (it->second < ahora - ventana || it->second > ahora + ventana) ? vistas_.erase(it) : std::next(it);
  // Lower-casing makes a nonce and its upper-case spelling one entry.
  const std::string nonce = MinusculasAZ(partes[1]);
  if (vistas_.count(nonce)) return TVeredictoOrden::repetida;
  // Only holders of the key get here, so the map grows with genuine
  // commands; the cap is a last guard, and refusing then is the safe side.
  if (vistas_.size() >= max_) return TVeredictoOrden::repetida;
  vistas_.emplace(nonce, segundos);
  // orden and sello are written only on success; every refusal leaves them as the caller had them.
  orden = cuerpo;
  if (sello) *sello = segundos;
  return TVeredictoOrden::valida;
}
