#!/usr/bin/python3
"""The package as it runs once installed: in a booted Debian 12 whose PID 1
is systemd.

    prueba_systemd.py BUILD_DIR SOURCE_DIR

(ctest "paquete_systemd"). A Debian 12 root with systemd, made with
debootstrap, with the package's dependencies installed, is kept between runs
in /var/cache/orbanza-nimbo-pruebas/bookworm (NIMBO_CACHE_SISTEMA names
another folder; it is made again when missing, and its dependencies brought
up to date when the package asks for others: the only steps that download,
from Debian's archive). Each run boots it with

    systemd-nspawn --register=no --keep-unit --boot --private-network --volatile=overlay

so that everything the run writes lands in memory (the cached root is the
read-only lower layer) and goes with the container, and nothing it sends
leaves the container's own loopback. Inside, through nsenter, it installs
the package with apt-get and drives simulated modems (tools/simgsm, bound
in from the build tree) with the installed service under systemd:

- a previous version of the package (this tree's, with a lower version)
  installs, its postinst says nothing of udev where there is no udev, the
  unit is enabled and confined (systemd-analyze security: 2.5 or less);
- calls hung up and stored through the Firebird server, through the
  embedded engine, and with `automatico` while the server is stopped (kept,
  then stored once, when the server is back);
- systemctl restart: every modem connected again within 60 s, and the next
  call hung up;
- an upgrade to this version keeps the settings, despliegue.ini and its
  key, the serial-port map, the SIM numbers, the database rows and the
  calls pending in the journal, and the service comes back by itself;
- the service's figures in /run/orbanza-nimbo, readable by another account
  through the link in node exporter's folder;
- systemctl stop within 20 s, every modem saying "MODEM PARADO";
- apt-get purge removes the unit, the settings, the logs and the port map;
  the call store stays while it holds calls not uploaded, and the purge
  says where; with every call uploaded it goes too;
- the upgrade from the released 1.0.0-1 package, which kept everything in
  /opt/orbanza-nimbo (built again here from paquete/anterior/ and this
  tree's programs): the settings, despliegue.ini, the port map, the
  database, the journal's pending call and the logs moved to their places
  with their owners and modes, nothing left in /opt, and the service back
  by itself.

Exit status 77 (ctest: skipped), saying why, without root, debootstrap,
systemd-nspawn or overlayfs, or when the root cannot be made (no access to
Debian's archive).
"""
import configparser
import fcntl
import glob
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

SALTADO = 77
ARBOL, FUENTES = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
del sys.argv[1:]

CACHE = os.environ.get("NIMBO_CACHE_SISTEMA", "/var/cache/orbanza-nimbo-pruebas")
RAIZ = os.path.join(CACHE, "bookworm")
ESPEJO = os.environ.get("NIMBO_ESPEJO_DEBIAN", "http://deb.debian.org/debian")
PAQUETE = "orbanza-nimbo"
UNIDAD = "OrbServNimbo.service"
DATOS = "/var/lib/orbanza-nimbo"
LOGS = "/var/log/orbanza-nimbo"
CONFIGURACION = "/etc/orbanza-nimbo"
DESPLIEGUE = CONFIGURACION + "/despliegue.ini"
MAPA = CONFIGURACION + "/serialcomm"
AJUSTES = DATOS + "/_OrbServNimbo.ini"
DIARIO = DATOS + "/contactos_pendientes.txt"
SOCKET_SIM = "/run/simgsm.sock"
METRICAS = "/run/orbanza-nimbo/orbservnimbo.prom"
TEXTFILE = "/var/lib/prometheus/node-exporter"
ANTERIOR = "/opt/orbanza-nimbo"  # everything of the 1.0 packages
EVENTOS_SIM = "/run/simgsm.log"
PUERTOS = ["COM3", "COM4", "COM5"]
PATH_DENTRO = "/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"


def Ejecutar(args, **kw):
    kw.setdefault("capture_output", True)
    kw.setdefault("text", True)
    kw.setdefault("timeout", 600)
    return subprocess.run(args, **kw)


def MotivoParaNoProbar():
    if os.geteuid() != 0:
        return "booting a container needs root"
    for programa in ("debootstrap", "systemd-nspawn", "nsenter", "cpack"):
        if not shutil.which(programa):
            return f"{programa} is not installed (scripts/deps installs it)"
    with open("/proc/filesystems", encoding="utf-8") as f:
        if not any(l.split()[-1:] == ["overlay"] for l in f):
            return "this kernel has no overlayfs"
    for exe in ("service/main/_OrbServNimbo", "monitor/main/VisorTelaviso", "tools/simgsm/simgsm"):
        if not os.path.exists(os.path.join(ARBOL, exe)):
            return f"{exe} is not built"
    return None


