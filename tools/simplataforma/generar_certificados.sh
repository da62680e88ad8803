#!/bin/bash
# Test CA and a server certificate for the platform simulator.
#   generar_certificados.sh <carpeta> <host> [<host>...]
# Writes ca.pem (the CA to hand to the service as [plataforma] ca=),
# servidor.pem and servidor.key (for simplataforma --cert/--clave) whose
# subjectAltName lists every host given. EC keys: a second's work.
set -euo pipefail
dir="$1"; shift
[ $# -ge 1 ] || { echo "uso: $0 <carpeta> <host>..." >&2; exit 2; }
mkdir -p "$dir"
cd "$dir"
san=""
for h in "$@"; do
  if [[ "$h" =~ ^[0-9.]+$ ]]; then san+="${san:+,}IP:$h"; else san+="${san:+,}DNS:$h"; fi
done
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -subj "/CN=CA de pruebas Nimbo" -keyout ca.key -out ca.pem 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
  -subj "/CN=$1" -keyout servidor.key -out servidor.csr 2>/dev/null
printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$san" > ext.cnf
openssl x509 -req -in servidor.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
  -extfile ext.cnf -out servidor.pem 2>/dev/null
rm -f servidor.csr ext.cnf ca.srl
chmod 600 ca.key servidor.key
