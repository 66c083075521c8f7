"""Python benchmark: how corvane's costs grow with the store, 10^5 against 10^7 values.

    python3 bench/python/bench_scale.py --out build/bench/run [--quick]

For each store size (10^5 and 10^7 unique 100 B values; 10^4 and 10^5 in
a quick run), three sides, each in a fresh child process of this script,
the first side rotating from size to size: corvane with one put call an
item, corvane with put_many of 1,000 items a call, and rocksdict (raw mode)
with one put call an item. Keys are put in order, values made as they
are put (no list of items inflates the process). Timed: every put; then,
after a close and reopen, GETS gets of keys drawn uniformly. Kept: the
resident set's high-water mark of the child and the directory's bytes
after the close. One round per size: a run at 10^7 takes minutes a side.

Writes scale.json into --out.
"""

from __future__ import annotations

import argparse
import json
import os
import random
import resource
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from stores import CorvaneBatches, Corvane, RocksDict, disk_bytes  # noqa: E402

SIDES = {a.name: a for a in (Corvane, CorvaneBatches, RocksDict)}
BATCH = 1000


def items(count: int):
    """(key, value) for i < count: keys in order, 100 B values made on the way."""
    rng = random.Random(count)
    for i in range(count):
        yield b"k%015d" % i, rng.randbytes(100)


def child(side: str, count: int, gets: int) -> dict:
    with tempfile.TemporaryDirectory(prefix="corvane-scale-") as workdir:
        path = os.path.join(workdir, "store")
        store = SIDES[side](path)
        started = time.perf_counter()
        if side == CorvaneBatches.name:
            batch = []
            for item in items(count):
                batch.append(item)
                if len(batch) == BATCH:
                    store.put_all(batch)
                    batch = []
            store.put_all(batch)
        else:
            put = store.put
            for key, value in items(count):
                put(key, value)
        put_seconds = time.perf_counter() - started
        store.close()
        disk = disk_bytes(path)
        rng = random.Random(7)
        keys = [b"k%015d" % rng.randrange(count) for _ in range(gets)]
        store = SIDES[side](path)
        get = store.get
        started = time.perf_counter()
        for key in keys:
            get(key)
        get_seconds = time.perf_counter() - started
        store.close()
    return {"puts_per_s": count / put_seconds, "gets_per_s": gets / get_seconds,
            "disk_bytes": disk,
            "peak_rss_bytes": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default="build/bench/run")
    parser.add_argument("--quick", action="store_true", help="10^4 and 10^5 values")
    parser.add_argument("--child", nargs=3, metavar=("SIDE", "COUNT", "GETS"),
                        help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        side, count, gets = args.child
        print(json.dumps(child(side, int(count), int(gets))))
        return
    counts = [10**4, 10**5] if args.quick else [10**5, 10**7]
    gets = 10**4 if args.quick else 10**5
    sides = list(SIDES)
    runs: dict[str, dict] = {}
    for n, count in enumerate(counts):
        runs[str(count)] = {}
        for side in sides[n % len(sides):] + sides[:n % len(sides)]:
            out = subprocess.run([sys.executable, __file__, "--child", side, str(count),
                                  str(gets)], check=True, capture_output=True, text=True)
            runs[str(count)][side] = json.loads(out.stdout)
            print(f"{count:,} values, {side}: {runs[str(count)][side]}", flush=True)
    os.makedirs(args.out, exist_ok=True)
    with open(os.path.join(args.out, "scale.json"), "w") as f:
        json.dump({"counts": counts, "gets": gets, "runs": runs}, f, indent=1)


if __name__ == "__main__":
    sys.exit(main())
