#!/usr/bin/python3
"""simplataforma: the M2M web platform as the service sees it, for tests,
benchmarks and the demo.

An HTTPS server (a certificate of a test CA) that plays one or more platform
instances. Each instance is reached by its service host (the Host header):
  GET  /asp/webservicem2m.asmx?wsdl   its service description (SOAP 1.2 binding,
                                      document/literal, enviaLecturaGSM with six
                                      parameters and a 64-bit result)
  POST /asp/webservicem2m.asmx        the operation enviaLecturaGSM
Every request is checked strictly (content type, action, envelope, namespace,
element order, values); a request that fails a check gets a SOAP fault with
HTTP 400 and is listed under "rechazos". Accepted readings get increasing
identifiers and are recorded (and appended to --registro as JSON lines, with
the moment of acceptance in "hora", seconds since the epoch; "llegada" is when
the request had been read, and "conexion", on the first request a connection
carried, when that connection was accepted).

A distant platform (--retardo-ms N, --retardo-conexion-ms M): every request
is held N ms once read, then handled and answered at once; every new
connection is held M ms before its TLS handshake. Each connection has its own
thread and keeps alive across requests (HTTP/1.1), so a request held on one
connection holds no other.

Control socket (--control, Unix stream, one command per connection, one
answer): 
  modo <modo> [telefono]   how to answer enviaLecturaGSM, for every caller or
                           for one caller number: aceptar (default), cero,
                           negativo, fallo (SOAP fault), fallo_largo (a fault
                           with a 100 000-character reason), http500, basura,
                           no_numero, desborda (a result beyond 64 bits),
                           enorme (a 2 MiB answer), redirige (307 to an http
                           address), silencio (never answers)
  wsdl <modo>              normal, sin_puerto, http_claro (an http address),
                           basura, silencio
  siguiente_id <n>         the next identifier
  retardo <n> [m]          hold each request n ms (and each new connection
                           m ms, unchanged when left out)
  lecturas                 accepted readings, one JSON object per line
  rechazos                 refused requests with the reason, one per line
  cuentas                  "wsdl N envios M aceptadas K rechazos R"
  conexiones               "N": connections accepted so far
  olvidar                  forgets readings, refusals and counts
Answers begin with "OK" (or "ERROR ...").

  simplataforma.py --escuchar 127.0.0.12:443 --cert s.pem --clave s.key \
      --instancia FRESNO=fresno.prueba,ns.fresno.prueba --control /tmp/p.sock
  simplataforma.py --enviar /tmp/p.sock modo cero 600111222

Prints "listo" once it listens. SIGTERM or SIGINT ends it.
"""
import argparse
import json
import os
import re
import signal
import socket
import ssl
import sys
import threading
import time
import xml.etree.ElementTree as ET
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

SOAP12 = "http://www.w3.org/2003/05/soap-envelope"
RUTA = "/asp/webservicem2m.asmx"
OPERACION = "enviaLecturaGSM"
PARAMETROS = ["nserie", "codInst", "fecha", "utc", "telefonoLLamante", "telefonoRecibe"]
MODOS = {"aceptar", "cero", "negativo", "fallo", "fallo_largo", "http500", "basura", "no_numero",
         "desborda", "silencio", "enorme", "redirige"}
MODOS_WSDL = {"normal", "sin_puerto", "http_claro", "basura", "silencio"}


