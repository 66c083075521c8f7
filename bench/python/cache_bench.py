"""corvane.Cache beside a plain corvane.Store and diskcache.Cache.

Writes N distinct 1 KiB values under a size limit that N overflows about ten
times, then reads the keys written last (all present in every cache) in
GET_PASSES passes, and reports sets/s, gets/s and the bytes each cache held against its limit
after the run. Alternates the contenders over ROUNDS rounds and prints
medians, since the machines are noisy.

    python bench/python/cache_bench.py [N] [ROUNDS] [--json FILE]
"""

from __future__ import annotations

import argparse
import json
import statistics
import tempfile
import time
from collections.abc import Callable
from typing import Any

import corvane

VALUE_BYTES = 1024
GET_PASSES = 20


def value(i: int) -> bytes:
    return f"{i:08d}".encode() * (VALUE_BYTES // 8)


def run(make: Callable[[str, int], Any], held: Callable[[Any], int], n: int,
        limit: int) -> tuple[float, float, int]:
    with tempfile.TemporaryDirectory() as tmp:
        cache = make(tmp + "/c", limit)
        keys = [f"key-{i}" for i in range(n)]
        start = time.perf_counter()
        for i, key in enumerate(keys):
            cache[key] = value(i)
        sets = n / (time.perf_counter() - start)
        recent = keys[-(limit // (2 * VALUE_BYTES)):]
        start = time.perf_counter()
        for _ in range(GET_PASSES):
            for key in recent:
                cache[key]
        gets = GET_PASSES * len(recent) / (time.perf_counter() - start)
        size = held(cache)
        cache.close()
        return sets, gets, size


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("n", type=int, nargs="?", default=5000)
    parser.add_argument("rounds", type=int, nargs="?", default=3)
    parser.add_argument("--json", help="also write the figures to this file")
    args = parser.parse_args()
    n, rounds = args.n, args.rounds
    limit = n * VALUE_BYTES // 10
    contenders: dict[str, tuple[Callable[[str, int], Any], Callable[[Any], int]]] = {
        "corvane.Cache": (lambda p, lim: corvane.Cache(p, size_limit=lim),
                          lambda c: c.volume),
        "corvane.Store (no limit)": (lambda p, lim: corvane.open(p),
                                     lambda s: s.total_bytes),
    }
    try:
        import diskcache

        contenders["diskcache.Cache"] = (
            lambda p, lim: diskcache.Cache(p, size_limit=lim, cull_limit=10),
            lambda c: c.volume(),
        )
    except ImportError:
        pass
    results: dict[str, list[tuple[float, float, int]]] = {name: [] for name in contenders}
    for _ in range(rounds):
        for name, (make, held) in contenders.items():
            results[name].append(run(make, held, n, limit))
    print(f"{n} sets of distinct {VALUE_BYTES} B values, size limit {limit:,} B; "
          f"median of {rounds} rounds")
    print("| cache | set/s | get/s | bytes held after the run |")
    print("|---|---:|---:|---:|")
    for name, rows in results.items():
        print(f"| {name} | {statistics.median(r[0] for r in rows):,.0f} | "
              f"{statistics.median(r[1] for r in rows):,.0f} | "
              f"{statistics.median(r[2] for r in rows):,} |")
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"n": n, "rounds": rounds, "value_bytes": VALUE_BYTES, "limit": limit,
                       "caches": {name: {"sets_per_s": statistics.median(r[0] for r in rows),
                                         "gets_per_s": statistics.median(r[1] for r in rows),
                                         "bytes_held": statistics.median(r[2] for r in rows)}
                                  for name, rows in results.items()}}, f, indent=1)


if __name__ == "__main__":
    main()
