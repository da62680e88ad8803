// EnviarLectura against an in-memory HTTPS transport: instance selection,
// the two exchanges, the endpoint kept per resolution, every failure's log
// lines and result. The real transport against the platform simulator is
// tested under tools/simplataforma.
#include "service/funcionesred/plataforma.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "service/WebServiceM2M/WebServiceM2M.h"
#include "service/funcionesred/alertas_memoria.h"
#include "service/nucleo/prueba_instalacion.h"

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

// A minimal WSDL whose only SOAP 1.2 port of WebServiceM2M points at the FRESNO endpoint. The POST
// must go to exactly this location.
const std::string kWsdlFresno =
    "<wsdl:definitions xmlns:wsdl=\"http://schemas.xmlsoap.org/wsdl/\" "
    "xmlns:soap12=\"http://schemas.xmlsoap.org/wsdl/soap12/\"><wsdl:service name=\"WebServiceM2M\">"
    "<wsdl:port name=\"WebServiceM2MSoap12\" binding=\"tns:WebServiceM2MSoap12\">"
    "<soap12:address location=\"https://fresno.m2m.prueba/asp/webservicem2m.asmx\"/>"
    "</wsdl:port></wsdl:service></wsdl:definitions>";

// Wraps v as the operation's result in a SOAP 1.2 envelope, so a test picks the value the client
// must parse. The default 4294967297 needs more than 32 bits.
std::string Resultado(const std::string& v) {
  return "<soap:Envelope xmlns:soap=\"http://www.w3.org/2003/05/soap-envelope\"><soap:Body>"
         "<enviaLecturaGSMResponse xmlns=\"http://fresno.m2m.prueba/\"><enviaLecturaGSMResult>" + v +
         "</enviaLecturaGSMResult></enviaLecturaGSMResponse></soap:Body></soap:Envelope>";
}
// A SOAP 1.2 fault. FallosDelIntercambio expects its Reason text after "SOAP Fault: " in the log
// line.
const std::string kFallo =
    "<soap:Envelope xmlns:soap=\"http://www.w3.org/2003/05/soap-envelope\"><soap:Body><soap:Fault>"
    "<soap:Code><soap:Value>soap:Receiver</soap:Value></soap:Code><soap:Reason><soap:Text xml:lang=\"es\">"
    "Instalación desconocida</soap:Text></soap:Reason></soap:Fault></soap:Body></soap:Envelope>";

// One recorded request; tipo and cuerpo stay empty for a GET.
struct TIntercambio {
  std::string metodo, url, tipo, cuerpo;
};

// Answers from a script, records every exchange.
struct TPlataformaFalsa {
  // Kept in call order, so Metodos shows whether the WSDL was read again before a POST.
  std::vector<TIntercambio> intercambios;
  // One entry per transport the factory built; its size counts how often the client made a new
  // transport.
  std::vector<TAjustesTransporte> ajustes;
  TRespuestaHTTP wsdl{200, kWsdlFresno};
  TRespuestaHTTP respuesta{200, Resultado("4294967297")};
  std::string error_wsdl, error_envio;  // raise EErrorTransporte with this message
  // Makes Publicar throw std::bad_alloc instead of EErrorTransporte, which reaches the client's
  // unexpected-error path and its result -3.
  bool error_inesperado = false;

  // Each call records the exchange before throwing or answering, so failed exchanges still show in
  // intercambios.
  class TTransporte final : public TTransporteHTTP {
   public:
    explicit TTransporte(TPlataformaFalsa& p) : p_(p) {}
    TRespuestaHTTP Obtener(const std::string& url) override {
      p_.intercambios.push_back({"GET", url, "", ""});
      if (!p_.error_wsdl.empty()) throw EErrorTransporte(p_.error_wsdl);
      return p_.wsdl;
    }
    TRespuestaHTTP Publicar(const std::string& url, const std::string& tipo, const std::string& cuerpo) override {
      p_.intercambios.push_back({"POST", url, tipo, cuerpo});
      // Checked before error_envio, so bad_alloc wins when both are set.
      if (p_.error_inesperado) throw std::bad_alloc();
      if (!p_.error_envio.empty()) throw EErrorTransporte(p_.error_envio);
      return p_.respuesta;
    }

   private:
    // A reference: assigning a fresh TPlataformaFalsa to the fixture member keeps the same object,
    // so transports made after it see the new script.
    TPlataformaFalsa& p_;
  };
  TClientePlataforma::TFabricaTransporte Fabrica() {
    // Captures this, so the factory must not outlive the fake. Each call records the settings and
    // hands out a transport bound to this script.
    return [this](const TAjustesTransporte& a) -> std::unique_ptr<TTransporteHTTP> {
      ajustes.push_back(a);
      return std::make_unique<TTransporte>(*this);
    };
  }
  std::vector<std::string> Metodos() const {
    std::vector<std::string> r;
    for (const auto& i : intercambios) r.push_back(i.metodo);
    return r;
  }
};

}  // namespace

