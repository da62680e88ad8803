#!/usr/bin/python3
"""Builds the Debian package from a built tree (cpack) and checks it.

    prueba_paquete.py BUILD_DIR SOURCE_DIR [contenido|sistema]

contenido (ctest "paquete"): the control fields and computed dependencies,
every file with its mode and owner and nothing else (Debian's layout:
nothing in /opt or /var), the conffile, the maintainer scripts, the unit's
places, lintian (no error, no warning), the desktop entry.

sistema (ctest "paquete_sistema", network namespace only: the service
broadcasts): the extracted service started from its folder, and a real
`dpkg -i` in a throwaway root (see EntrarEnRaizDesechable): the account and
its groups, the folder's modes, the unit through `systemd-analyze verify`,
the installed service started as its account and the monitor as another
user, the unit against the one `_OrbServNimbo --install` writes for the
installed executable, an installation over itself, then `dpkg -r` (data
kept) and `dpkg --purge`. The machine's own root, package database and accounts are
never touched: the throwaway root goes with the process that made it.
It runs this same program again as

    prueba_paquete.py BUILD_DIR SOURCE_DIR raiz DEB TEMPORAL

in a mount namespace of its own, which makes the throwaway root, enters it
and runs only the installation's checks there.

Exit status 77 (ctest: skipped) when nothing could be checked.
"""
import glob
import grp
import os
import pwd
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest

SALTADO = 77
ARBOL, FUENTES = sys.argv[1], sys.argv[2]
MODO = sys.argv[3] if len(sys.argv) > 3 else "contenido"
# raiz: the package and the scratch folder of the run that asked for it.
RAIZ_DEB, RAIZ_TEMPORAL = (sys.argv[4], sys.argv[5]) if MODO == "raiz" else (None, None)
del sys.argv[1:]


def Cache(clave, defecto):
    with open(os.path.join(ARBOL, "CMakeCache.txt"), encoding="utf-8") as f:
        for linea in f:
            m = re.match(re.escape(clave) + r":[A-Z]+=(.*)$", linea.rstrip("\n"))
            if m:
                return m.group(1)
    return defecto


# Debian's layout: the programs in /usr, the operator's files in /etc, what
# the service writes in /var (common/rutas.h).
SERVICIO = "/usr/sbin/_OrbServNimbo"
MONITOR = "/usr/bin/VisorTelaviso"
CONFIGURACION = "/etc/orbanza-nimbo"
MAPA = CONFIGURACION + "/serialcomm"
DATOS = "/var/lib/orbanza-nimbo"
LOGS = "/var/log/orbanza-nimbo"
USUARIO = Cache("NIMBO_USUARIO", "orbservnimbo")
VERSION = Cache("CMAKE_PROJECT_VERSION", "")
# What the programs say of themselves, and the package's version: the same,
# with the build number as the Debian revision.
VERSION_PROGRAMA = ".".join(VERSION.split(".")[:3])
VERSION_PAQUETE = VERSION_PROGRAMA + "-" + (VERSION.split(".") + ["0"] * 4)[3]
DESPLIEGUE = CONFIGURACION + "/despliegue.ini"
UNIDAD = "/lib/systemd/system/OrbServNimbo.service"
ESCRITORIO = "/usr/share/applications/visortelaviso.desktop"
REGLAS_UDEV = "/etc/udev/rules.d/61-orbanza-nimbo.rules"
PAQUETE = "orbanza-nimbo"

temporal = None
deb = None


def Ejecutar(args, **kw):
    kw.setdefault("capture_output", True)
    kw.setdefault("text", True)
    kw.setdefault("timeout", 240)
    return subprocess.run(args, **kw)


def setUpModule():
    global temporal, deb
    if MODO == "raiz":
        deb, temporal = RAIZ_DEB, RAIZ_TEMPORAL
        return
    for exe in ("service/main/_OrbServNimbo", "monitor/main/VisorTelaviso"):
        if not os.path.exists(os.path.join(ARBOL, exe)):
            raise RuntimeError(f"{exe} is not built (ninja -C {ARBOL} _OrbServNimbo VisorTelaviso)")
    temporal = tempfile.mkdtemp(prefix="prueba_paquete_")
    os.chmod(temporal, 0o755)  # the service's account and another user reach their files in it
    r = Ejecutar(["cpack", "--config", os.path.join(ARBOL, "CPackConfig.cmake"),
                  "-B", os.path.join(temporal, "cpack")])
    if r.returncode != 0:
        raise RuntimeError("cpack failed:\n" + r.stdout + r.stderr)
    debs = glob.glob(os.path.join(temporal, "cpack", "*.deb"))
    if len(debs) != 1:
        raise RuntimeError(f"cpack made {debs}")
    deb = debs[0]


