"""Python benchmark: corvane against rocksdict, lmdb, diskcache and sqlite3.

Workloads (each store in a fresh directory, single thread):
  unique-1k   N unique 1 KiB values under N keys; put all, then get all in
              random order.
  files       every file under a directory (default /usr/share/doc) keyed by
              its path, up to --corpus-limit-mb (skipped where it holds fewer
              than MIN_CORPUS_FILES files).
  generated   a deterministic corpus of documents assembled from shared
              paragraphs, with whole and near duplicates.
For each: put/s, get/s, and the bytes the store occupies on disk after it
is closed. Then corvane alone: its Python calls against the native ones
(100 B values; the gets in the access pattern of the native get row), and
put_many / get_many against one call per item.

Writes build/bench/python.json (or --out DIR) and prints a table.
"""

from __future__ import annotations

import argparse
import hashlib
import json
import os
import random
import shutil
import statistics
import tempfile
import time
from collections.abc import Callable

from stores import ADAPTERS, Corvane, disk_bytes

MIN_CORPUS_FILES = 500


def load_corpus(root: str, limit_bytes: int) -> list[tuple[bytes, bytes]]:
    items: list[tuple[bytes, bytes]] = []
    total = 0
    for directory, subdirs, names in os.walk(root):
        subdirs.sort()
        for name in sorted(names):
            path = os.path.join(directory, name)
            if os.path.islink(path) or not os.path.isfile(path):
                continue
            try:
                with open(path, "rb") as f:
                    data = f.read()
            except OSError:
                continue
            items.append((os.fsencode(os.path.relpath(path, root)), data))
            total += len(data)
            if total >= limit_bytes:
                return items
    return items


def generated_corpus(n: int = 4000, seed: int = 7) -> list[tuple[bytes, bytes]]:
    """Documents drawn from a pool of 800, some far more often than others,
    as licences and boilerplate recur; one in five copies carries a small
    edit (a revision line), so near duplicates are mixed in."""
    rng = random.Random(seed)
    words = [f"w{i}" for i in range(2000)]
    paragraphs = [" ".join(rng.choices(words, k=120)).encode() for _ in range(300)]
    pool = [b"\n\n".join(rng.choices(paragraphs, k=rng.randint(2, 12))) for _ in range(800)]
    weights = [1.0 / (rank + 1) ** 0.8 for rank in range(len(pool))]
    items = []
    for i in range(n):
        body = rng.choices(pool, weights)[0]
        if rng.random() < 0.2:
            body += f"\nrevision {rng.randint(0, 5)}\n".encode()
        items.append((f"doc/{i:05d}.txt".encode(), body))
    return items


def timed(fn: Callable[[], None]) -> float:
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def run_store(adapter_cls: type, items: list[tuple[bytes, bytes]], workdir: str,
              rng: random.Random) -> dict[str, float]:
    path = os.path.join(workdir, adapter_cls.name)
    shutil.rmtree(path, ignore_errors=True)
    store = adapter_cls(path)
    put = store.put
    get = store.get

    def put_all() -> None:
        for key, value in items:
            put(key, value)

    put_s = timed(put_all)
    keys = [key for key, _ in items]
    rng.shuffle(keys)

    def get_all() -> None:
        for key in keys:
            get(key)

    get_s = timed(get_all)
    store.close()
    size = disk_bytes(path)
    shutil.rmtree(path, ignore_errors=True)
    n = len(items)
    return {"put_per_s": n / put_s, "get_per_s": n / get_s, "disk_bytes": size}


def workload(name: str, items: list[tuple[bytes, bytes]], workdir: str,
             rounds: int) -> dict[str, object]:
    payload = sum(len(v) for _, v in items)
    unique = {hashlib.sha256(v).digest(): len(v) for _, v in items}
    result: dict[str, object] = {
        "workload": name, "items": len(items), "payload_bytes": payload,
        "unique_bytes": sum(unique.values()),
        "repetition": payload / max(sum(unique.values()), 1), "stores": {}}
    per_store: dict[str, list[dict[str, float]]] = {a.name: [] for a in ADAPTERS}
    rng = random.Random(1)
    for _ in range(rounds):
        # Alternate the stores within each round, so drift hits all alike.
        for adapter_cls in ADAPTERS:
            per_store[adapter_cls.name].append(run_store(adapter_cls, items, workdir, rng))
    for store_name, runs in per_store.items():
        result["stores"][store_name] = {  # type: ignore[index]
            field: statistics.median(r[field] for r in runs) for field in runs[0]}
    return result


def put_rate(store: Corvane, keys: list[bytes], values: list[bytes]) -> float:
    """Puts/s of `store.put` for each key with its value, one call each."""
    put = store.put
    return len(keys) / timed(lambda: [put(k, v) for k, v in zip(keys, values)])


