"""Python benchmark: corvane against rocksdict, lmdb, diskcache and sqlite3, one process per store and round.

    python3 bench/python/bench_python.py --out build/bench/run [--quick]

Every workload runs its sides in alternating rounds; in each round every
side runs in a fresh child process of this script (the same process
pattern for every store: start the interpreter, build the workload from
its seed, open a fresh directory), and which side goes first rotates from
round to round, so that the machine's drift falls on all sides alike.

In a child, a workload's phases, each timed on its own:
  put                 every item, one call each (the batch side: put_many)
  get_after_puts      every key once in a shuffled order, right after the
                      puts, on the same open store
  (close: the bytes in the directory are measured; reopen)
  get_after_reopen    every key once again, in the same order
  get_warm            GETS keys drawn uniformly, over the same open store
  skewed_after_reopen after another close and reopen, GETS keys of which
                      90% go to 1% of the keys
  skewed_warm         the same keys again

Workloads and their sides:
  unique 1 KiB        N distinct 1 KiB values; the five stores
  working set         4x corvane's read cache (its default; a tenth of it in
                      a quick run) of distinct 1 KiB values;
                      corvane, rocksdict, corvane with its read cache off
  files               the files under a directory (default
                      /usr/share/doc, the first 64 MiB) keyed by path; the
                      five stores and the record floor (stores.RecordFloor)
  near-duplicate documents  generated documents (corpora.generated_corpus);
                      the five stores
  64 KiB duplicate    values drawn from a pool a hundredth as large; puts
                      only; corvane, rocksdict
  100 B batches       10^5 distinct 100 B values; corvane one call an item
                      against put_many / get_many of 1,000

Writes python.json (every round's seconds per phase) into --out.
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

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from corpora import generated_corpus, load_corpus  # noqa: E402
from stores import ADAPTERS, VARIANTS, disk_bytes  # noqa: E402

SIDES = {a.name: a for a in ADAPTERS + VARIANTS}
FIVE = [a.name for a in ADAPTERS]


def read_cache_bytes() -> int:
    """corvane's default read cache, the one a user meets."""
    import corvane

    return corvane.Options().read_cache_bytes

# name -> its sides, and whether it has the skewed passes or only puts
WORKLOADS: dict[str, dict] = {
    "unique 1 KiB": {"sides": FIVE, "skewed": True},
    "working set 4x read cache": {
        "sides": ["corvane", "rocksdict", "corvane, read cache off"], "skewed": False},
    "files": {"sides": FIVE + ["record floor"], "skewed": False},
    "near-duplicate documents": {"sides": FIVE, "skewed": False},
    "64 KiB duplicate": {"sides": ["corvane", "rocksdict"], "puts_only": True},
    "100 B batches": {"sides": ["corvane", "corvane, batches of 1,000"], "skewed": False},
}


