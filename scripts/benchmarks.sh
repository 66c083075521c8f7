#!/usr/bin/env bash
# Runs the native, the Python and the server benchmarks and writes BENCHMARKS.md with
# the chart bench/ratios.png. Installs what they need: the Debian packages
# of the build, the corvane package, and the Python peers (rocksdict, lmdb,
# diskcache; sqlite3 is Python's own) with matplotlib for the chart, and
# redis-server with redis-py for the server benchmark.
# Where perf works, it also profiles the put, batch put and get rows
# (bench/profile.py) and gets from Python (bench/python/profile_python_get.py),
# and BENCHMARKS.md explains each missed target from those profiles. Then it
# sets corvane on the bundled RocksDB against corvane on Debian's
# (scripts/bench_rocksdb.sh). Takes about twenty minutes on two cores.
# Extra arguments go to the native benchmark (for example --quick).
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON="${PYTHON:-python3}"
export PIP_ROOT_USER_ACTION=ignore PIP_DISABLE_PIP_VERSION_CHECK=1
scripts/setup.sh linux-perf
scripts/bench.sh "$@"
rm -f build/bench/profile-*.json
perf_records=false
if perf record -q -o /dev/null true 2>/dev/null; then perf_records=true; fi
if $perf_records; then
  for profile in put put_floor put_files put_many get; do
    "$PYTHON" bench/profile.py "$profile" --json "build/bench/profile-$profile.json"
  done
else
  echo "benchmarks: perf cannot record here; BENCHMARKS.md goes without profiles"
fi
scripts/install_python.sh
"$PYTHON" -m pip install -q rocksdict lmdb diskcache matplotlib
"$PYTHON" bench/python/bench_stores.py --out build/bench
"$PYTHON" bench/python/bench_calls.py --out build/bench
if $perf_records; then
  "$PYTHON" bench/python/profile_python_get.py --json build/bench/profile-python_get.json
fi
"$PYTHON" bench/python/bench_targets.py --out build/bench
"$PYTHON" bench/python/put_peak_memory.py --size 1GiB --json build/bench/memory.json
scripts/setup.sh redis-server
"$PYTHON" -m pip install -q "redis>=5"
"$PYTHON" bench/server/bench_server.py --out build/bench
"$PYTHON" bench/python/bench_disk.py --out build/bench
scripts/bench_rocksdb.sh
"$PYTHON" bench/report.py --results build/bench --out BENCHMARKS.md --chart bench/ratios.png
# Its own section of BENCHMARKS.md, after the report has rewritten the rest.
"$PYTHON" bench/python/bench_processes.py --json build/bench/processes.json --update BENCHMARKS.md
