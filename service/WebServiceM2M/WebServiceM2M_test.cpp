/*
 * Checks the M2M SOAP bindings with GoogleTest: the instance table and address helpers, the
 * request envelope read back through pugixml, and both readers fed hand-built answers and service
 * descriptions. Small builders in the anonymous namespace wrap a body in an envelope or a set of
 * ports in a description, so each case states only what differs. An error case passes only when
 * the reader raises EErrorSoap with a message that starts with the expected text.
 */
#include "service/WebServiceM2M/WebServiceM2M.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <limits>

namespace {

// The namespace of the built documents; neither reader is given a namespace, and the urn:x case
// shows an answer in another one is still read.
const std::string kEspacio = "http://m2m.plataforma.prueba/";

// The declaration in front is exactly 38 bytes, which the external-entity case counts on when it
// cuts it off.
std::string Respuesta(const std::string& cuerpo) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope "
         "xmlns:soap=\"http://www.w3.org/2003/05/soap-envelope\" "
         "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><soap:Body>" +
         cuerpo + "</soap:Body></soap:Envelope>";
}
std::string Resultado(const std::string& valor) {
  return Respuesta("<enviaLecturaGSMResponse xmlns=\"" + kEspacio + "\"><enviaLecturaGSMResult>" + valor +
                   "</enviaLecturaGSMResult></enviaLecturaGSMResponse>");
}
std::string Fallo(const std::string& motivo) {
  return Respuesta("<soap:Fault><soap:Code><soap:Value>soap:Receiver</soap:Value></soap:Code>"
                   "<soap:Reason><soap:Text xml:lang=\"es\">" + motivo +
                   "</soap:Text></soap:Reason></soap:Fault>");
}

// The first service, Otro, already has a port named WebServiceM2MSoap12 with another address, so
// the reader must take the port inside service WebServiceM2M and not the first port of that name.
std::string Wsdl(const std::string& puertos) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?><wsdl:definitions "
         "xmlns:wsdl=\"http://schemas.xmlsoap.org/wsdl/\" "
         "xmlns:soap12=\"http://schemas.xmlsoap.org/wsdl/soap12/\" "
         "xmlns:soap=\"http://schemas.xmlsoap.org/wsdl/soap/\" targetNamespace=\"" + kEspacio + "\">"
         "<wsdl:service name=\"Otro\"><wsdl:port name=\"WebServiceM2MSoap12\" binding=\"x\">"
         "<soap12:address location=\"https://otro.prueba/x.asmx\"/></wsdl:port></wsdl:service>"
         "<wsdl:service name=\"WebServiceM2M\">" + puertos + "</wsdl:service></wsdl:definitions>";
}
// A port of the right service but with a soap: (SOAP 1.1) address rather than soap12:, which the
// reader must pass over.
const std::string kPuertoSoap11 =
    "<wsdl:port name=\"WebServiceM2MSoap\" binding=\"tns:WebServiceM2MSoap\">"
    "<soap:address location=\"https://m2m.plataforma.prueba/soap11.asmx\"/></wsdl:port>";
std::string Puerto12(const std::string& direccion) {
  return "<wsdl:port name=\"WebServiceM2MSoap12\" binding=\"tns:WebServiceM2MSoap12\">"
         "<soap12:address location=\"" + direccion + "\"/></wsdl:port>";
}

}  // namespace

TEST(WebServiceM2M, InstanciasYDirecciones) {
  ASSERT_NE(BuscarInstanciaM2M("FRESNO"), nullptr);
  EXPECT_STREQ(BuscarInstanciaM2M("ABEDUL")->interfaz, "WebServiceM2MSoapAbedul");
  EXPECT_TRUE(BuscarInstanciaM2M("TEJO")->con_envio);
  EXPECT_FALSE(BuscarInstanciaM2M("CEDRO")->con_envio);
  // Lookups compare exactly: lower case and a trailing blank find nothing.
  for (const char* nombre : {"¿?", "", "fresno", "CEDRO "}) EXPECT_EQ(BuscarInstanciaM2M(nombre) != nullptr, false) << nombre;
  EXPECT_EQ(UrlWsdlM2M("m2m.prueba"), "https://m2m.prueba/asp/webservicem2m.asmx?wsdl");
  EXPECT_EQ(EspacioM2M("ns.prueba"), "http://ns.prueba/");
  // The action is quoted inside the content type, the namespace and the operation joined with
  // nothing between them.
  EXPECT_EQ(TipoContenidoM2M("http://ns.prueba/", "enviaLecturaGSM"),
            "application/soap+xml; charset=utf-8; action=\"http://ns.prueba/enviaLecturaGSM\"");
}