class Estado:
    """What the control socket changes and the handlers read; one lock."""

    def __init__(self, primer_id, registro):
        self.cerrojo = threading.Lock()
        self.siguiente_id = primer_id
        self.modo = "aceptar"
        self.modo_por_telefono = {}
        self.modo_wsdl = "normal"
        self.lecturas = []
        self.rechazos = []
        self.cuentas = {"wsdl": 0, "envios": 0, "conexiones": 0}
        self.registro = registro
        self.retardo_s = 0.0
        self.retardo_conexion_s = 0.0

    def modo_para(self, telefono):
        with self.cerrojo:
            return self.modo_por_telefono.get(telefono, self.modo)

    def aceptar(self, instancia, valores, tiempos=None):
        with self.cerrojo:
            ident = self.siguiente_id
            self.siguiente_id += 1
            lectura = dict(valores, instancia=instancia, id=ident)
            self.lecturas.append(lectura)
            if self.registro:
                with open(self.registro, "a", encoding="utf-8") as f:
                    f.write(json.dumps(dict(lectura, **(tiempos or {}), hora=round(time.time(), 6)),
                                       ensure_ascii=False) + "\n")
            return ident

    def rechazar(self, motivo):
        with self.cerrojo:
            self.rechazos.append(motivo)

    def contar(self, que):
        with self.cerrojo:
            self.cuentas[que] += 1

    def retardos(self):
        with self.cerrojo:
            return self.retardo_s, self.retardo_conexion_s


def wsdl(espacio, direccion, modo):
    puerto12 = ("" if modo == "sin_puerto" else
                f'<wsdl:port name="WebServiceM2MSoap12" binding="tns:WebServiceM2MSoap12">'
                f'<soap12:address location="{direccion}"/></wsdl:port>')
    return f"""<?xml version="1.0" encoding="utf-8"?>
<wsdl:definitions xmlns:wsdl="http://schemas.xmlsoap.org/wsdl/"
    xmlns:soap12="http://schemas.xmlsoap.org/wsdl/soap12/"
    xmlns:s="http://www.w3.org/2001/XMLSchema" xmlns:tns="{espacio}" targetNamespace="{espacio}">
  <wsdl:types>
    <s:schema elementFormDefault="qualified" targetNamespace="{espacio}">
      <s:element name="enviaLecturaGSM">
        <s:complexType><s:sequence>
          <s:element minOccurs="0" maxOccurs="1" name="nserie" type="s:string"/>
          <s:element minOccurs="0" maxOccurs="1" name="codInst" type="s:string"/>
          <s:element minOccurs="0" maxOccurs="1" name="fecha" type="s:string"/>
          <s:element minOccurs="1" maxOccurs="1" name="utc" type="s:int"/>
          <s:element minOccurs="0" maxOccurs="1" name="telefonoLLamante" type="s:string"/>
          <s:element minOccurs="0" maxOccurs="1" name="telefonoRecibe" type="s:string"/>
        </s:sequence></s:complexType>
      </s:element>
      <s:element name="enviaLecturaGSMResponse">
        <s:complexType><s:sequence>
          <s:element minOccurs="1" maxOccurs="1" name="enviaLecturaGSMResult" type="s:long"/>
        </s:sequence></s:complexType>
      </s:element>
    </s:schema>
  </wsdl:types>
  <wsdl:message name="enviaLecturaGSMSoapIn"><wsdl:part name="parameters" element="tns:enviaLecturaGSM"/></wsdl:message>
  <wsdl:message name="enviaLecturaGSMSoapOut"><wsdl:part name="parameters" element="tns:enviaLecturaGSMResponse"/></wsdl:message>
  <wsdl:portType name="WebServiceM2MSoap">
    <wsdl:operation name="enviaLecturaGSM">
      <wsdl:input message="tns:enviaLecturaGSMSoapIn"/><wsdl:output message="tns:enviaLecturaGSMSoapOut"/>
    </wsdl:operation>
  </wsdl:portType>
  <wsdl:binding name="WebServiceM2MSoap12" type="tns:WebServiceM2MSoap">
    <soap12:binding transport="http://schemas.xmlsoap.org/soap/http"/>
    <wsdl:operation name="enviaLecturaGSM">
      <soap12:operation soapAction="{espacio}enviaLecturaGSM" style="document"/>
      <wsdl:input><soap12:body use="literal"/></wsdl:input>
      <wsdl:output><soap12:body use="literal"/></wsdl:output>
    </wsdl:operation>
  </wsdl:binding>
  <wsdl:service name="WebServiceM2M">{puerto12}</wsdl:service>
</wsdl:definitions>
"""


