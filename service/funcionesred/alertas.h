#pragma once
// Alert e-mails: the installation's contacts (AlertaCliente), the maker's
// support (AlertaSoporte) and the start and stop notices (EnviarAlerta).
// Senders swallow their own errors.
#include <string>

class TAlertas {
 public:
  virtual ~TAlertas() = default;
  virtual void EnviarAlerta(const std::string& asunto, const std::string& cuerpo,
                            const std::string& adjunto = "") = 0;
  virtual void AlertaCliente(const std::string& texto) = 0;
  virtual void AlertaSoporte(const std::string& texto) = 0;
  // At the service's stop, before the objects an alert reads (host name,
  // serial, control thread) go: what has not left by then is not sent, and
  // later alerts are ignored. Senders that keep nothing pending have nothing
  // to do.
  virtual void Cerrar() {}
};
