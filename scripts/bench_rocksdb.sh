#!/usr/bin/env bash
# Measures what the bundled release RocksDB brings, a part of
# scripts/benchmarks.sh: builds corvane_bench and the Python package twice,
# once on the bundled RocksDB and once on Debian's librocksdb
# (CORVANE_ROCKSDB=system), and runs bench/rocksdb_builds.py on both in
# alternating rounds. Writes rocksdb_builds.json into $BENCH_OUT (default
# build/bench/run). ROUNDS sets the rounds per side (default 5).
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON="${PYTHON:-python3}"
export PIP_ROOT_USER_ACTION=ignore PIP_DISABLE_PIP_VERSION_CHECK=1
scripts/setup.sh librocksdb-dev
scripts/rocksdb.sh >/dev/null
work=build/bench-builds
OUT="${BENCH_OUT:-build/bench/run}"
mkdir -p "$work" "$OUT"

for side in bundled debian; do
  rocksdb=bundled
  [ "$side" = debian ] && rocksdb=system
  echo "== bench_rocksdb: building corvane on the $side RocksDB"
  cmake -S . -B "$work/native-$side" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCORVANE_ROCKSDB="$rocksdb" -DCORVANE_BUILD_BENCH=ON -DCORVANE_BUILD_TESTS=OFF \
    -DCORVANE_BUILD_EXAMPLES=OFF >/dev/null
  cmake --build "$work/native-$side" -j 2 --target corvane_bench
  [ -x "$work/py-$side/bin/python" ] || "$PYTHON" -m venv "$work/py-$side"
  "$work/py-$side/bin/pip" install -q "scikit-build-core>=0.10" "pybind11>=3,<4"
  "$work/py-$side/bin/pip" install -q --no-build-isolation \
    -C build-dir="$work/py-build-$side" -C cmake.define.CORVANE_ROCKSDB="$rocksdb" .
done

"$PYTHON" bench/rocksdb_builds.py --rounds "${ROUNDS:-5}" \
  --native-bundled "$work/native-bundled/bench/corvane_bench" \
  --native-debian "$work/native-debian/bench/corvane_bench" \
  --python-bundled "$work/py-bundled/bin/python" \
  --python-debian "$work/py-debian/bin/python" \
  --bundled-version "$(sed -n 's|^RocksDB_DIR:PATH=.*/rocksdb-\([0-9.]*\)-.*|\1|p' \
    "$work/native-bundled/CMakeCache.txt")" \
  --debian-version "$(dpkg-query -W -f='${Version}' librocksdb-dev)" \
  --out "$OUT/rocksdb_builds.json"
