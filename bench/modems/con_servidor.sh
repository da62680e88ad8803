#!/bin/bash
# bench_modems with the call store on this machine's Firebird server: the
# benchmark runs in the private network namespace, whose 127.0.0.1 is not
# this machine's, so port 3050 is bridged through a Unix socket (socat), as
# scripts/run does. Options go to bench_modems.
#
#   bench/modems/con_servidor.sh [--modems 1,32,97 ...]
#   bench/modems/con_servidor.sh --plataforma 1 --retardo-ms 0,150 --pendientes 1000 ...
set -euo pipefail
raiz="$(cd "$(dirname "$0")/../.." && pwd)"
build="${NIMBO_BUILD:-$raiz/build/dev}"
netns="$raiz/../shared/tools/netns-run"
[ -x "$netns" ] || netns="$raiz/scripts/netns-run"

"$raiz/scripts/firebird" >/dev/null
puente="$(mktemp -d /tmp/bench_puente_XXXXXX)/firebird.sock"
socat "UNIX-LISTEN:$puente,fork,mode=600" TCP:127.0.0.1:3050 &
socat_pid=$!
trap 'kill "$socat_pid" 2>/dev/null || true; rm -rf "$(dirname "$puente")"' EXIT
for _ in $(seq 50); do [ -S "$puente" ] && break; sleep 0.1; done
"$netns" "$build/bench/modems/bench_modems" --acceso servidor --puente "$puente" "$@"
