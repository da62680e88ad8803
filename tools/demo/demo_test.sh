#!/bin/bash
# The demo as a newcomer runs it, headless and short: scripts/demo in a fresh
# installation folder for about 40 seconds. Checks what the terminal shows
# and what the real parts hold afterwards: calls received, hung up, stored
# (rows read through the demo's Firebird server) and uploaded (readings the
# platform simulator accepted), the terminal the service does not drive, the
# start and stop mails, the service's clean stop, and no process left over.
# Needs the private network namespace (it binds 443, 465, 3050, 6336 and
# broadcasts): it skips (77) without NIMBO_NETNS.
#   demo_test.sh <_OrbServNimbo> <simgsm>
set -uo pipefail
if [ -z "${NIMBO_NETNS:-}" ]; then
  echo "needs the network namespace (scripts/test)"
  exit 77
fi
raiz="$(cd "$(dirname "$0")/../.." && pwd)"
exe="$1"; simgsm="$2"
inst="$(mktemp -d /tmp/demo_test.XXXXXX)"
cp "$exe" "$inst/_OrbServNimbo"
salida="$inst/terminal.txt"

env -u DISPLAY NIMBO_INTERVALO=3 "$raiz/scripts/demo" "$inst" "$simgsm" 40 > "$salida" 2>&1
rc=$?
fallos=0
falla() { echo "FALLO: $*"; fallos=$((fallos + 1)); }
cat "$salida"
[ "$rc" -eq 0 ] || falla "scripts/demo terminó con $rc"

hay() {  # extended regular expression, what it means
  grep -Eq "$1" "$salida" || falla "$2"
}
hay '^Una llamada cada 3 s en COM3, COM4, ' "falta la línea que explica las demás"
hay 'servicio iniciado' "no se vio el arranque del servicio"
hay 'COM11 +estado: Terminal no compatible' "COM11 (TELIT) no se mostró como no compatible"
hay 'COM11 +su registro: .*TERMINAL NO COMPATIBLE EN COM11' "no se mostró la línea del registro de COM11"
hay 'COM3 +estado: Terminal conectado\. 600100203 ' "COM3 no llegó a conectado con su número"
hay 'correo recibido: ".*SERVICIO INICIADO" para operador@cliente\.prueba' "no llegó el correo de arranque"
hay 'correo recibido: ".*SERVICIO DETENIDO" para operador@cliente\.prueba' "no llegó el correo de parada"
hay 'RING \(recibida\)' "ninguna llamada recibida"
hay ' colgada +\+ *[0-9]+\.[0-9]+ s' "ninguna llamada colgada con su latencia"
hay ' grabada +\+ *[0-9]+\.[0-9]+ s +ID [0-9]+' "ninguna llamada grabada con su ID"
hay ' subida +\+ *[0-9]+\.[0-9]+ s +IDWEB [0-9]+' "ninguna llamada subida con su IDWEB"
hay '^Resumen: ' "falta el resumen"

# The summary against the real parts.
cifra() { /usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1])).get(sys.argv[2], -1))' \
  "$inst/resumen.json" "$1" 2>/dev/null || echo -1; }
grabadas=$(cifra grabadas); subidas=$(cifra subidas); colgadas=$(cifra colgadas)
[ "$colgadas" -ge 3 ] || falla "solo $colgadas llamadas colgadas"
[ "$grabadas" -ge 3 ] || falla "solo $grabadas llamadas grabadas"
[ "$subidas" -ge 1 ] || falla "ninguna llamada subida"
aceptadas=0
[ -f "$inst/plataforma/lecturas.jsonl" ] && aceptadas=$(wc -l < "$inst/plataforma/lecturas.jsonl")
[ "$aceptadas" -ge "$subidas" ] || falla "la plataforma aceptó $aceptadas lecturas, el resumen dice $subidas"
# Every call the simulator saw hung up is a row: the narrator matched each
# hung-up call to a row of CONTACTOS, by port and caller.
[ "$grabadas" -eq "$colgadas" ] ||
  falla "$colgadas colgadas pero $grabadas grabadas"

main_log="$(ls "$inst"/logs/*_MAIN_log.txt 2>/dev/null | tail -1)"
grep -q 'ServiceDestroy -> ADIOS' "$main_log" 2>/dev/null || falla "el servicio no anotó su parada limpia"
restos="$(pgrep -af "$inst" || true)"
[ -z "$restos" ] || falla "procesos que siguen vivos: $restos"

if [ "$fallos" -eq 0 ]; then
  rm -rf "$inst"
  echo "demo_test: bien"
  exit 0
fi
echo "demo_test: $fallos fallos (carpeta $inst)"
exit 1
