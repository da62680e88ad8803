#pragma once
// Alert e-mails over SMTP with implicit TLS. TAlertasCorreo applies the
// recipient rules, the subject prefix, the footer and the body's line ends,
// and hands each finished message to a TTransporteCorreo (libcurl in the
// service, a recording double in unit tests). Sending is best effort: nothing
// is queued, retried or logged, and no error reaches the caller.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/reloj.h"
#include "service/funcionesred/alertas.h"

class TAlmacenConfig;
class TDespliegue;

// The maker's mail account and server, section [correo] of despliegue.ini.
struct TCuentaCorreo {
  std::string servidor;
  int puerto = 465;
  std::string usuario;   // account name and sender address
  std::string password;  // never logged or shown
  std::string ca;        // CA bundle; empty: the system's CAs
  bool verificar = true;
  int espera = 60;       // seconds one message may take in all, and one answer at most
};

// Read at every message, so that a changed deployment file takes effect at once.
TCuentaCorreo LeerCuentaCorreo(TDespliegue& despliegue);

// One message as it goes to the server. Texts are UTF-8; the transport
// writes them in ISO-8859-1.
struct TMensajeCorreo {
  std::string remitente;                   // address of the account
  std::vector<std::string> destinatarios;  // addresses, already checked
  std::string asunto;                      // with the prefix; no control characters
  std::string cuerpo;                      // lines ended by CR LF (none after the last)
  std::string adjunto;                     // existing file, or empty
  TInstante fecha{};                       // for the Date header
};

class TTransporteCorreo {
 public:
  virtual ~TTransporteCorreo() = default;
  // True when the server accepted the message for at least one recipient.
  // Never raises.
  virtual bool Enviar(const TCuentaCorreo& cuenta, const TMensajeCorreo& mensaje) = 0;
};

// Recipient rules of the contacts' setting `email`: nothing when it holds no
// "@" or starts with one; otherwise the items between "," or ";" that are not
// empty and hold an "@", in order, each as written (blanks included).
std::vector<std::string> DireccionesAlerta(const std::string& email);

// The addresses of a recipient text: double quotes removed, ";" read as ",",
// each item trimmed, "Nombre <dir>" read as dir. An item that is not an
// address an SMTP command can carry (no "@", blanks, control characters,
// angle brackets) is left out.
std::vector<std::string> DireccionesCorreo(const std::string& destinatarios);

// One address as the envelope and the headers take it, or empty when it
// cannot be one.
std::string DireccionValida(const std::string& item);

// The body: blanks and control characters trimmed from both ends, every line
// break (CR LF, lone CR, lone LF) written as CR LF.
std::string CuerpoCorreo(const std::string& cuerpo);

// "\r\n\r\nGenerado a las dd/mm/yy HH:nn GMT\r\ndesde <equipo>".
std::string PieCorreo(TInstante ahora, const std::string& equipo);

// The subject as sent: prefix, and every control character turned into a
// blank so that nothing can start another header.
std::string AsuntoCorreo(const std::string& asunto);

class TAlertasCorreo final : public TAlertas {
 public:
  // nombre_equipo: the host name found at service start; nserie: the
  // installation serial the control thread holds (any case).
  TAlertasCorreo(TReloj& reloj, TAlmacenConfig& config, TDespliegue& despliegue,
                 std::function<std::string()> nombre_equipo, std::function<std::string()> nserie,
                 std::unique_ptr<TTransporteCorreo> transporte);

  void EnviarAlerta(const std::string& asunto, const std::string& cuerpo,
                    const std::string& adjunto = "") override;
  void AlertaCliente(const std::string& texto) override;
  void AlertaSoporte(const std::string& texto) override;

  // One message to every address of `destinatarios`; true when the server
  // accepted it.
  bool EnviarCorreo(const std::string& destinatarios, const std::string& asunto,
                    const std::string& cuerpo, const std::string& adjunto);

 private:
  std::string Pie();

  TReloj& reloj_;
  TAlmacenConfig& config_;
  TDespliegue& despliegue_;
  std::function<std::string()> nombre_equipo_;
  std::function<std::string()> nserie_;
  std::unique_ptr<TTransporteCorreo> transporte_;
};
