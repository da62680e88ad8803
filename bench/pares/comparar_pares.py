#!/usr/bin/python3
"""Ring to hang-up of _OrbServNimbo beside two programs that do the same job:
Debian's gammu-smsd (HangupCalls = 1, RunOnIncomingCall) and smstools' smsd
(hangup_incoming_call = yes).

Each program in turn gets a fresh GSM modem simulator with one SIMCOM modem on
a pseudo-terminal (COM3), the same list of incoming calls (a RING every 2 s,
varied numbers, some withheld, one call at a time, pauses of varied length
between them),
and is otherwise run with its shipped settings: ours from a scratch
installation folder with only despliegue.ini written, the two others with
Debian's /etc/gammu-smsdrc and /etc/smsd.conf, their spool and log paths moved
into the scratch folder and the device pointed at the simulated modem.

Ring to hang-up is read from the simulator's event log (microseconds): from
"RING 1" of a call to the next "ATH" or "CHUP" of the port. A call nobody
hangs up within --espera seconds is ended by the caller and counted as not
hung up.

Our service broadcasts, so this runs only inside the private network
namespace:

  ninja -C build/dev -j2 _OrbServNimbo simgsm
  scripts/netns-run /usr/bin/python3 bench/pares/comparar_pares.py

Options: --llamadas N (30), --programas nimbo,gammu-smsd,smstools,
--intervalo-ring MS (2000), --espera S (60), --build DIR (build/dev),
--conservar (keep the scratch folders and print where they are).
"""
import argparse
import os
import random
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time
from datetime import datetime, timezone

RAIZ = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
PUERTO = "COM3"
PASSWORD_FIREBIRD = "BancoNimbo1"  # the embedded engine does not check it; the service wants one
PROGRAMAS = ("nimbo", "gammu-smsd", "smstools")


def log(texto):
    print(texto, file=sys.stderr, flush=True)


# --- the calls ---------------------------------------------------------------

def Numeros(cuantos, semilla=14):
    """The callers, the same for every program: Spanish mobiles and landlines,
    national and international, a few from abroad, and withheld numbers
    ("oculto", as the simulator's control socket writes them)."""
    azar = random.Random(semilla)
    formas = [
        lambda: "6%08d" % azar.randrange(10**8),
        lambda: "+346%08d" % azar.randrange(10**8),
        lambda: "9%08d" % azar.randrange(10**8),
        lambda: "+3491%07d" % azar.randrange(10**7),
        lambda: "+33%09d" % azar.randrange(10**9),
        lambda: "+351%09d" % azar.randrange(10**9),
        lambda: "7%08d" % azar.randrange(10**8),
        lambda: "oculto",
    ]
    return [formas[i % len(formas)]() for i in range(cuantos)]


def Pausas(cuantas, semilla=41):
    """Seconds between a hang-up and the next call: varied, so that no call
    falls always at the same point of a program's polling cycle."""
    azar = random.Random(semilla)
    return [round(azar.uniform(1.0, 9.0), 2) for _ in range(cuantas)]


# --- the simulator -----------------------------------------------------------

class TSimulador:
    def __init__(self, simgsm, carpeta, intervalo_ring):
        self.mapa = os.path.join(carpeta, "serialcomm")
        self.control = os.path.join(carpeta, "simgsm.sock")
        self.eventos = os.path.join(carpeta, "eventos.log")
        self.proceso = subprocess.Popen(
            [simgsm, "--mapa", self.mapa, "--modems", "1", "--perfil", "SIMCOM",
             "--control", self.control, "--registro", self.eventos,
             "--intervalo-ring", str(intervalo_ring)],
            stdout=subprocess.PIPE, text=True, start_new_session=True)
        for linea in self.proceso.stdout:
            if linea.startswith("listo"):
                break
        else:
            raise RuntimeError("simgsm no arrancó")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(self.control)
        self.entrada = self.sock.makefile("r")
        # A SIM with its own number, as in the other benchmarks.
        self.Orden("numero %s 911000000" % PUERTO)

    def Orden(self, orden):
        self.sock.sendall((orden + "\n").encode())
        return self.entrada.readline().rstrip("\n")

    def Dispositivo(self):
        return os.path.join(self.mapa, PUERTO)

    def Comandos(self):
        return self.Orden("comandos " + PUERTO)

    def Eventos(self):
        """(instant, event) of the modem, instants as POSIX seconds."""
        r = []
        with open(self.eventos) as f:
            for linea in f:
                m = re.match(r"(\S+)Z (\S+) (.*)$", linea.rstrip("\n"))
                if not m or m.group(2) != PUERTO:
                    continue
                t = datetime.strptime(m.group(1), "%Y-%m-%dT%H:%M:%S.%f").replace(tzinfo=timezone.utc)
                r.append((t.timestamp(), m.group(3)))
        return r

    def Parar(self):
        try:
            self.sock.close()
        except OSError:
            pass
        return Terminar(self.proceso, 5)