def EnRaiz(args, red=True, **kw):
    """A command in the cached root, not booted (its own mount and PID
    namespaces; the machine's network only to reach Debian's archive)."""
    orden = ["systemd-nspawn", "-D", RAIZ, "--register=no", "--keep-unit", "-q",
             "-E", "DEBIAN_FRONTEND=noninteractive", "-E", "PATH=" + PATH_DENTRO]
    if not red:
        orden.append("--private-network")
    return Ejecutar(orden + ["--"] + args, stdin=subprocess.DEVNULL, **kw)


def PrepararRaiz(deb):
    """The cached root, made when missing; the package's dependencies
    installed in it when some are missing. Returns None, or why not."""
    os.makedirs(CACHE, exist_ok=True)
    with open(os.path.join(CACHE, ".cerrojo"), "w") as cerrojo:
        fcntl.flock(cerrojo, fcntl.LOCK_EX)
        if not os.path.exists(os.path.join(RAIZ, ".hecha")):
            nueva = RAIZ + ".nueva"
            shutil.rmtree(nueva, ignore_errors=True)
            shutil.rmtree(RAIZ, ignore_errors=True)
            r = Ejecutar(["debootstrap", "--variant=minbase", "--include=systemd,systemd-sysv,dbus",
                          "bookworm", nueva, ESPEJO], timeout=1200)
            if r.returncode != 0:
                shutil.rmtree(nueva, ignore_errors=True)
                return "debootstrap failed (is Debian's archive reachable?):\n" + r.stdout[-2000:] + r.stderr[-2000:]
            # No documentation or man pages: a smaller root, quicker installs.
            with open(os.path.join(nueva, "etc/dpkg/dpkg.cfg.d/01_sin_documentos"), "w") as f:
                f.write("path-exclude /usr/share/doc/*\npath-exclude /usr/share/man/*\n"
                        "path-exclude /usr/share/locale/*\npath-include /usr/share/doc/orbanza-nimbo/*\n"
                        "path-include /usr/share/man/man8/_OrbServNimbo*\npath-include /usr/share/man/man1/VisorTelaviso*\n")
            with open(os.path.join(nueva, "etc/apt/apt.conf.d/01_sin_recomendados"), "w") as f:
                f.write('APT::Install-Recommends "false";\nAPT::Install-Suggests "false";\n')
            open(os.path.join(nueva, ".hecha"), "w").close()
            os.rename(nueva, RAIZ)
        # debootstrap leaves no /etc/hosts: without it "localhost" does not
        # resolve, and the Firebird server does not start.
        hosts = os.path.join(RAIZ, "etc/hosts")
        if not os.path.exists(hosts):
            with open(hosts + ".nuevo", "w") as f:
                f.write("127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n")
            os.rename(hosts + ".nuevo", hosts)
        depende = Ejecutar(["dpkg-deb", "-f", deb, "Depends"]).stdout.strip()
        r = EnRaiz(["apt-get", "-s", "satisfy", depende], red=False)
        if r.returncode != 0 or re.search(r"^Inst ", r.stdout, re.M):
            r = EnRaiz(["apt-get", "update", "-qq"], timeout=600)
            if r.returncode != 0:
                return "apt-get update failed in the root:\n" + r.stdout[-2000:] + r.stderr[-2000:]
            r = EnRaiz(["apt-get", "satisfy", "-y", "-qq", depende], timeout=1200)
            if r.returncode != 0:
                return "the package's dependencies could not be installed:\n" + r.stdout[-3000:] + r.stderr[-3000:]
            EnRaiz(["apt-get", "clean"])
    return None


