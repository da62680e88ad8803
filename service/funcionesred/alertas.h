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
};
