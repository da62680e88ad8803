#!/usr/bin/python3
"""A hostile host on the service's network.

Run inside the private namespace of scripts/netns-run (NIMBO_NETNS=1), as
root. The test makes a LAN of its own there: a bridge, and four network
namespaces wired to it by veth pairs, none of them the host's network:

  srv     10.77.0.1   the real _OrbServNimbo, its key in despliegue.ini,
                      [red] difusion left empty; one simulated modem
  mon     10.77.0.2   a monitor with the key (tools/monitor_prueba.py's
                      signing and checking), on port 6336
  otra    10.77.0.3   another installation's service port (6337)
  vis     10.77.0.4   the real VisorTelaviso on an Xvfb of its own, with
                      the key, the service as its server
  hostil  10.77.0.66  the hostile host: a raw socket to forge any source,
                      a socket on 6336 for broadcasts, and a capture of
                      every frame addressed to it or broadcast

Checks, in order:
  1. the monitor signs "dame_estado" and gets the state, every datagram
     signed by the service; a call's number reaches it, and nothing of the
     service (no caller's number, no setting, no state) reaches the hostile
     host, by broadcast or otherwise;
  2. unsigned and mis-signed commands forged with the monitor's address
     change nothing;
  3. a command forged as coming from another installation's port 6337 gets
     no answer there: a refusal loop costs the one forged datagram;
  4. the monitor's signed command, captured, is played again right after a
     restart of the service: refused, the setting stays;
  5. the monitor with the key still configures;
  6. datagrams forged with the service's address to the real monitor
     (a server, a key, a terminal, a stopped service; bare, or signed with
     another key) change nothing: when the service falls silent its
     watchdog checks the service again, never the forged server, and it
     keeps its server and key.
Exit 77 (skipped) outside the namespace or without root.
"""
import ctypes
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

AQUI = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(AQUI, "..", "..", "tools"))
import monitor_prueba as proto  # noqa: E402

CLONE_NEWNET = 0x40000000
libc = ctypes.CDLL("libc.so.6", use_errno=True)
SUFIJO = str(os.getpid())
NS = {n: f"nimbo-{n}-{SUFIJO}" for n in ("srv", "mon", "otra", "vis", "hostil")}
IP = {"srv": "10.77.0.1", "mon": "10.77.0.2", "otra": "10.77.0.3", "vis": "10.77.0.4", "hostil": "10.77.0.66"}
PUENTE = f"nbr{SUFIJO}"[:15]
NUMERO = "600123456"
fallos = []


def comprobar(condicion, texto):
    print(("ok    " if condicion else "FALLO ") + texto, flush=True)
    if not condicion:
        fallos.append(texto)


def ip(*args):
    subprocess.run(["ip", *args], check=True)


class EnNs:
    """Sockets made inside this block belong to the namespace."""

    def __init__(self, nombre):
        self.nombre = nombre

    def __enter__(self):
        self.propio = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
        fd = os.open(f"/run/netns/{self.nombre}", os.O_RDONLY)
        if libc.setns(fd, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns")
        os.close(fd)

    def __exit__(self, *a):
        libc.setns(self.propio, CLONE_NEWNET)
        os.close(self.propio)


def montar_red():
    ip("link", "add", PUENTE, "type", "bridge")
    ip("link", "set", PUENTE, "up")
    for n, nombre in NS.items():
        ip("netns", "add", nombre)
        fuera = f"v{n[:2]}{SUFIJO}"[:15]
        ip("link", "add", fuera, "type", "veth", "peer", "name", "eth0", "netns", nombre)
        ip("link", "set", fuera, "master", PUENTE, "up")
        ip("-n", nombre, "addr", "add", IP[n] + "/24", "broadcast", "10.77.0.255", "dev", "eth0")
        ip("-n", nombre, "link", "set", "lo", "up")
        ip("-n", nombre, "link", "set", "eth0", "up")
        # 255.255.255.255 leaves through the LAN, as on a real host.
        ip("-n", nombre, "route", "add", "default", "dev", "eth0")


def desmontar_red():
    for nombre in NS.values():
        subprocess.run(["ip", "netns", "del", nombre], stderr=subprocess.DEVNULL)
    subprocess.run(["ip", "link", "del", PUENTE], stderr=subprocess.DEVNULL)


def udp(ns, direccion, puerto, difusion=False):
    with EnNs(NS[ns]):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if difusion:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    s.bind((direccion, puerto))
    s.setblocking(False)
    return s


def recibir(s, silencio=0.5, hasta=None):
    """Datagrams until `silencio` passes without one (or until `hasta`)."""
    r = []
    import select
    fin = time.monotonic() + (hasta or 0)
    while True:
        espera = silencio if hasta is None else max(0.0, fin - time.monotonic())
        listos, _, _ = select.select([s], [], [], espera)
        if not listos:
            return r
        try:
            datos, origen = s.recvfrom(65535)
        except BlockingIOError:
            continue
        r.append((datos, origen))
        if hasta is not None and time.monotonic() >= fin:
            return r


def forjar(origen, destino, datos):
    """One UDP datagram from the hostile host with any source it likes."""
    with EnNs(NS["hostil"]):
        s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    try:
        largo_udp = 8 + len(datos)
        cab_ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + largo_udp, 0x4e49, 0, 64, socket.IPPROTO_UDP, 0,
                             socket.inet_aton(origen[0]), socket.inet_aton(destino[0]))
        cab_udp = struct.pack("!HHHH", origen[1], destino[1], largo_udp, 0)  # no checksum: allowed over IPv4
        s.sendto(cab_ip + cab_udp + datos, (destino[0], 0))
    finally:
        s.close()