def sizes(quick: bool) -> dict[str, int]:
    scale = 10 if quick else 1
    # A quick run scales the read cache with the working set, so that it
    # stays four times the cache.
    read_cache = read_cache_bytes() // scale
    return {"unique": 20000 // scale, "gets": 100000 // scale, "read_cache": read_cache,
            "working_set": 4 * read_cache // 1024,
            "duplicates": 2000 // scale, "batches": 100000 // scale,
            "corpus_mb": 64 // scale, "documents": 4000 // scale}


def items_of(workload: str, n: dict[str, int], corpus: str) -> list[tuple[bytes, bytes]]:
    rng = random.Random(5)
    if workload == "unique 1 KiB":
        return [(f"key-{i:08d}".encode(), rng.randbytes(1024)) for i in range(n["unique"])]
    if workload == "working set 4x read cache":
        return [(f"key-{i:08d}".encode(), rng.randbytes(1024))
                for i in range(n["working_set"])]
    if workload == "files":
        return load_corpus(corpus, n["corpus_mb"] << 20)
    if workload == "near-duplicate documents":
        return generated_corpus(n["documents"])
    if workload == "64 KiB duplicate":
        pool = [rng.randbytes(65536) for _ in range(max(n["duplicates"] // 100, 1))]
        return [(f"dup-{i:08d}".encode(), rng.choice(pool)) for i in range(n["duplicates"])]
    if workload == "100 B batches":
        return [(f"k{i:015d}".encode(), rng.randbytes(100)) for i in range(n["batches"])]
    raise SystemExit(f"bench_python: no workload {workload!r}")


def timed(fn) -> float:
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def put_all(store, items: list[tuple[bytes, bytes]]) -> None:
    if hasattr(store, "put_all"):
        store.put_all(items)
        return
    put = store.put
    for key, value in items:
        put(key, value)


def get_all(store, keys: list[bytes]) -> None:
    if hasattr(store, "get_all"):
        store.get_all(keys)
        return
    get = store.get
    for key in keys:
        get(key)


def child(workload: str, side: str, n: dict[str, int], corpus: str) -> dict:
    """One side's run of one workload in this process: seconds and
    operations of each phase, and the directory's bytes after the first
    close."""
    spec = WORKLOADS[workload]
    items = items_of(workload, n, corpus)
    rng = random.Random(9)
    keys = [k for k, _ in items]
    once = keys[:]
    rng.shuffle(once)
    uniform = [keys[rng.randrange(len(keys))] for _ in range(n["gets"])]
    hot = keys[:max(len(keys) // 100, 1)]
    skewed = [rng.choice(hot) if rng.random() < 0.9 else rng.choice(keys)
              for _ in range(n["gets"])]
    adapter = SIDES[side]
    if side == "corvane" and workload == "working set 4x read cache":
        def adapter(path: str) -> object:
            return SIDES["corvane"](path, read_cache_bytes=n["read_cache"])
    result: dict = {"seconds": {}, "ops": {}}

    def phase(name: str, ops: int, fn) -> None:
        result["seconds"][name] = timed(fn)
        result["ops"][name] = ops

    with tempfile.TemporaryDirectory(prefix="corvane-pybench-") as workdir:
        path = os.path.join(workdir, "store")
        store = adapter(path)
        phase("put", len(items), lambda: put_all(store, items))
        if spec.get("puts_only"):
            store.close()
            return result
        phase("get_after_puts", len(once), lambda: get_all(store, once))
        store.close()
        result["disk_bytes"] = disk_bytes(path)
        store = adapter(path)
        phase("get_after_reopen", len(once), lambda: get_all(store, once))
        phase("get_warm", len(uniform), lambda: get_all(store, uniform))
        store.close()
        if spec.get("skewed"):
            store = adapter(path)
            phase("skewed_after_reopen", len(skewed), lambda: get_all(store, skewed))
            phase("skewed_warm", len(skewed), lambda: get_all(store, skewed))
            store.close()
    return result


def run_workload(workload: str, rounds: int, args: argparse.Namespace) -> dict:
    sides = WORKLOADS[workload]["sides"]
    runs: dict[str, list[dict]] = {side: [] for side in sides}
    for r in range(rounds):
        order = sides[r % len(sides):] + sides[:r % len(sides)]
        for side in order:
            command = [sys.executable, __file__, "--child", workload, side,
                       "--corpus", args.corpus] + (["--quick"] if args.quick else [])
            out = subprocess.run(command, check=True, capture_output=True, text=True)
            runs[side].append(json.loads(out.stdout))
        print(f"{workload}: round {r + 1} of {rounds}", flush=True)
    items = items_of(workload, sizes(args.quick), args.corpus)
    return {"workload": workload, "items": len(items),
            "payload_bytes": sum(len(v) for _, v in items),
            "distinct_bytes": sum(len(v) for v in {v for _, v in items}),
            "sides": runs}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default="build/bench/run")
    parser.add_argument("--corpus", default="/usr/share/doc")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--quick", action="store_true", help="a tenth of the sizes")
    parser.add_argument("--filter", default="", help="run only workloads containing TEXT")
    parser.add_argument("--child", nargs=2, metavar=("WORKLOAD", "SIDE"),
                        help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        print(json.dumps(child(*args.child, sizes(args.quick), args.corpus)))
        return
    workloads = [run_workload(w, args.rounds, args) for w in WORKLOADS if args.filter in w]
    os.makedirs(args.out, exist_ok=True)
    with open(os.path.join(args.out, "python.json"), "w") as f:
        json.dump({"sizes": sizes(args.quick), "rounds": args.rounds,
                   "workloads": workloads}, f, indent=1)


if __name__ == "__main__":
    sys.exit(main())
