"""Disk benchmark: what each store leaves on disk across closes, reopens and
processes, how long a closed store takes to open, and how far one writer
that overwrites a few large values grows its directory.

For every store of stores.ADAPTERS and each workload (unique 1 KiB values,
files under a directory, generated near-duplicate documents), three
processes in turn, each measured after it has closed the store:
  1. write every item into a fresh store;
  2. open and close it (the time of that open + close is kept);
  3. write every item again (same keys, same values).
For the unique values, the table files of corvane and rocksdict after the
reopen, family by family, from RocksDB's aggregated table properties (read
on a copy of the closed store): entries, raw key and value bytes, table
bytes.
Then corvane and rocksdict alone:
  overwrite   5 keys overwritten with fresh 1 MB values, 5,000 times in all
              (--overwrites), the directory sampled every 50 ms by a second
              process walking it; the largest sample is kept.
  open 1 GB   a closed store of 1 GB of incompressible 1 MB values, opened
              and closed in a new process (its library already imported); the
              best of three.

Writes build/bench/disk.json (or --out DIR) and prints a table.
"""

from __future__ import annotations

import argparse
import importlib
import json
import multiprocessing
import os
import random
import shutil
import tempfile
import time
from typing import Any

from corpora import MIN_CORPUS_FILES, generated_corpus, load_corpus
from stores import ADAPTERS, Corvane, RocksDict, disk_bytes

ADAPTER_BY_NAME = {a.name: a for a in ADAPTERS}


def workload_items(name: str, args: dict[str, Any]) -> list[tuple[bytes, bytes]]:
    if name == "unique":
        rng = random.Random(5)
        return [(f"key-{i:08d}".encode(), rng.randbytes(1024)) for i in range(args["unique"])]
    if name == "files":
        return load_corpus(args["corpus"], args["corpus_limit_mb"] << 20)
    return generated_corpus()


# Each step runs in a process of its own ("spawn": nothing inherited).

def step_write(store: str, path: str, workload: str, args: dict[str, Any]) -> None:
    items = workload_items(workload, args)
    adapter = ADAPTER_BY_NAME[store](path)
    for key, value in items:
        adapter.put(key, value)
    adapter.close()


def step_reopen(store: str, path: str, queue: Any) -> None:
    # The library is imported before the clock starts (each adapter is named
    # after its module): a process imports it once, whatever it opens.
    importlib.import_module(store)
    start = time.perf_counter()
    adapter = ADAPTER_BY_NAME[store](path)
    adapter.close()
    queue.put(time.perf_counter() - start)


def step_overwrite(store: str, path: str, overwrites: int) -> None:
    adapter = ADAPTER_BY_NAME[store](path)
    rng = random.Random(9)
    for i in range(overwrites):
        adapter.put(f"key-{i % 5}".encode(), rng.randbytes(1 << 20))
    adapter.close()


def step_fill(store: str, path: str, megabytes: int) -> None:
    adapter = ADAPTER_BY_NAME[store](path)
    rng = random.Random(11)
    for i in range(megabytes):
        adapter.put(f"big-{i:06d}".encode(), rng.randbytes(1 << 20))
    adapter.close()


def family_tables(path: str) -> dict[str, dict[str, int]]:
    """Per column family of the closed RocksDB database in `path`: entries,
    raw key bytes, raw value bytes and table bytes of its table files.
    Reads a copy: opening a database, even read-only, writes beside it."""
    from rocksdict import AccessType, Options, Rdict

    copy = tempfile.mkdtemp(prefix="corvane-diskbench-tables-")
    try:
        shutil.copytree(path, copy, dirs_exist_ok=True)
        names = Rdict.list_cf(copy)
        db = Rdict(copy, options=Options(raw_mode=True),
                   column_families={n: Options(raw_mode=True) for n in names if n != "default"},
                   access_type=AccessType.read_only())
        try:
            families = {}
            for name in names:
                family = db.get_column_family(name)
                fields = dict(part.strip().split("=", 1) for part in
                              family.property_value("rocksdb.aggregated-table-properties")
                              .split(";") if "=" in part)
                table_bytes = family.property_int_value("rocksdb.total-sst-files-size")
                if table_bytes:
                    families[name] = {"entries": int(fields["# entries"]),
                                      "raw_key_bytes": int(fields["raw key size"]),
                                      "raw_value_bytes": int(fields["raw value size"]),
                                      "table_bytes": table_bytes}
            return families
        finally:
            db.close()
    finally:
        shutil.rmtree(copy, ignore_errors=True)


def in_process(target: Any, *args: Any) -> None:
    process = multiprocessing.get_context("spawn").Process(target=target, args=args)
    process.start()
    process.join(3600)
    if process.exitcode != 0:
        raise RuntimeError(f"{target.__name__}{args[:2]} ended with {process.exitcode}")


def timed_reopen(store: str, path: str) -> float:
    context = multiprocessing.get_context("spawn")
    queue = context.Queue()
    process = context.Process(target=step_reopen, args=(store, path, queue))
    process.start()
    seconds = queue.get(timeout=600)
    process.join(600)
    return float(seconds)


