#!/usr/bin/python3
"""A test monitor for _OrbServNimbo's control protocol.

It does what VisorTelaviso does on the wire, and prints every datagram it
receives exactly as it arrived: probes the service ("ACK?" from a temporary
socket, 2000 ms for "ACK"), asks for the state ("dame_estado"), the
configuration ("dame_config") and today's logs ("dame_eventos=main", "envio",
and one terminal), changes the four settings, resets a terminal and sets a
SIM number. With --ini it shows the settings file after each change.

With the installation's key (--despliegue names the service's
despliegue.ini, whose [red] clave it reads, so the key never appears on a
command line) every command carries the authenticator, and every datagram
received is checked as the monitor checks it: the service signs all but the
bare "ACK", so each is shown with its verdict ("firmado", "sin firma",
"otra clave", "caducado", "repetido") and its text without the trailer.

The service broadcasts, and this script binds port 6336, so run both inside
the private network namespace, for example:

  ../shared/tools/netns-run sh -c '
      build/dev/service/main/_OrbServNimbo & pid=$!; sleep 3
      /usr/bin/python3 tools/monitor_prueba.py --ini build/dev/service/main/_OrbServNimbo.ini
      kill $pid; wait'
"""
import argparse
import configparser
import hashlib
import hmac
import os
import re
import select
import socket
import sys
import time

PUERTO_SERVICIO = 6337
PUERTO_MONITOR = 6336
VENTANA = 30  # seconds an authenticator stays good either way
MARCA = "=#A1."

# Each direction signs its own text: a command is never taken for a notice.
ETIQUETA_ORDEN = "nimbo-orden-1|"
ETIQUETA_AVISO = "nimbo-aviso-1|"


def leer_clave(ruta_despliegue):
    """The key of [red] clave in a despliegue.ini, as 32 bytes; None without one."""
    ini = configparser.ConfigParser(interpolation=None, strict=False, inline_comment_prefixes=(";",))
    ini.read(ruta_despliegue, encoding="utf-8")
    texto = ini.get("red", "clave", fallback="").strip()
    return bytes.fromhex(texto) if re.fullmatch(r"[0-9a-fA-F]{64}", texto) else None


def firmar(texto, clave, etiqueta=ETIQUETA_ORDEN, segundos=None, nonce=None):
    """`texto` with its trailer: MAC over the direction's label, time, nonce and text."""
    segundos = str(int(time.time()) if segundos is None else segundos)
    nonce = nonce or os.urandom(8).hex()
    mac = hmac.new(clave, (etiqueta + segundos + "|" + nonce + "|" + texto).encode("ascii", "replace"),
                   hashlib.sha256).hexdigest()
    return texto + MARCA + segundos + "." + nonce + "." + mac


class Verificador:
    """The monitor's check of the service's datagrams: good MAC, fresh, unseen."""

    def __init__(self, clave, etiqueta=ETIQUETA_AVISO):
        self.clave, self.etiqueta, self.vistos = clave, etiqueta, {}

    def abrir(self, texto, ahora=None):
        """(verdict, text without the trailer)."""
        ahora = int(time.time()) if ahora is None else ahora
        p = texto.rfind(MARCA)
        if p < 0:
            return "sin firma", texto
        cuerpo, partes = texto[:p], texto[p + len(MARCA):].split(".")
        if len(partes) != 3 or not partes[0].isdigit():
            return "otra clave", cuerpo
        esperada = hmac.new(self.clave, (self.etiqueta + partes[0] + "|" + partes[1] + "|" + cuerpo).encode(
            "utf-8", "replace"), hashlib.sha256).hexdigest()
        if not hmac.compare_digest(esperada, partes[2].lower()):
            return "otra clave", cuerpo
        if abs(int(partes[0]) - ahora) > VENTANA:
            return "caducado", cuerpo
        self.vistos = {n: t for n, t in self.vistos.items() if abs(t - ahora) <= VENTANA}
        if partes[1].lower() in self.vistos:
            return "repetido", cuerpo
        self.vistos[partes[1].lower()] = int(partes[0])
        return "firmado", cuerpo


VERIFICADOR = None  # set when there is a key