class Contenedor:
    """The cached root booted with systemd as PID 1, its writes in memory."""

    def __init__(self, intercambio):
        self.registro = open(os.path.join(intercambio, "arranque.log"), "w")
        simgsm = os.path.join(ARBOL, "tools/simgsm/simgsm")
        self.p = subprocess.Popen(
            ["systemd-nspawn", "-D", RAIZ, "--register=no", "--keep-unit", "--boot", "--private-network",
             "--volatile=overlay", "--console=read-only", "-q", "--bind=" + intercambio + ":/intercambio",
             "--bind-ro=" + simgsm + ":/usr/local/bin/simgsm"],
            stdin=subprocess.DEVNULL, stdout=self.registro, stderr=subprocess.STDOUT)
        self.lider = None
        limite = time.monotonic() + 60
        while time.monotonic() < limite and self.p.poll() is None:
            hijos = self.Hijos(self.p.pid)
            if hijos:
                self.lider = hijos[0]
                break
            time.sleep(0.1)
        if self.lider is None:
            raise RuntimeError("the container did not start:\n" + self.Registro())
        r = None
        while time.monotonic() < limite:
            r = self.Dentro(["systemctl", "is-system-running"], timeout=20)
            if r.stdout.strip() in ("running", "degraded"):
                return
            time.sleep(0.5)
        raise RuntimeError("systemd did not finish booting: " + (r.stdout if r else "") + self.Registro())

    @staticmethod
    def Hijos(pid):
        try:
            with open(f"/proc/{pid}/task/{pid}/children", encoding="utf-8") as f:
                return [int(x) for x in f.read().split()]
        except OSError:
            return []

    def Registro(self):
        with open(self.registro.name, encoding="utf-8", errors="replace") as f:
            return f.read()[-3000:]

    def Dentro(self, args, entrada=None, timeout=120):
        return Ejecutar(["nsenter", "-t", str(self.lider), "-a", "--", "env", "-i", "PATH=" + PATH_DENTRO,
                         "LANG=C.UTF-8", "DEBIAN_FRONTEND=noninteractive"] + args,
                        input=entrada, timeout=timeout)

    def Ruta(self, ruta):
        """A path of the container, reached from this machine."""
        return f"/proc/{self.lider}/root{ruta}"

    def Leer(self, ruta):
        try:
            with open(self.Ruta(ruta), encoding="utf-8", errors="replace") as f:
                return f.read()
        except OSError:
            return None

    def Escribir(self, ruta, texto):
        with open(self.Ruta(ruta), "w", encoding="utf-8") as f:
            f.write(texto)

    def Apagar(self):
        if self.p.poll() is None:
            self.p.send_signal(signal.SIGTERM)  # systemd-nspawn asks the container's systemd to power off
            try:
                self.p.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()
        self.registro.close()


def Esperar(condicion, segundos, paso=0.25):
    limite = time.monotonic() + segundos
    while True:
        v = condicion()
        if v or time.monotonic() >= limite:
            return v
        time.sleep(paso)


def PaqueteVersion1_0(deb, destino):
    """The released 1.0.0-1 package: this tree's programs in /opt/orbanza-nimbo
    with that package's maintainer scripts, unit and despliegue.ini
    (paquete/anterior/), despliegue.ini in /etc with its link in /opt."""
    raiz = os.path.join(os.path.dirname(destino), "raiz_1_0")
    extraido = raiz + ".extraido"
    r = Ejecutar(["dpkg-deb", "-x", deb, extraido])
    if r.returncode != 0:
        raise RuntimeError(r.stderr)
    fuente = os.path.join(FUENTES, "paquete/anterior")
    opt = raiz + ANTERIOR
    os.makedirs(opt + "/serialcomm")
    shutil.copy2(extraido + "/usr/sbin/_OrbServNimbo", opt)
    shutil.copy2(extraido + "/usr/bin/VisorTelaviso", opt)
    os.symlink(DESPLIEGUE, opt + "/despliegue.ini")
    os.makedirs(raiz + CONFIGURACION)
    shutil.copy(fuente + "/despliegue.ini", raiz + DESPLIEGUE)
    os.chmod(raiz + DESPLIEGUE, 0o600)
    os.makedirs(raiz + "/lib/systemd/system")
    shutil.copy(fuente + "/OrbServNimbo.service", raiz + "/lib/systemd/system/" + UNIDAD)
    os.makedirs(raiz + "/DEBIAN")
    for guion in ("postinst", "prerm", "postrm"):
        shutil.copy(fuente + "/" + guion, raiz + "/DEBIAN/" + guion)
        os.chmod(raiz + "/DEBIAN/" + guion, 0o755)
    with open(raiz + "/DEBIAN/conffiles", "w") as f:
        f.write(DESPLIEGUE + "\n")
    campos = {k: Ejecutar(["dpkg-deb", "-f", deb, k]).stdout.strip()
              for k in ("Architecture", "Depends", "Maintainer")}
    with open(raiz + "/DEBIAN/control", "w") as f:
        f.write(f"Package: {PAQUETE}\nVersion: 1.0.0-1\nArchitecture: {campos['Architecture']}\n"
                f"Maintainer: {campos['Maintainer']}\nDepends: {campos['Depends']}\nSection: comm\n"
                "Priority: optional\nDescription: calls received on GSM modems, forwarded to the M2M web platform\n"
                " The 1.0.0-1 package, everything in /opt/orbanza-nimbo.\n")
    r = Ejecutar(["dpkg-deb", "--root-owner-group", "-Zgzip", "-z1", "-b", raiz, destino])
    if r.returncode != 0:
        raise RuntimeError("dpkg-deb failed:\n" + r.stdout + r.stderr)


