email_alertas=a@b.es
[envio]
max_intentos=99