def mostrar(origen, datos):
    texto = datos.decode("utf-8", "replace")
    if VERIFICADOR is not None and texto != "ACK":
        veredicto, texto = VERIFICADOR.abrir(texto)
        texto_veredicto = f" ({veredicto})"
    else:
        texto_veredicto = ""
    campos = texto.split("|")
    # As a monitor reads it: code, key, and the value cut at its first "|".
    lectura = ""
    if len(campos) >= 3:
        lectura = f"   [codigo {campos[0]!r} clave {campos[1]!r} valor {campos[2]!r}]"
    print(f"  <- {origen[0]}:{origen[1]}  {texto!r}{texto_veredicto}{lectura}")


def escuchar(sock, silencio):
    """Prints everything that arrives until `silencio` seconds pass without a datagram."""
    recibidos = []
    while True:
        listos, _, _ = select.select([sock], [], [], silencio)
        if not listos:
            return recibidos
        datos, origen = sock.recvfrom(65535)
        mostrar(origen, datos)
        recibidos.append(datos.decode("utf-8", "replace"))


def sondear(servidor):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        s.bind(("0.0.0.0", 0))
        print(f"-> ACK? (desde el puerto {s.getsockname()[1]})")
        s.sendto(b"ACK?", (servidor, PUERTO_SERVICIO))
        fin = time.monotonic() + 2.0
        while time.monotonic() < fin:
            listos, _, _ = select.select([s], [], [], fin - time.monotonic())
            if not listos:
                break
            datos, origen = s.recvfrom(65535)
            mostrar(origen, datos)
            if datos == b"ACK":
                return True
        return False
    finally:
        s.close()


def mostrar_ini(ruta):
    if not ruta:
        return
    ini = configparser.ConfigParser(interpolation=None, strict=False)
    ini.optionxform = str
    ini.read(ruta, encoding="utf-8")
    for seccion, clave in (("modem", "puertos_excluir"), ("general", "email"),
                           ("general", "nserie"), ("envio", "max_intentos")):
        print(f"     {ruta}: [{seccion}] {clave}={ini.get(seccion, clave, fallback='<sin clave>')}")


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--servidor", default="127.0.0.1", help="the service's address")
    p.add_argument("--ini", help="the service's _OrbServNimbo.ini, shown after each change")
    p.add_argument("--puerto-modem", default="COM3", help="terminal for reset, numsim and its log")
    p.add_argument("--numero", default="600111222", help="SIM number to store")
    p.add_argument("--puertos-excluir", default="COM1,COM9")
    p.add_argument("--email", default="alertas@empresa.es")
    p.add_argument("--nserie", default="ab12")
    p.add_argument("--max-intentos", default="7")
    p.add_argument("--silencio", type=float, default=1.0, help="seconds of silence that end a reply")
    p.add_argument("--despliegue", help="the service's despliegue.ini: commands signed with its [red] clave")
    a = p.parse_args()
    global VERIFICADOR
    clave = leer_clave(a.despliegue) if a.despliegue else None
    if a.despliegue and clave is None:
        print(f"{a.despliegue}: sin [red] clave de 64 cifras hexadecimales")
        return 1
    if clave is not None:
        VERIFICADOR = Verificador(clave)

    mon = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    mon.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    mon.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    mon.bind(("0.0.0.0", PUERTO_MONITOR))

    def orden(texto, silencio=a.silencio):
        print(f"-> {texto}")
        datos = firmar(texto, clave) if clave is not None else texto
        mon.sendto(datos.encode("utf-8"), (a.servidor, PUERTO_SERVICIO))
        return escuchar(mon, silencio)

    print("== Sonda")
    if not sondear(a.servidor):
        print("El servicio no contesta.")
        return 1
    print("== Estado y configuración")
    orden("dame_estado")
    orden("dame_config")
    print("== Registros de hoy")
    orden("dame_eventos=main")
    orden("dame_eventos=envio")
    orden("dame_eventos=" + a.puerto_modem)
    print("== Cambios de configuración")
    for texto in ("puertos_excluir=" + a.puertos_excluir, "email_alertas=" + a.email,
                  "nserie=" + a.nserie, "max_intentos=" + a.max_intentos):
        # "nserie=" and "max_intentos=" are followed within a second by a
        # control pass whose identity refresh broadcasts the new values.
        orden(texto, silencio=max(a.silencio, 2.5))
        mostrar_ini(a.ini)
    orden("dame_config")
    print("== Terminal")
    orden("reset=" + a.puerto_modem)
    orden("numsim=" + a.puerto_modem + "=" + a.numero, silencio=max(a.silencio, 2.0))
    orden("dame_estado")
    return 0


if __name__ == "__main__":
    sys.exit(main())
