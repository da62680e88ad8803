/*
 * Builds and parses, with pugixml, the SOAP 1.2 messages of an M2M reading service.
 * SobreEnviaLecturaGSM writes the request envelope. LeerPuntoFinalM2M finds the https address of a
 * named service port in a WSDL. LeerResultadoEnviaLecturaGSM checks the response envelope, turns a
 * SOAP Fault into an error and reads a 64-bit integer result. Failures throw EErrorSoap, with text
 * from the documents flattened to one line by TextoParaLinea. SOAP elements are matched by local
 * name and namespace URI, so any prefix bound to kEspacioSoap12 is accepted.
 */
#include "service/WebServiceM2M/WebServiceM2M.h"

#include <pugixml.hpp>

#include <charconv>
#include <cstring>
#include <sstream>

namespace {

// Drops a prefix such as "soap12:"; a name without a colon comes back whole.
std::string NombreLocal(const char* nombre) {
  const char* dos_puntos = std::strchr(nombre, ':');
  return dos_puntos ? std::string(dos_puntos + 1) : std::string(nombre);
}

// The namespace URI of an element, from the xmlns declarations in scope.
std::string EspacioDe(pugi::xml_node n) {
  const std::string nombre = n.name();
  const size_t p = nombre.find(':');
  // An unprefixed element uses the default declaration "xmlns"; a prefixed "p:x" looks for
  // "xmlns:p".
  const std::string atributo = p == std::string::npos ? "xmlns" : "xmlns:" + nombre.substr(0, p);
  // The nearest ancestor's declaration wins. The walk stops at the document node, and an element
  // in no namespace yields "", which never equals a URI.
  for (pugi::xml_node a = n; a; a = a.parent()) {
    if (a.type() != pugi::node_element) break;
    if (pugi::xml_attribute at = a.attribute(atributo.c_str())) return at.value();
  }
  return "";
}

pugi::xml_node PrimerElemento(pugi::xml_node n) {
  for (pugi::xml_node h = n.first_child(); h; h = h.next_sibling())
    if (h.type() == pugi::node_element) return h;
  return {};
}

// Matching on the namespace as well makes "soap12:Body" and "env:Body" equal when both prefixes
// map to kEspacioSoap12. A Body in another namespace is skipped.
pugi::xml_node HijoSoap(pugi::xml_node n, const char* local) {
  for (pugi::xml_node h = n.first_child(); h; h = h.next_sibling())
    if (h.type() == pugi::node_element && NombreLocal(h.name()) == local &&
        EspacioDe(h) == kEspacioSoap12)
      return h;
  return {};
}

void Cargar(pugi::xml_document& doc, const std::string& texto, const char* que) {
  // load_buffer takes the text's full size, so an embedded NUL does not cut the input short.
  const pugi::xml_parse_result r = doc.load_buffer(texto.data(), texto.size());
  if (!r)
    throw EErrorSoap(std::string(que) + " no es XML válido (" + r.description() + ", posición " +
                     std::to_string(r.offset) + ")");
}

bool EmpiezaSinMayusculas(const std::string& s, const char* prefijo) {
  const size_t n = std::strlen(prefijo);
  if (s.size() < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefijo[i]) return false;
  return true;
}

std::string Recortado(const std::string& s) {
  const char* blancos = " \t\r\n";
  const size_t a = s.find_first_not_of(blancos);
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(blancos) - a + 1);
}

}  // namespace

// A linear search that returns a pointer into kInstanciasM2M, or null for an unknown name.
const TInstanciaM2M* BuscarInstanciaM2M(const std::string& nombre) {
  for (const TInstanciaM2M& i : kInstanciasM2M)
    if (nombre == i.nombre) return &i;
  return nullptr;
}

std::string UrlWsdlM2M(const std::string& host_servicio) {
  return "https://" + host_servicio + kRutaM2M + "?wsdl";
}

std::string EspacioM2M(const std::string& host_espacio) { return "http://" + host_espacio + "/"; }

std::string TipoContenidoM2M(const std::string& espacio, const std::string& operacion) {
  return "application/soap+xml; charset=utf-8; action=\"" + espacio + operacion + "\"";
}

std::string SobreEnviaLecturaGSM(const std::string& espacio, const TLecturaGSM& l) {
  pugi::xml_document doc;
  pugi::xml_node decl = doc.append_child(pugi::node_declaration);
  decl.append_attribute("version") = "1.0";
  decl.append_attribute("encoding") = "utf-8";
  // The prefix is declared on the envelope. The operation element declares the service namespace
  // as its default, so its unprefixed children fall into that namespace.
  pugi::xml_node sobre = doc.append_child("soap12:Envelope");
  sobre.append_attribute("xmlns:soap12") = kEspacioSoap12;
  pugi::xml_node cuerpo = sobre.append_child("soap12:Body");
  pugi::xml_node op = cuerpo.append_child(kOperacionEnvio);
  op.append_attribute("xmlns") = espacio.c_str();
  const auto hijo = [&](const char* nombre, const std::string& valor) {
    op.append_child(nombre).text().set(valor.c_str());
  };
  hijo("nserie", l.nserie);
  hijo("codInst", l.codInst);
  hijo("fecha", l.fecha);
  hijo("utc", std::to_string(l.utc));
  hijo("telefonoLLamante", l.telefonoLLamante);
  hijo("telefonoRecibe", l.telefonoRecibe);
  std::ostringstream s;
  // Control characters are not allowed in XML 1.0: a value holding one loses
  // it rather than making the whole request unreadable.
  doc.save(s, "", pugi::format_raw | pugi::format_skip_control_chars, pugi::encoding_utf8);
  return s.str();
}

