#!/usr/bin/python3
"""The demo's caller and narrator: places a call every few seconds on the
simulated modems and prints one line per step of each call, with the time
since its first RING, from what the pieces of the demo already leave behind:

  received   the simulator's event log (RING 1, microsecond time stamps)
  hung up    the same log (the service's ATH or AT+CHUP)
  stored     the service's "2||refresco" broadcast, then the new row of
             CONTACTOS read through the Firebird server (isql-fb)
  uploaded   the platform simulator's lecturas.jsonl (its identifier is IDWEB)

It also prints the terminals' state texts, the service's start and stop, the
log line of a terminal the service does not drive, and every mail the test
SMTP server receives. Standard library only; meant for scripts/demo, inside
the private network namespace (the broadcasts it listens to stay there).

    seguimiento.py --simgsm SOCK --registro simgsm.log --lecturas lecturas.jsonl
        --buzon DIR --logs DIR --base localhost:/path/data.fdb
        --puertos COM3,COM4 [--intervalo 4] [--resumen resumen.json] [--listo FILE]

The SYSDBA password comes in the environment (ISC_PASSWORD), never on the
command line. SIGUSR1: no more calls. SIGTERM or SIGINT: a last look at the
database, a summary, exit.
"""
import argparse
import datetime
import glob
import json
import os
import random
import select
import signal
import socket
import subprocess
import sys
import time

PUERTO_MONITOR = 6336


def hora(t):
    return datetime.datetime.fromtimestamp(t).strftime("%H:%M:%S.%f")[:-3]


def decir(t, texto):
    print("%s  %s" % (hora(t), texto), flush=True)


def digitos(numero):
    """The last nine digits: +34600111222 and 600111222 are one caller."""
    d = "".join(c for c in (numero or "") if c.isdigit())
    return d[-9:]


def instante_registro(texto):
    """2024-05-01T10:00:00.123456Z of the simulator's log, as epoch seconds."""
    t = datetime.datetime.strptime(texto, "%Y-%m-%dT%H:%M:%S.%fZ")
    return t.replace(tzinfo=datetime.timezone.utc).timestamp()


def numero_al_azar(azar):
    """Callers of every kind the field sees: mobiles, land lines, with and
    without the country code, foreign ones, and withheld numbers."""
    tipo = azar.random()
    if tipo < 0.2:
        return "oculto"
    if tipo < 0.45:
        return "6%08d" % azar.randrange(10**8)
    if tipo < 0.65:
        return "+346%08d" % azar.randrange(10**8)
    if tipo < 0.8:
        return "9%d%07d" % (azar.choice([1, 3, 5, 6]), azar.randrange(10**7))
    if tipo < 0.9:
        return "+3519%08d" % azar.randrange(10**8)
    return "+447700%06d" % azar.randrange(10**6)


def filas_isql(salida):
    """The rows of isql's "set list on" output: blocks of "COLUMN value"
    lines separated by blank lines."""
    filas, fila = [], {}
    for l in salida.splitlines() + [""]:
        if not l.strip():
            if fila:
                filas.append(fila)
            fila = {}
            continue
        clave, _, valor = l.partition(" ")
        fila[clave] = valor.strip()
    return filas


class Seguidor:
    """A file that grows: the new complete lines at each look."""

    def __init__(self, ruta):
        self.ruta = ruta
        self.pos = os.path.getsize(ruta) if os.path.exists(ruta) else 0
        self.resto = b""

    def lineas(self):
        try:
            with open(self.ruta, "rb") as f:
                if os.fstat(f.fileno()).st_size < self.pos:
                    self.pos = 0  # the file was made anew
                f.seek(self.pos)
                datos = f.read()
        except FileNotFoundError:
            return []
        self.pos += len(datos)
        datos = self.resto + datos
        *completas, self.resto = datos.split(b"\n")
        return [l.decode("utf-8", "replace").rstrip("\r") for l in completas]


