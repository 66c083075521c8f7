"""corvane's 100 B put and get from Python against the same calls made natively, in turns.

    python3 bench/python/bench_calls.py --out build/bench/run

Each round runs the native rows "unique put 100 B vs TransactionDB" and
"get 100 B vs DB::Get" (bench/corvane_bench.cc, in a child process, one
round each) and the same workloads from Python in another child process
(which goes first swaps every round): 20,000 puts of new 100 B values into a fresh store, and the gets
of the native row's three passes (every key once right after the load,
every key once again after a reopen, then uniform draws over the open
store). A round's ratio is the Python rate over the native rate of the
same round, so the machine's drift between runs minutes apart falls on
both sides of each ratio alike.

Writes calls.json (the rates of every round) into --out.
"""

from __future__ import annotations

import argparse
import json
import os
import random
import subprocess
import sys
import tempfile
import time

NATIVE_PUT = "unique put 100 B vs TransactionDB"
NATIVE_GET = "get 100 B vs DB::Get"
PASSES = {"get_after_puts": ": first read after the puts",
          "get_after_reopen": ": first read after a reopen", "get_warm": ": warm"}


def native_rates(bench: str, workdir: str, quick: bool) -> dict[str, float]:
    """corvane's ops/s in the native rows, one round each."""
    out = os.path.join(workdir, "native")
    rates = {}
    for row in (NATIVE_PUT, NATIVE_GET):
        run = subprocess.run([bench, "--filter", row, "--rounds", "1", "--out", out]
                             + (["--quick"] if quick else []),
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if run.returncode != 0:
            raise SystemExit(f"{bench} failed:\n{run.stderr}")
        with open(os.path.join(out, "native.json")) as f:
            rows = {r["workload"]: r["corvane_ops_s"] for r in json.load(f)["rows"]}
        if row == NATIVE_PUT:
            rates["put"] = rows[row]
        else:
            rates.update({call: rows[row + suffix] for call, suffix in PASSES.items()})
    return rates


def timed(fn) -> float:
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def python_rates(workdir: str, seed: int, quick: bool) -> dict[str, float]:
    """corvane's put/s and the get/s of each pass, 100 B values, from Python;
    the sizes of the native rows (a tenth of them in a quick run)."""
    import corvane

    scale = 10 if quick else 1
    rng = random.Random(seed)
    puts, stored, reads = 20000 // scale, 50000 // scale, 100000 // scale
    rates = {}
    keys = [f"k{i:015d}".encode() for i in range(puts)]
    values = [rng.randbytes(100) for _ in keys]
    with corvane.open(os.path.join(workdir, "puts")) as store:
        put = store.put
        rates["put"] = puts / timed(lambda: [put(k, v) for k, v in zip(keys, values)])
    # The get row's store: keys loaded in batches of 1,000, as the native
    # row loads them.
    keys = [f"k{i:015d}".encode() for i in range(stored)]
    rng.shuffle(keys)
    once = keys[:]
    rng.shuffle(once)
    uniform = [keys[rng.randrange(stored)] for _ in range(reads)]
    path = os.path.join(workdir, "gets")
    store = corvane.open(path)
    for i in range(0, stored, 1000):
        store.put_many([(k, rng.randbytes(100)) for k in keys[i:i + 1000]])
    get = store.get
    rates["get_after_puts"] = stored / timed(lambda: [get(k) for k in once])
    store.close()
    store = corvane.open(path)
    get = store.get
    rates["get_after_reopen"] = stored / timed(lambda: [get(k) for k in once])
    rates["get_warm"] = reads / timed(lambda: [get(k) for k in uniform])
    store.close()
    return rates


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default="build/bench/run")
    parser.add_argument("--bench", default="build/bench-release/bench/corvane_bench")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--quick", action="store_true", help="a tenth of the sizes")
    parser.add_argument("--child", type=int, metavar="SEED", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child is not None:
        with tempfile.TemporaryDirectory(prefix="corvane-calls-") as workdir:
            print(json.dumps(python_rates(workdir, args.child, args.quick)))
        return
    rounds = []
    with tempfile.TemporaryDirectory(prefix="corvane-calls-") as workdir:
        for r in range(args.rounds):
            def python_round() -> dict[str, float]:
                child = subprocess.run([sys.executable, __file__, "--child", str(r)]
                                       + (["--quick"] if args.quick else []),
                                       check=True, capture_output=True, text=True)
                return json.loads(child.stdout)

            # Which side goes first swaps every round.
            if r % 2 == 0:
                native, python = native_rates(args.bench, workdir, args.quick), python_round()
            else:
                python, native = python_round(), native_rates(args.bench, workdir, args.quick)
            rounds.append({"native": native, "python": python})
            print("round", r + 1, ", ".join(f"{c} {python[c] / native[c]:.2f}"
                                            for c in native), flush=True)
    os.makedirs(args.out, exist_ok=True)
    with open(os.path.join(args.out, "calls.json"), "w") as f:
        json.dump({"rounds": rounds}, f, indent=1)


if __name__ == "__main__":
    sys.exit(main())