def tearDownModule():
    if temporal and MODO != "raiz":
        shutil.rmtree(temporal, ignore_errors=True)


def Extraer(destino):
    os.makedirs(destino, exist_ok=True)
    r = Ejecutar(["dpkg-deb", "-x", deb, destino])
    if r.returncode != 0:
        raise RuntimeError(r.stderr)
    return destino


def Lineas(texto):
    return [l for l in texto.splitlines() if l.strip()]


def ClavesUnidad(texto):
    """The unit's setting lines, without comments or blank lines."""
    return [l for l in Lineas(texto) if not l.startswith("#")]


@unittest.skipUnless(MODO == "contenido", "contents are checked by the ctest 'paquete'")
class Control(unittest.TestCase):
    def Campo(self, nombre):
        return Ejecutar(["dpkg-deb", "-f", deb, nombre]).stdout.strip()

    def test_campos_y_dependencias(self):
        arquitectura = Ejecutar(["dpkg", "--print-architecture"]).stdout.strip()
        self.assertEqual(self.Campo("Package"), PAQUETE)
        self.assertEqual(self.Campo("Version"), VERSION_PAQUETE)
        self.assertEqual(self.Campo("Architecture"), arquitectura)
        self.assertRegex(self.Campo("Maintainer"), r"^[^<>]+ <[^<>@]+@[^<>@]+>$")
        depende = {re.split(r"[ (]", d.strip())[0] for d in self.Campo("Depends").split(",")}
        for nombre, porque in [
            ("libfbclient2", "the Firebird client library, found by dpkg-shlibdeps"),
            ("libcurl4", "HTTPS and SMTP, found by dpkg-shlibdeps"),
            ("libsystemd0", "sd_notify, found by dpkg-shlibdeps"),
            ("libqt6widgets6", "the monitor's windows, found by dpkg-shlibdeps"),
            ("libqt6network6", "the monitor's datagrams, found by dpkg-shlibdeps"),
            ("firebird3.0-server", "the server the monitors read through, and the embedded engine"),
            ("libqt6sql6-ibase", "the monitor's Firebird driver, a plugin"),
            ("qt6-qpa-plugins", "the monitor's display plugins"),
            ("adduser", "postinst creates the service's account"),
            ("init-system-helpers", "the maintainer scripts' deb-systemd-helper"),
        ]:
            with self.subTest(dependencia=nombre):
                self.assertIn(nombre, depende, porque)

    def test_conffiles(self):
        r = Ejecutar(["dpkg-deb", "-I", deb, "conffiles"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(Lineas(r.stdout), [DESPLIEGUE])

    def test_guiones_del_mantenedor(self):
        control = os.path.join(temporal, "control")
        r = Ejecutar(["dpkg-deb", "-e", deb, control])
        self.assertEqual(r.returncode, 0, r.stderr)
        for guion in ("postinst", "prerm", "postrm"):
            with self.subTest(guion=guion):
                ruta = os.path.join(control, guion)
                self.assertEqual(stat.S_IMODE(os.stat(ruta).st_mode), 0o755)
                r = Ejecutar(["sh", "-n", ruta])
                self.assertEqual(r.returncode, 0, r.stderr)
                with open(ruta, encoding="utf-8") as f:
                    texto = f.read()
                self.assertNotIn("@NIMBO_", texto, "a placeholder was left unreplaced")

    def test_postinst_mueve_sin_perder_ficheros(self):
        """The postinst's move of a 1.0 site's files out of /opt, case by
        case: a file is moved whole, with its mode, or stays where it was
        and the upgrade says why; never overwritten, never half copied."""
        control = os.path.join(temporal, "control_mover")
        self.assertEqual(Ejecutar(["dpkg-deb", "-e", deb, control]).returncode, 0)
        with open(os.path.join(control, "postinst"), encoding="utf-8") as f:
            m = re.search(r"^Mover\(\) \{\n.*?^\}\n", f.read(), re.S | re.M)
        self.assertIsNotNone(m, "postinst defines Mover")
        # Another file system than the test's folder, when there is one here.
        otro = "/dev/shm" if os.path.isdir("/dev/shm") and os.stat("/dev/shm").st_dev != os.stat(temporal).st_dev \
            else None
        casos = [
            # (case, origin exists, kind, destination's folder, destination taken, moved, said)
            ("free place", True, "fichero", "mismo", False, True, None),
            ("a link of the port map", True, "enlace", "mismo", False, True, None),
            ("place taken", True, "fichero", "mismo", True, False, "se deja donde está: ya existe"),
            ("nothing to move", False, "fichero", "mismo", False, False, None),
            ("another file system", True, "fichero", "otro", False, True, None),
            ("a copy that fails", True, "fichero", "/proc", False, False, "no se pudo mover"),
        ]
        for i, (caso, existe, tipo, carpeta, ocupado, movido, dicho) in enumerate(casos):
            with self.subTest(caso=caso):
                if carpeta == "otro" and not otro:
                    continue
                base = tempfile.mkdtemp(dir=temporal)
                origen = os.path.join(base, "data.fdb")
                if carpeta == "mismo":
                    destinos = tempfile.mkdtemp(dir=temporal)
                elif carpeta == "otro":
                    destinos = tempfile.mkdtemp(dir=otro)
                else:
                    destinos = carpeta
                destino = os.path.join(destinos, f"orbanza_prueba_{i}")
                texto = f"contenido {i}\n" * 1000
                if existe and tipo == "fichero":
                    with open(origen, "w") as f:
                        f.write(texto)
                    os.chmod(origen, 0o640)
                elif existe:
                    os.symlink("/dev/ttyUSB7", origen)
                if ocupado:
                    with open(destino, "w") as f:
                        f.write("ya estaba\n")
                r = Ejecutar(["sh", "-c", m.group(0) + 'Mover "$1" "$2"', "sh", origen, destino])
                try:
                    self.assertEqual(r.returncode, 0, r.stderr)
                    if dicho:
                        self.assertIn(dicho, r.stderr)
                    else:
                        self.assertEqual(r.stderr, "")
                    self.assertFalse(os.path.lexists(destino + ".nuevo"))
                    if movido:
                        self.assertFalse(os.path.lexists(origen))
                        if tipo == "enlace":
                            self.assertEqual(os.readlink(destino), "/dev/ttyUSB7")
                        else:
                            with open(destino) as f:
                                self.assertEqual(f.read(), texto)
                            self.assertEqual(stat.S_IMODE(os.stat(destino).st_mode), 0o640)
                    else:
                        self.assertEqual(os.path.lexists(origen), existe)
                        if existe:
                            with open(origen) as f:
                                self.assertEqual(f.read(), texto)
                        if ocupado:
                            with open(destino) as f:
                                self.assertEqual(f.read(), "ya estaba\n")
                        elif carpeta == "mismo":
                            self.assertFalse(os.path.lexists(destino))
                finally:
                    if carpeta == "otro":
                        shutil.rmtree(destinos, ignore_errors=True)


@unittest.skipUnless(MODO == "contenido", "contents are checked by the ctest 'paquete'")
class Contenido(unittest.TestCase):
    def test_ficheros_modos_y_propietarios(self):
        r = Ejecutar(["dpkg-deb", "-c", deb])
        self.assertEqual(r.returncode, 0, r.stderr)
        entradas = {}
        for linea in Lineas(r.stdout):
            campos = linea.split(None, 5)
            modo, propietario, ruta = campos[0], campos[1], campos[5]
            destino = None
            if " -> " in ruta:
                ruta, destino = ruta.split(" -> ", 1)
            entradas[ruta.lstrip(".").rstrip("/") or "/"] = (modo, propietario, destino)
        esperado = {
            SERVICIO: ("-rwxr-xr-x", None),
            MONITOR: ("-rwxr-xr-x", None),
            MAPA: ("drwxr-xr-x", None),
            DESPLIEGUE: ("-rw-------", None),
            UNIDAD: ("-rw-r--r--", None),
            ESCRITORIO: ("-rw-r--r--", None),
            "/usr/share/doc/orbanza-nimbo/copyright": ("-rw-r--r--", None),
            "/usr/share/doc/orbanza-nimbo/changelog.Debian.gz": ("-rw-r--r--", None),
            "/usr/share/man/man8/_OrbServNimbo.8.gz": ("-rw-r--r--", None),
            "/usr/share/man/man1/VisorTelaviso.1.gz": ("-rw-r--r--", None),
            "/usr/share/lintian/overrides/orbanza-nimbo": ("-rw-r--r--", None),
            "/usr/share/orbanza-nimbo/prometheus/orbservnimbo_alertas.yml": ("-rw-r--r--", None),
        }
        for ruta, (modo, destino) in esperado.items():
            with self.subTest(ruta=ruta):
                self.assertIn(ruta, entradas)
                self.assertEqual(entradas[ruta][0], modo)
                self.assertEqual(entradas[ruta][1], "root/root")
                self.assertEqual(entradas[ruta][2], destino)
        # Nothing else: no tests, tools or libraries of the build tree, and
        # nothing in /opt or /var (postinst makes the folders the service writes).
        sobran = [r for r, (modo, _, _) in entradas.items()
                  if not modo.startswith("d") and r not in esperado]
        self.assertEqual(sobran, [])
        self.assertEqual([r for r in entradas if r.startswith(("/opt", "/var"))], [])
        for ruta, (modo, propietario, _) in entradas.items():
            if modo.startswith("d"):
                with self.subTest(carpeta=ruta):
                    self.assertEqual((modo, propietario), ("drwxr-xr-x", "root/root"))

    def test_unidad_en_los_sitios_de_debian(self):
        raiz = Extraer(os.path.join(temporal, "raiz_unidad"))
        with open(raiz + UNIDAD, encoding="utf-8") as f:
            empaquetada = ClavesUnidad(f.read())
        for linea in (f"User={USUARIO}", "UMask=0007", f"ExecStart={SERVICIO}", f"WorkingDirectory={DATOS}",
                      f"ReadWritePaths={DATOS} {LOGS}", "SystemCallErrorNumber=EPERM"):
            with self.subTest(linea=linea):
                self.assertIn(linea, empaquetada)
        # The same unit as --install writes for the installed executable:
        # checked where it is installed (Instalacion, in the throwaway root).

    def test_lintian_sin_errores_ni_avisos(self):
        if not shutil.which("lintian"):
            self.skipTest("lintian is not installed (scripts/deps installs it)")
        r = Ejecutar(["lintian", "--fail-on", "error,warning", deb], timeout=280)
        self.assertEqual([l for l in r.stdout.splitlines() if l.startswith(("E:", "W:"))], [], r.stdout + r.stderr)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_unidad_verificada(self):
        if not shutil.which("systemd-analyze"):
            self.skipTest("systemd-analyze is not installed")
        raiz = Extraer(os.path.join(temporal, "raiz_verificar"))
        # Verified against this machine's units, its command in the extracted
        # folder (systemd-analyze checks that it is executable).
        copia = os.path.join(temporal, "verificar", "OrbServNimbo.service")
        os.makedirs(os.path.dirname(copia), exist_ok=True)
        with open(raiz + UNIDAD, encoding="utf-8") as f, open(copia, "w", encoding="utf-8") as g:
            g.write(f.read().replace(SERVICIO, raiz + SERVICIO))
        # Its man page is not installed here: the installed unit's is checked
        # in the throwaway root.
        r = Ejecutar(["systemd-analyze", "verify", "--man=no", copia])
        self.assertEqual((r.returncode, r.stderr), (0, ""))

    def test_entrada_de_escritorio(self):
        raiz = Extraer(os.path.join(temporal, "raiz_escritorio"))
        ruta = raiz + ESCRITORIO
        if shutil.which("desktop-file-validate"):
            r = Ejecutar(["desktop-file-validate", ruta])
            self.assertEqual((r.returncode, r.stdout + r.stderr), (0, ""))
        with open(ruta, encoding="utf-8") as f:
            campos = dict(l.split("=", 1) for l in Lineas(f.read()) if "=" in l)
        self.assertEqual(campos["Exec"], os.path.basename(MONITOR))  # found on the PATH
        self.assertTrue(os.access(raiz + MONITOR, os.X_OK))
        self.assertEqual(campos["Type"], "Application")


class Aviso:
    """systemd's side of Type=notify: a datagram socket the service writes to."""

    def __init__(self, carpeta):
        self.ruta = os.path.join(carpeta, "notify.sock")
        self.s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.s.bind(self.ruta)
        os.chmod(self.ruta, 0o777)  # the service's account writes to it too
        self.avisos = []

    def Esperar(self, aviso, segundos):
        limite = time.monotonic() + segundos
        while time.monotonic() < limite:
            self.s.settimeout(max(0.05, limite - time.monotonic()))
            try:
                self.avisos.append(self.s.recv(4096).decode())
            except socket.timeout:
                break
            if aviso in self.avisos:
                return True
        return aviso in self.avisos

    def Cerrar(self):
        self.s.close()


def LineasMain(logs):
    lineas = []
    for ruta in sorted(glob.glob(os.path.join(logs, "*_MAIN_log.txt"))):
        with open(ruta, encoding="utf-8", errors="replace") as f:
            lineas += [l.split("] ", 1)[-1].rstrip("\r\n") for l in f]
    return lineas


# What the service says when it cannot use despliegue.ini at all.
DESPLIEGUE_INSERVIBLE = ("Fichero de despliegue no disponible", "Fichero de despliegue ignorado",
                         "Fichero de despliegue ilegible")


def Arrancar(test, exe, logs, usuario=None):
    """Starts the service `exe` (as `usuario`, with the unit's umask), waits
    for READY=1 and its first database access, stops it with SIGTERM and
    returns its main log (in the folder `logs`)."""
    carpeta = os.path.dirname(exe)
    aviso = Aviso(tempfile.mkdtemp(dir=temporal))
    os.chmod(os.path.dirname(aviso.ruta), 0o755)
    entorno = dict(os.environ, NOTIFY_SOCKET=aviso.ruta, WATCHDOG_USEC="120000000")
    orden = [exe]
    if usuario:
        orden = ["setpriv", f"--reuid={usuario}", f"--regid={usuario}", "--init-groups", "--"] + orden
    p = subprocess.Popen(orden, cwd=carpeta, env=entorno, preexec_fn=lambda: os.umask(0o007),
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    listo = False
    try:
        listo = aviso.Esperar("READY=1", 30)
        limite = time.monotonic() + 30
        while listo and time.monotonic() < limite:
            if any(l.startswith("Base de datos servida por") for l in LineasMain(logs)):
                break
            time.sleep(0.2)
    finally:
        p.send_signal(signal.SIGTERM)
        try:
            _, error = p.communicate(timeout=40)
        except subprocess.TimeoutExpired:
            p.kill()
            _, error = p.communicate()
        aviso.Cerrar()
    test.assertTrue(listo, f"no READY=1; notices: {aviso.avisos}; exit {p.returncode}; "
                           f"{error.decode(errors='replace')}; main log: {LineasMain(logs)[-10:]}")
    test.assertEqual(p.returncode, 0, error.decode(errors="replace"))
    return LineasMain(logs)


@unittest.skipUnless(MODO == "sistema", "the system checks are the ctest 'paquete_sistema'")
class Sistema(unittest.TestCase):
    def setUp(self):
        if not os.environ.get("NIMBO_NETNS"):
            self.skipTest("the service broadcasts: run under netns-run with NIMBO_NETNS=1")

    def test_servicio_extraido_arranca_en_su_carpeta(self):
        raiz = Extraer(os.path.join(temporal, "raiz_arranque"))
        # Outside /usr/sbin it is a copy run by hand: everything beside it.
        carpeta = raiz + os.path.dirname(SERVICIO)
        with open(carpeta + "/despliegue.ini", "w") as f:
            f.write("[firebird]\nacceso=embebido\npassword=masterkey\n")
        os.chmod(carpeta + "/despliegue.ini", 0o600)
        lineas = Arrancar(self, raiz + SERVICIO, carpeta + "/logs")
        self.assertEqual([l for l in lineas if l.startswith(DESPLIEGUE_INSERVIBLE)], [])
        self.assertIn("VERSION: " + VERSION_PAQUETE.split("-")[0], lineas,
                      "the stripped executable keeps its version note")
        self.assertIn("SERVICIO INICIADO", lineas)
        self.assertIn("Base de datos servida por el motor embebido (Engine12)", lineas)
        for f in ("_OrbServNimbo.ini", "data.fdb"):
            with self.subTest(fichero=f):
                self.assertTrue(os.path.exists(os.path.join(carpeta, f)))

    def test_instalacion_en_raiz_desechable(self):
        motivo = MotivoSinRaizDesechable()
        if motivo:
            self.skipTest(motivo)
        r = Ejecutar(["unshare", "--mount", "--propagation", "private", sys.executable,
                      os.path.abspath(__file__), ARBOL, FUENTES, "raiz", deb, temporal], timeout=280)
        sys.stderr.write("\n--- in the throwaway root:\n" + r.stdout + r.stderr + "---\n")
        if r.returncode == SALTADO:
            saltos = re.findall(r"\(__main__\.Instalacion\.\w+\) \.\.\. skipped ['\"](.*)['\"]$", r.stderr, re.M)
            self.skipTest(saltos[0] if saltos else "skipped in the throwaway root")
        self.assertEqual(r.returncode, 0, "the checks in the throwaway root failed (their output above)")


def MotivoSinRaizDesechable():
    if os.geteuid() != 0:
        return "a throwaway root needs root (a mount namespace and overlayfs)"
    if not shutil.which("unshare"):
        return "unshare (util-linux) is not installed"
    with open("/proc/filesystems", encoding="utf-8") as f:
        if not any(l.split()[-1:] == ["overlay"] for l in f):
            return "this kernel has no overlayfs"
    return None


def EntrarEnRaizDesechable():
    """Makes this process's root a throwaway copy of the machine's and enters
    it (chroot): an overlay whose lower layer is the machine's / (read only
    through it) and whose upper layer is a tmpfs, so that everything dpkg, the
    maintainer scripts and the service write lands in memory and goes away
    with this process's mount namespace (unshare --mount, made by the caller).
    /dev is the machine's; /proc is this namespace's; /run is a new, empty
    tmpfs and /sys is read only. The run's scratch folder, which holds the
    package, is the same folder inside (it may lie on a file system of its
    own, such as a /tmp in memory, which the overlay of / would not show).

    What it no longer reaches, compared with an installation on the machine
    itself:
    - the machine's udev: postinst's `udevadm control --reload-rules` finds
      no udev daemon in the empty /run, and `udevadm trigger` finds /sys
      read only, on purpose, since it would act on the machine's own devices
      (postinst lets both fail). The rules' file is still checked where it
      lands, when udev is installed.
    - the machine's package database and its lock: the copy's are used, so a
      dpkg or apt running on the machine meanwhile neither waits for this
      one nor is waited for.
    As on the machine, no systemd runs (no /run/systemd/system): the files
    that enable, mask and purge the unit are checked, not systemd starting
    it.
    """
    base = tempfile.mkdtemp(prefix="raiz_desechable_", dir=temporal)

    def Montar(*args):
        r = Ejecutar(["mount"] + list(args))
        if r.returncode != 0:
            raise RuntimeError("mount " + " ".join(args) + ": " + r.stderr)

    Montar("-t", "tmpfs", "tmpfs", base)
    for d in ("arriba", "trabajo", "raiz"):
        os.mkdir(os.path.join(base, d))
    raiz = os.path.join(base, "raiz")
    Montar("-t", "overlay", "overlay", "-o",
           f"lowerdir=/,upperdir={base}/arriba,workdir={base}/trabajo", raiz)
    Montar("--rbind", "/dev", raiz + "/dev")
    Montar("-t", "proc", "proc", raiz + "/proc")
    Montar("-t", "sysfs", "-o", "ro", "sysfs", raiz + "/sys")
    Montar("-t", "tmpfs", "tmpfs", raiz + "/run")
    os.makedirs(raiz + temporal, exist_ok=True)
    Montar("--bind", temporal, raiz + temporal)
    os.chroot(raiz)
    os.chdir("/")


@unittest.skipUnless(MODO == "raiz", "run inside the throwaway root by the ctest 'paquete_sistema'")
class Instalacion(unittest.TestCase):
    """The package installed with dpkg, used, installed again, removed and
    purged, in the throwaway root that this process entered."""

    def test_dpkg_instala_arranca_quita_y_purga(self):
        motivo = self.MotivoParaNoInstalar()
        if motivo:
            self.skipTest(motivo)
        r = self.Dpkg(["-i", deb])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

        grupos = {g.gr_name for g in grp.getgrall() if USUARIO in g.gr_mem}
        self.assertEqual(grupos & {"dialout", "firebird"}, {"dialout", "firebird"})
        for ruta, propietario, grupo, modo in [
            (DATOS, "root", "firebird", 0o3770),
            (LOGS, USUARIO, "adm", 0o2750),
            (DESPLIEGUE, USUARIO, USUARIO, 0o600),
            (SERVICIO, "root", "root", 0o755),
            (MAPA, "root", "root", 0o755),
        ]:
            with self.subTest(ruta=ruta):
                st = os.stat(ruta)
                self.assertEqual((pwd.getpwuid(st.st_uid).pw_name, grp.getgrgid(st.st_gid).gr_name,
                                  stat.S_IMODE(st.st_mode)), (propietario, grupo, modo))
        self.assertTrue(os.path.islink("/etc/systemd/system/multi-user.target.wants/OrbServNimbo.service"),
                        "postinst enables the unit")
        # Where udev is installed postinst keeps ModemManager off the map's
        # modems; elsewhere it writes nothing and says nothing of it.
        hay_udev = os.path.isdir(os.path.dirname(REGLAS_UDEV)) and shutil.which("udevadm")
        self.assertEqual(os.path.exists(REGLAS_UDEV), bool(hay_udev))
        if not hay_udev:
            self.assertNotIn("udev", r.stdout + r.stderr)
        if shutil.which("systemd-analyze"):
            r = Ejecutar(["systemd-analyze", "verify", UNIDAD])
            self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.UnidadIgualALaDeInstall()

        # The installed service as its account, with the unit's umask: it
        # writes its settings and logs, and the embedded engine creates
        # data.fdb for the group the server runs in.
        with open(DESPLIEGUE, "w") as f:
            f.write("[firebird]\nacceso=embebido\npassword=masterkey\n")
        lineas = Arrancar(self, SERVICIO, LOGS, USUARIO)
        # Read through the link, as the account: its owner and mode are right.
        self.assertEqual([l for l in lineas if l.startswith(DESPLIEGUE_INSERVIBLE)], [])
        self.assertIn("SERVICIO INICIADO", lineas)
        self.assertIn("Base de datos servida por el motor embebido (Engine12)", lineas)
        st = os.stat(DATOS + "/data.fdb")
        self.assertEqual((pwd.getpwuid(st.st_uid).pw_name, grp.getgrgid(st.st_gid).gr_name,
                          stat.S_IMODE(st.st_mode)), (USUARIO, "firebird", 0o660))

        self.MonitorDeOtroUsuario()

        # Installed again over itself (as an upgrade runs its scripts): the
        # operator's despliegue.ini, its owner and mode, and the data stay.
        r = self.Dpkg(["-i", deb])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        with open(DESPLIEGUE) as f:
            self.assertIn("acceso=embebido", f.read())
        st = os.stat(DESPLIEGUE)
        self.assertEqual((pwd.getpwuid(st.st_uid).pw_name, stat.S_IMODE(st.st_mode)), (USUARIO, 0o600))
        self.assertEqual(stat.S_IMODE(os.stat(DATOS).st_mode), 0o3770)
        self.assertTrue(os.path.exists(DATOS + "/data.fdb"))

        r = self.Dpkg(["-r", PAQUETE])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertFalse(os.path.exists(SERVICIO))
        for ruta in (DATOS + "/data.fdb", DATOS + "/_OrbServNimbo.ini", DESPLIEGUE, LOGS):
            with self.subTest(conservado_al_quitar=ruta):
                self.assertTrue(os.path.exists(ruta))
        # Removed but not purged: the unit is masked, so its enablement left
        # behind with the conffile starts nothing.
        self.assertEqual(os.path.realpath("/etc/systemd/system/OrbServNimbo.service"), "/dev/null")
        r = self.Dpkg(["--purge", PAQUETE])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        for ruta in ("/etc/systemd/system/OrbServNimbo.service",
                     "/etc/systemd/system/multi-user.target.wants/OrbServNimbo.service"):
            with self.subTest(sin_rastro_de_la_unidad=ruta):
                self.assertFalse(os.path.lexists(ruta))
        for ruta in (DESPLIEGUE, REGLAS_UDEV, LOGS, MAPA, DATOS + "/_OrbServNimbo.ini"):
            with self.subTest(purgado=ruta):
                self.assertFalse(os.path.exists(ruta))
        # No call was taken: nothing waits to be uploaded, so the call store
        # goes too (the booted system's test purges one that holds calls).
        self.assertFalse(os.path.exists(DATOS), r.stdout + r.stderr)
        for ruta in (DESPLIEGUE,):
            with self.subTest(sin_statoverride=ruta):
                self.assertNotEqual(Ejecutar(["dpkg-statoverride", "--list", ruta]).returncode, 0)

    def UnidadIgualALaDeInstall(self):
        """The packaged unit says what `_OrbServNimbo --install` writes for
        the installed executable, its account and umask included."""
        unidades = tempfile.mkdtemp(dir=temporal)
        # --install makes the account, hands it its folders and calls
        # systemctl after writing the unit: stand-ins for those here.
        falsos = tempfile.mkdtemp(dir=temporal)
        for programa in ("systemctl", "useradd", "chown"):
            with open(os.path.join(falsos, programa), "w") as f:
                f.write("#!/bin/sh\nexit 0\n")
            os.chmod(os.path.join(falsos, programa), 0o755)
        r = Ejecutar([SERVICIO, "--install"], env=dict(os.environ, NIMBO_SYSTEMD_DIR=unidades,
                                                       PATH=falsos + ":" + os.environ["PATH"]))
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(os.path.join(unidades, "OrbServNimbo.service"), encoding="utf-8") as f:
            de_install = ClavesUnidad(f.read())
        with open(UNIDAD, encoding="utf-8") as f:
            empaquetada = ClavesUnidad(f.read())
        self.assertIn(f"User={USUARIO}", empaquetada)
        self.assertEqual([l for l in empaquetada if l not in de_install], [])
        self.assertEqual([l for l in de_install if l not in empaquetada], [])

    def MonitorDeOtroUsuario(self):
        """A desktop user's monitor keeps its settings in that user's folder:
        the installation folder is root's."""
        casa = tempfile.mkdtemp(dir=temporal)
        os.chown(casa, pwd.getpwnam("nobody").pw_uid, grp.getgrnam("nogroup").gr_gid)
        entorno = {k: v for k, v in os.environ.items() if not k.startswith("XDG_")}
        entorno.update(HOME=casa, QT_QPA_PLATFORM="offscreen")
        p = subprocess.Popen(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--",
                              MONITOR], cwd=casa, env=entorno,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        ini = os.path.join(casa, ".config", "orbanza-nimbo", "VisorTelaviso.ini")
        limite = time.monotonic() + 20
        while time.monotonic() < limite and p.poll() is None and not os.path.exists(ini):
            time.sleep(0.1)
        p.terminate()
        try:
            _, error = p.communicate(timeout=20)
        except subprocess.TimeoutExpired:
            p.kill()
            _, error = p.communicate()
        self.assertTrue(os.path.exists(ini), error.decode(errors="replace"))
        self.assertEqual(stat.S_IMODE(os.stat(ini).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.dirname(ini)).st_mode), 0o700)
        self.assertFalse(os.path.exists(os.path.dirname(MONITOR) + "/VisorTelaviso.ini"))

    # The throwaway root is a copy of this machine's: a first installation
    # only when the machine holds nothing of the package's.
    def MotivoParaNoInstalar(self):
        if os.geteuid() != 0:
            return "dpkg needs root"
        if Ejecutar(["dpkg-query", "-W", "-f=${Status}", PAQUETE]).stdout.startswith("install"):
            return f"{PAQUETE} is installed on this machine, so in its copy too"
        try:
            pwd.getpwnam(USUARIO)
            return f"the account {USUARIO} exists on this machine, so in its copy too"
        except KeyError:
            pass
        for ruta in (DATOS, LOGS, CONFIGURACION):
            if os.path.exists(ruta):
                return f"{ruta} exists on this machine, so in its copy too"
        faltan = [d for d in ("firebird3.0-server", "libqt6sql6-ibase", "qt6-qpa-plugins")
                  if not Ejecutar(["dpkg-query", "-W", "-f=${Status}", d]).stdout.endswith(" installed")]
        if faltan:
            return "dependencies not installed: " + " ".join(faltan)
        if not shutil.which("setpriv"):
            return "setpriv is not installed"
        return None

    def Dpkg(self, args):
        return Ejecutar(["dpkg"] + args)


if __name__ == "__main__":
    if MODO == "sistema" and not os.environ.get("NIMBO_NETNS"):
        print("skipped: the service broadcasts; run under netns-run with NIMBO_NETNS=1")
        sys.exit(SALTADO)
    if MODO == "raiz":
        temporal = RAIZ_TEMPORAL
        EntrarEnRaizDesechable()
    programa = unittest.main(exit=False, verbosity=2)
    resultado = programa.result
    if not resultado.wasSuccessful():
        sys.exit(1)
    if resultado.testsRun == len(resultado.skipped):
        sys.exit(SALTADO)
    sys.exit(0)