def sobre(cuerpo):
    return ('<?xml version="1.0" encoding="utf-8"?><soap:Envelope xmlns:soap="' + SOAP12 +
            '" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" '
            'xmlns:xsd="http://www.w3.org/2001/XMLSchema"><soap:Body>' + cuerpo +
            '</soap:Body></soap:Envelope>')


def resultado(espacio, valor):
    return sobre(f'<enviaLecturaGSMResponse xmlns="{espacio}"><enviaLecturaGSMResult>{valor}'
                 '</enviaLecturaGSMResult></enviaLecturaGSMResponse>')


def fallo(codigo, motivo):
    from xml.sax.saxutils import escape
    return sobre(f'<soap:Fault><soap:Code><soap:Value>soap:{codigo}</soap:Value></soap:Code>'
                 f'<soap:Reason><soap:Text xml:lang="es">{escape(motivo)}</soap:Text></soap:Reason>'
                 '</soap:Fault>')


class PeticionNoValida(Exception):
    pass


def comprobar_tipo(tipo, espacio):
    partes = [p.strip() for p in tipo.split(";")]
    if partes[0].lower() != "application/soap+xml":
        raise PeticionNoValida(f"tipo de contenido {partes[0]!r}")
    parametros = {}
    for p in partes[1:]:
        if "=" not in p:
            raise PeticionNoValida(f"parámetro sin valor {p!r}")
        k, v = p.split("=", 1)
        parametros[k.strip().lower()] = v.strip()
    if parametros.get("charset", "").strip('"').lower() != "utf-8":
        raise PeticionNoValida(f"charset {parametros.get('charset')!r}")
    accion = parametros.get("action", "")
    if accion.startswith('"') and accion.endswith('"') and len(accion) >= 2:
        accion = accion[1:-1]
    if accion != espacio + OPERACION:
        raise PeticionNoValida(f"action {accion!r}")


def comprobar_sobre(datos, espacio):
    try:
        texto = datos.decode("utf-8")
    except UnicodeDecodeError as e:
        raise PeticionNoValida(f"no es UTF-8: {e}")
    try:
        raiz = ET.fromstring(texto)
    except ET.ParseError as e:
        raise PeticionNoValida(f"no es XML: {e}")
    if raiz.tag != f"{{{SOAP12}}}Envelope":
        raise PeticionNoValida(f"raíz {raiz.tag}")
    hijos = list(raiz)
    if hijos and hijos[0].tag == f"{{{SOAP12}}}Header":
        hijos = hijos[1:]
    if len(hijos) != 1 or hijos[0].tag != f"{{{SOAP12}}}Body":
        raise PeticionNoValida("el sobre no tiene un único Body")
    cuerpo = list(hijos[0])
    if len(cuerpo) != 1 or cuerpo[0].tag != f"{{{espacio}}}{OPERACION}":
        raise PeticionNoValida("el cuerpo no es " + "{" + espacio + "}" + OPERACION +
                               f" ({[c.tag for c in cuerpo]})")
    op = cuerpo[0]
    nombres = [c.tag for c in op]
    esperados = [f"{{{espacio}}}{p}" for p in PARAMETROS]
    if nombres != esperados:
        raise PeticionNoValida(f"parámetros {nombres}")
    valores = {}
    for c in op:
        if len(c):
            raise PeticionNoValida(f"{c.tag} no es texto")
        valores[c.tag.split("}", 1)[1]] = c.text or ""
    v = valores
    if len(v["nserie"]) != 4 or v["nserie"] != v["nserie"].upper():
        raise PeticionNoValida(f"nserie {v['nserie']!r}")
    if not re.fullmatch(r"[0-9A-F]{8}", v["codInst"]):
        raise PeticionNoValida(f"codInst {v['codInst']!r}")
    if not re.fullmatch(r"\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}", v["fecha"]):
        raise PeticionNoValida(f"fecha {v['fecha']!r}")
    try:
        time.strptime(v["fecha"], "%Y-%m-%d %H:%M:%S")
    except ValueError:
        raise PeticionNoValida(f"fecha {v['fecha']!r}")
    if not re.fullmatch(r"-?\d{1,2}", v["utc"]) or not -12 <= int(v["utc"]) <= 14:
        raise PeticionNoValida(f"utc {v['utc']!r}")
    v["utc"] = int(v["utc"])
    for k in ("telefonoLLamante", "telefonoRecibe"):
        if not v[k] or len(v[k]) > 20:
            raise PeticionNoValida(f"{k} {v[k]!r}")
    return v


