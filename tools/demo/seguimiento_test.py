#!/usr/bin/python3
"""Table tests of the demo's narrator (seguimiento.py): how it reads the
simulator's event log, isql's rows, the platform's readings and the service's
state texts, and which lines it prints for them. No socket, no process: the
calls are entered as hacer_llamada would enter them.

    /usr/bin/python3 -m unittest -v seguimiento_test   (from tools/demo)
"""
import contextlib
import io
import json
import os
import sys
import tempfile
import threading
import types
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import seguimiento as s  # noqa: E402

T0 = 1714557600.0  # 2024-05-01T10:00:00Z


def marca(segundos):
    """The simulator's time stamp T0 + segundos."""
    entero = int(segundos)
    return "2024-05-01T10:00:%02d.%06dZ" % (entero, round((segundos - entero) * 1e6))


class Escena:
    """A narrator with calls placed by hand and its printed lines captured."""

    def __init__(self, logs_previos=None):
        self.dir = tempfile.TemporaryDirectory()
        for nombre, texto in (logs_previos or {}).items():
            # Written by an earlier run of the same day, before this narrator starts.
            os.makedirs(os.path.join(self.dir.name, "logs"), exist_ok=True)
            with open(os.path.join(self.dir.name, "logs", nombre), "w", encoding="utf-8") as f:
                f.write(texto)
        o = types.SimpleNamespace(
            simgsm="/nonexistent", registro=os.path.join(self.dir.name, "simgsm.log"),
            lecturas=os.path.join(self.dir.name, "lecturas.jsonl"),
            buzon=os.path.join(self.dir.name, "correo"), logs=os.path.join(self.dir.name, "logs"),
            base="", puertos="COM3,COM4", intervalo=4.0, resumen=None, listo=None)
        self.d = s.Demo(o)
        self.d.ultimo_id = 0
        self.d.propio = {"COM3": "600100203", "COM4": "600100204"}
        self.salida = io.StringIO()

    def llamar(self, puerto, numero):
        c = s.Llamada(len(self.d.llamadas) + 1, puerto, numero, T0)
        self.d.llamadas.append(c)
        self.d.en_curso[puerto] = c
        return c

    def hacer(self, que):
        with contextlib.redirect_stdout(self.salida):
            que()

    def lineas(self):
        return [l[14:] for l in self.salida.getvalue().splitlines()]  # without the time


class Caso(unittest.TestCase):
    def escena(self, **k):
        e = Escena(**k)
        self.addCleanup(e.dir.cleanup)
        return e


class Utilidades(unittest.TestCase):
    def test_digitos(self):
        for numero, esperado in [("+34600111222", "600111222"), ("600111222", "600111222"),
                                 ("0034 600 111 222", "600111222"), ("+447700900123", "700900123"),
                                 ("", ""), (None, "")]:
            with self.subTest(numero=numero):
                self.assertEqual(s.digitos(numero), esperado)

    def test_instante_registro(self):
        self.assertAlmostEqual(s.instante_registro("2024-05-01T10:00:00.123456Z"), T0 + 0.123456, places=6)
        with self.assertRaises(ValueError):
            s.instante_registro("10:00:00")

    def test_filas_isql(self):
        salida = ("\nID                              17\nPUERTO                          COM3\n"
                  "TEL                             +34600111222\n\n"
                  "ID                              18\nPUERTO                          COM10\n"
                  "TEL                             \n\n")
        self.assertEqual(s.filas_isql(salida), [
            {"ID": "17", "PUERTO": "COM3", "TEL": "+34600111222"},
            {"ID": "18", "PUERTO": "COM10", "TEL": ""}])
        self.assertEqual(s.filas_isql(""), [])

    def test_numeros_al_azar(self):
        azar = s.random.Random(7)
        numeros = [s.numero_al_azar(azar) for _ in range(400)]
        self.assertIn("oculto", numeros)
        for n in numeros:
            if n != "oculto":
                # What the simulator's `llamar` takes: digits, an optional "+".
                self.assertRegex(n, r"^\+?[0-9]{9,13}$")
        self.assertGreater(len(set(numeros)), 300)