def store_rounds(store: str, workload: str, args: dict[str, Any], workdir: str,
                 tables: bool) -> dict[str, Any]:
    path = os.path.join(workdir, f"{store}-{workload}")
    shutil.rmtree(path, ignore_errors=True)
    in_process(step_write, store, path, workload, args)
    after_close = disk_bytes(path)
    open_close_s = timed_reopen(store, path)
    after_reopen = disk_bytes(path)
    families = family_tables(path) if tables and store in ("corvane", "rocksdict") else None
    in_process(step_write, store, path, workload, args)
    after_second = disk_bytes(path)
    shutil.rmtree(path, ignore_errors=True)
    rounds: dict[str, Any] = {"after_close": after_close, "after_reopen": after_reopen,
                              "after_second_round": after_second,
                              "open_close_s": open_close_s}
    if families is not None:
        rounds["families"] = families
    return rounds


def overwrite_peak(store: str, overwrites: int, workdir: str) -> dict[str, float]:
    path = os.path.join(workdir, f"{store}-overwrite")
    shutil.rmtree(path, ignore_errors=True)
    process = multiprocessing.get_context("spawn").Process(
        target=step_overwrite, args=(store, path, overwrites))
    start = time.perf_counter()
    process.start()
    peak = 0
    while process.is_alive():
        peak = max(peak, disk_bytes(path))
        time.sleep(0.05)
    process.join()
    seconds = time.perf_counter() - start
    final = disk_bytes(path)
    shutil.rmtree(path, ignore_errors=True)
    if process.exitcode != 0:
        raise RuntimeError(f"overwrite on {store} ended with {process.exitcode}")
    return {"peak_bytes": max(peak, final), "final_bytes": final, "seconds": seconds}


def open_big(store: str, megabytes: int, workdir: str) -> dict[str, float]:
    path = os.path.join(workdir, f"{store}-big")
    shutil.rmtree(path, ignore_errors=True)
    in_process(step_fill, store, path, megabytes)
    size = disk_bytes(path)
    best = min(timed_reopen(store, path) for _ in range(3))
    shutil.rmtree(path, ignore_errors=True)
    return {"disk_bytes": size, "open_close_s": best}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default="build/bench")
    parser.add_argument("--corpus", default="/usr/share/doc")
    parser.add_argument("--corpus-limit-mb", type=int, default=64)
    parser.add_argument("--unique", type=int, default=20000)
    parser.add_argument("--overwrites", type=int, default=5000)
    parser.add_argument("--big-mb", type=int, default=1024)
    args = parser.parse_args()
    settings = {"unique": args.unique, "corpus": args.corpus,
                "corpus_limit_mb": args.corpus_limit_mb}

    workloads = [("unique", "unique 1 KiB")]
    if len(load_corpus(args.corpus, args.corpus_limit_mb << 20)) >= MIN_CORPUS_FILES:
        workloads.append(("files", f"files under {args.corpus}"))
    workloads.append(("generated", "generated near-duplicate documents"))

    workdir = tempfile.mkdtemp(prefix="corvane-diskbench-")
    try:
        results: dict[str, Any] = {"workloads": [], "overwrite": {}, "open_big": {}}
        for key, title in workloads:
            stores = {a.name: store_rounds(a.name, key, settings, workdir, key == "unique")
                      for a in ADAPTERS}
            results["workloads"].append({"key": key, "workload": title, "stores": stores,
                                         "items": len(workload_items(key, settings))})
        for adapter in (Corvane, RocksDict):
            results["overwrite"][adapter.name] = overwrite_peak(adapter.name, args.overwrites,
                                                                workdir)
            results["open_big"][adapter.name] = open_big(adapter.name, args.big_mb, workdir)
        results["overwrites"] = args.overwrites
        results["loadavg"] = os.getloadavg()
    finally:
        shutil.rmtree(workdir, ignore_errors=True)

    os.makedirs(args.out, exist_ok=True)
    with open(os.path.join(args.out, "disk.json"), "w") as f:
        json.dump(results, f, indent=2)
    for w in results["workloads"]:
        print(f"\n{w['workload']}")
        print(f"{'store':<10} {'closed MB':>10} {'reopened MB':>12} {'2nd round MB':>13} "
              f"{'open s':>8}")
        for name, s in w["stores"].items():
            print(f"{name:<10} {s['after_close'] / 1e6:>10.1f} {s['after_reopen'] / 1e6:>12.1f} "
                  f"{s['after_second_round'] / 1e6:>13.1f} {s['open_close_s']:>8.3f}")
    for name, o in results["overwrite"].items():
        print(f"{name}: overwrite peak {o['peak_bytes'] / 1e6:.0f} MB, "
              f"open of {results['open_big'][name]['disk_bytes'] / 1e9:.2f} GB store "
              f"{results['open_big'][name]['open_close_s']:.3f} s")


if __name__ == "__main__":
    main()
