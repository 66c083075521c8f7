"""Python benchmark: corvane against rocksdict on the workloads the
performance targets name.

Each row runs corvane and rocksdict (raw mode, the peer a Python user would
pick) in alternating rounds, swapping which goes first every round, each
in a fresh directory; a row reports the median ops/s of each side and the
median over rounds of the ratio corvane / rocksdict.

Rows:
  put 1 KiB unique        N distinct 1 KiB values under N keys.
  get 1 KiB uniform       gets of keys drawn uniformly from the N stored,
                          after the store was closed and reopened (reads
                          go through table files and the block cache).
  get 1 KiB skewed        the same, 90% of gets on 1% of the keys.
  put files / get files   every file under a directory (default
                          /usr/share/doc, up to --corpus-limit-mb) keyed by
                          its path; gets of every key in random order after
                          a reopen.
  put 64 KiB duplicate    puts under distinct keys of values drawn from a
                          pool 1% as large as the number of puts.

The file rows also run the record layout itself on rocksdict (RecordFloor:
the records corvane writes and reads, in one column family, with no locks,
metrics or checks). Its gets, three point reads in two calls, bound what a
store with that layout reaches on the get files row; its puts make about
ten Python calls where corvane's make one, so they bound nothing.

Writes build/bench/targets.json (or --out DIR) and prints a table.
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

from bench_stores import load_corpus
from stores import Corvane, RocksDict

TARGETS = {
    "put 1 KiB unique": 0.35,
    "get 1 KiB uniform": 0.8,
    "get 1 KiB skewed 90/1": 1.2,
    "put files": 1.2,
    "get files": 1.0,
    "put 64 KiB duplicate": 3.0,
}


class RecordFloor:
    """corvane's records written and read with rocksdict, the floor of the
    layout: a put hashes the value and reads the content-hash entry and the
    key; new content writes six records (key, value, content hash, count,
    metadata, LRU entry) in one WriteBatch, stored content two (key,
    count). A get reads the key's object id, the object's metadata and the
    value. One column family, prefixes in place of families; reads that do
    not depend on each other go in one multi-get, so the floor pays few
    more Python calls than corvane's one."""

    name = "floor"

    def __init__(self, path: str) -> None:
        from rocksdict import Options, Rdict, WriteBatch

        self._db = Rdict(path, Options(raw_mode=True))
        self._batch = WriteBatch
        self._clock = 0
        self._random = random.Random(7)

    def put(self, key: bytes, value: bytes) -> None:
        db = self._db
        digest = hashlib.sha256(value).digest()
        object_id, _ = db.get([b"h" + digest, b"k" + key])
        batch = self._batch(raw_mode=True)
        count = (1).to_bytes(8, "little")
        if object_id is None:
            # Ids that increase, as corvane's do, so their records append.
            self._clock += 1
            now = self._clock.to_bytes(8, "big")
            object_id = now + self._random.getrandbits(64).to_bytes(8, "big")
            batch.put(b"v" + object_id, value)
            batch.put(b"h" + digest, object_id)
            batch.put(b"m" + object_id, now + now + len(value).to_bytes(8, "little"))
            batch.put(b"l" + now + object_id, b"")
        batch.put(b"k" + key, object_id)
        batch.put(b"c" + object_id, count)
        db.write(batch)

    def get(self, key: bytes) -> bytes:
        db = self._db
        object_id = db.get(b"k" + key)
        return db.get([b"m" + object_id, b"v" + object_id])[1]

    def close(self) -> None:
        self._db.close()


def timed(fn: Callable[[], None]) -> float:
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def put_all(adapter, items: list[tuple[bytes, bytes]]) -> float:
    put = adapter.put
    return timed(lambda: [put(k, v) for k, v in items] and None)


def get_all(adapter, keys: list[bytes]) -> float:
    get = adapter.get
    return timed(lambda: [get(k) for k in keys] and None)


class Row:
    def __init__(self, name: str, n: int) -> None:
        self.name = name
        self.n = n
        self.rates: dict[str, list[float]] = {"corvane": [], "rocksdict": [], "floor": []}

    def add(self, store: str, seconds: float) -> None:
        self.rates[store].append(self.n / seconds)

    def result(self) -> dict[str, object]:
        c, r = self.rates["corvane"], self.rates["rocksdict"]
        ratio = statistics.median(a / b for a, b in zip(c, r))
        target = TARGETS.get(self.name, 0.0)
        floor = self.rates["floor"]
        bound = {"floor_per_s": statistics.median(floor),
                 "floor_ratio": statistics.median(f / b for f, b in zip(floor, r))
                 } if floor else {}
        return {"workload": self.name, "n": self.n, **bound,
                "corvane_per_s": statistics.median(c),
                "rocksdict_per_s": statistics.median(r),
                "ratio": ratio, "target": target,
                "met": ratio >= target if target else None,
                "corvane_rounds": c, "rocksdict_rounds": r}


