#!/usr/bin/env bash
# The one entry point of the benchmarks. Runs every part on one build of
# this checkout, in one go, into build/bench/run/; joins the parts into
# build/bench/results.json (bench/results.py) and writes BENCHMARKS.md and
# its chart bench/ratios.png (not committed) from that file alone
# (bench/report.py).
#
#   scripts/benchmarks.sh             every part, full sizes: about 45 minutes
#                                     on an idle two-core machine (up to an hour
#                                     the first time, when the builds part compiles
#                                     corvane on both RocksDB builds from scratch)
#   scripts/benchmarks.sh --quick     every part with small counts and few rounds
#                                     (a few minutes, and the builds): checks the chain end to
#                                     end; the report says on its first lines that
#                                     it is a quick run and gives the load
#   scripts/benchmarks.sh --only native,python
#                                     some parts only: the report of such a run goes
#                                     to build/bench/BENCHMARKS.md, never over the
#                                     committed one
#   scripts/benchmarks.sh --profiles  also perf profiles of the put, batch and get
#                                     rows (bench/profile.py) into build/bench/profiles/,
#                                     for bench/NOTES.md; not part of the report
#
# Parts: native (bench/corvane_bench.cc via scripts/bench.sh), cutter
# (bench/chunk_cutter_bench.cc, the same way), python
# (bench/python/bench_python.py), calls (bench/python/bench_calls.py),
# scale (bench/python/bench_scale.py), iteration (bench/python/bench_iteration.py), observability
# (bench/python/bench_observability.py), cache (bench/python/cache_bench.py),
# memory (bench/python/put_peak_memory.py), disk (bench/python/bench_disk.py),
# server (bench/server/bench_server.py), client (bench/server/bench_client.py),
# shared (bench/python/bench_shared_cache.py), processes
# (bench/python/bench_processes.py), builds (scripts/bench_rocksdb.sh).
# A part that fails is recorded as failed and the run goes on; the report
# names it, and the script exits non-zero at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON="${PYTHON:-python3}"
export PIP_ROOT_USER_ACTION=ignore PIP_DISABLE_PIP_VERSION_CHECK=1
ALL_PARTS="native cutter python calls scale iteration observability cache memory disk server client shared processes builds"

mode=full parts="$ALL_PARTS" profiles=false
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) mode=quick ;;
    --only) parts="${2//,/ }"; shift ;;
    --profiles) profiles=true ;;
    *) echo "usage: scripts/benchmarks.sh [--quick] [--only PART,...] [--profiles]" >&2
       echo "parts: $ALL_PARTS" >&2; exit 2 ;;
  esac
  shift
done
for part in $parts; do
  case " $ALL_PARTS " in *" $part "*) ;; *) echo "benchmarks: no part '$part'" >&2; exit 2 ;; esac
done
quick() { [ "$mode" = quick ]; }

# What every part needs: the build's Debian packages, redis-server, the
# corvane package in $PYTHON, the Python peers and matplotlib for the chart.
scripts/setup.sh redis-server
scripts/install_python.sh
"$PYTHON" -m pip install -q rocksdict lmdb diskcache matplotlib "redis>=5"

RUN=build/bench/run
"$PYTHON" bench/results.py start --run-dir "$RUN" --mode "$mode"
# The load average every 15 s while the parts run, for the report's header.
( while :; do echo "$(date +%s) $(cut -d' ' -f1 /proc/loadavg)" >>"$RUN/load.tsv"; sleep 15; done ) &
sampler=$!
trap 'kill "$sampler" 2>/dev/null || true' EXIT

run_part() {
  local part=$1 begin status=0
  begin=$(date +%s)
  echo "== benchmarks: $part ($mode)"
  case $part in
    native) BENCH_OUT="$RUN" scripts/bench.sh $(quick && echo --quick) ;;
    cutter) BENCH_OUT="$RUN" BENCH_PROGRAM=chunk_cutter_bench scripts/bench.sh \
              $(quick && echo --mib 32 --rounds 3) ;;
    python) "$PYTHON" bench/python/bench_python.py --out "$RUN" \
              $(quick && echo --quick --rounds 2) ;;
    calls) "$PYTHON" bench/python/bench_calls.py --out "$RUN" $(quick && echo --quick --rounds 2) ;;
    scale) "$PYTHON" bench/python/bench_scale.py --out "$RUN" $(quick && echo --quick) ;;
    iteration) "$PYTHON" bench/python/bench_iteration.py --json "$RUN/iteration.json" \
                 $(quick && echo --keys 100000 --rounds 1) ;;
    observability) "$PYTHON" bench/python/bench_observability.py --json "$RUN/observability.json" \
                     $(quick && echo --puts 1000 --rounds 5) ;;
    cache) "$PYTHON" bench/python/cache_bench.py --json "$RUN/cache.json" $(quick && echo 2000 2) ;;
    memory) "$PYTHON" bench/python/put_peak_memory.py --json "$RUN/memory.json" \
              --size "$(quick && echo 64MiB || echo 1GiB)" ;;
    disk) "$PYTHON" bench/python/bench_disk.py --out "$RUN" \
            $(quick && echo --unique 2000 --corpus-limit-mb 8 --overwrites 200 --big-mb 64) ;;
    server) "$PYTHON" bench/server/bench_server.py --out "$RUN" \
              $(quick && echo --requests 20000 --max-bytes 20000000) ;;
    client) "$PYTHON" bench/server/bench_client.py --json "$RUN/client.json" \
              $(quick && echo --calls 2000 --rounds 2) ;;
    shared) "$PYTHON" bench/python/bench_shared_cache.py --json "$RUN/shared.json" \
              $(quick && echo --calls 500 --rounds 2) ;;
    processes) "$PYTHON" bench/python/bench_processes.py --json "$RUN/processes.json" \
                 $(quick && echo --keys 2000 --seconds 1 --writes 30) ;;
    builds) ROUNDS=$(quick && echo 1 || echo 5) BENCH_OUT="$RUN" scripts/bench_rocksdb.sh ;;
  esac || status=$?
  echo "$part $begin $(date +%s) $status" >>"$RUN/parts.tsv"
  [ "$status" = 0 ] || echo "benchmarks: part $part failed (exit $status)" >&2
}
# The native benchmark first: bench_calls runs its binary.
for part in $ALL_PARTS; do
  case " $parts " in *" $part "*) run_part "$part" ;; esac
done

"$PYTHON" bench/results.py collect --run-dir "$RUN" --out build/bench/results.json
if [ "$parts" = "$ALL_PARTS" ]; then
  "$PYTHON" bench/report.py --results build/bench/results.json --out BENCHMARKS.md \
    --chart bench/ratios.png
else
  "$PYTHON" bench/report.py --results build/bench/results.json --out build/bench/BENCHMARKS.md \
    --chart build/bench/ratios.png
fi

if $profiles; then
  scripts/setup.sh linux-perf
  mkdir -p build/bench/profiles
  for profile in put put_floor put_files put_many get; do
    "$PYTHON" bench/profile.py "$profile" --json "build/bench/profiles/$profile.json" \
      | tee "build/bench/profiles/$profile.txt"
  done
  "$PYTHON" bench/python/profile_python_get.py --json build/bench/profiles/python_get.json
fi
! grep -qv ' 0$' "$RUN/parts.tsv"