class Plataforma : public ::testing::Test, protected TInstalacionPrueba {
 protected:
  void SetUp() override {
    // FRESNO has every key. ABEDUL lacks host_espacio. TEJO's host_servicio has path characters.
    // CEDRO has both hosts yet is refused as not covered. No section exists for LAUREL.
    Preparar("plataforma",
             "[plataforma]\ndominio=m2m.prueba\nca=/etc/nimbo/ca.pem\nespera=7\n"
             "[FRESNO]\ndireccion=10.0.0.2\nhost_servicio=fresno.m2m.prueba\nhost_espacio=fresno.m2m.prueba\n"
             "[ABEDUL]\ndireccion=10.0.0.1\nhost_servicio=abedul.m2m.prueba\n"
             "[TEJO]\ndireccion=10.0.0.5\nhost_servicio=tejo.m2m.prueba/x?\nhost_espacio=tejo.m2m.prueba\n"
             "[CEDRO]\ndireccion=10.0.0.3\nhost_servicio=cedro.m2m.prueba\nhost_espacio=cedro.m2m.prueba\n");
    // The request carries "AB12", so the client upper-cases this value before sending it.
    identidad.FijarInicio("ab12", "0A1B2C3D");
    identidad.FijarServidor("FRESNO");
  }
  std::unique_ptr<TClientePlataforma> Cliente(TClientePlataforma::TWsdl w = TClientePlataforma::TWsdl::una_vez) {
    return std::make_unique<TClientePlataforma>(*ctx, identidad, w, plataforma.Fabrica());
  }
  // The request shows the date as "2014-05-03 09:07:02"; the seventh argument of InstanteLocal
  // does not appear in it.
  int64_t Enviar(TClientePlataforma& c, const std::string& tel = "+34600111222", const std::string& ter = "0") {
    return c.EnviarLectura(2, tel, ter, InstanteLocal(2014, 5, 3, 9, 7, 2, 45));
  }
  // Tests take the size before a call and compare after it, so only that call's lines are checked.
  std::vector<std::string> Lineas() { return LineasMain(); }

  TIdentidad identidad;
  TPlataformaFalsa plataforma;
};

TEST_F(Plataforma, UnaLecturaAceptada) {
  auto c = Cliente();
  EXPECT_EQ(Enviar(*c), 4294967297LL);  // all 64 bits
  EXPECT_TRUE(Lineas().empty());
  // Exactly one WSDL GET followed by one POST.
  ASSERT_EQ(plataforma.intercambios.size(), 2u);
  EXPECT_EQ(plataforma.intercambios[0].url, "https://fresno.m2m.prueba/asp/webservicem2m.asmx?wsdl");
  const TIntercambio& post = plataforma.intercambios[1];
  EXPECT_EQ(post.url, "https://fresno.m2m.prueba/asp/webservicem2m.asmx");
  EXPECT_EQ(post.tipo, "application/soap+xml; charset=utf-8; action=\"http://fresno.m2m.prueba/enviaLecturaGSM\"");
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(post.cuerpo.c_str()));
  // Envelope, then Body, then the operation element whose children are the six values.
  pugi::xml_node op = doc.document_element().first_child().first_child();
  EXPECT_STREQ(op.attribute("xmlns").value(), "http://fresno.m2m.prueba/");
  std::vector<std::string> valores;
  for (pugi::xml_node h : op.children()) valores.push_back(h.text().get());
  // Six values in request order: installation code upper-cased, second identity value, formatted
  // date, reading type, caller number and terminal.
  EXPECT_EQ(valores, (std::vector<std::string>{"AB12", "0A1B2C3D", "2014-05-03 09:07:02", "2", "+34600111222", "0"}));
  // One transport, built with the ca and espera values of [plataforma].
  ASSERT_EQ(plataforma.ajustes.size(), 1u);
  EXPECT_EQ(plataforma.ajustes[0].ca, "/etc/nimbo/ca.pem");
  EXPECT_EQ(plataforma.ajustes[0].espera_s, 7);
}