class Llamadas(Caso):
    def test_camino_de_una_llamada(self):
        e = self.escena()
        e.llamar("COM3", "+34600111222")
        e.hacer(lambda: [e.d.evento(l) for l in [
            marca(0.0) + " COM3 LLAMADA +34600111222",
            marca(0.5) + " COM3 RING 1",
            marca(0.52) + " COM3 CLCC",
            marca(0.61) + " COM3 ATH"]])
        self.assertNotIn("COM3", e.d.en_curso)  # the port is free again
        e.hacer(lambda: e.d.grabadas([{"ID": "5", "PUERTO": "COM3", "TEL": "+34600111222"}], T0 + 0.7))
        e.hacer(lambda: e.d.lectura(json.dumps(
            {"telefonoLLamante": "+34600111222", "telefonoRecibe": "600100203", "id": 1005}), T0 + 6.5))
        self.assertEqual(e.lineas(), [
            "#1   COM3  +34600111222    RING (recibida)",
            "#1   COM3  +34600111222    colgada        +0.11 s",
            "#1   COM3  +34600111222    grabada        +0.20 s  ID 5",
            "#1   COM3  +34600111222    subida         +6.00 s  IDWEB 1005"])
        self.assertEqual(e.d.ultimo_id, 5)

    def test_casos(self):
        casos = [
            # name, calls (port, number), log lines, rows, readings, lines expected
            ("oculto: se graba, no se sube",
             [("COM4", "")], [(0.1, "COM4 RING 1"), (0.2, "COM4 CHUP")],
             [{"ID": "9", "PUERTO": "COM4", "TEL": ""}],
             [{"telefonoLLamante": "", "telefonoRecibe": "600100204", "id": 1}],
             ["#1   COM4  (oculto)        RING (recibida)",
              "#1   COM4  (oculto)        colgada        +0.10 s",
              "#1   COM4  (oculto)        grabada        +0.90 s  ID 9  (sin número: no se sube)"]),
            ("el llamante se cansa",
             [("COM3", "612345678")], [(0.1, "COM3 RING 1"), (30.1, "COM3 ABANDONO")], [], [],
             ["#1   COM3  612345678       RING (recibida)",
              "#1   COM3  612345678       sin respuesta: el llamante se cansó"]),
            ("un ATH sin llamada (el arranque del módem) no cuelga nada",
             [("COM3", "612345678")], [(0.05, "COM3 ATH"), (0.1, "COM4 RING 1")], [], [], []),
            ("filas de otras ejecuciones y lecturas ajenas no casan",
             [("COM3", "612345678")], [(0.1, "COM3 RING 1"), (0.3, "COM3 ATH")],
             [{"ID": "3", "PUERTO": "COM4", "TEL": "612345678"},
              {"ID": "4", "PUERTO": "COM3", "TEL": "699999999"}],
             [{"telefonoLLamante": "612345678", "telefonoRecibe": "600100204", "id": 7}],
             ["#1   COM3  612345678       RING (recibida)",
              "#1   COM3  612345678       colgada        +0.20 s"]),
            ("el mismo llamante en dos puertos: la lectura va por el terminal",
             [("COM3", "+34612345678"), ("COM4", "612345678")],
             [(0.1, "COM3 RING 1"), (0.2, "COM4 RING 1"), (0.3, "COM3 ATH"), (0.4, "COM4 ATH")],
             [{"ID": "1", "PUERTO": "COM3", "TEL": "+34612345678"},
              {"ID": "2", "PUERTO": "COM4", "TEL": "612345678"}],
             [{"telefonoLLamante": "612345678", "telefonoRecibe": "600100204", "id": 20}],
             ["#1   COM3  +34612345678    RING (recibida)",
              "#2   COM4  612345678       RING (recibida)",
              "#1   COM3  +34612345678    colgada        +0.20 s",
              "#2   COM4  612345678       colgada        +0.20 s",
              "#1   COM3  +34612345678    grabada        +0.90 s  ID 1",
              "#2   COM4  612345678       grabada        +0.80 s  ID 2",
              "#2   COM4  612345678       subida         +4.80 s  IDWEB 20"]),
            ("una fila sin ID válido no cuenta",
             [("COM3", "612345678")], [(0.1, "COM3 RING 1"), (0.3, "COM3 ATH")],
             [{"ID": "<null>", "PUERTO": "COM3", "TEL": "612345678"}], [],
             ["#1   COM3  612345678       RING (recibida)",
              "#1   COM3  612345678       colgada        +0.20 s"]),
            ("líneas que no son eventos",
             [("COM3", "612345678")], [(0.1, "COM3"), (0.2, "basura sin sentido")], [], [], []),
        ]
        for nombre, llamadas, eventos, filas, lecturas, esperado in casos:
            with self.subTest(nombre):
                e = self.escena()
                for puerto, numero in llamadas:
                    e.llamar(puerto, numero)
                e.hacer(lambda: [e.d.evento(l if l.startswith("basura") else marca(t) + " " + l)
                                 for t, l in eventos])
                e.hacer(lambda: e.d.grabadas(filas, T0 + 1.0))
                e.hacer(lambda: [e.d.lectura(json.dumps(l), T0 + 5.0) for l in lecturas])
                self.assertEqual(e.lineas(), esperado)


