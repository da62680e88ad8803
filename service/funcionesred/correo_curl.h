#pragma once
// The real mail transport: libcurl over smtps:// (TLS from the first byte),
// SMTP AUTH with the account, a 5000 ms connect time-out that covers the TCP
// connection, the TLS handshake and the server's greeting, no signals (the
// service is threaded). Each message has its own connection. The message is
// multipart/mixed: an ISO-8859-1 text part and the optional attachment
// inline with its content-id. A recipient the server refuses does not keep
// the message from the others.
//
// A shared flag cuts a message short: once it is set, the transfer in
// progress ends at libcurl's next progress check (about once a second, also
// while it waits for a silent server) and later messages are not tried. The
// alert queue sets it when the service's stop can wait no longer.
#include <atomic>
#include <memory>
#include <string>

#include "service/funcionesred/correo.h"

class TTransporteCorreoCurl final : public TTransporteCorreo {
 public:
  explicit TTransporteCorreoCurl(std::shared_ptr<const std::atomic<bool>> cancelado = nullptr);
  bool Enviar(const TCuentaCorreo& cuenta, const TMensajeCorreo& mensaje) override;

 private:
  std::shared_ptr<const std::atomic<bool>> cancelado_;
};

// The server's URL, or empty when the host name cannot be one (it would
// otherwise reach the URL parser as something else than a host).
std::string UrlServidorCorreo(const TCuentaCorreo& cuenta);

// A header value in ISO-8859-1: as it is when printable ASCII, else as
// RFC 2047 encoded words.
std::string CabeceraLatin1(const std::string& utf8);

// RFC 5322 date of an instant, in UTC: "Tue, 01 Sep 2026 10:05:00 +0000".
std::string FechaCabecera(TInstante t);