// Nothing goes out for an instance without an upload endpoint.
TEST_F(Plataforma, InstanciasSinEnvio) {
  struct TCaso {
    std::string servidor, linea;
  };
  // "¿?" is the placeholder name for an unresolved instance. The empty name is refused the same
  // way.
  const std::vector<TCaso> casos = {
      {"¿?", "Servidor no contemplado: ¿?"},
      {"CEDRO", "Servidor no contemplado: CEDRO"},
      {"", "Servidor no contemplado: "},
  };
  auto c = Cliente();
  for (const auto& caso : casos) {
    identidad.FijarServidor(caso.servidor);
    const size_t antes = Lineas().size();
    EXPECT_EQ(Enviar(*c), 0) << caso.servidor;
    const auto l = Lineas();
    EXPECT_EQ(std::vector<std::string>(l.begin() + static_cast<long>(antes), l.end()),
              std::vector<std::string>{caso.linea});
  }
  // Refused before the factory is called, so no transport exists and nothing is sent.
  EXPECT_TRUE(plataforma.intercambios.empty());
  EXPECT_TRUE(plataforma.ajustes.empty());
}

TEST_F(Plataforma, ClienteQueNoSePuedeConstruir) {
  auto c = Cliente();
  identidad.FijarServidor("ABEDUL");  // no host_espacio
  EXPECT_EQ(Enviar(*c), 0);
  identidad.FijarServidor("TEJO");  // a host that would add a path to the URL
  EXPECT_EQ(Enviar(*c), 0);
  identidad.FijarServidor("LAUREL");  // no section at all
  EXPECT_EQ(Enviar(*c), 0);
  identidad.FijarServidor("FRESNO");
  // A factory that throws still yields 0 and a code 2 line carrying its message.
  TClientePlataforma sin_cliente(*ctx, identidad, TClientePlataforma::TWsdl::una_vez,
                                 [](const TAjustesTransporte&) -> std::unique_ptr<TTransporteHTTP> {
                                   throw std::runtime_error("sin memoria para el cliente");
                                 });
  EXPECT_EQ(Enviar(sin_cliente), 0);
  std::vector<std::string> excepciones;  // the deployment file logs its missing keys too
  for (const auto& l : Lineas())
    if (l.rfind("Excepción", 0) == 0) excepciones.push_back(l);
  EXPECT_EQ(excepciones, (std::vector<std::string>{
                          "Excepción 2 en EnviarLectura: falta host_espacio de [ABEDUL] en despliegue.ini",
                          "Excepción 2 en EnviarLectura: no es un host: host_servicio de [TEJO] en despliegue.ini",
                          "Excepción 2 en EnviarLectura: falta host_servicio de [LAUREL] en despliegue.ini",
                          "Excepción 2 en EnviarLectura: sin memoria para el cliente",
                      }));
  EXPECT_TRUE(plataforma.intercambios.empty());
}

// Every failure of the exchange: its two lines, result 0.
TEST_F(Plataforma, FallosDelIntercambio) {
  // The second log line of each failure lists the request values joined by ", ", in request order.
  const std::string datos = "AB12, 0A1B2C3D, 2014-05-03 09:07:02, 2, +34600111222, 0";
  struct TCaso {
    const char* nombre;
    std::function<void(TPlataformaFalsa&)> preparar;
    std::string mensaje;
  };
  const std::vector<TCaso> casos = {
      {"sin red", [](TPlataformaFalsa& p) { p.error_wsdl = "Couldn't resolve host name"; },
       "Couldn't resolve host name"},
      {"WSDL no encontrado", [](TPlataformaFalsa& p) { p.wsdl = {404, "<html/>"}; },
       "HTTP 404 al leer https://fresno.m2m.prueba/asp/webservicem2m.asmx?wsdl"},
      {"WSDL sin puerto",
       [](TPlataformaFalsa& p) { p.wsdl = {200, "<definitions><service name=\"WebServiceM2M\"/></definitions>"}; },
       "El WSDL no tiene el puerto WebServiceM2MSoap12 del servicio WebServiceM2M"},
      {"plataforma muda", [](TPlataformaFalsa& p) { p.error_envio = "Timeout was reached"; }, "Timeout was reached"},
      {"fallo SOAP", [](TPlataformaFalsa& p) { p.respuesta = {500, kFallo}; },
       "SOAP Fault: Instalación desconocida"},
      {"HTTP 500", [](TPlataformaFalsa& p) { p.respuesta = {500, "<html>Internal Server Error</html>"}; },
       "HTTP 500 de https://fresno.m2m.prueba/asp/webservicem2m.asmx"},
      {"HTTP 503 con resultado", [](TPlataformaFalsa& p) { p.respuesta = {503, Resultado("5")}; },
       "HTTP 503 de https://fresno.m2m.prueba/asp/webservicem2m.asmx"},
      {"basura", [](TPlataformaFalsa& p) { p.respuesta = {200, "\x89PNG garbage"}; },
       "La respuesta no es XML válido"},
      {"no numérico", [](TPlataformaFalsa& p) { p.respuesta = {200, Resultado("OK")}; },
       "El resultado no es un número: \"OK\""},
  };
  for (const TCaso& caso : casos) {
    // Each case starts again from the default script and an empty record.
    plataforma = TPlataformaFalsa{};
    caso.preparar(plataforma);
    auto c = Cliente();
    const size_t antes = Lineas().size();
    EXPECT_EQ(Enviar(*c), 0) << caso.nombre;
    const auto l = Lineas();
    // Every failure writes exactly two lines: the error, then the data.
    ASSERT_EQ(l.size(), antes + 2) << caso.nombre;
    // A prefix match, because the line may carry more after the message.
    EXPECT_EQ(l[antes].rfind("Excepción 1 en EnviarLectura: " + caso.mensaje, 0), 0u) << caso.nombre << ": " << l[antes];
    EXPECT_EQ(l[antes + 1], datos) << caso.nombre;
  }
}

