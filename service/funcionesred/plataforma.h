#pragma once
// The web-platform client: `EnviarLectura` uploads one call record to the
// installation's platform instance with the SOAP 1.2 operation
// `enviaLecturaGSM` over HTTPS (libcurl, certificates verified) and returns
// the identifier the platform gave it.
//
// The instance comes from the installation's identity (`servidor`, set by the
// control loop's resolution); its hosts from despliegue.ini ([ABEDUL] ...
// host_servicio, host_espacio), the CA bundle and the time allowed for one
// exchange from [plataforma] ca= and espera= (seconds, 30 by default). Every
// failure is written to the main log and answered with a number: 0 for a
// failed upload, -3 for an unexpected error; nothing is raised.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/reloj.h"
#include "service/nucleo/contexto.h"
#include "service/nucleo/identidad.h"

// The exchange failed below the SOAP layer (name, connection, TLS, time-out,
// HTTP status). The message is fit for one log line.
class EErrorTransporte : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TRespuestaHTTP {
  long estado = 0;  // HTTP status
  std::string cuerpo;
};

// One HTTPS client, used for the exchanges of one upload.
class TTransporteHTTP {
 public:
  virtual ~TTransporteHTTP() = default;
  // Raise EErrorTransporte when no HTTP answer arrives.
  virtual TRespuestaHTTP Obtener(const std::string& url) = 0;
  virtual TRespuestaHTTP Publicar(const std::string& url, const std::string& tipo_contenido,
                                  const std::string& cuerpo) = 0;
};

// A moment (steady clock) after which exchanges in flight are cut short;
// none until it is set. Set from one thread, read by those exchanging.
class TLimiteEspera {
 public:
  void Fijar(std::chrono::steady_clock::time_point t) { ns_ = t.time_since_epoch().count(); }
  bool Vencido() const {
    const auto ns = ns_.load();
    return ns != 0 && std::chrono::steady_clock::now().time_since_epoch().count() > ns;
  }

 private:
  std::atomic<std::chrono::steady_clock::rep> ns_{0};
};

struct TAjustesTransporte {
  std::string ca;        // CA bundle; empty: the system's CAs
  int espera_s = 30;     // whole exchange, connection included
  const TLimiteEspera* limite = nullptr;  // when set and due, the exchange is cut
  bool operator==(const TAjustesTransporte& o) const {
    return ca == o.ca && espera_s == o.espera_s && limite == o.limite;
  }
};

// libcurl: https only, no redirects, certificates and host names verified,
// answers larger than 1 MiB refused. The connection is kept open from one
// exchange to the next (HTTP keep-alive, one TLS handshake per connection).
class TTransporteCurl final : public TTransporteHTTP {
 public:
  explicit TTransporteCurl(TAjustesTransporte ajustes);  // raises std::runtime_error
  ~TTransporteCurl() override;
  TTransporteCurl(const TTransporteCurl&) = delete;
  TTransporteCurl& operator=(const TTransporteCurl&) = delete;
  TRespuestaHTTP Obtener(const std::string& url) override;
  TRespuestaHTTP Publicar(const std::string& url, const std::string& tipo_contenido,
                          const std::string& cuerpo) override;
  // Connections opened so far (each with its TLS handshake).
  long ConexionesAbiertas() const { return conexiones_; }

 private:
  TRespuestaHTTP Intercambiar(const std::string& url, const std::string* tipo,
                              const std::string* cuerpo);
  TAjustesTransporte ajustes_;
  void* curl_;  // CURL*
  long conexiones_ = 0;
};

// What the upload thread calls once per record and attempt, from several
// threads at once when uploads run side by side.
class TEnviadorLecturas {
 public:
  virtual ~TEnviadorLecturas() = default;
  // utc, tel, ter ("0" already put for a blank one) and fh of the record.
  // > 0: the platform's identifier; 0 or less: not stored.
  virtual int64_t EnviarLectura(int utc, const std::string& tel, const std::string& ter,
                                TInstante fh) = 0;
  // The service stops: uploads still in flight at `t` are cut short (their
  // records stay pending).
  virtual void CortarEnCurso(std::chrono::steady_clock::time_point t) { (void)t; }
};

class TClientePlataforma final : public TEnviadorLecturas {
 public:
  using TFabricaTransporte = std::function<std::unique_ptr<TTransporteHTTP>(const TAjustesTransporte&)>;
  enum class TWsdl {
    una_vez,  // the endpoint is learnt from the WSDL once per resolution (and after a failure)
    siempre,  // the WSDL is read before every request
  };
  // fabrica empty: TTransporteCurl.
  TClientePlataforma(TContexto& ctx, TIdentidad& identidad, TWsdl wsdl = TWsdl::una_vez,
                     TFabricaTransporte fabrica = {});

  int64_t EnviarLectura(int utc, const std::string& tel, const std::string& ter,
                        TInstante fh) override;
  void CortarEnCurso(std::chrono::steady_clock::time_point t) override { limite_.Fijar(t); }

 private:
  int64_t Enviar(int utc, const std::string& tel, const std::string& ter, TInstante fh);
  void Log(const std::string& msg);
  // A kept client for these settings, or a new one.
  std::unique_ptr<TTransporteHTTP> TomarTransporte(const TAjustesTransporte& ajustes);
  void DevolverTransporte(std::unique_ptr<TTransporteHTTP> t, const TAjustesTransporte& ajustes);

  TContexto& ctx_;
  TIdentidad& identidad_;
  TWsdl wsdl_;
  TFabricaTransporte fabrica_;

  std::mutex cerrojo_wsdl_;  // held while one upload reads the WSDL for the others
  std::mutex cerrojo_;  // guards the endpoint learnt and its origin
  std::string punto_final_;
  std::string origen_;  // instance and WSDL URL the endpoint was read from
  uint64_t resolucion_ = 0;

  TLimiteEspera limite_;
  // cerrojo_libres_ guards the clients not in use and the settings they were
  // made with: one per upload running at once, each with its connection open.
  std::mutex cerrojo_libres_;
  std::vector<std::unique_ptr<TTransporteHTTP>> libres_;
  TAjustesTransporte ajustes_libres_;
};