def run(rows: dict[str, Row], workdir: str, rounds: int,
        round_fn: Callable[[type, str, dict[str, Row]], None],
        with_floor: bool = False) -> None:
    """Runs `round_fn` for both stores (and the record floor when
    `with_floor`), `rounds` times, rotating which goes first."""
    stores: list[type] = [Corvane, RocksDict] + ([RecordFloor] if with_floor else [])
    for r in range(rounds):
        order = stores[r % len(stores):] + stores[:r % len(stores)]
        for adapter_cls in order:
            path = os.path.join(workdir, f"{adapter_cls.name}-{r}")
            round_fn(adapter_cls, path, rows)
            shutil.rmtree(path, ignore_errors=True)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default="build/bench")
    parser.add_argument("--corpus", default="/usr/share/doc")
    parser.add_argument("--corpus-limit-mb", type=int, default=64)
    parser.add_argument("--unique", type=int, default=20000)
    parser.add_argument("--gets", type=int, default=100000)
    parser.add_argument("--duplicates", type=int, default=2000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--filter", default="", help="run only rows containing TEXT")
    args = parser.parse_args()

    rng = random.Random(11)
    unique = [(f"key-{i:08d}".encode(), rng.randbytes(1024)) for i in range(args.unique)]
    keys = [k for k, _ in unique]
    uniform = [rng.choice(keys) for _ in range(args.gets)]
    hot = keys[: max(len(keys) // 100, 1)]
    skewed = [rng.choice(hot) if rng.random() < 0.9 else rng.choice(keys)
              for _ in range(args.gets)]
    pool = [rng.randbytes(65536) for _ in range(max(args.duplicates // 100, 1))]
    duplicates = [(f"dup-{i:08d}".encode(), rng.choice(pool)) for i in range(args.duplicates)]
    corpus = load_corpus(args.corpus, args.corpus_limit_mb << 20)
    corpus_keys = [k for k, _ in corpus]
    rng.shuffle(corpus_keys)

    rows = {name: Row(name, n) for name, n in (
        ("put 1 KiB unique", len(unique)), ("get 1 KiB uniform", len(uniform)),
        ("get 1 KiB skewed 90/1", len(skewed)), ("put files", len(corpus)),
        ("get files", len(corpus)), ("put 64 KiB duplicate", len(duplicates)))}
    wanted = {name for name in rows if args.filter in name}

    def unique_round(adapter_cls: type, path: str, rows: dict[str, Row]) -> None:
        store = adapter_cls(path)
        rows["put 1 KiB unique"].add(adapter_cls.name, put_all(store, unique))
        store.close()
        if not wanted & {"get 1 KiB uniform", "get 1 KiB skewed 90/1"}:
            return
        store = adapter_cls(path)
        rows["get 1 KiB uniform"].add(adapter_cls.name, get_all(store, uniform))
        rows["get 1 KiB skewed 90/1"].add(adapter_cls.name, get_all(store, skewed))
        store.close()

    def files_round(adapter_cls: type, path: str, rows: dict[str, Row]) -> None:
        store = adapter_cls(path)
        rows["put files"].add(adapter_cls.name, put_all(store, corpus))
        store.close()
        store = adapter_cls(path)
        rows["get files"].add(adapter_cls.name, get_all(store, corpus_keys))
        store.close()

    def duplicate_round(adapter_cls: type, path: str, rows: dict[str, Row]) -> None:
        store = adapter_cls(path)
        rows["put 64 KiB duplicate"].add(adapter_cls.name, put_all(store, duplicates))
        store.close()

    load_at_start = os.getloadavg()[0]
    workdir = tempfile.mkdtemp(prefix="corvane-targets-")
    try:
        if wanted & {"put 1 KiB unique", "get 1 KiB uniform", "get 1 KiB skewed 90/1"}:
            run(rows, workdir, args.rounds, unique_round)
        if corpus and wanted & {"put files", "get files"}:
            run(rows, workdir, args.rounds, files_round, with_floor=True)
        if "put 64 KiB duplicate" in wanted:
            run(rows, workdir, args.rounds, duplicate_round)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)

    results = {"load": [load_at_start, os.getloadavg()[0]],
               "corpus": args.corpus, "corpus_items": len(corpus),
               "corpus_bytes": sum(len(v) for _, v in corpus),
               "corpus_distinct": len({hashlib.sha256(v).digest() for _, v in corpus}),
               "rows": [row.result() for row in rows.values()
                        if row.rates["corvane"] and row.rates["rocksdict"]]}
    os.makedirs(args.out, exist_ok=True)
    with open(os.path.join(args.out, "targets.json"), "w") as f:
        json.dump(results, f, indent=2)
    print(f"{'workload':<24} {'corvane/s':>11} {'rocksdict/s':>12} {'ratio':>6} {'target':>7}")
    for row in results["rows"]:
        verdict = "" if not row["target"] else ("met" if row["met"] else "MISSED")
        print(f"{row['workload']:<24} {row['corvane_per_s']:>11.0f} "
              f"{row['rocksdict_per_s']:>12.0f} {row['ratio']:>6.2f} "
              f"{row['target']:>5.2f} {verdict}"
              + (f"  (record floor {row['floor_ratio']:.2f} of rocksdict)"
                 if "floor_ratio" in row else ""))


if __name__ == "__main__":
    main()