c = None  # the container
temporal = None
deb_nuevo = deb_anterior = None
password = None


def setUpModule():
    global c, temporal, deb_nuevo, deb_anterior
    temporal = tempfile.mkdtemp(prefix="prueba_systemd_")
    os.chmod(temporal, 0o755)
    # This version's package, and a previous one: the same tree with a lower version.
    for nombre, extra in (("nuevo", []), ("anterior", ["-R", "0.9.9"])):
        salida = os.path.join(temporal, nombre)
        r = Ejecutar(["cpack", "--config", os.path.join(ARBOL, "CPackConfig.cmake"), "-B", salida] + extra)
        if r.returncode != 0:
            raise RuntimeError("cpack failed:\n" + r.stdout + r.stderr)
        debs = glob.glob(os.path.join(salida, "*.deb"))
        if len(debs) != 1:
            raise RuntimeError(f"cpack made {debs}")
        shutil.copy(debs[0], os.path.join(temporal, nombre + ".deb"))
    deb_nuevo, deb_anterior = "/intercambio/nuevo.deb", "/intercambio/anterior.deb"
    PaqueteVersion1_0(os.path.join(temporal, "nuevo.deb"), os.path.join(temporal, "version_1_0.deb"))
    motivo = PrepararRaiz(os.path.join(temporal, "nuevo.deb"))
    if motivo:
        raise unittest.SkipTest(motivo)
    c = Contenedor(temporal)


def tearDownModule():
    if c:
        c.Apagar()
    if temporal:
        shutil.rmtree(temporal, ignore_errors=True)


# ---------------------------------------------------------------------------
# What the steps read inside the container


def Sim(*orden):
    r = c.Dentro(["simgsm", "--enviar", SOCKET_SIM] + list(orden))
    return r.stdout.strip()


def Eventos(puerto, evento):
    texto = c.Leer(EVENTOS_SIM) or ""
    return [l for l in texto.splitlines() if f" {puerto} {evento}" in l]


def LineasLog(flujo, logs=LOGS):
    lineas = []
    for ruta in sorted(glob.glob(c.Ruta(f"{logs}/*_{flujo}_log.txt"))):
        with open(ruta, encoding="utf-8", errors="replace") as f:
            lineas += [l.split("] ", 1)[-1].rstrip("\r\n") for l in f]
    return lineas


def Conectados(puerto, logs=LOGS):
    return sum(1 for l in LineasLog(puerto, logs) if "TERMINAL CONECTADO." in l)


def EsperarConectados(antes, segundos, logs=LOGS):
    """Every modem has said "Terminal conectado." again since `antes`."""
    return Esperar(lambda: all(Conectados(p, logs) > antes.get(p, 0) for p in PUERTOS), segundos)


def Filas(datos=DATOS):
    """Rows of CONTACTOS, read through the container's Firebird server."""
    r = c.Dentro(["isql-fb", "-q", "-user", "SYSDBA", "-password", password, "localhost:" + datos + "/data.fdb"],
                 entrada="select 'FILAS=' || count(*) from contactos;\n", timeout=60)
    m = re.search(r"FILAS=(\d+)", r.stdout)
    return int(m.group(1)) if m else None


def EnDiario(diario=DIARIO):
    texto = c.Leer(diario) or ""
    return len([l for l in texto.splitlines() if l.strip()])


def Llamar(puerto, numero):
    """A call on a modem: hung up by the service within 20 s."""
    antes = len(Eventos(puerto, "ATH"))
    respuesta = Sim("llamar", puerto, numero)
    assert respuesta.startswith("OK"), respuesta
    return Esperar(lambda: len(Eventos(puerto, "ATH")) > antes, 20)


