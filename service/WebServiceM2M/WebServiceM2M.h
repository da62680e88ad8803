#pragma once
// SOAP bindings of the M2M web platform: the instances and their interfaces,
// the request of `enviaLecturaGSM` and the reading of the two documents the
// platform sends back (its service description and the operation's answer).
// Pure code over texts, no I/O: the HTTPS exchange is the caller's.
//
// Every instance is the SOAP 1.2 service "WebServiceM2M", port
// "WebServiceM2MSoap12", document/literal, UTF-8. An instance's namespace is
// "http://" + its namespace host + "/" and the action of an operation is the
// namespace followed by the operation's name.
#include <cstdint>
#include <stdexcept>
#include <string>

// The platform's answer cannot be used (not XML, not the expected document,
// a SOAP fault, a result that is not a 64-bit integer). The message is fit
// for one log line.
class EErrorSoap : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TInstanciaM2M {
  const char* nombre;    // as the instance resolution names it
  const char* interfaz;  // the SOAP interface of its binding
  bool con_envio;        // has an upload endpoint
};

// In the order the resolution compares their addresses.
inline constexpr TInstanciaM2M kInstanciasM2M[5] = {
    {"ABEDUL", "WebServiceM2MSoapAbedul", true},
    {"FRESNO", "WebServiceM2MSoapFresno", true},
    // Its interface declares the operation, but the platform gives it no
    // upload endpoint: uploads treat it as an unselected instance.
    {"CEDRO", "WebServiceM2MSoapCedro", false},
    {"LAUREL", "WebServiceM2MSoapLaurel", true},
    {"TEJO", "WebServiceM2MSoapTejo", true},
};

// The instance of that name, or nullptr ("¿?", empty, anything else).
const TInstanciaM2M* BuscarInstanciaM2M(const std::string& nombre);

inline constexpr const char* kServicioM2M = "WebServiceM2M";
inline constexpr const char* kPuertoM2M = "WebServiceM2MSoap12";
inline constexpr const char* kRutaM2M = "/asp/webservicem2m.asmx";
inline constexpr const char* kOperacionEnvio = "enviaLecturaGSM";
inline constexpr const char* kEspacioSoap12 = "http://www.w3.org/2003/05/soap-envelope";

std::string UrlWsdlM2M(const std::string& host_servicio);     // https://host/asp/webservicem2m.asmx?wsdl
std::string EspacioM2M(const std::string& host_espacio);      // http://host/
// Content type of a request: SOAP 1.2 carries the action as a parameter.
std::string TipoContenidoM2M(const std::string& espacio, const std::string& operacion);

// The six values of one upload, as they travel.
struct TLecturaGSM {
  std::string nserie;
  std::string codInst;
  std::string fecha;  // "yyyy-mm-dd HH:nn:ss"
  int32_t utc = 0;
  std::string telefonoLLamante;
  std::string telefonoRecibe;
};

// The request's envelope: body `enviaLecturaGSM` with its six children in
// order, all in the instance's namespace. Values are escaped by the XML
// library, so no value can change the document's structure.
std::string SobreEnviaLecturaGSM(const std::string& espacio, const TLecturaGSM& lectura);

// The endpoint of port "WebServiceM2MSoap12" of service "WebServiceM2M" in a
// service description. Raises EErrorSoap when the document is not XML, lacks
// the port or its address, or the address is not an https URL.
std::string LeerPuntoFinalM2M(const std::string& wsdl);

// The result carried by an answer to `enviaLecturaGSM`: the one integer in
// the element that the response element holds. Raises EErrorSoap for a SOAP
// fault (with its reason), a text that is not a SOAP 1.2 envelope, and a
// result that is not a decimal integer of 64 bits.
int64_t LeerResultadoEnviaLecturaGSM(const std::string& respuesta);

// A text received from the platform made fit for one log line: control
// characters become blanks and it is cut to `maximo` bytes (on a character
// boundary) with "..." appended.
std::string TextoParaLinea(const std::string& texto, size_t maximo = 200);
