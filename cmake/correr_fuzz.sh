#!/bin/bash
# Runs one libFuzzer target for a bounded time, from its committed seed
# corpus, as the ctest tests labelled "fuzz" do:
#   correr_fuzz.sh <target> <seed folder> <work folder>
# NIMBO_FUZZ_SEGUNDOS (default 15) sets the time. New inputs found go to
# <work folder>/corpus, never into the seed folder; an input that breaks a
# property is kept as <work folder>/fallo-* and printed, and the test fails.
set -euo pipefail
objetivo="$1" semillas="$2" trabajo="$3"
segundos="${NIMBO_FUZZ_SEGUNDOS:-15}"
mkdir -p "$trabajo/corpus"
rm -f "$trabajo"/fallo-*
# A leak reported at exit by one input would hide the fault that matters.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
estado=0
"$objetivo" -max_total_time="$segundos" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
  -print_final_stats=1 -artifact_prefix="$trabajo/fallo-" "$trabajo/corpus" "$semillas" || estado=$?
for f in "$trabajo"/fallo-*; do
  [ -e "$f" ] || continue
  echo "Entrada que falla: $f"
  od -c "$f" | head -40
done
exit "$estado"