def Despliegue(**firebird):
    """despliegue.ini with these [firebird] values; the rest (the key) kept."""
    ini = configparser.ConfigParser(interpolation=None)
    ini.optionxform = str
    ini.read_string(c.Leer(DESPLIEGUE))
    for k, v in firebird.items():
        ini["firebird"][k] = v
    ini["red"]["difusion"] = "127.0.0.1"  # the container's loopback only
    with open(c.Ruta(DESPLIEGUE), "w", encoding="utf-8") as f:
        ini.write(f, space_around_delimiters=False)


def ArrancarSimulador(test, unidad, mapa):
    """The simulated modems, their links in `mapa`; each line as a USB
    adapter's (the group dialout may use it), each card with its number."""
    if os.path.exists(c.Ruta(SOCKET_SIM)):
        os.unlink(c.Ruta(SOCKET_SIM))
    r = c.Dentro(["systemd-run", "--unit=" + unidad, "--", "/usr/local/bin/simgsm", "--mapa", mapa,
                  "--modems", str(len(PUERTOS)), "--control", SOCKET_SIM, "--registro", EVENTOS_SIM])
    test.assertEqual(r.returncode, 0, r.stderr)
    test.assertTrue(Esperar(lambda: os.path.exists(c.Ruta(SOCKET_SIM)), 20), "the simulator started")
    puertos = Sim("puertos")
    test.assertEqual(len(puertos.split()), len(PUERTOS) + 1, puertos)
    for par in puertos.split()[1:]:
        puerto, pts = par.split("=")
        c.Dentro(["chgrp", "dialout", pts])
        c.Dentro(["chmod", "0660", pts])
        Sim("numero", puerto, "+3460000" + puerto[3:].rjust(4, "0"))


def Estado(ruta):
    """Owner, group and mode of a path of the container."""
    st = os.lstat(c.Ruta(ruta))
    return (st.st_uid, st.st_gid, oct(st.st_mode))


def Systemctl(*args, timeout=120):
    return c.Dentro(["systemctl"] + list(args), timeout=timeout)


def Propiedad(nombre):
    return Systemctl("show", "-P", nombre, UNIDAD).stdout.strip()


def Servidor(accion):
    r = Systemctl(accion, "firebird3.0.service")
    assert r.returncode == 0, r.stderr