class Manejador(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "simplataforma"

    def setup(self):
        # Without it every exchange waits for delayed ACKs (about 40 ms).
        self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.request.settimeout(60)
        self.server.estado.contar("conexiones")
        # When the connection was accepted, and how many requests it carried:
        # the record says which readings paid for a new connection.
        self.abierta = time.time()
        self.peticiones = 0
        # The round trips a new connection costs before it carries anything
        # (TCP's and TLS's): the kernel answers the SYN at once, so the whole
        # of it is spent before the server's handshake.
        retener = self.server.estado.retardos()[1]
        if retener > 0:
            time.sleep(retener)
        # The handshake runs here, in the connection's own thread, so a client
        # that stalls in it holds nobody else up.
        self.request = self.server.contexto.wrap_socket(self.request, server_side=True)
        super().setup()

    def log_message(self, formato, *args):
        if self.server.verboso:
            sys.stderr.write("simplataforma: " + (formato % args) + "\n")

    def responder(self, estado, tipo, cuerpo):
        datos = cuerpo if isinstance(cuerpo, bytes) else cuerpo.encode("utf-8")
        self.send_response(estado)
        self.send_header("Content-Type", tipo)
        self.send_header("Content-Length", str(len(datos)))
        self.end_headers()
        self.wfile.write(datos)

    def retener(self):
        # The round trip of a distant platform, spent in this connection's own
        # thread: the request has been read, its answer waits.
        retener = self.server.estado.retardos()[0]
        if retener > 0:
            time.sleep(retener)

    def callar(self):
        # Holds the connection without a word, as a hung platform does.
        time.sleep(3600)
        self.close_connection = True

    def instancia(self):
        host = (self.headers.get("Host") or "").lower()
        nombre_host = host.rsplit(":", 1)[0] if not host.endswith("]") else host
        for nombre, (servicio, espacio) in self.server.instancias.items():
            if nombre_host == servicio.lower():
                return nombre, servicio, espacio, host
        return None

    def do_GET(self):
        self.retener()
        inst = self.instancia()
        if inst is None or self.path.split("?", 1)[0].lower() != RUTA or \
                self.path.split("?", 1)[-1].lower() != "wsdl" or "?" not in self.path:
            self.responder(404, "text/plain; charset=utf-8", "No encontrado\n")
            return
        self.server.estado.contar("wsdl")
        nombre, servicio, espacio, host = inst
        modo = self.server.estado.modo_wsdl
        if modo == "silencio":
            self.callar()
            return
        if modo == "basura":
            self.responder(200, "text/xml; charset=utf-8", b"\x00\xffno es un WSDL <<<")
            return
        esquema = "http" if modo == "http_claro" else "https"
        self.responder(200, "text/xml; charset=utf-8", wsdl(espacio, f"{esquema}://{host}{RUTA}", modo))

    def do_POST(self):
        longitud = int(self.headers.get("Content-Length") or 0)
        datos = self.rfile.read(longitud) if 0 < longitud <= 1 << 20 else b""
        # The request read whole, before any hold; and the connection it came
        # on, when it was the first request of that connection.
        self.peticiones += 1
        tiempos = {"llegada": round(time.time(), 6)}
        if self.peticiones == 1:
            tiempos["conexion"] = round(self.abierta, 6)
        self.retener()
        inst = self.instancia()
        if inst is None or self.path != RUTA:
            self.responder(404, "text/plain; charset=utf-8", "No encontrado\n")
            return
        self.server.estado.contar("envios")
        nombre, servicio, espacio, host = inst
        try:
            comprobar_tipo(self.headers.get("Content-Type", ""), espacio)
            valores = comprobar_sobre(datos, espacio)
        except PeticionNoValida as e:
            self.server.estado.rechazar(f"{nombre}: {e}")
            self.responder(400, "application/soap+xml; charset=utf-8", fallo("Sender", f"Petición no válida: {e}"))
            return
        modo = self.server.estado.modo_para(valores["telefonoLLamante"])
        tipo = "application/soap+xml; charset=utf-8"
        if modo == "aceptar":
            self.responder(200, tipo, resultado(espacio, self.server.estado.aceptar(nombre, valores, tiempos)))
        elif modo == "cero":
            self.responder(200, tipo, resultado(espacio, 0))
        elif modo == "negativo":
            self.responder(200, tipo, resultado(espacio, -1))
        elif modo == "no_numero":
            self.responder(200, tipo, resultado(espacio, "abc"))
        elif modo == "desborda":
            self.responder(200, tipo, resultado(espacio, "99999999999999999999"))
        elif modo == "fallo":
            self.responder(500, tipo, fallo("Receiver", "Error interno de la plataforma"))
        elif modo == "fallo_largo":
            self.responder(500, tipo, fallo("Receiver", ("Error muy largo\r\n" * 6250)[:100000]))
        elif modo == "http500":
            self.responder(500, "text/html; charset=utf-8", "<html><body>Internal Server Error</body></html>")
        elif modo == "basura":
            self.responder(200, tipo, b"\x00\x01garbage<<<\xff")
        elif modo == "enorme":
            self.responder(200, tipo, resultado(espacio, 1) + " " * (2 << 20))
        elif modo == "redirige":
            self.send_response(307)
            self.send_header("Location", f"http://{host}{RUTA}")
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif modo == "silencio":
            self.callar()


class Servidor(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    # Many uploads connecting in the same instant: with the default backlog
    # of 5 the kernel drops the surplus SYNs, and each such client waits for
    # its one-second retransmission.
    request_queue_size = 128

    def handle_error(self, peticion, direccion):
        # A client that refuses the certificate or hangs up is a test case,
        # not a fault of the simulator.
        if self.verboso:
            super().handle_error(peticion, direccion)


def atender_control(ruta, estado):
    if os.path.exists(ruta):
        os.unlink(ruta)
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(ruta)
    s.listen(8)

    def orden(linea):
        p = linea.split()
        if not p:
            return "ERROR orden vacía"
        with estado.cerrojo:
            if p[0] == "modo" and len(p) in (2, 3) and p[1] in MODOS:
                if len(p) == 3:
                    estado.modo_por_telefono[p[2]] = p[1]
                else:
                    estado.modo = p[1]
                    estado.modo_por_telefono.clear()
                return "OK"
            if p[0] == "wsdl" and len(p) == 2 and p[1] in MODOS_WSDL:
                estado.modo_wsdl = p[1]
                return "OK"
            if p[0] == "siguiente_id" and len(p) == 2 and re.fullmatch(r"-?\d+", p[1]):
                estado.siguiente_id = int(p[1])
                return "OK"
            if p[0] == "retardo" and len(p) in (2, 3) and all(re.fullmatch(r"\d+", x) for x in p[1:]):
                estado.retardo_s = int(p[1]) / 1000
                if len(p) == 3:
                    estado.retardo_conexion_s = int(p[2]) / 1000
                return "OK"
            if p[0] == "conexiones":
                return f"OK {estado.cuentas['conexiones']}"
            if p[0] == "lecturas":
                return "\n".join(["OK"] + [json.dumps(x, ensure_ascii=False) for x in estado.lecturas])
            if p[0] == "rechazos":
                return "\n".join(["OK"] + estado.rechazos)
            if p[0] == "cuentas":
                c = estado.cuentas
                return (f"OK wsdl {c['wsdl']} envios {c['envios']} aceptadas {len(estado.lecturas)} "
                        f"rechazos {len(estado.rechazos)}")
            if p[0] == "olvidar":
                estado.lecturas.clear()
                estado.rechazos.clear()
                estado.cuentas = {"wsdl": 0, "envios": 0, "conexiones": 0}
                return "OK"
        return f"ERROR orden desconocida: {linea}"

    def bucle():
        while True:
            c, _ = s.accept()
            with c, c.makefile("rwb") as f:
                linea = f.readline().decode("utf-8", "replace").strip()
                f.write((orden(linea) + "\n").encode("utf-8"))
                f.flush()

    threading.Thread(target=bucle, daemon=True).start()


def enviar(ruta, palabras):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.connect(ruta)
        s.sendall((" ".join(palabras) + "\n").encode("utf-8"))
        s.shutdown(socket.SHUT_WR)
        respuesta = b""
        while True:
            b = s.recv(65536)
            if not b:
                break
            respuesta += b
    texto = respuesta.decode("utf-8")
    sys.stdout.write(texto)
    return 0 if texto.startswith("OK") else 1


def main():
    a = argparse.ArgumentParser(description="Simulador de la plataforma web M2M")
    a.add_argument("--escuchar", action="append", default=[], help="dirección:puerto (repetible)")
    a.add_argument("--cert", help="certificado del servidor (PEM)")
    a.add_argument("--clave", help="clave del certificado (PEM)")
    a.add_argument("--instancia", action="append", default=[],
                   help="NOMBRE=host_servicio[,host_espacio] (repetible)")
    a.add_argument("--control", help="socket Unix de control")
    a.add_argument("--registro", help="fichero donde se añaden las lecturas aceptadas")
    a.add_argument("--primer-id", type=int, default=1)
    a.add_argument("--retardo-ms", type=int, default=0,
                   help="ms que se retiene cada petición antes de responder (ida y vuelta)")
    a.add_argument("--retardo-conexion-ms", type=int, default=0,
                   help="ms que se retiene cada conexión nueva antes de su saludo TLS")
    a.add_argument("--verboso", action="store_true")
    a.add_argument("--enviar", nargs=argparse.REMAINDER, help="socket y orden (modo cliente)")
    o = a.parse_args()
    if o.enviar:
        return enviar(o.enviar[0], o.enviar[1:])
    if not o.escuchar or not o.cert or not o.clave or not o.instancia:
        a.error("hacen falta --escuchar, --cert, --clave y --instancia")

    instancias = {}
    for i in o.instancia:
        nombre, _, hosts = i.partition("=")
        servicio, _, espacio = hosts.partition(",")
        instancias[nombre] = (servicio, f"http://{espacio or servicio}/")
    contexto = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    contexto.load_cert_chain(o.cert, o.clave)
    if o.retardo_ms < 0 or o.retardo_conexion_ms < 0:
        a.error("los retardos no pueden ser negativos")
    estado = Estado(o.primer_id, o.registro)
    estado.retardo_s = o.retardo_ms / 1000
    estado.retardo_conexion_s = o.retardo_conexion_ms / 1000
    if o.control:
        atender_control(o.control, estado)

    servidores = []
    for e in o.escuchar:
        direccion, _, puerto = e.rpartition(":")
        srv = Servidor((direccion, int(puerto)), Manejador)
        srv.contexto, srv.instancias, srv.estado, srv.verboso = contexto, instancias, estado, o.verboso
        servidores.append(srv)
        threading.Thread(target=srv.serve_forever, daemon=True).start()

    fin = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: fin.set())
    signal.signal(signal.SIGINT, lambda *_: fin.set())
    print("listo", flush=True)
    while not fin.wait(0.5):
        pass
    for srv in servidores:
        srv.shutdown()
    if o.control and os.path.exists(o.control):
        os.unlink(o.control)
    return 0


if __name__ == "__main__":
    sys.exit(main())
