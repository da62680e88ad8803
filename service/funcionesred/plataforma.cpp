#include "service/funcionesred/plataforma.h"

#include <curl/curl.h>

#include "common/fechas.h"
#include "common/texto.h"
#include "service/WebServiceM2M/WebServiceM2M.h"

namespace {

constexpr size_t kMaximoRespuesta = 1 << 20;

struct TRecepcion {
  std::string cuerpo;
  bool excedida = false;
};

size_t Recibir(char* datos, size_t tam, size_t n, void* usuario) {
  auto* r = static_cast<TRecepcion*>(usuario);
  const size_t total = tam * n;
  if (r->cuerpo.size() + total > kMaximoRespuesta) {
    r->excedida = true;
    return 0;  // libcurl ends the transfer with a write error
  }
  r->cuerpo.append(datos, total);
  return total;
}

// Cuts an exchange short once the service's stop allows it no more time.
int Progreso(void* usuario, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const TLimiteEspera*>(usuario)->Vencido() ? 1 : 0;
}

// libcurl (7.84 and later, built "threadsafe" as Debian's is) may be set up
// from any thread; other parts of the service use it too.
void IniciarCurl() {
  static std::once_flag una;
  std::call_once(una, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A host as a URL may hold it: a name or address, optionally a port. Nothing
// that could add a user, a path or a query to the URLs built from it.
bool HostValido(const std::string& h) {
  if (h.empty() || h.size() > 253) return false;
  for (char c : h)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' ||
          c == '[' || c == ']'))
      return false;
  return true;
}

}  // namespace

TTransporteCurl::TTransporteCurl(TAjustesTransporte ajustes) : ajustes_(std::move(ajustes)) {
  IniciarCurl();
  curl_ = curl_easy_init();
  if (!curl_) throw std::runtime_error("no se pudo crear el cliente HTTPS (curl_easy_init)");
}

TTransporteCurl::~TTransporteCurl() { curl_easy_cleanup(static_cast<CURL*>(curl_)); }

TRespuestaHTTP TTransporteCurl::Obtener(const std::string& url) {
  return Intercambiar(url, nullptr, nullptr);
}

TRespuestaHTTP TTransporteCurl::Publicar(const std::string& url, const std::string& tipo_contenido,
                                         const std::string& cuerpo) {
  return Intercambiar(url, &tipo_contenido, &cuerpo);
}

TRespuestaHTTP TTransporteCurl::Intercambiar(const std::string& url, const std::string* tipo,
                                             const std::string* cuerpo) {
  CURL* h = static_cast<CURL*>(curl_);
  curl_easy_reset(h);
  char error[CURL_ERROR_SIZE] = {};
  TRecepcion rx;
  curl_slist* cabeceras = nullptr;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Only verified TLS, and no redirect to anywhere else.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // Stated here rather than left to the system's OpenSSL settings.
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (!ajustes_.ca.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ajustes_.ca.c_str());
  // A silent platform must not hold the upload thread: the whole exchange,
  // connection included, gets the deployment's time.
  curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(ajustes_.espera_s));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(ajustes_.espera_s));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // time-outs without SIGALRM: other threads run
  curl_easy_setopt(h, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "OrbServNimbo");
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Recibir);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &rx);
  if (ajustes_.limite) {
    if (ajustes_.limite->Vencido()) throw EErrorTransporte("envío cortado por la parada del servicio");
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, Progreso);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, const_cast<TLimiteEspera*>(ajustes_.limite));
  }
  if (cuerpo) {
    cabeceras = curl_slist_append(cabeceras, ("Content-Type: " + *tipo).c_str());
    // No "Expect: 100-continue" round trip before the envelope.
    cabeceras = curl_slist_append(cabeceras, "Expect:");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, cabeceras);
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, cuerpo->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(cuerpo->size()));
  }
  const CURLcode c = curl_easy_perform(h);
  curl_slist_free_all(cabeceras);
  long nuevas = 0;
  if (curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &nuevas) == CURLE_OK) conexiones_ += nuevas;
  if (c == CURLE_ABORTED_BY_CALLBACK) throw EErrorTransporte("envío cortado por la parada del servicio");
  if (rx.excedida) throw EErrorTransporte("respuesta de más de 1 MiB de " + TextoParaLinea(url, 120));
  if (c != CURLE_OK) {
    std::string m = curl_easy_strerror(c);
    if (error[0]) m += std::string(": ") + error;
    throw EErrorTransporte(TextoParaLinea(m, 300));
  }
  TRespuestaHTTP r;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.estado);
  r.cuerpo = std::move(rx.cuerpo);
  return r;
}

TClientePlataforma::TClientePlataforma(TContexto& ctx, TIdentidad& identidad, TWsdl wsdl,
                                       TFabricaTransporte fabrica)
    : ctx_(ctx), identidad_(identidad), wsdl_(wsdl), fabrica_(std::move(fabrica)) {}

void TClientePlataforma::Log(const std::string& msg) { ctx_.flog.Add(msg); }

std::unique_ptr<TTransporteHTTP> TClientePlataforma::TomarTransporte(const TAjustesTransporte& ajustes) {
  {
    std::lock_guard<std::mutex> l(cerrojo_libres_);
    if (!(ajustes_libres_ == ajustes)) libres_.clear();
    if (!libres_.empty()) {
      auto t = std::move(libres_.back());
      libres_.pop_back();
      return t;
    }
  }
  return fabrica_ ? fabrica_(ajustes) : std::make_unique<TTransporteCurl>(ajustes);
}

