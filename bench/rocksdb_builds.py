"""corvane on the bundled release RocksDB against corvane on Debian's library.

Runs the same rows on two builds that differ only in the RocksDB they link,
in alternating rounds (the first side alternates too), so that drift of a
shared machine hits both alike, and reports the median of each side and the
median over rounds of the ratio bundled / Debian.

  native  rows of corvane_bench (one binary per build, --rounds 1 each call):
          corvane's figure, and that of its plain RocksDB peer.
  python  unique 100 B and 1 KiB puts, then gets in random order, through
          corvane.Store in one interpreter per build.

Writes --out (default build/bench/rocksdb_builds.json), which bench/report.py
turns into a section of BENCHMARKS.md.
"""

from __future__ import annotations

import argparse
import datetime
import json
import os
import statistics
import subprocess
import sys
import tempfile

NATIVE_ROWS = [
    "unique put 100 B vs TransactionDB",
    "unique put 4 KiB vs TransactionDB",
    "get 100 B vs DB::Get: warm",
    "get 4 KiB vs DB::Get: warm",
]

PYTHON_RUN = r"""
import json, os, random, sys, tempfile, time
import corvane
n, size = int(sys.argv[1]), int(sys.argv[2])
rng = random.Random(7)
values = [rng.randbytes(size) for _ in range(n)]
keys = [f"k{i:08d}" for i in range(n)]
with tempfile.TemporaryDirectory() as d:
    with corvane.open(os.path.join(d, "db")) as store:
        start = time.perf_counter()
        for k, v in zip(keys, values):
            store.put(k, v)
        put = n / (time.perf_counter() - start)
        order = keys[:]
        rng.shuffle(order)
        start = time.perf_counter()
        for k in order:
            store.get(k)
        get = n / (time.perf_counter() - start)
print(json.dumps({"put": put, "get": get}))
"""

PYTHON_ROWS = [("unique put/get 100 B", 50_000, 100), ("unique put/get 1 KiB", 30_000, 1024)]


def native_round(binary: str, row: str) -> dict[str, float]:
    with tempfile.TemporaryDirectory() as out:
        subprocess.run([binary, "--rounds", "1", "--filter", row, "--out", out],
                       check=True, capture_output=True, timeout=600)
        with open(f"{out}/native.json") as f:
            rows = [r for r in json.load(f)["rows"] if r["workload"] == row]
    return {"corvane": rows[0]["corvane_ops_s"], "rocksdb": rows[0]["rocksdb_ops_s"]}


def python_round(python: str, n: int, size: int) -> dict[str, float]:
    result = subprocess.run([python, "-c", PYTHON_RUN, str(n), str(size)],
                            check=True, capture_output=True, text=True, timeout=600)
    return json.loads(result.stdout)


def alternate(rounds: int, run) -> dict[str, list[dict[str, float]]]:
    """run(side) -> figures; sides alternate, and so does which goes first."""
    results: dict[str, list[dict[str, float]]] = {"bundled": [], "debian": []}
    for r in range(rounds):
        order = ["bundled", "debian"] if r % 2 == 0 else ["debian", "bundled"]
        for side in order:
            results[side].append(run(side))
    return results


def summarize(name: str, results: dict[str, list[dict[str, float]]]) -> list[dict]:
    rows = []
    for measure in results["bundled"][0]:
        bundled = [r[measure] for r in results["bundled"]]
        debian = [r[measure] for r in results["debian"]]
        rows.append({
            "row": name, "measure": measure,
            "bundled_ops_s": statistics.median(bundled),
            "debian_ops_s": statistics.median(debian),
            "ratio": statistics.median(b / d for b, d in zip(bundled, debian)),
            "rounds": len(bundled),
        })
        print(f"{name:40s} {measure:8s} bundled {rows[-1]['bundled_ops_s']:>10,.0f}  "
              f"debian {rows[-1]['debian_ops_s']:>10,.0f}  ratio {rows[-1]['ratio']:.2f}",
              flush=True)
    return rows


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--native-bundled", required=True)
    parser.add_argument("--native-debian", required=True)
    parser.add_argument("--python-bundled", required=True)
    parser.add_argument("--python-debian", required=True)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--bundled-version", default="", help="the bundled RocksDB's version")
    parser.add_argument("--debian-version", default="", help="Debian's librocksdb-dev version")
    parser.add_argument("--out", default="build/bench/rocksdb_builds.json")
    args = parser.parse_args()

    native = {"bundled": args.native_bundled, "debian": args.native_debian}
    python = {"bundled": args.python_bundled, "debian": args.python_debian}
    report: dict = {"native": [], "python": [], "rounds": args.rounds,
                    "bundled": args.bundled_version, "debian": args.debian_version,
                    "date": datetime.date.today().isoformat()}
    load_start = os.getloadavg()[0]
    for row in NATIVE_ROWS:
        report["native"] += summarize(
            row, alternate(args.rounds, lambda side: native_round(native[side], row)))
    for name, n, size in PYTHON_ROWS:
        report["python"] += summarize(
            name, alternate(args.rounds, lambda side: python_round(python[side], n, size)))
    # Other builds share the machine: the load says how much.
    report["load"] = {"start": load_start, "end": os.getloadavg()[0]}
    with open(args.out, "w") as f:
        json.dump(report, f, indent=2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
