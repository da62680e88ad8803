#include "service/funcionesred/correo_curl.h"

#include <curl/curl.h>

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>

#include "common/texto.h"

namespace {

// Connection, TLS handshake and greeting together; a server that accepts the
// TCP connection and then says nothing gives the caller back after this.
constexpr long kEsperaConexionMs = 5000;

struct TBorrarCurl {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct TBorrarMime {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};
struct TBorrarLista {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using TLista = std::unique_ptr<curl_slist, TBorrarLista>;

// Appends a line; false when libcurl could not take it.
bool Anadir(TLista& lista, const std::string& linea) {
  curl_slist* n = curl_slist_append(lista.get(), linea.c_str());
  if (!n) return false;
  lista.release();
  lista.reset(n);
  return true;
}

bool CaracterSeguroNombre(unsigned char c) {
  return c >= ' ' && c != 0x7F && c != '"' && c != '\\' && c != '<' && c != '>';
}

// The attachment as an inline part named after the file; false leaves the
// message without it.
bool AnadirAdjunto(curl_mime* mime, const std::string& ruta) {
  const std::string nombre = std::filesystem::path(ruta).filename().string();
  if (nombre.empty()) return false;
  for (unsigned char c : nombre)
    if (!CaracterSeguroNombre(c)) return false;
  if (access(ruta.c_str(), R_OK) != 0) return false;
  TLista cabeceras;
  if (!Anadir(cabeceras, "Content-Disposition: inline; filename=\"" + nombre + "\"") ||
      !Anadir(cabeceras, "Content-ID: <" + nombre + ">"))
    return false;
  curl_mimepart* p = curl_mime_addpart(mime);
  if (!p) return false;
  // Without a type a part reads as ASCII text (RFC 2045), which a binary
  // file is not.
  const std::string ext = MinusculasAZ(std::filesystem::path(ruta).extension().string());
  const char* tipo = ext == ".txt" || ext == ".log" ? "text/plain" : "application/octet-stream";
  if (curl_mime_filedata(p, ruta.c_str()) != CURLE_OK || curl_mime_type(p, tipo) != CURLE_OK ||
      curl_mime_encoder(p, "base64") != CURLE_OK ||
      curl_mime_headers(p, cabeceras.get(), 1) != CURLE_OK) {
    // The part is already in the message: an empty text part is harmless,
    // a file part that cannot be read would fail the whole message.
    curl_mime_headers(p, nullptr, 0);
    curl_mime_filename(p, nullptr);
    curl_mime_data(p, "", 0);
    return false;
  }
  cabeceras.release();  // the part owns them now
  return true;
}

// libcurl's progress callback: non-zero aborts the transfer.
int ProgresoCorreo(void* cancelado, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(cancelado)->load() ? 1 : 0;
}

}  // namespace

std::string UrlServidorCorreo(const TCuentaCorreo& cuenta) {
  const std::string& h = cuenta.servidor;
  if (h.empty() || cuenta.puerto < 1 || cuenta.puerto > 65535) return "";
  if (h.front() == '[') {
    if (h.size() < 3 || h.back() != ']') return "";
    for (size_t i = 1; i + 1 < h.size(); ++i)
      if (!std::isxdigit(static_cast<unsigned char>(h[i])) && h[i] != ':' && h[i] != '.') return "";
  } else {
    for (unsigned char c : h)
      if (!std::isalnum(c) && c != '.' && c != '-') return "";
  }
  return "smtps://" + h + ":" + std::to_string(cuenta.puerto);
}

std::string CabeceraLatin1(const std::string& utf8) {
  const std::string t = Utf8ALatin1(utf8);
  bool llano = true;
  for (unsigned char c : t) llano = llano && c >= ' ' && c < 0x7F;
  // "=?" would read as the start of an encoded word.
  if (llano && t.find("=?") == std::string::npos) return t;
  static const char kHex[] = "0123456789ABCDEF";
  const std::string abre = "=?ISO-8859-1?Q?", cierra = "?=";
  const size_t max_carga = 75 - abre.size() - cierra.size();
  std::string r, carga;
  for (unsigned char c : t) {
    std::string s;
    if (c == ' ')
      s = "_";
    else if (std::isalnum(c) || c == '!' || c == '*' || c == '+' || c == '-' || c == '/')
      s = std::string(1, static_cast<char>(c));
    else
      s = {'=', kHex[c >> 4], kHex[c & 15]};
    if (carga.size() + s.size() > max_carga) {
      r += (r.empty() ? "" : " ") + abre + carga + cierra;
      carga.clear();
    }
    carga += s;
  }
  r += (r.empty() ? "" : " ") + abre + carga + cierra;
  return r;
}

std::string FechaCabecera(TInstante t) {
  static const char* const kDias[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMeses[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&s, &tm);
  char b[64];
  std::snprintf(b, sizeof b, "%s, %02d %s %04d %02d:%02d:%02d +0000", kDias[tm.tm_wday],
                tm.tm_mday, kMeses[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return b;
}

TTransporteCorreoCurl::TTransporteCorreoCurl(std::shared_ptr<const std::atomic<bool>> cancelado)
    : cancelado_(std::move(cancelado)) {
  // libcurl's global set-up must precede every thread's first transfer.
  static std::once_flag una_vez;
  std::call_once(una_vez, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

namespace {

// The envelope's recipients and the message's headers; false when libcurl
// cannot take one of them.
bool PrepararSobre(const TMensajeCorreo& m, TLista& rcpt, TLista& cabeceras) {
  std::string to;
  for (const std::string& d : m.destinatarios) {
    if (!Anadir(rcpt, "<" + d + ">")) return false;
    to += (to.empty() ? "" : ", ") + d;
  }
  return Anadir(cabeceras, "Date: " + FechaCabecera(m.fecha)) &&
         Anadir(cabeceras, "From: \"Alertas Nimbo\" <" + m.remitente + ">") &&
         Anadir(cabeceras, "To: " + to) &&
         Anadir(cabeceras, "Subject: " + CabeceraLatin1(m.asunto)) &&
         Anadir(cabeceras, "X-Mailer: ORBANZA");
}

// The text in Latin-1, quoted-printable, and the attachment when there is one.
bool PrepararCuerpo(curl_mime* mime, const TMensajeCorreo& m) {
  curl_mimepart* texto = curl_mime_addpart(mime);
  const std::string latin1 = Utf8ALatin1(m.cuerpo);
  if (!texto || curl_mime_data(texto, latin1.data(), latin1.size()) != CURLE_OK ||
      curl_mime_type(texto, "text/plain; charset=ISO-8859-1") != CURLE_OK ||
      curl_mime_encoder(texto, "quoted-printable") != CURLE_OK)
    return false;
  if (!m.adjunto.empty()) AnadirAdjunto(mime, m.adjunto);
  return true;
}

// The connection: SMTPS to the account's server, its waits, its credentials
// and the TLS checks; the cancel flag, when given, cuts the transfer short.
void AjustarConexion(CURL* h, const std::string& url, const TCuentaCorreo& cuenta,
                     const std::atomic<bool>* cancelado) {
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "smtps");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kEsperaConexionMs);
  // QUIT goes at the end of this transfer rather than when the handle is
  // freed: then the cancel flag still bounds the wait for its answer, which
  // a server stalled on the message never gives.
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  if (cancelado) {
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, ProgresoCorreo);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(cancelado));
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }
  if (cuenta.espera > 0) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, cuenta.espera * 1000L);
    // The wait for the answer to the message's end is not bounded by the
    // total time-out, only by this one (two minutes when unset).
    curl_easy_setopt(h, CURLOPT_SERVER_RESPONSE_TIMEOUT, static_cast<long>(cuenta.espera));
  }
  curl_easy_setopt(h, CURLOPT_USERNAME, cuenta.usuario.c_str());
  curl_easy_setopt(h, CURLOPT_PASSWORD, cuenta.password.c_str());
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, cuenta.verificar ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, cuenta.verificar ? 2L : 0L);
  // Stated here rather than left to the system's OpenSSL settings.
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (!cuenta.ca.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, cuenta.ca.c_str());
}

}  // namespace