class Llamada:
    def __init__(self, n, puerto, numero, t):
        self.n = n
        self.puerto = puerto
        self.numero = numero  # "" when withheld
        self.t_llamada = t
        self.t_ring = None
        self.t_colgada = None
        self.t_grabada = None
        self.t_subida = None
        self.abandonada = False
        self.id = None
        self.idweb = None

    def rotulo(self):
        return "#%-3d %-5s %-15s" % (self.n, self.puerto, self.numero or "(oculto)")

    def desde_ring(self, t):
        return "" if self.t_ring is None else "%+7.2f s" % (t - self.t_ring)


class Demo:
    def __init__(self, o):
        self.o = o
        self.azar = random.Random()
        self.puertos = [p for p in o.puertos.split(",") if p]
        self.llamadas = []
        self.en_curso = {}  # port -> call not yet hung up
        self.estado = {}  # port -> last state text shown
        self.propio = {}  # port -> the terminal's own number
        self.conectado = set()
        self.llamar = True
        self.fin = False
        self.proxima = 0.0
        self.ultimo_id = None  # highest ID of CONTACTOS before this run's calls
        self.consultar = False
        self.t_consulta = 0.0
        self.aviso_base = False
        self.registro = Seguidor(o.registro)
        self.lecturas = Seguidor(o.lecturas)
        self.correos = set(os.listdir(o.buzon)) if os.path.isdir(o.buzon) else set()
        # Where each log file of an earlier run today ended: its lines are not this run's.
        self.inicio_logs = {}
        for f in glob.glob(os.path.join(o.logs, "*_log.txt")):
            try:
                self.inicio_logs[f] = os.path.getsize(f)
            except OSError:
                pass
        self.n_correos = 0
        self.t_buzon = 0.0
        self.t_inicio = time.time()
        self.t_refresco = self.t_inicio
        self.udp = None

    def escuchar(self):
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        # The monitor listens on the same port; both hear every broadcast.
        self.udp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.udp.bind(("0.0.0.0", PUERTO_MONITOR))
        if self.o.listo:
            # Whoever starts the service waits for this, so that the
            # service's first broadcasts are heard.
            with open(self.o.listo, "w") as f:
                f.write("%d\n" % os.getpid())

    # --- the simulator's control socket -------------------------------------
    def orden(self, texto):
        try:
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                s.settimeout(2)
                s.connect(self.o.simgsm)
                s.sendall(texto.encode() + b"\n")
                respuesta = b""
                while not respuesta.endswith(b"\n"):
                    trozo = s.recv(4096)
                    if not trozo:
                        break
                    respuesta += trozo
            return respuesta.decode("utf-8", "replace").strip()
        except OSError as e:
            return "ERROR %s" % e

    def numero_propio(self, puerto):
        if puerto not in self.propio:
            r = self.orden("estado " + puerto)
            for campo in r.split():
                if campo.startswith("propio="):
                    self.propio[puerto] = campo[len("propio="):]
        return self.propio.get(puerto, "")

    def hacer_llamada(self, ahora):
        # A call the simulator took but never rang would hold its port.
        for puerto, c in list(self.en_curso.items()):
            if c.t_ring is None and ahora - c.t_llamada > 10:
                del self.en_curso[puerto]
                decir(ahora, "%s no sonó" % c.rotulo())
        libres = [p for p in self.puertos if p in self.conectado and p not in self.en_curso]
        if not libres or self.ultimo_id is None:
            return
        puerto = self.azar.choice(libres)
        numero = numero_al_azar(self.azar)
        r = self.orden("llamar %s %s" % (puerto, numero))
        if not r.startswith("OK"):
            decir(ahora, "%-5s el simulador no hizo la llamada: %s" % (puerto, r))
            return
        c = Llamada(len(self.llamadas) + 1, puerto, "" if numero == "oculto" else numero, ahora)
        self.llamadas.append(c)
        self.en_curso[puerto] = c

    # --- the simulator's event log ------------------------------------------
    def evento(self, linea):
        partes = linea.split()
        if len(partes) < 3:
            return
        try:
            t = instante_registro(partes[0])
        except ValueError:
            return
        puerto, que = partes[1], partes[2]
        c = self.en_curso.get(puerto)
        if c is None:
            return
        if que == "RING" and partes[3:4] == ["1"] and c.t_ring is None:
            c.t_ring = t
            decir(t, "%s RING (recibida)" % c.rotulo())
        elif que in ("ATH", "CHUP") and c.t_ring is not None and c.t_colgada is None:
            c.t_colgada = t
            del self.en_curso[puerto]
            decir(t, "%s colgada      %s" % (c.rotulo(), c.desde_ring(t)))
        elif que == "ABANDONO":
            c.abandonada = True
            del self.en_curso[puerto]
            decir(t, "%s sin respuesta: el llamante se cansó" % c.rotulo())

    # --- the service's broadcasts -------------------------------------------
    def datagrama(self, datos, ahora):
        texto = datos.decode("utf-8", "replace")
        # The service signs what it sends: the trailer is no part of the
        # value (the narrator only reads, so it does not check it).
        marca = texto.rfind("=#A1.")
        if marca >= 0:
            texto = texto[:marca]
        partes = texto.split("|", 2)
        if len(partes) != 3:
            return
        codigo, clave, valor = partes
        if codigo == "2" and valor == "refresco":
            self.consultar = True
            self.t_refresco = ahora
        elif codigo == "0" and clave == "servicio":
            decir(ahora, "servicio %s" % valor)
        elif codigo == "1" and clave.upper().startswith("COM"):
            self.estado_terminal(clave.upper(), valor, ahora)

    def estado_terminal(self, puerto, texto, ahora):
        # The texts of a call come and go with it; the lines of the call say it.
        # "Conectando" is the short step between the port's opening and the
        # modem's identification, said twice by every modem at each start.
        if texto.startswith(("Contacto desde", "Descolgando", "Colgando", "Conectando")) or \
                texto.startswith(("cobertura=", "=", "DESTROY")):
            return
        if texto.startswith("Terminal conectado"):
            self.conectado.add(puerto)
        else:
            self.conectado.discard(puerto)
        if self.estado.get(puerto) == texto:
            return
        self.estado[puerto] = texto
        decir(ahora, "%-5s estado: %s" % (puerto, texto))
        if texto == "Terminal no compatible":
            # The modem announces the text first and then writes the line that
            # says why; on a loaded machine that line comes a moment later.
            linea = self.linea_log(puerto, "NO COMPATIBLE EN " + puerto, espera=2.0) or \
                self.linea_log(puerto, "NO COMPATIBLE")
            if linea:
                decir(ahora, "%-5s su registro: %s" % (puerto, linea))

    def linea_log(self, puerto, marca, espera=0.0):
        """The port's last log line holding marca, looked for up to espera seconds."""
        limite = time.monotonic() + espera
        while True:
            ficheros = sorted(glob.glob(os.path.join(self.o.logs, "*_%s_log.txt" % puerto)))
            lineas = []
            if ficheros:
                with open(ficheros[-1], "rb") as f:
                    f.seek(self.inicio_logs.get(ficheros[-1], 0))
                    texto = f.read().decode("utf-8", errors="replace")
                lineas = [l.strip() for l in texto.splitlines() if marca in l.upper()]
            if lineas or time.monotonic() >= limite:
                return lineas[-1] if lineas else ""
            time.sleep(0.05)

    # --- the call store -----------------------------------------------------
    def isql(self, sql):
        entorno = dict(os.environ, ISC_USER="SYSDBA")
        try:
            r = subprocess.run(["isql-fb", "-q", self.o.base], input=sql, env=entorno,
                               capture_output=True, text=True, timeout=10)
        except (OSError, subprocess.TimeoutExpired) as e:
            return None, str(e)
        if r.returncode != 0 or "Statement failed" in r.stderr:
            ultima = r.stderr.strip().splitlines()[-1:]
            return None, ultima[0] if ultima else "isql-fb terminó con %d" % r.returncode
        return r.stdout, ""

    def base_inicial(self, ahora):
        """The highest ID before this run's calls (the file outlives runs)."""
        salida, error = self.isql("set list on;\nselect coalesce(max(id), 0) as ultimo from contactos;\n")
        if salida is None:
            if not self.aviso_base and ahora - self.t_inicio > 60:
                decir(ahora, "la base de datos aún no responde: %s" % error)
                self.aviso_base = True
            return
        for l in salida.splitlines():
            if l.startswith("ULTIMO"):
                self.ultimo_id = int(l.split()[1])

    def filas_nuevas(self, t):
        salida, error = self.isql(
            "set list on;\nselect id, puerto, coalesce(tel, '') as tel from contactos "
            "where id > %d order by id;\n" % self.ultimo_id)
        if salida is None:
            decir(t, "no se pudo leer la base de datos: %s" % error)
            return
        self.grabadas(filas_isql(salida), t)

    def grabadas(self, filas, t):
        """New rows of CONTACTOS, each matched to the oldest call of its port
        and caller that is not stored yet (rows of other runs match none)."""
        for f in filas:
            if not f.get("ID", "").isdigit():
                continue
            ident = int(f["ID"])
            self.ultimo_id = max(self.ultimo_id, ident)
            tel = "" if f.get("TEL") in (None, "<null>") else f["TEL"]
            c = self.buscar(lambda c: c.t_grabada is None and c.puerto == f.get("PUERTO")
                            and digitos(c.numero) == digitos(tel))
            if c is None:
                continue
            c.t_grabada, c.id = t, ident
            nota = "" if c.numero else "  (sin número: no se sube)"
            decir(t, "%s grabada      %s  ID %d%s" % (c.rotulo(), c.desde_ring(t), ident, nota))

    def buscar(self, condicion):
        for c in self.llamadas:
            if condicion(c):
                return c
        return None

    # --- the platform -------------------------------------------------------
    def lectura(self, linea, ahora):
        try:
            l = json.loads(linea)
        except ValueError:
            return
        llamante = digitos(l.get("telefonoLLamante", ""))
        recibe = digitos(l.get("telefonoRecibe", ""))
        c = self.buscar(lambda c: c.t_subida is None and c.numero and digitos(c.numero) == llamante
                        and digitos(self.numero_propio(c.puerto)) == recibe)
        if c is None:
            return
        c.t_subida, c.idweb = ahora, l.get("id")
        decir(ahora, "%s subida       %s  IDWEB %s" % (c.rotulo(), c.desde_ring(ahora), c.idweb))

    # --- the mail server ----------------------------------------------------
    def buzon(self, ahora):
        if not os.path.isdir(self.o.buzon):
            return
        for nombre in sorted(os.listdir(self.o.buzon)):
            if not nombre.endswith(".txt") or nombre in self.correos or nombre == "auth_fallidos.txt":
                continue
            self.correos.add(nombre)
            asunto, destinos = "", []
            with open(os.path.join(self.o.buzon, nombre), encoding="utf-8", errors="replace") as f:
                for l in f:
                    clave, _, valor = l.rstrip("\n").partition("=")
                    if clave == "cabecera.Subject":
                        asunto = valor
                    elif clave == "rcpt":
                        destinos.append(valor)
            self.n_correos += 1
            decir(ahora, "correo recibido: \"%s\" para %s" % (asunto, ", ".join(destinos)))

    # --- the loop -----------------------------------------------------------
    def parar_llamadas(self, *_):
        self.llamar = False

    def terminar(self, *_):
        self.fin = True

    def correr(self):
        signal.signal(signal.SIGUSR1, self.parar_llamadas)
        signal.signal(signal.SIGTERM, self.terminar)
        signal.signal(signal.SIGINT, self.terminar)
        self.escuchar()
        print("Una llamada cada %g s en %s. Por llamada: RING (recibida), colgada, grabada (fila de "
              "CONTACTOS) y subida (aceptada por la plataforma); tiempos desde su primer RING."
              % (self.o.intervalo, ", ".join(self.puertos)), flush=True)
        aviso_parada = False
        while not self.fin:
            try:
                listo, _, _ = select.select([self.udp], [], [], 0.05)
            except InterruptedError:
                continue
            ahora = time.time()
            if listo:
                datos, _ = self.udp.recvfrom(9000)
                self.datagrama(datos, ahora)
            for l in self.registro.lineas():
                self.evento(l)
            for l in self.lecturas.lineas():
                self.lectura(l, ahora)
            if ahora - self.t_buzon > 0.5:
                self.t_buzon = ahora
                self.buzon(ahora)
            if self.ultimo_id is None:
                if ahora - self.t_consulta > 2:
                    self.t_consulta = ahora
                    self.base_inicial(ahora)
                continue
            pendientes = any(c.t_colgada and c.t_grabada is None for c in self.llamadas)
            # A refresco can be missed (a datagram is not guaranteed): look
            # now and then while a hung-up call is not stored yet.
            if self.consultar:
                self.consultar = False
                self.t_consulta = ahora
                self.filas_nuevas(self.t_refresco)
            elif pendientes and ahora - self.t_consulta > 3:
                self.t_consulta = ahora
                self.filas_nuevas(ahora)
            if not self.llamar:
                if not aviso_parada:
                    aviso_parada = True
                    decir(ahora, "no se hacen más llamadas")
                continue
            if ahora >= self.proxima:
                self.hacer_llamada(ahora)
                self.proxima = ahora + self.o.intervalo
        self.cerrar()

    def cerrar(self):
        ahora = time.time()
        for l in self.registro.lineas():
            self.evento(l)
        for l in self.lecturas.lineas():
            self.lectura(l, ahora)
        self.buzon(ahora)
        if self.ultimo_id is not None:
            self.filas_nuevas(ahora)
        self.resumen()

    def resumen(self):
        ll = self.llamadas
        cifras = {
            "llamadas": len(ll),
            "recibidas": sum(1 for c in ll if c.t_ring is not None),
            "colgadas": sum(1 for c in ll if c.t_colgada is not None),
            "grabadas": sum(1 for c in ll if c.t_grabada is not None),
            "con_numero": sum(1 for c in ll if c.numero),
            "subidas": sum(1 for c in ll if c.t_subida is not None),
            # Stored with a number, not uploaded by the end: still waiting for
            # the platform, not lost.
            "esperando": sum(1 for c in ll if c.numero and c.t_grabada is not None and c.t_subida is None),
            "correos": self.n_correos,
        }
        esperando = ""
        if cifras["esperando"]:
            esperando = " (%d aún por subir al terminar)" % cifras["esperando"]
        lineas = ["Resumen: %(llamadas)d llamadas, %(recibidas)d recibidas, %(colgadas)d colgadas, "
                  "%(grabadas)d grabadas, %(subidas)d subidas de %(con_numero)d con número" % cifras +
                  esperando + "; %(correos)d correos." % cifras]
        for nombre, campo in (("colgada", "t_colgada"), ("grabada", "t_grabada"), ("subida", "t_subida")):
            v = sorted(getattr(c, campo) - c.t_ring for c in ll
                       if c.t_ring is not None and getattr(c, campo) is not None)
            if v:
                cifras["p50_" + nombre] = v[len(v) // 2]
                lineas.append("  RING -> %-8s mediana %6.2f s, máximo %6.2f s (%d llamadas)"
                              % (nombre, v[len(v) // 2], v[-1], len(v)))
        for l in lineas:
            print(l, flush=True)
        if self.o.resumen:
            with open(self.o.resumen, "w", encoding="utf-8") as f:
                json.dump(cifras, f)
                f.write("\n")


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--simgsm", required=True, help="control socket of simgsm")
    p.add_argument("--registro", required=True, help="event log of simgsm")
    p.add_argument("--lecturas", required=True, help="lecturas.jsonl of the platform simulator")
    p.add_argument("--buzon", required=True, help="folder of the test SMTP server")
    p.add_argument("--logs", required=True, help="the service's log folder")
    p.add_argument("--base", required=True, help="the call store as the server names it")
    p.add_argument("--puertos", required=True, help="ports to call, comma-separated")
    p.add_argument("--intervalo", type=float, default=4.0, help="seconds between calls")
    p.add_argument("--resumen", help="JSON file for the summary")
    p.add_argument("--listo", help="file written once the broadcasts are heard")
    Demo(p.parse_args()).correr()
    return 0


if __name__ == "__main__":
    sys.exit(main())