void TClientePlataforma::DevolverTransporte(std::unique_ptr<TTransporteHTTP> t,
                                           const TAjustesTransporte& ajustes) {
  std::lock_guard<std::mutex> l(cerrojo_libres_);
  if (!(ajustes_libres_ == ajustes)) {
    // The settings changed meanwhile: clients made with the old ones go.
    libres_.clear();
    ajustes_libres_ = ajustes;
  }
  libres_.push_back(std::move(t));
}

int64_t TClientePlataforma::EnviarLectura(int utc, const std::string& tel, const std::string& ter,
                                          TInstante fh) {
  try {
    return Enviar(utc, tel, ter, fh);
  } catch (const std::exception& e) {
    try {
      Log("Excepción 3 en EnviarLectura: " + TextoParaLinea(e.what(), 300));
    } catch (const std::exception&) {
      // The log itself failed: the caller still gets its number.
    }
    return -3;
  }
}

int64_t TClientePlataforma::Enviar(int utc, const std::string& tel, const std::string& ter,
                                   TInstante fh) {
  const std::string fecha = FormatearFecha("yyyy-mm-dd HH:nn:ss", fh);
  const TValoresIdentidad id = identidad_.Leer();
  const TInstanciaM2M* instancia = BuscarInstanciaM2M(id.servidor);
  if (!instancia || !instancia->con_envio) {
    Log("Servidor no contemplado: " + id.servidor);
    return 0;
  }

  std::unique_ptr<TTransporteHTTP> transporte;
  TAjustesTransporte ajustes;
  std::string url_wsdl, espacio;
  try {
    const std::string host_servicio = Recortar(ctx_.despliegue.Obtener(instancia->nombre, "host_servicio"));
    const std::string host_espacio = Recortar(ctx_.despliegue.Obtener(instancia->nombre, "host_espacio"));
    for (const auto& [clave, valor] : {std::pair{"host_servicio", host_servicio}, {"host_espacio", host_espacio}})
      if (!HostValido(valor))
        throw std::runtime_error(std::string(valor.empty() ? "falta " : "no es un host: ") + clave + " de [" +
                                 instancia->nombre + "] en despliegue.ini");
    url_wsdl = UrlWsdlM2M(host_servicio);
    espacio = EspacioM2M(host_espacio);
    ajustes.ca = Recortar(ctx_.despliegue.Obtener("plataforma", "ca"));
    ajustes.espera_s = ctx_.despliegue.ObtenerEntero("plataforma", "espera", 30);
    if (ajustes.espera_s <= 0) ajustes.espera_s = 30;
    ajustes.limite = &limite_;
    transporte = TomarTransporte(ajustes);
    if (!transporte) throw std::runtime_error("no hay cliente HTTPS");
  } catch (const std::exception& e) {
    Log(std::string("Excepción 2 en EnviarLectura: ") + e.what());
    return 0;
  }

  const TLecturaGSM lectura{id.nserie, id.codinst, fecha, utc, tel, ter};
  const std::string origen = std::string(instancia->nombre) + " " + url_wsdl;
  try {
    const auto aprendido = [&] {
      std::lock_guard<std::mutex> l(cerrojo_);
      return resolucion_ == id.resolucion && origen_ == origen ? punto_final_ : std::string();
    };
    std::string punto;
    // Uploads that start together read the WSDL once: the others wait for it.
    std::unique_lock<std::mutex> leyendo(cerrojo_wsdl_, std::defer_lock);
    if (wsdl_ == TWsdl::una_vez) {
      punto = aprendido();
      if (punto.empty()) {
        leyendo.lock();
        punto = aprendido();
      }
    }
    if (punto.empty()) {
      const TRespuestaHTTP r = transporte->Obtener(url_wsdl);
      if (r.estado != 200) throw EErrorTransporte("HTTP " + std::to_string(r.estado) + " al leer " + url_wsdl);
      punto = LeerPuntoFinalM2M(r.cuerpo);
      std::lock_guard<std::mutex> l(cerrojo_);
      punto_final_ = punto;
      origen_ = origen;
      resolucion_ = id.resolucion;
    }
    if (leyendo.owns_lock()) leyendo.unlock();
    const TRespuestaHTTP r = transporte->Publicar(punto, TipoContenidoM2M(espacio, kOperacionEnvio),
                                                  SobreEnviaLecturaGSM(espacio, lectura));
    if (r.estado != 200) {
      // SOAP 1.2 answers a fault with status 400 or 500: its reason says more
      // than the status.
      try {
        LeerResultadoEnviaLecturaGSM(r.cuerpo);
      } catch (const EErrorSoap& e) {
        if (std::string(e.what()).rfind("SOAP Fault: ", 0) == 0) throw;
      }
      throw EErrorTransporte("HTTP " + std::to_string(r.estado) + " de " + TextoParaLinea(punto, 120));
    }
    const int64_t resultado = LeerResultadoEnviaLecturaGSM(r.cuerpo);
    // A client whose exchange went through keeps its connection for the next upload.
    DevolverTransporte(std::move(transporte), ajustes);
    return resultado;
  } catch (const std::runtime_error& e) {
    if (!dynamic_cast<const EErrorTransporte*>(&e) && !dynamic_cast<const EErrorSoap*>(&e)) throw;
    {
      // Whatever failed, the next upload reads the WSDL again: the platform
      // may have moved its endpoint.
      std::lock_guard<std::mutex> l(cerrojo_);
      punto_final_.clear();
      origen_.clear();
    }
    Log(std::string("Excepción 1 en EnviarLectura: ") + e.what());
    Log(id.nserie + ", " + id.codinst + ", " + fecha + ", " + std::to_string(utc) + ", " + tel + ", " + ter);
    return 0;
  }
}