def Terminar(proceso, plazo):
    """SIGTERM to the process we started, then wait; only if it has not ended
    within `plazo` seconds is its process group killed. Returns how it ended."""
    if proceso.poll() is not None:
        return "ya había terminado (%s)" % proceso.returncode
    proceso.send_signal(signal.SIGTERM)
    try:
        rc = proceso.wait(plazo)
        return "terminó con SIGTERM (%d)" % rc
    except subprocess.TimeoutExpired:
        os.killpg(proceso.pid, signal.SIGKILL)
        proceso.wait()
        return "NO terminó en %d s: matado con SIGKILL" % plazo


# --- the three programs ------------------------------------------------------

class TPrograma:
    nombre = ""

    def __init__(self, carpeta, sim, args):
        self.carpeta, self.sim, self.args = carpeta, sim, args
        self.proceso = None

    def Version(self):
        return ""

    def Iniciar(self):
        raise NotImplementedError

    def Listo(self):
        """True once the program has finished its start-up with the modem."""
        raise NotImplementedError

    def NumerosVistos(self):
        """The callers' numbers as the program handed them on, when it does."""
        return None

    def Parar(self):
        return Terminar(self.proceso, 60) if self.proceso else "no arrancado"

    def Lanzar(self, argv, salida):
        self.proceso = subprocess.Popen(argv, cwd=self.carpeta, stdin=subprocess.DEVNULL,
                                        stdout=salida, stderr=subprocess.STDOUT, start_new_session=True)


def VersionDebian(paquete):
    r = subprocess.run(["dpkg-query", "-W", "-f=${Version}", paquete], capture_output=True, text=True)
    return r.stdout.strip() if r.returncode == 0 else "?"


class TNimbo(TPrograma):
    nombre = "_OrbServNimbo"

    def Version(self):
        r = subprocess.run(["git", "-C", RAIZ, "describe", "--always", "--dirty"], capture_output=True, text=True)
        return r.stdout.strip()

    def Iniciar(self):
        exe = os.path.join(self.carpeta, "_OrbServNimbo")
        shutil.copy2(os.path.join(self.args.build, "service", "main", "_OrbServNimbo"), exe)
        # The serialcomm map the service reads beside it is the simulator's.
        ini = os.path.join(self.carpeta, "despliegue.ini")
        with open(ini, "w") as f:
            f.write("[firebird]\npassword=%s\nacceso=embebido\n" % PASSWORD_FIREBIRD)
        os.chmod(ini, stat.S_IRUSR | stat.S_IWUSR)
        # "Terminal conectado." is broadcast to the monitors' port once the
        # modem is ready for calls.
        self.oyente = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.oyente.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.oyente.bind(("0.0.0.0", 6336))
        self.oyente.setblocking(False)
        self.salida = open(os.path.join(self.carpeta, "salida.txt"), "w")
        self.Lanzar([exe], self.salida)

    def Listo(self):
        while True:
            try:
                datos = self.oyente.recv(9000)
            except BlockingIOError:
                return False
            if datos.decode("utf-8", "replace").startswith("1|%s|Terminal conectado." % PUERTO):
                return True

    def Parar(self):
        r = super().Parar()
        self.oyente.close()
        return r


class TGammuSmsd(TPrograma):
    nombre = "gammu-smsd"

    def Version(self):
        return VersionDebian("gammu-smsd")

    def Iniciar(self):
        for d in ("inbox", "outbox", "sent", "error"):
            os.makedirs(os.path.join(self.carpeta, d), exist_ok=True)
        aviso = os.path.join(self.carpeta, "al_llamar.sh")
        with open(aviso, "w") as f:
            f.write('#!/bin/sh\necho "$1" >> "%s"\n' % os.path.join(self.carpeta, "llamadas.txt"))
        os.chmod(aviso, 0o755)
        rc = os.path.join(self.carpeta, "gammu-smsdrc")
        c = self.carpeta
        with open(rc, "w") as f:
            f.write(f"""[gammu]
port = {self.sim.Dispositivo()}
connection = at

[smsd]
service = files
logfile = {c}/gammu-smsd.log
debuglevel = 0
inboxpath = {c}/inbox/
outboxpath = {c}/outbox/
sentsmspath = {c}/sent/
errorsmspath = {c}/error/
HangupCalls = 1
RunOnIncomingCall = {aviso}
""")
        self.salida = open(os.path.join(self.carpeta, "salida.txt"), "w")
        self.Lanzar(["gammu-smsd", "-c", rc], self.salida)

    def NumerosVistos(self):
        try:
            with open(os.path.join(self.carpeta, "llamadas.txt")) as f:
                return [l.strip() for l in f]
        except FileNotFoundError:
            return []

    def Listo(self):
        # Its main loop begins with the message store status.
        return 'AT+CPMS="SM","SM"' in self.sim.Comandos()


