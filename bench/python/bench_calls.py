"""corvane's 100 B put and get from Python against the same calls made natively, in turns.

    python3 bench/python/bench_calls.py --out build/bench

Each round runs the native rows "unique put 100 B vs TransactionDB" and
"get 100 B vs DB::Get" (bench/corvane_bench.cc, in a child process, with
the native run's three rounds, so that the get row's median round reads
through a filled read cache as the Python gets do), then the same
workloads from Python: 20,000 puts of new 100 B values into a fresh store,
and the gets of bench_stores.gets_as_native_row.
A round's ratio is the Python rate over the native rate of the same round,
so the machine's drift between runs minutes apart, which moves rates by a
third on a shared machine, falls on both sides of each ratio alike.

Writes calls.json (medians of the rounds' rates and ratios) into --out.
"""

from __future__ import annotations

import argparse
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from bench_stores import gets_as_native_row, put_rate  # noqa: E402
from stores import Corvane  # noqa: E402

NATIVE_ROWS = {"put": "unique put 100 B vs TransactionDB", "get": "get 100 B vs DB::Get"}


def native_rates(bench: str, workdir: str) -> dict[str, float]:
    """corvane's ops/s in each native row: the median of its three rounds."""
    rates = {}
    for call, row in NATIVE_ROWS.items():
        out = os.path.join(workdir, "native")
        run = subprocess.run([bench, "--filter", row, "--rounds", "3", "--out", out],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if run.returncode != 0:
            raise SystemExit(f"{bench} failed:\n{run.stderr}")
        with open(os.path.join(out, "native.json")) as f:
            rows = {r["workload"]: r for r in json.load(f)["rows"]}
        rates[call] = rows[row]["corvane_ops_s"]
    return rates


def python_rates(workdir: str, rng: random.Random) -> dict[str, float]:
    """corvane's put/s and get/s of 100 B values from Python."""
    path = os.path.join(workdir, "puts")
    values = [rng.randbytes(100) for _ in range(20000)]
    keys = [f"k{i:015d}".encode() for i in range(len(values))]
    store = Corvane(path)
    puts = put_rate(store, keys, values)
    store.close()
    shutil.rmtree(path, ignore_errors=True)
    gets, _ = gets_as_native_row(os.path.join(workdir, "gets"), rng)
    return {"put": puts, "get": gets}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default="build/bench")
    parser.add_argument("--bench", default="build/bench-release/bench/corvane_bench")
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    workdir = tempfile.mkdtemp(prefix="corvane-calls-")
    rounds = []
    try:
        rng = random.Random(11)
        for _ in range(args.rounds):
            native = native_rates(args.bench, workdir)
            python = python_rates(workdir, rng)
            rounds.append({"native": native, "python": python,
                           "ratio": {c: python[c] / native[c] for c in NATIVE_ROWS}})
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    result = {"rounds": rounds}
    for side in ("native", "python", "ratio"):
        result[side] = {c: statistics.median(r[side][c] for r in rounds) for c in NATIVE_ROWS}
    os.makedirs(args.out, exist_ok=True)
    with open(os.path.join(args.out, "calls.json"), "w") as f:
        json.dump(result, f, indent=1)
    for c in NATIVE_ROWS:
        print(f"{c} 100 B: Python {result['python'][c]:,.0f}/s, native "
              f"{result['native'][c]:,.0f}/s, ratio {result['ratio'][c]:.2f} (rounds: "
              + ", ".join(f"{r['ratio'][c]:.2f}" for r in rounds) + ")")


if __name__ == "__main__":
    sys.exit(main())