class Instalado(unittest.TestCase):
    """The steps, in order: each one starts where the one before left."""

    def test_1_instalacion_y_unidad(self):
        global password
        # Node exporter's textfile folder, as its package makes it.
        c.Dentro(["mkdir", "-p", "-m", "0755", TEXTFILE])
        r = c.Dentro(["apt-get", "install", "-y", "-q", deb_anterior], timeout=300)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        # No udev here: postinst writes no rule and says nothing of it.
        for aviso in ("udev", "rules.d", "Directory nonexistent", "cannot create"):
            self.assertNotIn(aviso, r.stdout + r.stderr)
        self.assertIsNone(c.Leer("/etc/udev/rules.d/61-orbanza-nimbo.rules"))
        self.assertEqual(Systemctl("is-enabled", UNIDAD).stdout.strip(), "enabled")
        self.assertEqual(Systemctl("is-active", UNIDAD).stdout.strip(), "inactive",
                         "not started while despliegue.ini is empty")
        r = c.Dentro(["systemd-analyze", "security", "--no-pager", UNIDAD])
        m = re.search(r"Overall exposure level for \S+: (\d+\.\d+)", r.stdout)
        self.assertIsNotNone(m, r.stdout + r.stderr)
        self.assertLessEqual(float(m.group(1)), 2.5, r.stdout)
        # Nothing of the package under /opt; its programs in /usr.
        self.assertFalse(os.path.exists(c.Ruta("/opt/orbanza-nimbo")))
        for ruta in ("/usr/sbin/_OrbServNimbo", "/usr/bin/VisorTelaviso"):
            self.assertTrue(os.access(c.Ruta(ruta), os.X_OK), ruta)
        texto = c.Leer("/etc/firebird/3.0/SYSDBA.password") or ""
        m = re.search(r'^ISC_PASSWORD="?([^"\n]+)"?', texto, re.M)
        self.assertIsNotNone(m, "the container's Firebird server has a SYSDBA password")
        password = m.group(1)

    def test_2_llamadas_con_el_servidor(self):
        Servidor("start")
        Despliegue(acceso="servidor", password=password)
        ArrancarSimulador(self, "simgsm", MAPA)
        r = Systemctl("start", UNIDAD)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(EsperarConectados({}, 60), {p: LineasLog(p)[-5:] for p in PUERTOS})
        for i, p in enumerate(PUERTOS):
            self.assertTrue(Llamar(p, f"+3461100000{i}"), f"call on {p} hung up")
        self.assertEqual(Esperar(lambda: Filas() == 3, 30) and Filas(), 3)
        # The service's figures, read by another account (node exporter's)
        # through the link that postinst made in its folder.
        self.assertEqual(os.readlink(c.Ruta(TEXTFILE + "/orbservnimbo.prom")), METRICAS)
        self.assertTrue(Esperar(lambda: os.path.exists(c.Ruta(METRICAS)), 20), "the figures' file is written")
        r = c.Dentro(["runuser", "-u", "nobody", "--", "cat", TEXTFILE + "/orbservnimbo.prom"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stdout, r"(?m)^orbservnimbo_\w+")

    def test_3_reinicio(self):
        antes = {p: Conectados(p) for p in PUERTOS}
        pid = Propiedad("MainPID")
        r = Systemctl("restart", UNIDAD)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertNotEqual(Propiedad("MainPID"), pid)
        self.assertTrue(EsperarConectados(antes, 60), {p: LineasLog(p)[-5:] for p in PUERTOS})
        for i, p in enumerate(PUERTOS):
            self.assertTrue(Llamar(p, f"+3462200000{i}"), f"call on {p} after the restart")
        self.assertEqual(Esperar(lambda: Filas() == 6, 30) and Filas(), 6)

    def test_4_motor_embebido(self):
        Despliegue(acceso="embebido")
        antes = {p: Conectados(p) for p in PUERTOS}
        r = Systemctl("restart", UNIDAD)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(EsperarConectados(antes, 60), {p: LineasLog(p)[-5:] for p in PUERTOS})
        self.assertTrue(Llamar("COM3", "+34633000000"))
        self.assertTrue(Esperar(lambda: any(l.startswith("Base de datos servida por el motor embebido")
                                            for l in LineasLog("MAIN")), 20), LineasLog("MAIN")[-20:])
        time.sleep(2)  # a SIGSYS would have ended it by now
        self.assertEqual((Propiedad("ActiveState"), Propiedad("NRestarts")), ("active", "0"),
                         Systemctl("status", "--no-pager", UNIDAD).stdout)
        r = Systemctl("stop", UNIDAD)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(Propiedad("ExecMainStatus"), "0")
        self.assertEqual((Filas(), EnDiario()), (7, 0))

    def test_5_automatico_con_el_servidor_parado(self):
        Servidor("stop")
        Despliegue(acceso="automatico")
        antes = {p: Conectados(p) for p in PUERTOS}
        r = Systemctl("start", UNIDAD)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(EsperarConectados(antes, 60), {p: LineasLog(p)[-5:] for p in PUERTOS})
        self.assertTrue(Llamar("COM4", "+34644000000"))
        time.sleep(2)
        self.assertEqual((Propiedad("ActiveState"), Propiedad("NRestarts")), ("active", "0"),
                         Systemctl("status", "--no-pager", UNIDAD).stdout)
        Servidor("start")
        # Stored once, whichever way it went meanwhile.
        self.assertTrue(Esperar(lambda: Filas() == 8 and EnDiario() == 0, 60), (Filas(), EnDiario()))

    def test_6_actualizacion(self):
        Despliegue(acceso="servidor")
        antes = {p: Conectados(p) for p in PUERTOS}
        self.assertEqual(Systemctl("restart", UNIDAD).returncode, 0)
        self.assertTrue(EsperarConectados(antes, 60))
        # A call that waits in the journal: the server stopped.
        Servidor("stop")
        self.assertTrue(Llamar("COM5", "+34655000000"))
        self.assertTrue(Esperar(lambda: EnDiario() == 1, 60), LineasLog("MAIN")[-20:])
        guardado = {r: c.Leer(r) for r in (DESPLIEGUE, AJUSTES, DIARIO)}
        mapa = {n: os.readlink(c.Ruta(MAPA + "/" + n)) for n in os.listdir(c.Ruta(MAPA))}
        self.assertEqual(sorted(mapa), PUERTOS)
        pid = Propiedad("MainPID")
        antes = {p: Conectados(p) for p in PUERTOS}

        r = c.Dentro(["apt-get", "install", "-y", "-q", deb_nuevo], timeout=300)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("Version: 1.", c.Dentro(["dpkg", "-s", PAQUETE]).stdout)
        # Back by itself, a new process of the new version.
        self.assertTrue(Esperar(lambda: Propiedad("ActiveState") == "active" and Propiedad("MainPID") not in ("0", pid),
                                30))
        self.assertTrue(EsperarConectados(antes, 60))
        for ruta, texto in guardado.items():
            with self.subTest(conservado=ruta):
                self.assertEqual(c.Leer(ruta), texto)
        self.assertEqual({n: os.readlink(c.Ruta(MAPA + "/" + n)) for n in os.listdir(c.Ruta(MAPA))}, mapa)
        # The SIM numbers, read again from each card by the new service.
        for p in PUERTOS:
            with self.subTest(numero_sim=p):
                self.assertTrue(any("+3460000" + p[3:].rjust(4, "0") in l
                                    for l in LineasLog(p)[-40:] if "TERMINAL CONECTADO." in l))
        # The journal's call stored once the server is back, the rows kept.
        Servidor("start")
        self.assertTrue(Esperar(lambda: Filas() == 9 and EnDiario() == 0, 60), (Filas(), EnDiario()))

    def test_7_parada(self):
        antes = {p: LineasLog(p).count("MODEM PARADO") for p in PUERTOS}
        t = time.monotonic()
        r = Systemctl("stop", UNIDAD, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertLess(time.monotonic() - t, 20)
        self.assertEqual(Propiedad("ExecMainStatus"), "0")
        for p in PUERTOS:
            with self.subTest(puerto=p):
                self.assertGreater(sum(1 for l in LineasLog(p) if l.endswith("MODEM PARADO")), antes[p],
                                   LineasLog(p)[-5:])

    def test_8_purga_con_contactos_sin_enviar(self):
        r = c.Dentro(["apt-get", "purge", "-y", "-q", PAQUETE], timeout=300)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertRegex(r.stdout + r.stderr, re.escape(DATOS) + r" guarda 9 contactos sin enviar")
        for ruta in ("/lib/systemd/system/" + UNIDAD, "/etc/systemd/system/multi-user.target.wants/" + UNIDAD,
                     CONFIGURACION, LOGS, AJUSTES, TEXTFILE + "/orbservnimbo.prom"):
            with self.subTest(borrado=ruta):
                self.assertFalse(os.path.lexists(c.Ruta(ruta)))
        self.assertTrue(os.path.exists(c.Ruta(DATOS + "/data.fdb")))

    def test_9_purga_con_todo_enviado(self):
        r = c.Dentro(["apt-get", "install", "-y", "-q", deb_nuevo], timeout=300)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        # The platform took every call.
        r = c.Dentro(["isql-fb", "-q", "-user", "SYSDBA", "-password", password, "localhost:" + DATOS + "/data.fdb"],
                     entrada="update contactos set web = current_timestamp, idweb = id;\ncommit;\n")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        Servidor("stop")  # the file closed by the server, as it is once nothing reads it
        r = c.Dentro(["apt-get", "purge", "-y", "-q", PAQUETE], timeout=300)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertNotIn(DATOS, r.stdout + r.stderr)
        self.assertFalse(os.path.lexists(c.Ruta(DATOS)))

    def test_9b_actualizacion_desde_la_version_1_0(self):
        """The sites' release: everything in /opt/orbanza-nimbo."""
        Servidor("start")
        r = c.Dentro(["apt-get", "install", "-y", "-q", "/intercambio/version_1_0.deb"], timeout=300)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        Despliegue(acceso="servidor", password=password)
        Systemctl("stop", "simgsm")
        ArrancarSimulador(self, "simgsm-1-0", ANTERIOR + "/serialcomm")
        logs_1_0 = ANTERIOR + "/logs"
        self.assertEqual(Systemctl("start", UNIDAD).returncode, 0)
        self.assertEqual(Propiedad("ExecStart").split(" ")[1:2], ["path=" + ANTERIOR + "/_OrbServNimbo"])
        self.assertTrue(EsperarConectados({}, 60, logs_1_0), {p: LineasLog(p, logs_1_0)[-5:] for p in PUERTOS})
        for i, p in enumerate(PUERTOS):
            self.assertTrue(Llamar(p, f"+3466600000{i}"), f"call on {p}")
        self.assertEqual(Esperar(lambda: Filas(ANTERIOR) == 3, 30) and Filas(ANTERIOR), 3)
        # A call that waits in the journal: the server stopped.
        Servidor("stop")
        self.assertTrue(Llamar("COM3", "+34677000000"))
        self.assertTrue(Esperar(lambda: EnDiario(ANTERIOR + "/contactos_pendientes.txt") == 1, 60))
        # What the site has: each file's text (the database's rows are read
        # again afterwards), owner, group and mode; where each goes.
        destinos = {ANTERIOR + "/" + f: DATOS + "/" + f
                    for f in ("_OrbServNimbo.ini", "data.fdb", "contactos_pendientes.txt")}
        destinos.update({logs_1_0 + "/" + f: LOGS + "/" + f for f in os.listdir(c.Ruta(logs_1_0))})
        destinos.update({ANTERIOR + "/serialcomm/" + p: MAPA + "/" + p for p in PUERTOS})
        antes = {o: (Estado(o), None if o.endswith(".fdb") else
                     os.readlink(c.Ruta(o)) if os.path.islink(c.Ruta(o)) else c.Leer(o)) for o in destinos}
        despliegue = c.Leer(DESPLIEGUE)
        conectados = {p: Conectados(p, logs_1_0) for p in PUERTOS}
        pid = Propiedad("MainPID")

        r = c.Dentro(["apt-get", "install", "-y", "-q", "-o", "Dpkg::Options::=--force-confold", deb_nuevo],
                     timeout=300)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertNotIn("no se pudo mover", r.stdout + r.stderr)
        self.assertNotIn("se deja donde", r.stdout + r.stderr)
        # Back by itself from the new places, a new process.
        self.assertTrue(Esperar(lambda: Propiedad("ActiveState") == "active" and Propiedad("MainPID") not in ("0", pid),
                                30), Systemctl("status", "--no-pager", UNIDAD).stdout)
        self.assertEqual(Propiedad("ExecStart").split(" ")[1:2], ["path=/usr/sbin/_OrbServNimbo"])
        self.assertTrue(EsperarConectados(conectados, 60), {p: LineasLog(p)[-5:] for p in PUERTOS})
        self.assertEqual(c.Leer(DESPLIEGUE), despliegue)
        grupo_adm = int(c.Dentro(["getent", "group", "adm"]).stdout.split(":")[2])
        for origen, destino in destinos.items():
            with self.subTest(movido=origen):
                self.assertFalse(os.path.lexists(c.Ruta(origen)))
                (uid, gid, modo), texto = antes[origen]
                if destino.startswith(LOGS):
                    # Among the system's logs: readable by the group adm, as
                    # the logs the service writes there; the service keeps
                    # writing today's.
                    self.assertEqual(Estado(destino), (uid, grupo_adm, modo))
                    self.assertTrue((c.Leer(destino) or "").startswith(texto))
                    continue
                self.assertEqual(Estado(destino), (uid, gid, modo))
                if texto is not None:
                    leido = os.readlink(c.Ruta(destino)) if os.path.islink(c.Ruta(destino)) else c.Leer(destino)
                    self.assertEqual(leido, texto)
        # Nothing left in /opt, nor dpkg's record of the old folder's mode.
        self.assertFalse(os.path.lexists(c.Ruta(ANTERIOR)))
        self.assertNotEqual(c.Dentro(["dpkg-statoverride", "--list", ANTERIOR]).returncode, 0)
        # The SIM numbers, read again from each card by the new service.
        for p in PUERTOS:
            with self.subTest(numero_sim=p):
                self.assertTrue(any("+3460000" + p[3:].rjust(4, "0") in l
                                    for l in LineasLog(p)[-40:] if "TERMINAL CONECTADO." in l))
        # The journal's call stored once the server is back, the rows kept.
        Servidor("start")
        self.assertTrue(Esperar(lambda: Filas() == 4 and EnDiario() == 0, 60), (Filas(), EnDiario()))
        # Node exporter's link made; the figures are written once the
        # operator's despliegue.ini, kept as it was, asks for them.
        self.assertEqual(os.readlink(c.Ruta(TEXTFILE + "/orbservnimbo.prom")), METRICAS)


if __name__ == "__main__":
    motivo = MotivoParaNoProbar()
    if motivo:
        print("skipped: " + motivo)
        sys.exit(SALTADO)
    programa = unittest.main(exit=False, verbosity=2, failfast=True)
    resultado = programa.result
    if not resultado.wasSuccessful():
        sys.exit(1)
    if resultado.testsRun == len(resultado.skipped):
        sys.exit(SALTADO)
    sys.exit(0)