class TSmstools(TPrograma):
    nombre = "smstools (smsd)"

    def Version(self):
        return VersionDebian("smstools")

    def Iniciar(self):
        c = self.carpeta
        for d in ("outgoing", "checked", "incoming", "failed", "sent"):
            os.makedirs(os.path.join(c, d), exist_ok=True)
        conf = os.path.join(c, "smsd.conf")
        with open(conf, "w") as f:
            f.write(f"""devices = GSM1
outgoing = {c}/outgoing
checked = {c}/checked
incoming = {c}/incoming
failed = {c}/failed
sent = {c}/sent
logfile = {c}/smsd.log
infofile = {c}/smsd.working
pidfile = {c}/smsd.pid
receive_before_send = no
autosplit = 3

[GSM1]
device = {self.sim.Dispositivo()}
incoming = yes
baudrate = 19200
hangup_incoming_call = yes
""")
        self.salida = open(os.path.join(c, "salida.txt"), "w")
        # -t keeps the main process in the foreground, so it is ours to stop;
        # it ends its modem handler itself on SIGTERM.
        self.Lanzar(["smsd", "-t", "-c" + conf], self.salida)

    def Listo(self):
        # The first memory check ends its start-up.
        return "AT+CPMS?" in self.sim.Comandos()


CLASES = {"nimbo": TNimbo, "gammu-smsd": TGammuSmsd, "smstools": TSmstools}


# --- one run -----------------------------------------------------------------