bool TTransporteCorreoCurl::Enviar(const TCuentaCorreo& cuenta, const TMensajeCorreo& m) {
  try {
    const std::string url = UrlServidorCorreo(cuenta);
    if (url.empty() || m.remitente.empty() || m.destinatarios.empty()) return false;
    if (cancelado_ && *cancelado_) return false;
    std::unique_ptr<CURL, TBorrarCurl> c(curl_easy_init());
    if (!c) return false;
    CURL* h = c.get();

    TLista rcpt, cabeceras;
    if (!PrepararSobre(m, rcpt, cabeceras)) return false;
    std::unique_ptr<curl_mime, TBorrarMime> mime(curl_mime_init(h));
    if (!mime || !PrepararCuerpo(mime.get(), m)) return false;

    AjustarConexion(h, url, cuenta, cancelado_.get());
    const std::string desde = "<" + m.remitente + ">";
    curl_easy_setopt(h, CURLOPT_MAIL_FROM, desde.c_str());
    curl_easy_setopt(h, CURLOPT_MAIL_RCPT, rcpt.get());
#if LIBCURL_VERSION_NUM >= 0x080200
    curl_easy_setopt(h, CURLOPT_MAIL_RCPT_ALLOWFAILS, 1L);
#else
    curl_easy_setopt(h, CURLOPT_MAIL_RCPT_ALLLOWFAILS, 1L);
#endif
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, cabeceras.get());
    curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.get());
    return curl_easy_perform(h) == CURLE_OK;
  } catch (const std::exception&) {
    return false;  // best effort: a failed alert is only "not sent" for its caller
  }
}
