#include "common/autenticacion.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/core_names.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <stdexcept>

#include "common/texto.h"

namespace {

constexpr const char* kMarca = "=#A1.";
constexpr size_t kLargoNonce = 16;
constexpr size_t kLargoMac = 64;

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

int ValorHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool EsHex(const std::string& s, size_t largo) {
  if (s.size() != largo) return false;
  for (char c : s)
    if (ValorHex(c) < 0) return false;
  return true;
}

std::string Aleatorio(size_t bytes) {
  std::string b(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(b.data()), static_cast<int>(bytes)) != 1)
    throw std::runtime_error("no hay datos aleatorios del sistema");
  return Hex(reinterpret_cast<const uint8_t*>(b.data()), bytes);
}

const char* Etiqueta(TSentidoFirma sentido) {
  return sentido == TSentidoFirma::aviso ? "nimbo-aviso-1|" : "nimbo-orden-1|";
}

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
  if (s.empty() || s.size() > 12 || s.find_first_not_of("0123456789") != std::string::npos) return false;
  v = std::stoll(s);
  return true;
}

}  // namespace

std::string GenerarClaveOrdenes() { return Aleatorio(32); }

std::optional<TClaveOrdenes> LeerClaveOrdenes(const std::string& texto) {
  const std::string t = Recortar(texto);
  if (!EsHex(t, 64)) return std::nullopt;
  TClaveOrdenes c{};
  for (size_t i = 0; i < c.size(); ++i)
    c[i] = static_cast<uint8_t>(ValorHex(t[2 * i]) * 16 + ValorHex(t[2 * i + 1]));
  return c;
}

std::string FirmarOrden(const std::string& orden, const TClaveOrdenes& clave, int64_t segundos,
                        const std::string& nonce) {
  const std::string s = std::to_string(segundos);
  return orden + kMarca + s + "." + nonce + "." + Mac(clave, s, nonce, orden);
}

std::string FirmarAviso(const std::string& texto, const TClaveOrdenes& clave, int64_t segundos,
                        const std::string& nonce) {
  const std::string s = std::to_string(segundos);
  return texto + kMarca + s + "." + nonce + "." + Mac(clave, s, nonce, texto, TSentidoFirma::aviso);
}

TFirmante::TFirmante(const TClaveOrdenes& clave, TSentidoFirma sentido) : sentido_(sentido) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (mac) base_ = EVP_MAC_CTX_new(mac);
  EVP_MAC_free(mac);
  char digest[] = "SHA256";
  OSSL_PARAM p[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
  if (!base_ || EVP_MAC_init(base_, clave.data(), clave.size(), p) != 1) {
    EVP_MAC_CTX_free(base_);
    throw std::runtime_error("HMAC-SHA256 no disponible");
  }
  unsigned char inicio[8];
  if (RAND_bytes(inicio, sizeof inicio) != 1) {
    EVP_MAC_CTX_free(base_);
    throw std::runtime_error("no hay datos aleatorios del sistema");
  }
  for (unsigned char b : inicio) siguiente_ = (siguiente_ << 8) | b;
}

TFirmante::~TFirmante() { EVP_MAC_CTX_free(base_); }

std::string TFirmante::Firmar(const std::string& texto, int64_t segundos) {
  const std::string s = std::to_string(segundos);
  uint64_t n;
  EVP_MAC_CTX* c;
  {
    std::lock_guard<std::mutex> l(cerrojo_);
    n = siguiente_++;
    c = EVP_MAC_CTX_dup(base_);
  }
  if (!c) throw std::runtime_error("HMAC-SHA256 no disponible");
  uint8_t b[8];
  for (int i = 7; i >= 0; --i, n >>= 8) b[i] = static_cast<uint8_t>(n & 0xFF);
  const std::string nonce = Hex(b, sizeof b);
  const std::string mensaje = Etiqueta(sentido_) + s + "|" + nonce + "|" + texto;
  unsigned char mac[EVP_MAX_MD_SIZE];
  size_t largo = 0;
  const bool ok = EVP_MAC_update(c, reinterpret_cast<const unsigned char*>(mensaje.data()), mensaje.size()) == 1 &&
                  EVP_MAC_final(c, mac, &largo, sizeof mac) == 1;
  EVP_MAC_CTX_free(c);
  if (!ok) throw std::runtime_error("HMAC-SHA256 no disponible");
  return texto + kMarca + s + "." + nonce + "." + Hex(mac, largo);
}

std::string FirmarOrden(const std::string& orden, const TClaveOrdenes& clave) {
  const int64_t ahora =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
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
  return "incorrecta";
}

TVeredictoOrden TVerificadorOrdenes::Verificar(const std::string& datagrama, int64_t ahora,
                                               std::string& orden, int64_t* sello) {
  const size_t p = datagrama.rfind(kMarca);
  if (p == std::string::npos) return TVeredictoOrden::sin_firma;
  const std::vector<std::string> partes = Partir(datagrama.substr(p + 5), '.');
  int64_t segundos = 0;
  if (partes.size() != 3 || !LeerSegundos(partes[0], segundos) || !EsHex(partes[1], kLargoNonce) ||
      !EsHex(partes[2], kLargoMac))
    return TVeredictoOrden::incorrecta;
  const std::string cuerpo = datagrama.substr(0, p);
  const std::string esperada = Mac(clave_, partes[0], partes[1], cuerpo, sentido_);
  if (CRYPTO_memcmp(esperada.data(), MinusculasAZ(partes[2]).data(), kLargoMac) != 0)
    return TVeredictoOrden::incorrecta;
  const int64_t ventana = ventana_.count();
  if (segundos < ahora - ventana || segundos > ahora + ventana) return TVeredictoOrden::caducada;
  if (segundos <= arranque_) return TVeredictoOrden::anterior;
  std::lock_guard<std::mutex> l(cerrojo_);
  for (auto it = vistas_.begin(); it != vistas_.end();)
    it = (it->second < ahora - ventana || it->second > ahora + ventana) ? vistas_.erase(it) : std::next(it);
  const std::string nonce = MinusculasAZ(partes[1]);
  if (vistas_.count(nonce)) return TVeredictoOrden::repetida;
  // Only holders of the key get here, so the map grows with genuine
  // commands; the cap is a last guard, and refusing then is the safe side.
  if (vistas_.size() >= max_) return TVeredictoOrden::repetida;
  vistas_.emplace(nonce, segundos);
  orden = cuerpo;
  if (sello) *sello = segundos;
  return TVeredictoOrden::valida;
}