def Percentil(valores, p):
    """Nearest rank, as the other benchmarks of this folder."""
    if not valores:
        return float("nan")
    v = sorted(valores)
    i = max(0, min(len(v) - 1, -(-p * len(v) // 100) - 1))
    return v[int(i)]


def Medir(clave, args, raiz_tmp):
    carpeta = os.path.join(raiz_tmp, clave)
    os.makedirs(carpeta)
    sim = TSimulador(args.simgsm, carpeta, args.intervalo_ring)
    programa = CLASES[clave](carpeta, sim, args)
    resultado = {"programa": programa.nombre, "version": programa.Version(), "tiempos": [],
                 "sin_colgar": 0, "ordenes": {}, "fin": "", "llamadas": 0, "numeros": None}
    try:
        t0 = time.monotonic()
        programa.Iniciar()
        while not programa.Listo():
            if programa.proceso.poll() is not None:
                raise RuntimeError("%s terminó al arrancar (%s); ver %s" %
                                   (programa.nombre, programa.proceso.returncode, carpeta))
            if time.monotonic() - t0 > 300:
                raise RuntimeError("%s no terminó de arrancar en 300 s" % programa.nombre)
            time.sleep(0.2)
        log("%s: listo en %.1f s" % (programa.nombre, time.monotonic() - t0))
        time.sleep(3)  # the tail of its start-up
        seguidas_sin_colgar = 0
        for n, (numero, pausa) in enumerate(zip(Numeros(args.llamadas), Pausas(args.llamadas))):
            respuesta = sim.Orden("llamar %s %s" % (PUERTO, numero))
            if respuesta != "OK":
                raise RuntimeError("llamar: " + respuesta)
            resultado["llamadas"] += 1
            limite = time.monotonic() + args.espera
            colgada = False
            while time.monotonic() < limite and not colgada:
                time.sleep(0.1)
                colgada = "llamada=ninguna" in sim.Orden("estado " + PUERTO)
            if not colgada:
                sim.Orden("colgar " + PUERTO)
            log("  llamada %d/%d de %s: %s" % (n + 1, args.llamadas, numero, "colgada" if colgada else "SIN COLGAR"))
            seguidas_sin_colgar = 0 if colgada else seguidas_sin_colgar + 1
            if seguidas_sin_colgar == 3:
                # A program that stopped hanging up would take --espera per
                # remaining call to prove it again.
                log("%s: tres llamadas seguidas sin colgar; no se le hacen más" % programa.nombre)
                break
            time.sleep(pausa)
        # Ring to hang-up from the event log, call by call.
        inicio = None
        for t, evento in sim.Eventos():
            if evento.startswith("LLAMADA "):
                inicio = None
            elif evento == "RING 1":
                inicio = t
            elif evento in ("ATH", "CHUP") and inicio is not None:
                resultado["tiempos"].append(1000.0 * (t - inicio))
                resultado["ordenes"][evento] = resultado["ordenes"].get(evento, 0) + 1
                inicio = None
        resultado["sin_colgar"] = resultado["llamadas"] - len(resultado["tiempos"])
        resultado["numeros"] = programa.NumerosVistos()
    finally:
        resultado["fin"] = programa.Parar()
        sim.Parar()
        log("%s: %s" % (programa.nombre, resultado["fin"]))
    return resultado


def EnEspacioDeRedPrivado():
    # Asked of the kernel, not of /sys, which may still show the host's.
    return [nombre for _, nombre in socket.if_nameindex()] == ["lo"]


def main():
    a = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    a.add_argument("--llamadas", type=int, default=30)
    a.add_argument("--programas", default=",".join(PROGRAMAS))
    a.add_argument("--intervalo-ring", type=int, default=2000)
    a.add_argument("--espera", type=float, default=60)
    a.add_argument("--build", default=os.path.join(RAIZ, "build", "dev"))
    a.add_argument("--conservar", action="store_true")
    args = a.parse_args()
    args.build = os.path.abspath(args.build)
    args.simgsm = os.path.join(args.build, "tools", "simgsm", "simgsm")
    programas = [p for p in args.programas.split(",") if p]
    for p in programas:
        if p not in CLASES:
            a.error("programa desconocido: %s (%s)" % (p, ", ".join(PROGRAMAS)))
    necesarios = [args.simgsm] + ([os.path.join(args.build, "service", "main", "_OrbServNimbo")]
                                  if "nimbo" in programas else [])
    for f in necesarios:
        if not os.access(f, os.X_OK):
            a.error("falta %s: ninja -C %s -j2 _OrbServNimbo simgsm" % (f, args.build))
    if not EnEspacioDeRedPrivado():
        a.error("el servicio difunde: ejecútalo dentro de netns-run (ver la cabecera)")
    for necesario, paquete in (("gammu-smsd", "gammu-smsd"), ("smstools", "smstools")):
        binario = "smsd" if necesario == "smstools" else necesario
        if necesario in programas and not shutil.which(binario):
            a.error("falta %s: scripts/deps lo instala (paquete %s)" % (binario, paquete))

    raiz_tmp = tempfile.mkdtemp(prefix="comparar_pares_")
    resultados = []
    try:
        for p in programas:
            resultados.append(Medir(p, args, raiz_tmp))
    finally:
        if args.conservar:
            log("carpetas de trabajo en " + raiz_tmp)
        else:
            shutil.rmtree(raiz_tmp, ignore_errors=True)

    base = next((r for r in resultados if r["programa"] == TNimbo.nombre), None)
    print("Ring to hang-up, one SIMCOM modem on a pty, a RING every %.1f s, %d calls per program"
          % (args.intervalo_ring / 1000, args.llamadas))
    print()
    print("| Program | Version | Calls | Hung up | Hangs up with | p50 s | p99 s | max s | p50 / ours | p99 / ours |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for r in resultados:
        t = r["tiempos"]
        p50, p99 = Percentil(t, 50), Percentil(t, 99)
        if base and base["tiempos"]:
            b50, b99 = Percentil(base["tiempos"], 50), Percentil(base["tiempos"], 99)
            proporcion = "%.1f | %.1f" % (p50 / b50, p99 / b99)
        else:
            proporcion = "- | -"
        ordenes = ", ".join("%s %d" % (o if o == "ATH" else "AT+CHUP", n) for o, n in sorted(r["ordenes"].items()))
        print("| %s | %s | %d | %d | %s | %.2f | %.2f | %.2f | %s |" % (
            r["programa"], r["version"], r["llamadas"], len(t), ordenes or "-",
            p50 / 1000, p99 / 1000, (max(t) if t else float("nan")) / 1000, proporcion))
    print()
    numeros = Numeros(args.llamadas)
    for r in resultados:
        print("%s: %s" % (r["programa"], r["fin"]))
        if r.get("numeros") is not None:
            # A withheld caller is handed on as an empty number.
            esperados = ["" if n == "oculto" else n for n in numeros]
            bien = sum(1 for a, b in zip(r["numeros"], esperados) if a == b)
            print("  RunOnIncomingCall: %d of %d numbers as called" % (bien, r["llamadas"]))
    return 0 if all(r["sin_colgar"] == 0 and "SIGTERM" in r["fin"] for r in resultados) else 1


if __name__ == "__main__":
    sys.exit(main())