def corvane_overheads(workdir: str, rounds: int) -> dict[str, float]:
    """corvane only: 100 B puts and gets through Python, and batches of
    1,000 against 1,000 single calls."""
    rng = random.Random(3)
    values = [rng.randbytes(100) for _ in range(20000)]
    out: dict[str, list[float]] = {k: [] for k in (
        "put_100b_per_s", "get_100b_per_s", "put_1000_single_per_s",
        "put_many_1000_per_s", "get_1000_single_per_s", "get_many_1000_per_s",
        "empty_call_per_s")}
    for r in range(rounds):
        path = os.path.join(workdir, f"overhead-{r}")
        store = Corvane(path)
        keys = [f"k{r}-{i}".encode() for i in range(len(values))]
        out["put_100b_per_s"].append(put_rate(store, keys, values))
        batches = [list(zip(keys[i:i + 1000], values[i:i + 1000]))
                   for i in range(0, 10000, 1000)]
        # New keys and new contents on both sides, so neither is a dedup hit.
        fresh = [[(b"s" + k, v + b"s") for k, v in batch] for batch in batches]
        t = timed(lambda: [store.put(k, v) for batch in fresh for k, v in batch])
        out["put_1000_single_per_s"].append(10000 / t)
        fresh = [[(b"m" + k, v + b"m") for k, v in batch] for batch in batches]
        t = timed(lambda: [store.put_many(batch) for batch in fresh])
        out["put_many_1000_per_s"].append(10000 / t)
        key_batches = [[k for k, _ in batch] for batch in batches]
        # One get of each key first: the single gets and get_many both read
        # through the filled read cache.
        for batch in key_batches:
            for k in batch:
                store.get(k)
        t = timed(lambda: [store.get(k) for batch in key_batches for k in batch])
        out["get_1000_single_per_s"].append(10000 / t)
        t = timed(lambda: [store.get_many(batch) for batch in key_batches])
        out["get_many_1000_per_s"].append(10000 / t)
        store.close()
        shutil.rmtree(path, ignore_errors=True)
        gets, empty_calls = gets_as_native_row(os.path.join(workdir, f"overhead-get-{r}"), rng)
        out["get_100b_per_s"].append(gets)
        out["empty_call_per_s"].append(empty_calls)
    return {k: statistics.median(v) for k, v in out.items()}


def store_as_native_get_row(path: str, rng: random.Random) -> tuple[Corvane, list[bytes]]:
    """The store of the native "get 100 B" row (bench/corvane_bench.cc):
    50,000 keys of 100 B loaded in batches of 1,000, closed and reopened;
    and the 100,000 keys to get, drawn uniformly."""
    stored, reads = 50000, 100000
    keys = [f"k{i:015d}".encode() for i in range(stored)]
    store = Corvane(path)
    for i in range(0, stored, 1000):
        store.put_many([(k, rng.randbytes(100)) for k in keys[i:i + 1000]])
    store.close()
    order = [keys[rng.randrange(stored)] for _ in range(reads)]
    return Corvane(path), order


def gets_as_native_row(path: str, rng: random.Random) -> tuple[float, float]:
    """Gets/s of 100 B values made as the native "get 100 B" row makes
    them (bench/corvane_bench.cc): 50,000 keys loaded in batches of 1,000,
    the store closed and reopened, then passes of the same 100,000 gets of
    keys drawn uniformly over the one open store, of which the median pass
    counts. The first pass fills the read cache on both sides and the
    later ones read through it, so the ratio compares the calls, not a
    cache miss with a hit. Also returns the rate of the same loop making,
    in place of each get, the cheapest call into the extension there is
    (reading the store's `closed`): what any binding of a get would pay."""
    passes = 3
    store, order = store_as_native_get_row(path, rng)
    reads = len(order)
    rates = [reads / timed(lambda: [store.get(k) for k in order])
             for _ in range(passes)]
    native = store._store
    empty = [reads / timed(lambda: [native.closed for k in order])
             for _ in range(passes)]
    store.close()
    shutil.rmtree(path, ignore_errors=True)
    return statistics.median(rates), statistics.median(empty)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default="build/bench")
    parser.add_argument("--corpus", default="/usr/share/doc")
    parser.add_argument("--corpus-limit-mb", type=int, default=64)
    parser.add_argument("--unique", type=int, default=20000, help="items of the unique workload")
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()

    workdir = tempfile.mkdtemp(prefix="corvane-pybench-")
    try:
        rng = random.Random(5)
        unique = [(f"key-{i:08d}".encode(), rng.randbytes(1024)) for i in range(args.unique)]
        workloads = [workload("unique 1 KiB", unique, workdir, args.rounds)]
        corpus = load_corpus(args.corpus, args.corpus_limit_mb << 20)
        if len(corpus) >= MIN_CORPUS_FILES:
            workloads.append(workload(f"files under {args.corpus}", corpus, workdir,
                                      args.rounds))
        workloads.append(workload("generated near-duplicate documents", generated_corpus(),
                                  workdir, args.rounds))
        results = {"workloads": workloads,
                   "corvane": corvane_overheads(workdir, args.rounds)}
    finally:
        shutil.rmtree(workdir, ignore_errors=True)

    os.makedirs(args.out, exist_ok=True)
    with open(os.path.join(args.out, "python.json"), "w") as f:
        json.dump(results, f, indent=2)
    for w in results["workloads"]:
        print(f"\n{w['workload']}: {w['items']} items, {w['payload_bytes'] / 1e6:.1f} MB, "
              f"repeats itself {w['repetition']:.2f}-fold")
        print(f"{'store':<10} {'put/s':>10} {'get/s':>10} {'disk MB':>9}")
        for name, s in w["stores"].items():
            print(f"{name:<10} {s['put_per_s']:>10.0f} {s['get_per_s']:>10.0f} "
                  f"{s['disk_bytes'] / 1e6:>9.1f}")
    print()
    for name, value in results["corvane"].items():
        print(f"corvane {name:<24} {value:>12.0f}")


if __name__ == "__main__":
    main()