class Captura:
    """Every UDP datagram that reaches the hostile host's interface addressed
    to it or to a broadcast address (what its own stack would take)."""

    def __init__(self):
        with EnNs(NS["hostil"]):
            self.s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0003))
            self.s.bind(("eth0", 0))
        self.s.setblocking(False)
        self.datagramas = []

    def leer(self):
        while True:
            try:
                trama = self.s.recv(65535)
            except BlockingIOError:
                return self.datagramas
            if len(trama) < 42 or trama[12:14] != b"\x08\x00" or trama[23] != socket.IPPROTO_UDP:
                continue
            cab = (trama[14] & 0x0F) * 4
            origen, destino = socket.inet_ntoa(trama[26:30]), socket.inet_ntoa(trama[30:34])
            if destino not in (IP["hostil"], "10.77.0.255", "255.255.255.255"):
                continue  # flooded by the bridge before it learnt, not taken by the host
            if origen == IP["hostil"]:
                continue
            self.datagramas.append((origen, destino, trama[14 + cab + 8:]))


class Servicio:
    def __init__(self, exe, simgsm, carpeta, clave_hex):
        self.carpeta = carpeta
        self.exe = os.path.join(carpeta, "_OrbServNimbo")
        shutil.copy(exe, self.exe)
        ruta = os.path.join(carpeta, "despliegue.ini")
        fd = os.open(ruta, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        os.write(fd, f"[red]\nclave={clave_hex}\nmonitores=10.77.0.0/24\n".encode())
        os.close(fd)
        with open(os.path.join(carpeta, "_OrbServNimbo.ini"), "w") as f:
            f.write("[general]\nnserie=AB12\nemail=alertas@cliente.es\n")
        self.sim = subprocess.Popen([simgsm, "--mapa", os.path.join(carpeta, "serialcomm"), "--modems", "1",
                                     "--control", os.path.join(carpeta, "sim.sock")],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        esperar(lambda: os.path.exists(os.path.join(carpeta, "sim.sock")), 10)
        self.proceso = None

    def orden_sim(self, orden):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(os.path.join(self.carpeta, "sim.sock"))
        s.sendall((orden + "\n").encode())
        r = s.makefile().readline().strip()
        s.close()
        return r

    def arrancar(self):
        self.proceso = subprocess.Popen(["ip", "netns", "exec", NS["srv"], self.exe],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def parar(self):
        if self.proceso and self.proceso.poll() is None:
            self.proceso.send_signal(signal.SIGTERM)
            try:
                self.proceso.wait(30)
            except subprocess.TimeoutExpired:
                self.proceso.kill()
                self.proceso.wait()
        self.proceso = None

    def cerrar(self):
        self.parar()
        self.sim.terminate()
        self.sim.wait()

    def ini(self, seccion, clave):
        import configparser
        c = configparser.ConfigParser(interpolation=None, strict=False)
        c.read(os.path.join(self.carpeta, "_OrbServNimbo.ini"), encoding="utf-8")
        return c.get(seccion, clave, fallback="<sin clave>")


def esperar(predicado, segundos, paso=0.1):
    fin = time.monotonic() + segundos
    while time.monotonic() < fin:
        if predicado():
            return True
        time.sleep(paso)
    return predicado()


def main():
    if os.environ.get("NIMBO_NETNS") is None or os.geteuid() != 0:
        print("needs root in the test namespace (scripts/netns-run ... NIMBO_NETNS=1)")
        return 77
    exe, simgsm = sys.argv[1], sys.argv[2]
    clave_hex = os.urandom(32).hex()
    clave = bytes.fromhex(clave_hex)
    carpeta = tempfile.mkdtemp(prefix="red_hostil_")
    montar_red()
    servicio = None
    try:
        captura = Captura()
        oido_hostil = udp("hostil", "0.0.0.0", proto.PUERTO_MONITOR, difusion=True)
        monitor = udp("mon", IP["mon"], proto.PUERTO_MONITOR)
        otra = udp("otra", IP["otra"], proto.PUERTO_SERVICIO)
        servicio = Servicio(exe, simgsm, carpeta, clave_hex)
        servicio.orden_sim("numero COM3 +34911000333")
        servicio.arrancar()
        verif = proto.Verificador(clave)

        def orden(texto, firmada=True):
            datos = proto.firmar(texto, clave) if firmada else texto
            monitor.sendto(datos.encode(), (IP["srv"], proto.PUERTO_SERVICIO))
            return datos

        def al_monitor(silencio=0.7):
            r = []
            for datos, origen in recibir(monitor, silencio):
                veredicto, texto = verif.abrir(datos.decode("utf-8", "replace"))
                r.append((veredicto, texto, origen))
            return r

        # 1. Registered by a signed command; the state and the call's number
        # reach the monitor, signed; nothing reaches the hostile host.
        vistos = []

        def estado():
            orden("dame_estado")
            vistos.extend(al_monitor())
            return any(t.startswith("1|COM3|Terminal conectado") for _, t, _ in vistos)

        comprobar(esperar(estado, 40, 1.0), "the monitor that signed gets the state of the terminal")
        comprobar(all(v == "firmado" for v, _, _ in vistos), "every datagram of the service is signed")
        servicio.orden_sim(f"llamar COM3 {NUMERO}")
        esperar(lambda: (vistos.extend(al_monitor(0.3)) or
                         any(NUMERO in t for _, t, _ in vistos)), 30)
        comprobar(any(NUMERO in t and v == "firmado" for v, t, _ in vistos),
                  "the caller's number reaches the monitor, signed")
        time.sleep(1.0)
        del vistos[:]
        oidos = [d for d, _ in recibir(oido_hostil, 0.3)]
        capturados = captura.leer()
        del_servicio = [d for o, _, d in capturados if o == IP["srv"]]
        comprobar(not any(NUMERO.encode() in d for d in del_servicio + oidos),
                  "no caller's number reaches the hostile host")
        comprobar(not del_servicio and not oidos,
                  f"nothing of the service reaches the hostile host ({len(del_servicio)} datagrams)")

        # 2. Forged with the monitor's address: nothing changes, and the
        # refusals are bounded (rate, size).
        falsos = [b"email_alertas=intruso@hostil.es", b"nserie=ZZ99", b"reset_terminales", b"x",
                  proto.firmar("email_alertas=intruso@hostil.es", os.urandom(32)).encode()]
        for _ in range(20):
            for d in falsos:
                forjar((IP["mon"], proto.PUERTO_MONITOR), (IP["srv"], proto.PUERTO_SERVICIO), d)
        time.sleep(1.0)
        respuestas = al_monitor(0.5)
        comprobar(servicio.ini("general", "email") == "alertas@cliente.es", "forged commands change no setting")
        comprobar(len(respuestas) <= 3, f"refusals are rate-limited ({len(respuestas)} for 100 forged)")
        comprobar(all(t.startswith("5|clave|") for _, t, _ in respuestas), "refusals carry only the reason")

        # 3. A refusal loop: forged from another installation's port 6337.
        time.sleep(1.1)
        recibir(otra, 0.1)
        forjar((IP["otra"], proto.PUERTO_SERVICIO), (IP["srv"], proto.PUERTO_SERVICIO),
               proto.firmar("dame_estado", os.urandom(32)).encode())
        forjar((IP["otra"], proto.PUERTO_SERVICIO), (IP["srv"], proto.PUERTO_SERVICIO), b"ACK?")
        comprobar(recibir(otra, 1.5) == [], "nothing goes back to another service's port 6337")

        # 4. A captured command played again right after a restart.
        recibir(monitor, 0.1)
        capturada = orden("email_alertas=monitor@cliente.es")
        comprobar(esperar(lambda: servicio.ini("general", "email") == "monitor@cliente.es", 5),
                  "the monitor's signed command is taken")
        servicio.parar()
        with open(os.path.join(carpeta, "_OrbServNimbo.ini"), "w") as f:
            f.write("[general]\nnserie=AB12\nemail=alertas@cliente.es\n")
        servicio.arrancar()
        comprobar(esperar(sondeo, 15), "the service answers again")
        forjar((IP["mon"], proto.PUERTO_MONITOR), (IP["srv"], proto.PUERTO_SERVICIO), capturada.encode())
        r = al_monitor(1.0)
        comprobar(servicio.ini("general", "email") == "alertas@cliente.es",
                  "a command captured before the restart is refused after it")
        comprobar([(v, t) for v, t, _ in r if t.startswith("5|")] == [("firmado", "5|clave|anterior")],
                  f"refused as signed before the start: {r}")

        # 5. The monitor with the key still configures.
        time.sleep(1.1)
        orden("email_alertas=nuevo@cliente.es")
        comprobar(esperar(lambda: servicio.ini("general", "email") == "nuevo@cliente.es", 5),
                  "the monitor with the key still configures after the restart")
        orden("dame_config")
        r = al_monitor()
        comprobar(("firmado", "3|email_alertas|nuevo@cliente.es") in [(v, t) for v, t, _ in r],
                  "and reads the setting back, signed")
        time.sleep(0.5)
        capturados = captura.leer()
        comprobar(not any(o == IP["srv"] and d.startswith(b"3|") for o, _, d in capturados),
                  "no setting reaches the hostile host")

        # 6. The real monitor (when this machine has Xvfb).
        if len(sys.argv) > 3 and shutil.which("xvfb-run"):
            monitor_real(sys.argv[3], servicio, clave_hex, captura)
        else:
            print("aviso: sin VisorTelaviso o sin xvfb-run, el monitor real no se prueba")
    finally:
        if servicio:
            servicio.cerrar()
        desmontar_red()
        if not fallos:
            shutil.rmtree(carpeta, ignore_errors=True)
    print("FALLOS: " + "; ".join(fallos) if fallos else "todo bien")
    return 1 if fallos else 0


def monitor_real(visor, servicio, clave_hex, captura):
    import configparser
    carpeta = os.path.join(servicio.carpeta, "visor")
    os.makedirs(carpeta)
    exe = os.path.join(carpeta, "VisorTelaviso")
    shutil.copy(visor, exe)
    ini = os.path.join(carpeta, "VisorTelaviso.ini")
    fd = os.open(ini, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    os.write(fd, f"[config]\nservidor.Text={IP['srv']}\nclave={clave_hex}\n".encode())
    os.close(fd)
    entorno = dict(os.environ, TMPDIR=carpeta, HOME=carpeta, QT_QPA_PLATFORM="xcb")
    visor_p = subprocess.Popen(["ip", "netns", "exec", NS["vis"], "xvfb-run", "-a", "-s", "-nolisten tcp", exe],
                               cwd=carpeta, env=entorno, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               start_new_session=True)
    try:
        log = os.path.join(servicio.carpeta, "logs")

        def registrado():
            for nombre in os.listdir(log) if os.path.isdir(log) else []:
                with open(os.path.join(log, nombre), encoding="utf-8", errors="replace") as f:
                    if f"RX COMANDO: dame_estado desde {IP['vis']}" in f.read():
                        return True
            return False

        comprobar(esperar(registrado, 40, 0.5), "the real monitor signs its state request and is heard")
        time.sleep(1.0)
        ajena = os.urandom(32)
        falsos = [b"3|servidor|" + IP["hostil"].encode(), b"3|clave|" + b"0" * 64, b"1|COM3|Llamada falsa",
                  b"0|servicio|detenido", b"0|nserie|FALSA",
                  proto.firmar("3|servidor|" + IP["hostil"], ajena, proto.ETIQUETA_AVISO).encode(),
                  proto.firmar("3|clave|" + "0" * 64, ajena, proto.ETIQUETA_AVISO).encode()]
        for i, d in enumerate(falsos * 3):
            forjar((IP["srv"], 6337 if i % 2 else 40000 + i), (IP["vis"], proto.PUERTO_MONITOR), d)
        # The service falls silent: after a minute the monitor's watchdog
        # checks again whatever server it holds.
        servicio.parar()
        captura.leer()
        time.sleep(75)
        capturados = captura.leer()
        comprobar(not any(o == IP["vis"] for o, _, _ in capturados),
                  f"the real monitor sends nothing to the forged server "
                  f"({sum(o == IP['vis'] for o, _, _ in capturados)} datagrams)")
    finally:
        # Closing asked by the system: the window's settings are saved.
        os.killpg(visor_p.pid, signal.SIGTERM)
        try:
            visor_p.wait(20)
        except subprocess.TimeoutExpired:
            os.killpg(visor_p.pid, signal.SIGKILL)
            visor_p.wait()
    c = configparser.ConfigParser(interpolation=None, strict=False)
    c.optionxform = str
    c.read(ini, encoding="utf-8")
    comprobar(c.get("config", "servidor.Text", fallback="") == IP["srv"], "the real monitor keeps its server")
    comprobar(c.get("config", "clave", fallback="") == clave_hex, "the real monitor keeps its key")


def sondeo():
    """ACK? from the monitor's namespace, as the monitor probes."""
    s = udp("mon", IP["mon"], 0)
    try:
        s.sendto(b"ACK?", (IP["srv"], proto.PUERTO_SERVICIO))
        return any(d == b"ACK" for d, _ in recibir(s, 1.0))
    finally:
        s.close()


if __name__ == "__main__":
    sys.exit(main())
