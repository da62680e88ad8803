#!/usr/bin/python3
"""SMTP server for tests of the alert e-mail: implicit TLS (TLS from the first
byte, as on port 465), AUTH PLAIN/LOGIN against one account, and every
accepted message recorded in a folder.

    /usr/bin/python3 tools/smtp_prueba.py --cert srv.pem --clave srv.key \
        --usuario alertas@orbanza.test --password secreto --carpeta /tmp/buzon \
        [--puerto 0] [--rechazar dir@x.test ...] [--lento dir@x.test ...]

The password may come in SMTP_PRUEBA_PASSWORD instead of --password.
Prints "listo <port>" once it listens on 127.0.0.1. For message number N it
writes, in this order:
  N.eml   the data as received (after dot-unstuffing), byte for byte;
  N.txt   what arrived, read with Python's e-mail parser, one "key=value" per
          line, values with \\ \\r \\n escaped: envelope (mail_from, rcpt,
          usuario), headers (cabecera.<Name>, decoded), every leaf part
          (parte.<i>.tipo, .charset, .cte, .disposicion, .nombre, .content_id,
          .texto or .datos), and crlf=1 when every line of N.eml ends in CR LF.
Refused logins are counted in auth_fallidos.txt. --rechazar answers 550 to
that recipient; --lento never answers the data of a message for it.

Debian's aiosmtpd belongs to /usr/bin/python3; run it with that interpreter.
Meant for loopback inside the test network namespace (scripts/netns-run).
"""
import argparse
import asyncio
import email
import email.policy
import os
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


def escapar(texto):
    return texto.replace("\\", "\\\\").replace("\r", "\\r").replace("\n", "\\n")


def resumen(datos, envelope, usuario):
    lineas = ["mail_from=" + escapar(envelope.mail_from or "")]
    lineas += ["rcpt=" + escapar(r) for r in envelope.rcpt_tos]
    lineas.append("usuario=" + escapar(usuario))
    sin_cr = datos.replace(b"\r\n", b"")
    lineas.append("crlf=" + ("1" if b"\r" not in sin_cr and b"\n" not in sin_cr else "0"))
    msg = email.message_from_bytes(datos, policy=email.policy.default)
    for nombre, valor in msg.items():
        lineas.append("cabecera.%s=%s" % (nombre, escapar(str(valor))))
    lineas.append("tipo=" + msg.get_content_type())
    for i, parte in enumerate(p for p in msg.walk() if not p.is_multipart()):
        pre = "parte.%d." % i
        lineas.append(pre + "tipo=" + parte.get_content_type())
        lineas.append(pre + "charset=" + escapar(parte.get_content_charset() or ""))
        lineas.append(pre + "cte=" + escapar(parte.get("Content-Transfer-Encoding", "")))
        lineas.append(pre + "disposicion=" + escapar(parte.get_content_disposition() or ""))
        lineas.append(pre + "nombre=" + escapar(parte.get_filename() or ""))
        lineas.append(pre + "content_id=" + escapar(parte.get("Content-ID", "")))
        if parte.get_content_maintype() == "text" and not parte.get_filename():
            lineas.append(pre + "texto=" + escapar(parte.get_content()))
        else:
            lineas.append(pre + "datos=" + escapar(
                (parte.get_payload(decode=True) or b"").decode("latin-1")))
    return "\n".join(lineas) + "\n"


def escribir(ruta, contenido):
    tmp = ruta + ".tmp"
    with open(tmp, "wb") as f:
        f.write(contenido)
    os.rename(tmp, ruta)


class Buzon:
    def __init__(self, carpeta, rechazar, lento):
        self.carpeta = carpeta
        self.rechazar = {r.lower() for r in rechazar}
        self.lento = {r.lower() for r in lento}
        self.numero = 0

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.lower() in self.rechazar:
            return "550 5.1.1 Destinatario desconocido"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        if any(r.lower() in self.lento for r in envelope.rcpt_tos):
            await asyncio.sleep(3600)
        self.numero += 1
        base = os.path.join(self.carpeta, "%04d" % self.numero)
        datos = envelope.original_content or b""
        login = session.auth_data if isinstance(session.auth_data, bytes) else b""
        usuario = login.decode("utf-8", "replace")
        escribir(base + ".txt", resumen(datos, envelope, usuario).encode("utf-8"))
        escribir(base + ".eml", datos)
        return "250 OK"


class Cuenta:
    def __init__(self, usuario, password, carpeta):
        self.usuario = usuario.encode()
        self.password = password.encode()
        self.fallidos = os.path.join(carpeta, "auth_fallidos.txt")
        self.n = 0

    def __call__(self, server, session, envelope, mechanism, auth_data):
        if (isinstance(auth_data, LoginPassword) and auth_data.login == self.usuario
                and auth_data.password == self.password):
            return AuthResult(success=True, auth_data=auth_data.login)
        self.n += 1
        escribir(self.fallidos, str(self.n).encode())
        return AuthResult(success=False, handled=False)


async def principal(args):
    contexto = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    contexto.load_cert_chain(args.cert, args.clave)
    buzon = Buzon(args.carpeta, args.rechazar, args.lento)
    cuenta = Cuenta(args.usuario, args.password, args.carpeta)

    def fabrica():
        # TLS is implicit: the whole connection is already encrypted, which
        # aiosmtpd's own STARTTLS check cannot see.
        return SMTP(buzon, hostname="smtp.prueba", authenticator=cuenta,
                    auth_required=True, auth_require_tls=False)

    bucle = asyncio.get_running_loop()
    servidor = await bucle.create_server(fabrica, "127.0.0.1", args.puerto, ssl=contexto)
    print("listo %d" % servidor.sockets[0].getsockname()[1], flush=True)
    async with servidor:
        await servidor.serve_forever()


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--cert", required=True)
    p.add_argument("--clave", required=True)
    p.add_argument("--usuario", required=True)
    # Without --password the password is taken from SMTP_PRUEBA_PASSWORD, so
    # that it does not show in the process list.
    p.add_argument("--password", default=os.environ.get("SMTP_PRUEBA_PASSWORD"))
    p.add_argument("--carpeta", required=True)
    p.add_argument("--puerto", type=int, default=0)
    p.add_argument("--rechazar", action="append", default=[])
    p.add_argument("--lento", action="append", default=[])
    args = p.parse_args()
    if not args.password:
        p.error("--password or SMTP_PRUEBA_PASSWORD is required")
    os.makedirs(args.carpeta, exist_ok=True)
    try:
        asyncio.run(principal(args))
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
