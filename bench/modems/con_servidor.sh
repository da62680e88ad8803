#!/bin/bash
# bench_modems with the call store on a Firebird server outside the
# benchmark's namespace, as an installation's server is: the tests' own
# (scripts/firebird-pruebas, on a free port of this machine's loopback),
# never the machine's. The benchmark runs in the private network namespace,
# whose 127.0.0.1 is not this machine's, so the server's port is bridged
# through a Unix socket (socat). Options go to bench_modems.
#
#   bench/modems/con_servidor.sh [--modems 1,32,97 ...]
#   bench/modems/con_servidor.sh --plataforma 1 --retardo-ms 0,150 --pendientes 1000 ...
set -euo pipefail
raiz="$(cd "$(dirname "$0")/../.." && pwd)"
build="${NIMBO_BUILD:-$raiz/build/dev}"
netns="$raiz/scripts/netns-run"

# Again beside a server of its own, unless one was given.
if [ -z "${NIMBO_FB_PUERTO:-}" ]; then
  exec "$raiz/scripts/firebird-pruebas" "$0" "$@"
fi
puente="$(mktemp -d /tmp/bench_puente_XXXXXX)/firebird.sock"
socat "UNIX-LISTEN:$puente,fork,mode=600" "TCP:127.0.0.1:$NIMBO_FB_PUERTO" &
socat_pid=$!
trap 'kill "$socat_pid" 2>/dev/null || true; rm -rf "$(dirname "$puente")"' EXIT
for _ in $(seq 50); do [ -S "$puente" ] && break; sleep 0.1; done
"$netns" "$build/bench/modems/bench_modems" --acceso servidor --puente "$puente" "$@"
