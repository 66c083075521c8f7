"""Iterating a store of many keys from Python: keys per second and the
memory the iteration adds.

A first process fills a store with N keys (short keys, values drawn from a
thousand distinct ones, put in batches); each measurement then runs in a
fresh process that opens the store and reads it once: `list_keys()` (the
whole list at once) for comparison, then `keys()`, `keys(raw=True)`,
`items()` and `values()`. Each reports its rate and the growth of the
resident-set high-water mark (ru_maxrss) over what opening the store took.

    python bench/python/bench_iteration.py [--keys 1000000] [--json FILE]
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile

FILL = r"""
import sys, corvane
path, n = sys.argv[1], int(sys.argv[2])
values = [b"value %d " % i * 4 for i in range(1000)]
with corvane.open(path) as store:
    for start in range(0, n, 10000):
        store.put_many((b"key-%09d" % i, values[i % 1000]) for i in range(start, min(n, start + 10000)))
"""

MEASURE = r"""
import json, resource, sys, time, tracemalloc, corvane

def peak():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024

def read(store, how):
    if how == "list_keys":
        return len(store.list_keys())
    count = 0
    for _ in getattr(store, how.split(":")[0])(**({"raw": True} if how.endswith(":raw") else {})):
        count += 1
    return count

path, how, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
store = corvane.open(path)
opened = peak()
# The fastest of the rounds: the machine is shared, and slower rounds
# measure the other work on it.
seconds = float("inf")
for _ in range(rounds):
    started = time.perf_counter()
    count = read(store, how)
    seconds = min(seconds, time.perf_counter() - started)
rss_growth = peak() - opened
# A second, slower pass under tracemalloc: the most memory the Python
# objects of the read held at once.
tracemalloc.start()
read(store, how)
python_peak = tracemalloc.get_traced_memory()[1]
tracemalloc.stop()
print(json.dumps({"how": how, "count": count, "seconds": seconds,
                  "rss_growth": rss_growth, "python_peak": python_peak}))
store.close()
"""

WAYS = ["list_keys", "keys", "keys:raw", "items", "values"]


def measure(path: str, how: str, rounds: int) -> dict:
    out = subprocess.run([sys.executable, "-c", MEASURE, path, how, str(rounds)], check=True,
                         capture_output=True, text=True, timeout=1800)
    return json.loads(out.stdout)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--keys", type=int, default=1_000_000)
    parser.add_argument("--rounds", type=int, default=3,
                        help="reads per measurement; the fastest counts")
    parser.add_argument("--json", help="also write the figures to this file")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as directory:
        path = os.path.join(directory, "db")
        subprocess.run([sys.executable, "-c", FILL, path, str(args.keys)], check=True,
                       timeout=3600)
        results = [measure(path, how, args.rounds) for how in WAYS]
    for r in results:
        print(f"{r['how']:10} {r['count'] / r['seconds']:12,.0f} keys/s  Python objects "
              f"{r['python_peak'] / 2**20:8.2f} MiB  resident set +{r['rss_growth'] / 2**20:.1f} MiB")
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"keys": args.keys, "rounds": args.rounds, "results": results}, f, indent=1)

if __name__ == "__main__":
    main()