class Estados(Caso):
    def test_textos_de_los_terminales(self):
        e = self.escena()
        os.makedirs(e.d.o.logs)
        with open(os.path.join(e.d.o.logs, "2024-05-01_COM11_log.txt"), "w", encoding="utf-8") as f:
            f.write("[10:00:01] [-1] FABRICANTE: TELIT\n"
                    "[10:00:01] [-1] TERMINAL NO COMPATIBLE EN COM11. SIN CONEXIÓN.\n")
        datagramas = [
            "0|servicio|iniciado",
            "1|COM3|Conectando ...",                       # a step of every start: not shown
            "1|COM3|Terminal conectado. 600100203 movistar",
            "1|COM3|cobertura=20",
            "1|COM3|=600100203",
            "1|COM3|Contacto desde teléfono 612345678",    # the call's lines say it
            "1|COM3|Terminal conectado. 600100203 movistar",  # the same again: not shown
            "1|COM11|Terminal no compatible",
            "2||refresco",
            "sin barras",
        ]
        e.hacer(lambda: [e.d.datagrama(d.encode(), T0) for d in datagramas])
        self.assertEqual(e.lineas(), [
            "servicio iniciado",
            "COM3  estado: Terminal conectado. 600100203 movistar",
            "COM11 estado: Terminal no compatible",
            "COM11 su registro: [10:00:01] [-1] TERMINAL NO COMPATIBLE EN COM11. SIN CONEXIÓN."])
        self.assertEqual(e.d.conectado, {"COM3"})
        self.assertTrue(e.d.consultar)

    def test_la_linea_que_explica_llega_tras_el_texto(self):
        # The state line is in the log when the text is announced; the line
        # that says why follows a moment later.
        e = self.escena()
        os.makedirs(e.d.o.logs)
        log = os.path.join(e.d.o.logs, "2024-05-01_COM11_log.txt")
        with open(log, "w", encoding="utf-8") as f:
            f.write("[10:00:01] [-1] TERMINAL NO COMPATIBLE\n")

        def escribir():
            with open(log, "a", encoding="utf-8") as f:
                f.write("[10:00:01] [-1] TERMINAL NO COMPATIBLE EN COM11. SIN CONEXIÓN.\n")
        t = threading.Timer(0.3, escribir)
        t.start()
        try:
            e.hacer(lambda: e.d.datagrama(b"1|COM11|Terminal no compatible", T0))
        finally:
            t.join()
        self.assertEqual(e.lineas(), [
            "COM11 estado: Terminal no compatible",
            "COM11 su registro: [10:00:01] [-1] TERMINAL NO COMPATIBLE EN COM11. SIN CONEXIÓN."])

    def test_la_linea_de_una_vuelta_anterior_no_se_muestra(self):
        # The demo run twice the same day: the day's log already holds the
        # line of the first run; the one shown is this run's, written late.
        anterior = "[09:00:01] [-1] TERMINAL NO COMPATIBLE EN COM11. SIN CONEXIÓN.\n"
        e = self.escena(logs_previos={"2024-05-01_COM11_log.txt": anterior})
        log = os.path.join(e.d.o.logs, "2024-05-01_COM11_log.txt")

        def escribir():
            with open(log, "a", encoding="utf-8") as f:
                f.write("[10:00:01] [-1] TERMINAL NO COMPATIBLE EN COM11. SIN CONEXIÓN.\n")
        t = threading.Timer(0.3, escribir)
        t.start()
        try:
            e.hacer(lambda: e.d.datagrama(b"1|COM11|Terminal no compatible", T0))
        finally:
            t.join()
        self.assertEqual(e.lineas(), [
            "COM11 estado: Terminal no compatible",
            "COM11 su registro: [10:00:01] [-1] TERMINAL NO COMPATIBLE EN COM11. SIN CONEXIÓN."])


class Resumen(Caso):
    def test_las_que_aun_esperan_subir_se_dicen(self):
        casos = [
            # (stored, uploaded) per call with a number; the summary's words
            ([(True, True), (True, True)], "2 subidas de 2 con número; 0 correos."),
            ([(True, True), (True, False)], "1 subidas de 2 con número (1 aún por subir al terminar); 0 correos."),
            ([(True, True), (False, False)], "1 subidas de 2 con número; 0 correos."),
        ]
        for llamadas, esperado in casos:
            with self.subTest(esperado=esperado):
                e = self.escena()
                for grabada, subida in llamadas:
                    c = e.llamar("COM3", "600111222")
                    c.t_ring = T0
                    c.t_colgada = T0 + 0.05
                    c.t_grabada = T0 + 0.1 if grabada else None
                    c.t_subida = T0 + 1.0 if subida else None
                e.hacer(e.d.resumen)
                self.assertTrue(e.salida.getvalue().splitlines()[0].endswith(esperado),
                                e.salida.getvalue())


if __name__ == "__main__":
    unittest.main()