std::string LeerPuntoFinalM2M(const std::string& wsdl) {
  pugi::xml_document doc;
  Cargar(doc, wsdl, "El WSDL");
  pugi::xml_node raiz = doc.document_element();
  // Only the root's local name is checked, so both "wsdl:definitions" and "definitions" pass.
  if (NombreLocal(raiz.name()) != "definitions")
    throw EErrorSoap("El WSDL no es una descripción de servicio (raíz " +
                     TextoParaLinea(raiz.name(), 60) + ")");
  // Only direct children are searched: the service named kServicioM2M, then the port kPuertoM2M,
  // then the first child whose local name is "address".
  for (pugi::xml_node s = raiz.first_child(); s; s = s.next_sibling()) {
    if (s.type() != pugi::node_element || NombreLocal(s.name()) != "service" ||
        std::string(s.attribute("name").value()) != kServicioM2M)
      continue;
    for (pugi::xml_node p = s.first_child(); p; p = p.next_sibling()) {
      if (p.type() != pugi::node_element || NombreLocal(p.name()) != "port" ||
          std::string(p.attribute("name").value()) != kPuertoM2M)
        continue;
      for (pugi::xml_node d = p.first_child(); d; d = d.next_sibling()) {
        if (d.type() != pugi::node_element || NombreLocal(d.name()) != "address") continue;
        const std::string url = Recortado(d.attribute("location").value());
        // The first port with the right name decides. If its address is missing or its location is
        // blank, the throw below reports it, and no later port is tried.
        if (url.empty()) break;
        // The records and the installation's identity travel only over
        // verified TLS, whatever the document says.
        if (!EmpiezaSinMayusculas(url, "https://") || url.size() <= 8)
          throw EErrorSoap("El WSDL da una dirección que no es https: " + TextoParaLinea(url, 120));
        return url;
      }
      throw EErrorSoap(std::string("El WSDL no da la dirección del puerto ") + kPuertoM2M);
    }
  }
  throw EErrorSoap(std::string("El WSDL no tiene el puerto ") + kPuertoM2M + " del servicio " +
                   kServicioM2M);
}

int64_t LeerResultadoEnviaLecturaGSM(const std::string& respuesta) {
  pugi::xml_document doc;
  Cargar(doc, respuesta, "La respuesta");
  pugi::xml_node sobre = doc.document_element();
  // Both the local name and the SOAP 1.2 namespace must match, so an envelope in any other
  // namespace is refused.
  if (NombreLocal(sobre.name()) != "Envelope" || EspacioDe(sobre) != kEspacioSoap12)
    throw EErrorSoap("La respuesta no es un sobre SOAP 1.2");
  pugi::xml_node cuerpo = HijoSoap(sobre, "Body");
  if (!cuerpo) throw EErrorSoap("La respuesta no tiene cuerpo SOAP");
  // The first element of the body is either a Fault or the operation's response.
  pugi::xml_node r = PrimerElemento(cuerpo);
  if (!r) throw EErrorSoap("La respuesta tiene el cuerpo vacío");
  if (NombreLocal(r.name()) == "Fault" && EspacioDe(r) == kEspacioSoap12) {
    std::string motivo;
    // Reason/Text is preferred. If it is missing or blank, the Code/Value text becomes the
    // message.
    if (pugi::xml_node razon = HijoSoap(r, "Reason"))
      if (pugi::xml_node t = HijoSoap(razon, "Text")) motivo = t.child_value();
    if (Recortado(motivo).empty())
      if (pugi::xml_node codigo = HijoSoap(r, "Code"))
        if (pugi::xml_node v = HijoSoap(codigo, "Value")) motivo = v.child_value();
    throw EErrorSoap("SOAP Fault: " + TextoParaLinea(Recortado(motivo)));
  }
  // The result is the response element's first child element, whatever its name.
  pugi::xml_node resultado = PrimerElemento(r);
  if (!resultado)
    throw EErrorSoap("La respuesta " + TextoParaLinea(r.name(), 60) + " no lleva resultado");
  const std::string texto = Recortado(resultado.text().get());
  int64_t v = 0;
  const char* fin = texto.data() + texto.size();
  // from_chars accepts a leading minus but no plus sign, and the trimmed text must be consumed
  // whole. "42" gives 42, "42abc" fails on p != fin, and "" fails with invalid_argument. Overflow
  // is checked first so that it gets its own message.
  const auto [p, ec] = std::from_chars(texto.data(), fin, v);
  if (ec == std::errc::result_out_of_range)
    throw EErrorSoap("El resultado no cabe en 64 bits: " + TextoParaLinea(texto, 60));
  if (texto.empty() || ec != std::errc() || p != fin)
    throw EErrorSoap("El resultado no es un número: \"" + TextoParaLinea(texto, 60) + "\"");
  return v;
}

std::string TextoParaLinea(const std::string& texto, size_t maximo) {
  std::string r;
  r.reserve(std::min(texto.size(), maximo));
  // Every control byte, tab and newline included, becomes a space; bytes from 0x80 upward pass
  // through unchanged.
  for (char c : texto) r += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? ' ' : c;
  if (r.size() <= maximo) return r;
  size_t corte = maximo;
  // Back to the first byte of a UTF-8 character.
  while (corte > 0 && (static_cast<unsigned char>(r[corte]) & 0xC0) == 0x80) --corte;
  return r.substr(0, corte) + "...";
}