// The envelope read back with a plain XML reader: names, namespaces, order
// and values, including values that XML must escape.
TEST(WebServiceM2M, SobreDeEnviaLecturaGSM) {
  struct TCaso {
    TLecturaGSM lectura;
    std::vector<std::string> textos;  // the six children's texts as the platform reads them
  };
  // The second case puts each XML special character and a closing tag into values; they must read
  // back unchanged. In the third, the literal is split after \x01 so the escape does not swallow
  // the following 00 as hex digits. Both control characters must be gone from the text, and empty
  // codInst and fecha still give their elements.
  const std::vector<TCaso> casos = {
      {{"AB12", "0A1B2C3D", "2014-05-03 09:07:02", 2, "+34600111222", "0"},
       {"AB12", "0A1B2C3D", "2014-05-03 09:07:02", "2", "+34600111222", "0"}},
      {{"AB12", "0A1B2C3D", "2024-12-31 23:59:59", -5, "600<1>&\"'", "</telefonoRecibe>"},
       {"AB12", "0A1B2C3D", "2024-12-31 23:59:59", "-5", "600<1>&\"'", "</telefonoRecibe>"}},
      {{"ÑA12", "", "", 0, "6\x01" "00\x1b", "é"}, {"ÑA12", "", "", "0", "600", "é"}},
  };
  for (const TCaso& c : casos) {
    const std::string sobre = SobreEnviaLecturaGSM(kEspacio, c.lectura);
    EXPECT_EQ(sobre.rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?>", 0), 0u) << sobre;
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(sobre.c_str())) << sobre;
    pugi::xml_node e = doc.document_element();
    EXPECT_STREQ(e.name(), "soap12:Envelope");
    EXPECT_STREQ(e.attribute("xmlns:soap12").value(), "http://www.w3.org/2003/05/soap-envelope");
    pugi::xml_node op = e.child("soap12:Body").first_child();
    EXPECT_STREQ(op.name(), "enviaLecturaGSM");
    // pugixml resolves no namespaces, so this is a plain attribute: the operation itself must
    // declare the default namespace.
    EXPECT_EQ(op.attribute("xmlns").value(), kEspacio);
    std::vector<std::string> nombres, textos;
    for (pugi::xml_node h : op.children()) {
      nombres.push_back(h.name());
      textos.push_back(h.text().get());
      EXPECT_FALSE(h.first_attribute()) << "children inherit the operation's namespace";
    }
    EXPECT_EQ(nombres, (std::vector<std::string>{"nserie", "codInst", "fecha", "utc", "telefonoLLamante",
                                                 "telefonoRecibe"}));
    EXPECT_EQ(textos, c.textos) << sobre;
    EXPECT_EQ(std::distance(e.child("soap12:Body").children().begin(), e.child("soap12:Body").children().end()), 1);
  }
}

TEST(WebServiceM2M, PuntoFinalDelWsdl) {
  EXPECT_EQ(LeerPuntoFinalM2M(Wsdl(kPuertoSoap11 + Puerto12("https://m2m.plataforma.prueba/asp/webservicem2m.asmx"))),
            "https://m2m.plataforma.prueba/asp/webservicem2m.asmx");
  // The address comes back trimmed, its scheme matched regardless of case, with its own case and
  // port number kept.
  EXPECT_EQ(LeerPuntoFinalM2M(Wsdl(Puerto12("  HTTPS://m2m.prueba:8443/a.asmx "))), "HTTPS://m2m.prueba:8443/a.asmx");

  struct TCaso {
    const char* nombre;
    std::string wsdl;
    const char* mensaje;  // start of the error's message
  };
  const std::vector<TCaso> casos = {
      {"sin puerto SOAP 1.2", Wsdl(kPuertoSoap11), "El WSDL no tiene el puerto WebServiceM2MSoap12"},
      {"sin servicios", "<definitions/>", "El WSDL no tiene el puerto"},
      {"puerto sin dirección", Wsdl("<wsdl:port name=\"WebServiceM2MSoap12\"/>"), "El WSDL no da la dirección"},
      {"dirección vacía", Wsdl(Puerto12("")), "El WSDL no da la dirección"},
      {"dirección en claro", Wsdl(Puerto12("http://m2m.prueba/a.asmx")), "El WSDL da una dirección que no es https"},
      {"otro esquema", Wsdl(Puerto12("file:///etc/passwd")), "El WSDL da una dirección que no es https"},
      {"solo el esquema", Wsdl(Puerto12("https://")), "El WSDL da una dirección que no es https"},
      {"no es XML", "<html><body>Bad gateway", "El WSDL no es XML válido"},
      {"vacío", "", "El WSDL no es XML válido"},
      {"otra raíz", "<html><body/></html>", "El WSDL no es una descripción de servicio"},
  };
  for (const TCaso& c : casos) {
    try {
      LeerPuntoFinalM2M(c.wsdl);
      ADD_FAILURE() << c.nombre;
    } catch (const EErrorSoap& e) {
      // rfind at position 0 is a prefix test.
      EXPECT_EQ(std::string(e.what()).rfind(c.mensaje, 0), 0u) << c.nombre << ": " << e.what();
    }
  }
}

