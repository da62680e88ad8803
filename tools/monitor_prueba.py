#!/usr/bin/python3
"""A test monitor for _OrbServNimbo's control protocol.

It does what VisorTelaviso does on the wire, and prints every datagram it
receives exactly as it arrived: probes the service ("ACK?" from a temporary
socket, 2000 ms for "ACK"), asks for the state ("dame_estado"), the
configuration ("dame_config") and today's logs ("dame_eventos=main", "envio",
and one terminal), changes the four settings, resets a terminal and sets a
SIM number. With --ini it shows the settings file after each change.

The service broadcasts, and this script binds port 6336, so run both inside
the private network namespace, for example:

  ../shared/tools/netns-run sh -c '
      build/dev/service/main/_OrbServNimbo & pid=$!; sleep 3
      /usr/bin/python3 tools/monitor_prueba.py --ini build/dev/service/main/_OrbServNimbo.ini
      kill $pid; wait'
"""
import argparse
import configparser
import select
import socket
import sys
import time

PUERTO_SERVICIO = 6337
PUERTO_MONITOR = 6336


def mostrar(origen, datos):
    texto = datos.decode("utf-8", "replace")
    campos = texto.split("|")
    # As a monitor reads it: code, key, and the value cut at its first "|".
    lectura = ""
    if len(campos) >= 3:
        lectura = f"   [codigo {campos[0]!r} clave {campos[1]!r} valor {campos[2]!r}]"
    print(f"  <- {origen[0]}:{origen[1]}  {texto!r}{lectura}")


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
    a = p.parse_args()

    mon = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    mon.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    mon.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    mon.bind(("0.0.0.0", PUERTO_MONITOR))

    def orden(texto, silencio=a.silencio):
        print(f"-> {texto}")
        mon.sendto(texto.encode("utf-8"), (a.servidor, PUERTO_SERVICIO))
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