TEST_F(Plataforma, RespuestasQueNoSonIdentificadores) {
  auto c = Cliente();
  // 0 and -7 are returned as they are, without an error line.
  for (const std::string v : {"0", "-7"}) {
    plataforma.respuesta = {200, Resultado(v)};
    EXPECT_EQ(Enviar(*c), std::stoll(v));
  }
  EXPECT_TRUE(Lineas().empty());  // the upload thread logs a refusal
}

TEST_F(Plataforma, ErrorInesperado) {
  plataforma.error_inesperado = true;
  auto c = Cliente();
  // An exception outside the transport's own type gives -3. It writes a single code 3 line,
  // without the data line a code 1 failure adds.
  EXPECT_EQ(Enviar(*c), -3);
  const auto l = Lineas();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].rfind("Excepción 3 en EnviarLectura: ", 0), 0u) << l[0];
}

// The endpoint is learnt once per resolution; a failure or a new
// resolution makes the next upload read the WSDL again.
TEST_F(Plataforma, PuntoFinalPorResolucion) {
  auto c = Cliente();
  EXPECT_GT(Enviar(*c), 0);
  EXPECT_GT(Enviar(*c), 0);
  // Trace: the first upload reads the WSDL, and the second reuses the endpoint, giving GET POST
  // POST.
  EXPECT_EQ(plataforma.Metodos(), (std::vector<std::string>{"GET", "POST", "POST"}));
  plataforma.error_envio = "Connection refused";
  EXPECT_EQ(Enviar(*c), 0);
  plataforma.error_envio.clear();
  EXPECT_GT(Enviar(*c), 0);
  // The refused POST drops the endpoint, so the following upload starts with a GET again.
  EXPECT_EQ(plataforma.Metodos(), (std::vector<std::string>{"GET", "POST", "POST", "POST", "GET", "POST"}));
  identidad.FijarServidor("¿?");
  // Passing through "¿?" and back to FRESNO counts as a new resolution even though the instance is
  // the same.
  identidad.FijarServidor("FRESNO");
  EXPECT_GT(Enviar(*c), 0);
  // The six earlier exchanges plus a new GET and POST.
  EXPECT_EQ(plataforma.Metodos().size(), 8u);
  EXPECT_EQ(plataforma.Metodos()[6], "GET");
  // The client is kept from one upload to the next (its connection with it),
  // and made anew after a failed exchange.
  EXPECT_EQ(plataforma.ajustes.size(), 2u);

  plataforma.intercambios.clear();
  auto siempre = Cliente(TClientePlataforma::TWsdl::siempre);
  for (int i = 0; i < 3; ++i) EXPECT_GT(Enviar(*siempre), 0);
  // With siempre every upload reads the WSDL first.
  EXPECT_EQ(plataforma.Metodos(), (std::vector<std::string>{"GET", "POST", "GET", "POST", "GET", "POST"}));
}

// Values that XML must escape cannot change the request.
TEST_F(Plataforma, ValoresEscapados) {
  auto c = Cliente();
  // A caller number holding markup and an ampersand, and a terminal holding quotes.
  EXPECT_GT(Enviar(*c, "<telefonoRecibe>1</telefonoRecibe>&", "6'\""), 0);
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(plataforma.intercambios[1].cuerpo.c_str()));
  pugi::xml_node op = doc.document_element().first_child().first_child();
  // Still six children: escaping keeps the values from adding elements.
  EXPECT_EQ(std::distance(op.children().begin(), op.children().end()), 6);
  EXPECT_STREQ(op.child("telefonoLLamante").text().get(), "<telefonoRecibe>1</telefonoRecibe>&");
  EXPECT_STREQ(op.child("telefonoRecibe").text().get(), "6'\"");
}