TEST(WebServiceM2M, ResultadoDeLaRespuesta) {
  struct TCaso {
    std::string respuesta;
    int64_t resultado;
  };
  // Blanks and line ends around the number are stripped, and both ends of int64_t are reached
  // exactly.
  const std::vector<TCaso> buenos = {
      {Resultado("1"), 1},
      {Resultado("0"), 0},
      {Resultado("-3"), -3},
      {Resultado(" \n 42\r\n"), 42},
      {Resultado("4294967297"), 4294967297LL},  // beyond 32 bits: carried whole
      {Resultado("9223372036854775807"), std::numeric_limits<int64_t>::max()},
      {Resultado("-9223372036854775808"), std::numeric_limits<int64_t>::min()},
      // Another prefix, the result named otherwise: only the value counts.
      {"<env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\"><env:Header/><env:Body>"
       "<r:Resp xmlns:r=\"urn:x\"><r:Valor>77</r:Valor></r:Resp></env:Body></env:Envelope>",
       77},
  };
  for (const TCaso& c : buenos) EXPECT_EQ(LeerResultadoEnviaLecturaGSM(c.respuesta), c.resultado) << c.respuesta;

  struct TMalo {
    const char* nombre;
    std::string respuesta;
    std::string mensaje;
  };
  // XML line-end handling turns \r\n and a lone \r into one line feed each, so each break becomes
  // one blank. Of 5000 bytes, 200 are kept plus "...". A fault with no reason is named by its
  // code. A leading + is refused, though - is accepted. desborda is the int64_t maximum plus one.
  // In entidad externa, substr(38) drops the declaration so the DOCTYPE can come first; the
  // reference is not expanded and stays as the text &x;.
  const std::vector<TMalo> malos = {
      {"fallo SOAP", Fallo("Servidor ocupado"), "SOAP Fault: Servidor ocupado"},
      {"fallo con saltos", Fallo("linea 1\r\nlinea 2\rfin"), "SOAP Fault: linea 1 linea 2 fin"},
      {"fallo largo", Fallo(std::string(5000, 'x')), "SOAP Fault: " + std::string(200, 'x') + "..."},
      {"fallo sin texto",
       Respuesta("<soap:Fault><soap:Code><soap:Value>soap:Sender</soap:Value></soap:Code></soap:Fault>"),
       "SOAP Fault: soap:Sender"},
      {"no numérico", Resultado("12a"), "El resultado no es un número: \"12a\""},
      {"vacío", Resultado(""), "El resultado no es un número: \"\""},
      {"decimal", Resultado("1.5"), "El resultado no es un número"},
      {"con signo +", Resultado("+5"), "El resultado no es un número"},
      {"desborda", Resultado("9223372036854775808"), "El resultado no cabe en 64 bits"},
      {"desborda negativo", Resultado("-99999999999999999999"), "El resultado no cabe en 64 bits"},
      {"sin resultado", Respuesta("<enviaLecturaGSMResponse xmlns=\"x\">5</enviaLecturaGSMResponse>"),
       "La respuesta enviaLecturaGSMResponse no lleva resultado"},
      {"cuerpo vacío", Respuesta(""), "La respuesta tiene el cuerpo vacío"},
      {"SOAP 1.1",
       "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body><r><v>1</v></r>"
       "</soap:Body></soap:Envelope>",
       "La respuesta no es un sobre SOAP 1.2"},
      {"sin cuerpo", "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"/>",
       "La respuesta no tiene cuerpo SOAP"},
      {"HTML", "<html><body>Error 500</body></html>", "La respuesta no es un sobre SOAP 1.2"},
      {"basura", "\x01\x02garbage<<", "La respuesta no es XML válido"},
      {"nada", "", "La respuesta no es XML válido"},
      {"entidad externa",
       "<!DOCTYPE e [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>" + Resultado("&x;").substr(38),
       "El resultado no es un número: \"&x;\""},
  };
  for (const TMalo& c : malos) {
    try {
      const int64_t v = LeerResultadoEnviaLecturaGSM(c.respuesta);
      ADD_FAILURE() << c.nombre << " gave " << v;
    } catch (const EErrorSoap& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.mensaje, 0), 0u) << c.nombre << ": " << e.what();
    }
  }
}

TEST(WebServiceM2M, TextoParaLinea) {
  // Each of \r, \n, \t and DEL (0x7f) becomes one blank; runs are not collapsed.
  EXPECT_EQ(TextoParaLinea("a\r\nb\tc\x7f"), "a  b c ");
  EXPECT_EQ(TextoParaLinea("abcdef", 3), "abc...");
  // A text of exactly `maximo` bytes is kept whole, with no "..." added.
  EXPECT_EQ(TextoParaLinea("abcdef", 6), "abcdef");
  // é takes bytes 1 and 2, so a cut at 2 would split it, and the cut falls back to 1.
  EXPECT_EQ(TextoParaLinea("aéb", 2), "a...");  // never half a character
  // An empty text gets no "..." even with a limit of 0.
  EXPECT_EQ(TextoParaLinea("", 0), "");
}
