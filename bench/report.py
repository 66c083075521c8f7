"""Writes BENCHMARKS.md and bench/ratios.png from the results of the native
and Python benchmarks (build/bench/native.json and python.json)."""

from __future__ import annotations

import argparse
import datetime
import json
import os
import platform
import re
import subprocess


def machine() -> list[str]:
    def first(cmd: str) -> str:
        try:
            return subprocess.run(cmd, shell=True, capture_output=True, text=True,
                                  timeout=10).stdout.strip()
        except (OSError, subprocess.SubprocessError):
            return "?"
    cpu = first("grep -m1 'model name' /proc/cpuinfo | cut -d: -f2").strip()
    mem = first("awk '/MemTotal/ {printf \"%.0f GiB\", $2/1048576}' /proc/meminfo")
    debian_rocksdb = first("dpkg-query -W -f='${Version}' librocksdb-dev")
    openssl = first("dpkg-query -W -f='${Version}' libssl-dev")
    gcc = first("gcc --version | head -1")
    return [f"- CPU: {cpu or platform.processor()}, {os.cpu_count()} cores; memory {mem}",
            f"- Kernel {platform.release()}; {gcc}",
            f"- RocksDB {bundled_rocksdb()} (the bundled release build; Debian's "
            f"{debian_rocksdb or 'librocksdb'} in the comparison of the two), OpenSSL {openssl}, "
            f"Python {platform.python_version()}",
            f"- Run on {datetime.date.today().isoformat()}"]


def bundled_rocksdb() -> str:
    """The version of the bundled RocksDB the benchmark build linked."""
    try:
        with open("build/bench-release/CMakeCache.txt") as f:
            found = re.search(r"^RocksDB_DIR:PATH=.*/rocksdb-([0-9.]+)-", f.read(), re.M)
    except OSError:
        found = None
    return found.group(1) if found else "?"


ROCKSDB_BUILDS_HEADING = "## The bundled RocksDB against Debian's"


def rocksdb_builds_section(builds: dict, get_profiles: dict[str, dict]) -> list[str]:
    """The comparison table, then, when `get_profiles` holds the get profile
    of each build ("bundled", "debian"), where a get spends its time in each."""
    load = builds.get("load")
    load_note = (f" The load average (1 min, {os.cpu_count()} cores) was {load['start']:.1f} "
                 f"at the start and {load['end']:.1f} at the end (other helpers' builds)."
                 if load else "")
    lines = [ROCKSDB_BUILDS_HEADING, "",
             f"The same corvane on the bundled release RocksDB {builds.get('bundled', '')} and on "
             f"Debian's librocksdb {builds.get('debian', '7.8.3')} (built with assertions), made "
             f"by `scripts/bench_rocksdb.sh` (`bench/rocksdb_builds.py`) on "
             f"{builds.get('date', '?')}: {builds['rounds']} alternating rounds per side, "
             "medians, and the median over rounds of the ratio bundled / Debian. The machine "
             "was shared with other builds while this ran, so single figures are noisy; the "
             f"alternation makes drift hit both sides alike.{load_note}", "",
             "| row | measured | bundled ops/s | Debian ops/s | bundled / Debian |",
             "|---|---|---:|---:|---:|"]
    names = {"corvane": "corvane", "rocksdb": "plain RocksDB peer",
             "put": "Python put", "get": "Python get"}
    for r in builds["native"] + builds["python"]:
        lines.append(f"| {r['row']} | {names.get(r['measure'], r['measure'])} | "
                     f"{fmt(r['bundled_ops_s'])} | {fmt(r['debian_ops_s'])} | {r['ratio']:.2f} |")
    if len(get_profiles) == 2:
        merged = {"sides": {f"{side} on {build}": get_profiles[build]["sides"][side]
                            for side in ("corvane", "peer") for build in ("bundled", "debian")}}
        lines += ["", f"Where a get goes (`bench/profile.py get` on each build: "
                  f"{get_profiles['bundled']['row']}, the same operations on every side, so "
                  "sample counts compare as times; the peer is RocksDB's own DB::Get):", "",
                  *profile_table(merged), "",
                  "Puts gain from the release build (the write path: write batch, log, memtable "
                  "insert and lock manager, where Debian's build runs its assertions). Gets do "
                  "not: nearly all of a get is RocksDB's point read from the block cache (index "
                  "and data block binary search, the scan within a restart interval, key "
                  "compares), which has no assertions on its hot path and takes as long in "
                  "9.10 -O3 as in Debian's 7.8; RocksDB's own DB::Get shows the same, so the "
                  "library build cannot bring gets to 1.3x. What would: fewer point reads per "
                  "get, or cheaper ones (the access-time metadata read is about a third of "
                  "corvane's get; a hash index in data blocks shortens the block search)."]
    return lines


def fmt(x: float) -> str:
    return f"{x:,.0f}"


def native_section(native: dict) -> list[str]:
    lines = ["| workload | peer | corvane ops/s | corvane MB/s | RocksDB ops/s | RocksDB MB/s "
             "| ratio | target | |",
             "|---|---|---:|---:|---:|---:|---:|---:|---|"]
    for r in native["rows"]:
        target = f"≥ {r['target']:.2f}" if r.get("target") else ""
        lines.append(f"| {r['workload']} | {r['peer']} | {fmt(r['corvane_ops_s'])} | "
                     f"{r['corvane_mb_s']:.1f} | {fmt(r['rocksdb_ops_s'])} | "
                     f"{r['rocksdb_mb_s']:.1f} | {r['ratio']:.2f} | {target} | "
                     f"{r.get('verdict', '')} |")
    return lines


def python_section(py: dict, native: dict | None, python_get: dict | None,
                   calls: dict | None) -> list[str]:
    lines: list[str] = []
    for w in py["workloads"]:
        stores = w["stores"]
        smallest_peer = min(s["disk_bytes"] for n, s in stores.items() if n != "corvane")
        lines += [f"**{w['workload']}**: {w['items']:,} items, {w['payload_bytes'] / 1e6:.1f} MB, "
                  f"content repeats itself {w['repetition']:.2f}-fold.", "",
                  "| store | put/s | get/s | MB on disk after close | disk / smallest peer |",
                  "|---|---:|---:|---:|---:|"]
        for name, s in stores.items():
            lines.append(f"| {name} | {fmt(s['put_per_s'])} | {fmt(s['get_per_s'])} | "
                         f"{s['disk_bytes'] / 1e6:.1f} | {s['disk_bytes'] / smallest_peer:.2f} |")
        lines.append("")
    c = py["corvane"]
    lines += ["**corvane from Python** (median of rounds):", "",
              "| measure | per second | ratio | target |", "|---|---:|---:|---:|"]
    native_put = native_get = None
    if native:
        for r in native["rows"]:
            if r["workload"].startswith("unique put 100 B vs TransactionDB"):
                native_put = r["corvane_ops_s"]
            if r["workload"].startswith("get 100 B"):
                native_get = r["corvane_ops_s"]
    # The Python get the bounds below take apart: the one measured in turns
    # with the native get where the run has it.
    python_get_per_s = calls["python"]["get"] if calls else c["get_100b_per_s"]
    if calls:
        # Python and native calls measured in turns: the ratios to quote.
        native_put, native_get = calls["native"]["put"], calls["native"]["get"]
        for call in ("put", "get"):
            lines.append(f"| {call}, 100 B, Python | {fmt(calls['python'][call])} | "
                         f"{calls['ratio'][call]:.2f} of native {call} | ≥ 0.90 |")
    else:
        lines.append(f"| put, 100 B, Python | {fmt(c['put_100b_per_s'])} | "
                     + (f"{c['put_100b_per_s'] / native_put:.2f} of native put |"
                        if native_put else "| ")
                     + " ≥ 0.90 |")
        lines.append(f"| get, 100 B, Python | {fmt(c['get_100b_per_s'])} | "
                     + (f"{c['get_100b_per_s'] / native_get:.2f} of native get |"
                        if native_get else "| ")
                     + " ≥ 0.90 |")
    lines.append(f"| put_many, 1,000 × 100 B | {fmt(c['put_many_1000_per_s'])} | "
                 f"{c['put_many_1000_per_s'] / c['put_1000_single_per_s']:.2f} × put | ≥ 3 |")
    lines.append(f"| get_many, 1,000 keys | {fmt(c['get_many_1000_per_s'])} | "
                 f"{c['get_many_1000_per_s'] / c['get_1000_single_per_s']:.2f} × get | ≥ 2 |")
    lines += ["", "The Python gets are made as the native get row makes them (50,000 keys of "
              "100 B, the store reopened, then passes of the same 100,000 gets of keys drawn "
              "uniformly, the median pass counting, as the native row's median round does), "
              "so both sides hit and miss the read cache alike. get_many and the single gets it is "
              "set against read keys read once before, both through the read cache."]
    if calls:
        lines += ["", f"The put and get rows come from `bench/python/bench_calls.py`: "
                  f"{len(calls['rounds'])} rounds, each running the native row (its three rounds) "
                  f"and then the same calls from Python, so that the machine's drift falls on "
                  f"both sides of each round's ratio; medians of the rounds (ratios of the "
                  f"rounds, put: "
                  + ", ".join(f"{r['ratio']['put']:.2f}" for r in calls["rounds"])
                  + "; get: " + ", ".join(f"{r['ratio']['get']:.2f}" for r in calls["rounds"])
                  + ")."]

    if native_get and c.get("empty_call_per_s"):
        native_us, loop_us = 1e6 / native_get, 1e6 / c["empty_call_per_s"]
        get_us = 1e6 / python_get_per_s
        lines += ["", f"What bounds the get ratio: the same loop making, in place of each get, "
                  f"the cheapest call into the extension there is (reading the store's "
                  f"`closed`) runs at {fmt(c['empty_call_per_s'])}/s, {loop_us:.2f} µs a call. "
                  f"A get from Python pays that beside the native get's {native_us:.2f} µs, so "
                  f"even a binding doing nothing else would reach "
                  f"{native_us / (native_us + loop_us):.2f} of the native rate. A get took "
                  f"{get_us:.2f} µs: {max(get_us - native_us - loop_us, 0):.2f} µs is the "
                  f"binding's own work (the GIL released and taken back, the close lock taken "
                  f"shared, the key copied in, the value copied out of the store and into a "
                  f"bytes object)."]
    if native_get and python_get:
        counts = python_get["samples"]
        share = counts["interpreter"] / max(sum(counts.values()), 1)
        # The share, not the profiled run's microseconds, applied to the get
        # above: the machine's speed moves between the two runs.
        get_us = 1e6 / python_get_per_s
        interp_us = share * get_us
        native_us = 1e6 / native_get
        lines += ["", f"The profile of such gets from Python (`bench/python/profile_python_get.py`, "
                  f"perf samples of the process over five passes, {python_get['gets_per_s']:,.0f} "
                  f"gets/s while recorded) finds {100 * share:.1f}% of the samples outside the "
                  f"extension module: the interpreter's loop, call and dropped result, which any "
                  f"binding pays; of the get above ({get_us:.2f} µs), {interp_us:.2f} µs. "
                  f"Interleaved with gets they cost more than in the loop of empty calls, as "
                  f"each evicts the other's data from the CPU's caches. With the binding's own "
                  f"work gone and the store's get as fast in the Python process as in the native "
                  f"loop ({native_us:.2f} µs), a get from Python would run at "
                  f"{native_us / (native_us + interp_us):.2f} of the native rate."]
    return lines


DISK_HEADING = "## Disk: what each store leaves behind, and open time"


def disk_targets(disk: dict) -> list[str]:
    """The disk and open-time targets against this run's figures."""
    def reopen_ratio(key: str, peer: str | None) -> float | None:
        for w in disk["workloads"]:
            if w.get("key") == key:
                stores = w["stores"]
                base = (stores[peer]["after_reopen"] if peer else
                        min(s["after_reopen"] for n, s in stores.items() if n != "corvane"))
                return stores["corvane"]["after_reopen"] / base
        return None

    rows = [("disk after reopen, generated documents, vs the smallest peer",
             reopen_ratio("generated", None), 0.5, ""),
            ("disk after reopen, files, vs rocksdict", reopen_ratio("files", "rocksdict"), 0.8,
             ""),
            ("disk after reopen, unique 1 KiB, vs rocksdict",
             reopen_ratio("unique", "rocksdict"), 1.1, " (bound: the table below)")]
    lines = ["| target | corvane | at most | met |", "|---|---:|---:|---|"]
    for name, value, limit, bound in rows:
        if value is not None:
            lines.append(f"| {name} | {value:.2f} | {limit} | "
                         f"{'yes' if value <= limit else 'no' + bound} |")
    corvane = disk["overwrite"].get("corvane")
    if corvane:
        peak = corvane["peak_bytes"] / 1e6
        lines.append(f"| directory of one writer overwriting 5 keys, MB at peak | {peak:.0f} | "
                     f"300 | {'yes' if peak < 300 else 'no'} |")
        big = disk["open_big"]["corvane"]
        lines.append(f"| open + close of a closed {big['disk_bytes'] / 1e9:.2f} GB store, s | "
                     f"{big['open_close_s']:.3f} | 0.1 | "
                     f"{'yes' if big['open_close_s'] <= 0.1 else 'no'} |")
    return [*lines, ""]


def disk_section(disk: dict) -> list[str]:
    """Bytes on disk across closes, reopens and processes, open time, and
    the peak directory size of one overwriting writer (bench_disk.py)."""
    lines = [DISK_HEADING, "",
             "`bench/python/bench_disk.py`: for each store and workload, one process "
             "writes every item into a fresh store and closes it, a second opens and "
             "closes it (timed, its library already imported), a third writes every item "
             "again; the directory is "
             "measured after each." + (f" Load average {disk['loadavg'][0]:.1f} at the end "
                                       "(other builds ran meanwhile)." if "loadavg" in disk
                                       else ""), ""]
    lines += disk_targets(disk)
    for w in disk["workloads"]:
        stores = w["stores"]
        smallest_peer = min(s["after_reopen"] for n, s in stores.items() if n != "corvane")
        rocksdict = stores.get("rocksdict", {}).get("after_reopen")
        lines += [f"**{w['workload']}**", "",
                  "| store | MB after close | MB after reopen | MB after 2nd round "
                  "(new process) | reopen / smallest peer | reopen / rocksdict | "
                  "open + close s |",
                  "|---|---:|---:|---:|---:|---:|---:|"]
        for name, s in stores.items():
            vs_rocksdict = f"{s['after_reopen'] / rocksdict:.2f}" if rocksdict else ""
            lines.append(f"| {name} | {s['after_close'] / 1e6:.1f} | "
                         f"{s['after_reopen'] / 1e6:.1f} | {s['after_second_round'] / 1e6:.1f} | "
                         f"{s['after_reopen'] / smallest_peer:.2f} | {vs_rocksdict} | "
                         f"{s['open_close_s']:.3f} |")
        lines.append("")
        lines += family_tables_section(w)
    lines += [f"**One writer overwriting 5 keys with fresh 1 MB values, "
              f"{disk['overwrites']:,} times** (directory sampled every 50 ms; target: "
              "under 300 MB at every moment), and **open + close of a closed store of "
              "incompressible 1 MB values** in a new process (best of three; target for "
              "1 GB: at most 0.1 s):", "",
              "| store | peak MB | MB at the end | s | store GB | open + close s |",
              "|---|---:|---:|---:|---:|---:|"]
    for name, o in disk["overwrite"].items():
        big = disk["open_big"][name]
        lines.append(f"| {name} | {o['peak_bytes'] / 1e6:.0f} | {o['final_bytes'] / 1e6:.0f} | "
                     f"{o['seconds']:.1f} | {big['disk_bytes'] / 1e9:.2f} | "
                     f"{big['open_close_s']:.3f} |")
    lines += ["", "Before 2026-12-15 the open of the 1 GB store took 0.16 s here (median of ten, "
              "load average 7): RocksDB's TransactionDB::Open opened every family with "
              "compaction paused and resumed it one family at a time, each time rewriting and "
              "syncing the OPTIONS file. corvane now opens a plain database with compaction on "
              "(its writes lock records in the store's own lock table; `src/store/store.cc`): "
              "seven file syncs per open and close instead of 28."]
    return lines


def family_tables_section(workload: dict) -> list[str]:
    """What each column family of corvane and of rocksdict holds after the
    reopen (RocksDB's aggregated table properties), per item written, and
    what that puts under the ratio of the two."""
    stores = workload["stores"]
    corvane, rocksdict = (stores.get(n, {}).get("families") for n in ("corvane", "rocksdict"))
    if not corvane or not rocksdict:
        return []
    items = workload["items"]
    # RocksDB's raw key size counts the 8-byte sequence number and type of
    # every internal key; the records' own bytes are what is left.
    lines = [f"What the tables of the two hold after the reopen, per family, from RocksDB's "
             f"table properties ({items:,} items; record bytes are the keys and values as "
             f"written, without RocksDB's 8 bytes of sequence number per entry):", "",
             "| store | family | entries | record bytes per item | table bytes per item |",
             "|---|---|---:|---:|---:|"]

    def rows(store: str, families: dict) -> None:
        for name, f in families.items():
            record = f["raw_key_bytes"] - 8 * f["entries"] + f["raw_value_bytes"]
            lines.append(f"| {store} | {name} | {f['entries']:,} | {record / items:.0f} | "
                         f"{f['table_bytes'] / items:.0f} |")

    rows("corvane", corvane)
    rows("rocksdict", rocksdict)
    values = corvane.get("corvane_object_store", {"table_bytes": 0, "raw_key_bytes": 0,
                                                   "raw_value_bytes": 0, "entries": 0})
    index = {n: f for n, f in corvane.items() if n != "corvane_object_store"}
    index_tables = sum(f["table_bytes"] for f in index.values())
    index_records = sum(f["raw_key_bytes"] - 8 * f["entries"] + f["raw_value_bytes"]
                        for f in index.values())
    peer = sum(f["table_bytes"] for f in rocksdict.values())
    lines += ["", f"corvane's values family alone takes {values['table_bytes'] / peer:.2f} of "
              f"rocksdict's tables (each value under a 16-byte object id instead of its key). "
              f"The five index families hold {index_records / items:.0f} bytes of records per "
              f"item (key to object id; content digest to object id; reference count; "
              f"metadata with sizes, digest and times; last-access entry), ids, digests and "
              f"times that compress little, and take {index_tables / items:.0f} bytes of "
              f"tables per item: {index_tables / peer:.2f} of rocksdict's whole store, added "
              f"to every unique value. That record layout is fixed (a store written by any "
              f"earlier build opens and reads the same), so on values that share nothing it keeps "
              f"corvane near {(values['table_bytes'] + index_tables) / peer:.2f} of "
              f"rocksdict's tables whatever the codec; deduplication pays it back as soon as values repeat "
              f"(the other workloads).", ""]
    return lines


def sha256_micros(size: int) -> float:
    """Microseconds one SHA-256 of `size` bytes takes here (OpenSSL, as
    corvane hashes)."""
    import hashlib
    import timeit
    data = b"x" * size
    rounds = max(1, 2_000_000 // size)
    best = min(timeit.repeat(lambda: hashlib.sha256(data).digest(), number=rounds, repeat=5))
    return best / rounds * 1e6


def row(native: dict, prefix: str) -> dict | None:
    return next((r for r in native["rows"] if r["workload"].startswith(prefix)), None)


def profile_table(profile: dict) -> list[str]:
    sides = profile["sides"]
    parts: list[str] = []
    for counts in sides.values():
        parts += [p for p in counts if p not in parts]
    lines = [f"| part | {' | '.join(sides)} |", "|---|" + "---:|" * len(sides)]
    for part in parts:
        cells = []
        for counts in sides.values():
            total = sum(counts.values()) or 1
            cells.append(f"{counts.get(part, 0):,} ({100 * counts.get(part, 0) / total:.0f}%)")
        lines.append(f"| {part} | {' | '.join(cells)} |")
    lines.append("| total | " + " | ".join(f"{sum(c.values()):,}" for c in sides.values()) + " |")
    return lines


def part_sum(counts: dict, prefixes: tuple[str, ...]) -> int:
    return sum(v for k, v in counts.items() if k.startswith(prefixes))


def bounds_section(native: dict | None, py: dict | None, profiles: dict) -> list[str]:
    """Explains each missed target from the run's figures and the profiles."""
    lines: list[str] = []
    if native is None:
        return lines
    missed = {r["workload"] for r in native["rows"] if r.get("verdict") == "MISSED"}
    # The work a unique put must do: inserts of its records into the
    # memtables, its locked reads and its write-ahead-log record.
    required = ("write: memtable inserts", "write: WAL", "reads", "locked reads")
    put = profiles.get("put")
    put_100 = row(native, "unique put 100 B vs TransactionDB")
    extra_us = None
    if put and put_100:
        c, p = put["sides"]["corvane"], put["sides"]["peer"]
        need, peer_total = part_sum(c, required), sum(p.values())
        peer_us = 1e6 / put_100["rocksdb_ops_s"]
        extra_us = peer_us * (need / peer_total - 1)
        if any(w.startswith("unique put 100 B") for w in missed):
            lines += [
                f"**Unique put, 100 B.** A put of new content stages six records in six column "
                f"families (key, value, content hash, count, metadata, LRU entry) and makes two "
                f"locked reads (the key and the content hash); the peer stages one record and "
                f"makes one. In the profile below "
                f"the memtable inserts, locked reads and write-ahead-log write of corvane alone "
                f"take {need:,} samples against {peer_total:,} for the peer's whole put "
                f"({need / peer_total:.1f}× its work before any lock, index, hash or "
                f"transaction cost), so even with every other cost at zero the ratio would "
                f"stay near {peer_total / need:.2f} (measured: {put_100['ratio']:.2f}). "
                f"These are what the record layout and the locking of a put require. Most of "
                f"a memtable insert is the skip list's search for where the key goes, a cache "
                f"miss at most levels for a key that lands at a random place: the user's key "
                f"and the content hash do; the value, count and metadata records, keyed by "
                f"object ids that increase, and the LRU entry, keyed by time, go to the end of "
                f"their memtables, where the search resumes from the previous insert.", ""]
    for size_name, size in (("4 KiB", 4096), ("64 KiB", 65536)):
        r = row(native, f"unique put {size_name} vs TransactionDB")
        if r is None or r["workload"] not in missed:
            continue
        sha = sha256_micros(size)
        peer_us = 1e6 / r["rocksdb_ops_s"]
        text = (f"**Unique put, {size_name}.** The peer's put takes {peer_us:.1f} µs here; "
                f"SHA-256 of the value adds {sha:.1f} µs ({size / sha:.0f} MB/s with the "
                f"CPU's SHA extensions)")
        if extra_us is not None:
            ceiling = peer_us / (peer_us + sha + extra_us)
            text += (f", and the five further records and two further locked reads cost about "
                     f"{extra_us:.1f} µs (from the 100 B profile), so the ratio would stay near "
                     f"{ceiling:.2f} at best")
        else:
            text += f", so the ratio would stay near {peer_us / (peer_us + sha):.2f} at best"
        lines += [text + f" (measured: {r['ratio']:.2f}).", ""]
    dup = row(native, "duplicate put 4 KiB")
    if dup and dup["workload"] in missed:
        sha = sha256_micros(4096)
        lines += [f"**Duplicate put, 4 KiB.** A repeated value still has to be hashed "
                  f"({sha:.1f} µs) before the store knows it is a repeat, and then costs two "
                  f"locked reads and two small records; the peer writes 4 KiB once "
                  f"({1e6 / dup['rocksdb_ops_s']:.1f} µs). The rounds of this row ranged "
                  f"{min(a / b for a, b in zip(dup['corvane_rounds_ops_s'], dup['rocksdb_rounds_ops_s'])):.2f}"
                  f"–{max(a / b for a, b in zip(dup['corvane_rounds_ops_s'], dup['rocksdb_rounds_ops_s'])):.2f}.",
                  ""]
    get = profiles.get("get")
    if get and any(w.startswith("get ") for w in missed):
        c, p = get["sides"]["corvane"], get["sides"]["peer"]
        reads = part_sum(c, ("user-key and object reads", "access-time metadata read"))
        peer_total = sum(p.values())
        g100, g4k = row(native, "get 100 B"), row(native, "get 4 KiB")
        lines += [f"**Get.** A get the read cache answers (the key and its object read before; "
                  f"32 MiB by default) reads no record; a get of a key not read before makes "
                  f"three point reads, the key's object id, the object's metadata (for the "
                  f"access time) and the value, where the peer makes one, and copies a value "
                  f"that fits into the cache while it has room (once full, only a value read "
                  f"more often lately than the entry it would evict). What the cache does not "
                  f"take, the id of a key of up to 31 bytes and the object's metadata, it "
                  f"remembers in fixed slots (an eighth of its bytes), so a later get of the "
                  f"key whose value is not cached reads only the value. In the profile of the "
                  f"100 B row the reads take {reads:,} samples "
                  f"against {peer_total:,} for the peer's whole get; the rest of corvane's is "
                  f"the hit path (the cache's shard locks and lookups, the copy out) and the "
                  f"call's own checks. The 100 B row ({g100['ratio']:.2f}) keeps its 50,000 keys "
                  f"in the cache, so most of its gets hit; the 4 KiB row ({g4k['ratio']:.2f}) "
                  f"reads 20,000 values of 4 KiB, more than the cache holds: the cache keeps "
                  f"the values that filled it, and the other gets find the id and metadata in "
                  f"the slots and read the value, one point read as the peer's, plus the "
                  f"lookups of the cache (before the slots every such get made the three "
                  f"reads: 0.41; before the cache compared how often entries were read, every "
                  f"miss copied its value in and evicted another: 0.27).", ""]
    many = profiles.get("put_many")
    c_py = py["corvane"] if py else None
    batch_missed = c_py is not None and (
        c_py["put_many_1000_per_s"] < 3 * c_py["put_1000_single_per_s"]
        or c_py["get_many_1000_per_s"] < 2 * c_py["get_1000_single_per_s"])
    if put and many and batch_missed:
        c = put["sides"]["corvane"]
        saved = part_sum(c, ("begin and end", "write: rest", "write: WAL"))
        total = sum(c.values())
        batch = row(native, "PutMany 100 B, batches of 100")
        peer_gain = (batch["rocksdb_ops_s"] / put_100["rocksdb_ops_s"]) if batch and put_100 else None
        m = many["sides"]["corvane"]
        text = (f"**put_many and get_many.** Batching saves what is paid once per transaction: "
                f"beginning and ending it, the rest of the commit and the per-write cost of the "
                f"write-ahead log, {100 * saved / total:.0f}% of a single put in the profile, "
                f"which would allow at most {total / (total - saved):.2f}× even if it all went. "
                f"The records, locks and reads of every item stay, and in one large transaction "
                f"every read first looks among the records the batch staged "
                f"({100 * part_sum(m, ('staged writes', 'reads: own staged writes')) / sum(m.values()):.0f}% "
                f"of a batch of 100 against "
                f"{100 * part_sum(c, ('staged writes', 'reads: own staged writes')) / total:.0f}% of a single put).")
        if peer_gain:
            text += (f" Plain RocksDB transactions gain {peer_gain:.2f}× from the same batching "
                     f"(the PutMany rows' peer against the per-key TransactionDB put).")
        text += (" From Python a call adds about 1% to a put, so no batching of calls can "
                 "give 3×. get_many likewise keeps three reads per key and saves only the "
                 "per-call work.")
        lines += [text, ""]
    if py:
        slower = [f"{kind}s against {peer} on {w['workload']} "
                  f"({w['stores']['corvane'][f'{kind}_per_s'] / w['stores'][peer][f'{kind}_per_s']:.2f})"
                  for w in py["workloads"] for peer in ("diskcache", "sqlite3")
                  for kind in ("put", "get")
                  if w["stores"]["corvane"][f"{kind}_per_s"] < w["stores"][peer][f"{kind}_per_s"]]
        if slower:
            lines += [f"**Python against diskcache and sqlite3.** Slower: {'; '.join(slower)}. "
                      f"A corvane get is the three point reads above; a put of new content, "
                      f"the six records and two locked reads.", ""]
        for w in py["workloads"]:
            stores = w["stores"]
            if w["repetition"] < 2.0:
                continue
            smallest = min(s["disk_bytes"] for n, s in stores.items() if n != "corvane")
            ratio = stores["corvane"]["disk_bytes"] / smallest
            if ratio <= 0.5:
                continue
            lines += [f"**Disk, {w['workload']}.** corvane holds each distinct content once but "
                      f"uncompressed: closing syncs the write-ahead log and writes no table files, "
                      f"and the store leaves RocksDB's compression at its default, which applies "
                      f"only to table files. The distinct content alone is "
                      f"{w['unique_bytes'] / smallest:.2f} of the smallest peer (whose closed "
                      f"store is compressed tables); each put's key, count, metadata and LRU "
                      f"records and RocksDB's own log and options files bring it to {ratio:.2f}. "
                      f"Table files, which RocksDB writes once a family's memtable fills "
                      f"(64 MiB by default), are Snappy-compressed.",
                      ""]
    if profiles:
        lines += ["Profiles (`bench/profile.py`, perf samples inside each side's operation; "
                  "both sides run the same operations, so counts compare as times):", ""]
        for name in ("put", "put_many", "get"):
            if name in profiles:
                lines += [f"*{profiles[name]['row']}*", "", *profile_table(profiles[name]), ""]
    return lines


SERVER_HEADING = "## Server: corvane-server against redis-server"


def server_section(server: dict) -> list[str]:
    """The section of bench/server/bench_server.py's results."""
    lines = [SERVER_HEADING, "",
             f"`bench/server/bench_server.py`: both servers on this machine ({server['cores']} "
             f"cores, load average {server['loadavg'][0]:.1f} at the end; figures vary from run "
             f"to run, and redis-server gains more than corvane-server from idle cores), each on "
             f"a fresh "
             f"data directory; Redis with persistence off (`--save \"\"`, no AOF), corvane with its "
             f"write-ahead log (no sync per write). `redis-benchmark -t set,get,mset -n {200000:,} "
             f"-c 50 -P 16 -d SIZE`, requests per second; the two servers take turns going first. "
             f"Without `-r` every request names the same key; with `-r 100000` keys are random "
             f"(MSET there with {20000:,} requests).",
             "", "| values | keys | command | corvane-server | redis-server | ratio | target |",
             "|---|---|---|---:|---:|---:|---|"]
    targets = {"GET": 0.5, "SET": 0.3}
    for row in server["protocol"]:
        keys = "random (-r 100000)" if row["random_keys"] else "one key"
        for command in ("SET", "GET", "MSET"):
            c, r = row["corvane"].get(command), row["redis"].get(command)
            if not c or not r:
                continue
            target = targets.get(command)
            verdict = "" if target is None else (f"≥ {target} " + ("met" if c / r >= target
                                                                    else "MISSED"))
            lines.append(f"| {row['size']:,} B | {keys} | {command} | {fmt(c)} | {fmt(r)} | "
                         f"{c / r:.2f} | {verdict} |")
    lines += ["", "Dedup: redis-benchmark writes the same payload every time. Across a run's "
              "SETs and MSET items, corvane stored:", "",
              "| values | keys | puts | keys in store | objects stored | puts that stored no new "
              "object |", "|---|---|---:|---:|---:|---:|"]
    for row in server["protocol"]:
        keys = "random" if row["random_keys"] else "one key"
        lines.append(f"| {row['size']:,} B | {keys} | {row['puts']:,} | {row['corvane_keys']:,} | "
                     f"{row['corvane_objects']:,} | {row['dedup_hits']:,} |")
    lines += server_bounds(server)
    corpus = server["corpus"]
    lines += ["", f"**A corpus of real files** ({corpus['corpus']}, in directory order until "
              f"the next file would pass 200 MB: {corpus['files']:,} files, "
              f"{corpus['bytes'] / 1e6:.1f} MB, of which {corpus['unique_bytes'] / 1e6:.1f} MB "
              f"distinct), put through redis-py in pipelines of 100 SETs, then read back with "
              f"MGET of 100 keys:", "",
              "| server | put s | get s | peak memory MB | memory after MB | disk MB |",
              "|---|---:|---:|---:|---:|---:|"]
    for name, s in corpus["servers"].items():
        disk = s["disk_bytes"] / 1e6
        lines.append(f"| {name} | {s['put_s']:.1f} | {s['get_s']:.1f} | "
                     f"{s['peak_rss_kib'] / 1024:.0f} | {s['rss_kib'] / 1024:.0f} | {disk:.1f} |")
    lines += ["", "Disk: corvane's store directory after CORVANE.FLUSH (write-ahead log and "
              "tables; after the server stops: "
              f"{corpus['servers']['corvane'].get('disk_bytes_after_close', 0) / 1e6:.1f} MB); "
              "Redis's RDB snapshot after SAVE (compressed), while Redis keeps every value in "
              "memory.", ""]
    return lines


def server_bounds(server: dict) -> list[str]:
    """The missed targets, and what bounds the server (from a perf profile of
    corvane-server under redis-benchmark)."""
    missed = [(row, command) for row in server["protocol"] for command, target in
              (("SET", 0.3), ("GET", 0.5))
              if row["corvane"].get(command) and row["redis"].get(command)
              and row["corvane"][command] / row["redis"][command] < target]
    shown = "; ".join(f"{c} {r['size']:,} B {'random keys' if r['random_keys'] else 'one key'} "
                      f"({r['corvane'][c] / r['redis'][c]:.2f})" for r, c in missed)
    lead = (f"**Missed: {shown}.** " if missed else "**Every target met in this run.** ") + (
        "GETs of 100 B values and SETs of 100 B values to random keys sit close to their "
        "targets: on the loaded machine, another run can fall either side. ")
    return ["", lead + "redis-server stores a SET by linking a buffer into a hash "
            "table and answers a GET from memory; corvane-server hands a pipeline to a worker, "
            "which runs its consecutive SETs as one put_many and its GETs as one get_many, "
            "writes the replies and starts the next read itself. A put_many hashes every value "
            "(SHA-256); a batch that changes nothing (every key bound already to its content, "
            "as every SET to the one key is after the first) is found so from one snapshot and "
            "takes no lock. Any other batch makes the locked reads of each key and content hash "
            "in the store's lock table (a record read again, such as the shared content's "
            "entry and count, comes from memory, and the shared count is written once a batch) "
            "and writes one batch through RocksDB's log and memtables; a get reads the key's "
            "record and the object's value from RocksDB. perf of the server under "
            "redis-benchmark (2 cores shared with redis-benchmark and other builds): with "
            "random keys, every SET group raises the count of the one shared object, serialised "
            "on that content's locks, and the memtable lookups of its keys and the memtable "
            "inserts of its commit are most of its time under them; the rest is the socket "
            "calls, futex waits and wake-ups between the I/O thread and the workers, and "
            "RocksDB point reads. MSET is one put_many per request and queues on the same locks; "
            "a batch takes its key locks and then its content locks, each in one order, so "
            "concurrent batches never wait for each other in a cycle. Before the worker wrote "
            "its own replies and SETs and GETs ran in groups (the run of e1c8785, idle cores), "
            "the ratios were (figures move by tens of percent between runs on the shared "
            "machine): SET 100 B one key 0.13, random keys 0.15; SET 4,096 B one key "
            "0.25, random keys 0.44; GET 100 B one key 0.41, random keys 0.59; GET 4,096 B one "
            "key 0.59, random keys 0.93."]


TARGETS_HEADING = "## Targets: the format floor and rocksdict"


def targets_section(native: dict | None, targets: dict | None,
                    profiles: dict | None = None, partial: bool = False,
                    calls: dict | None = None) -> list[str]:
    """The target table: unique puts against the format floor, batches and
    threads against single puts (native), and the rocksdict rows of
    bench/python/bench_targets.py."""
    lines = [TARGETS_HEADING, "",
             "The format floor (`bench/corvane_bench.cc`, `FormatFloor`): the records a put of new "
             "content writes (key, value, content-hash entry, count, metadata, LRU entry) as one "
             "`WriteBatch` after the same two point reads and the same SHA-256, on the same "
             "RocksDB build with the store's own options and families, without locks, "
             "transactions, retries or metrics. Python rows: `bench/python/bench_targets.py`, "
             "corvane and rocksdict (raw mode) in alternating rounds, each in a fresh directory; "
             "gets after a close and reopen. Ratios are medians over rounds of the per-round "
             "ratio." + (f" Load average (1 min, 2 cores, shared with other builds) at the "
                         f"start and end of the Python run: {targets['load'][0]:.1f} and "
                         f"{targets['load'][1]:.1f}; single figures vary by tens of percent "
                         f"from round to round." if targets and "load" in targets else ""),
             "",
             "| workload | corvane /s | peer /s | ratio | target | |",
             "|---|---:|---:|---:|---:|---|"]

    def verdict(ratio: float, target: float) -> str:
        return "met" if ratio >= target else "MISSED"

    rows = {r["workload"]: r for r in (native or {}).get("rows", [])}
    for size in ("100 B", "4 KiB", "64 KiB"):
        r = rows.get(f"unique put {size} vs format floor")
        if r:
            lines.append(f"| unique put {size} vs the format floor | {fmt(r['corvane_ops_s'])} | "
                         f"{fmt(r['rocksdb_ops_s'])} | {r['ratio']:.2f} | ≥ 0.8 | "
                         f"{verdict(r['ratio'], 0.8)} |")
    for r in (targets or {}).get("rows", []):
        lines.append(f"| Python, {r['workload']} vs rocksdict | {fmt(r['corvane_per_s'])} | "
                     f"{fmt(r['rocksdict_per_s'])} | {r['ratio']:.2f} | ≥ {r['target']:g} | "
                     f"{verdict(r['ratio'], r['target'])} |")
    batching = putmany_vs_put(rows)
    if batching:
        many_ops, single_ops, ratio = batching
        lines.append(f"| PutMany 100 B (batches of 100) per item vs single puts | "
                     f"{fmt(many_ops)} | {fmt(single_ops)} | "
                     f"{ratio:.2f} | ≥ 2 | {verdict(ratio, 2)} |")
    one = rows.get("unique put 4 KiB vs TransactionDB")
    two = rows.get("unique put 4 KiB, 2 threads")
    if one and two:
        ratio = two["corvane_ops_s"] / one["corvane_ops_s"]
        lines.append(f"| unique 4 KiB puts, 2 threads vs 1 thread | {fmt(two['corvane_ops_s'])} | "
                     f"{fmt(one['corvane_ops_s'])} | {ratio:.2f} | ≥ 1.5 | "
                     f"{verdict(ratio, 1.5)} |")
    for call in ("put", "get") if calls else ():
        ratio = calls["ratio"][call]
        lines.append(f"| Python call vs native call, 100 B {call} | "
                     f"{fmt(calls['python'][call])} | {fmt(calls['native'][call])} | "
                     f"{ratio:.2f} | ≥ 0.9 | {verdict(ratio, 0.9)} |")
    paired = "PutMany 100 B, batches of 100 vs single puts" in rows
    lines += ["", ("The PutMany row alternates batches and single puts in one row of the native "
                   "run; the thread row comes from two rows" if paired else
                   "PutMany and thread rows come from different rows")
              + " of one native run (not alternated with each other), so it carries the drift "
              "between those rows."
              + (" The Python call rows set corvane's calls from Python against the native rows "
                 "in turns (`bench/python/bench_calls.py`); what bounds them is under \"corvane "
                 "from Python\" below." if calls else ""), ""]
    if one and two and two["corvane_ops_s"] < 1.5 * one["corvane_ops_s"]:
        lines += [f"**Two threads against one.** Two threads of puts need both cores, and this "
                  f"machine has two: RocksDB's flush and compaction threads and the kernel's log "
                  f"writes run on the same cores as the two writers. Nothing in a put serialises writers of "
                  f"different keys and contents: the record locks are per key, and concurrent "
                  f"commits join one RocksDB write group (one log write for both batches, "
                  f"memtable inserts in parallel). The row's TransactionDB peer, under the same "
                  f"load, ran {two['rocksdb_ops_s'] / one['rocksdb_ops_s']:.2f}× its one-thread "
                  f"rate.", ""]
        lines += thread_bound(one, two)
    if partial:
        lines += ["This section was regenerated alone (`bench/report.py --only-targets`); the "
                  "sections below keep the figures of the run that made them.", ""]
    lines += targets_bounds(rows, targets, profiles or {})
    return lines


def thread_bound(one: dict, two: dict) -> list[str]:
    """The CPU bound of two writing threads against one: what the process
    spends per put (every thread: the writers, RocksDB's flush and
    compaction), what the cores allow at that cost, and how long the
    writers were off their core."""
    if "corvane_cpu_us_per_op" not in two or not two["corvane_cpu_us_per_op"]:
        return []
    cores = os.cpu_count() or 1
    one_ops, two_ops = one["corvane_ops_s"], two["corvane_ops_s"]
    cpu1, cpu2 = one["corvane_cpu_us_per_op"], two["corvane_cpu_us_per_op"]
    ceiling = cores * 1e6 / cpu2
    busy1 = one["corvane_writer_cpu_us_per_op"] * one_ops / 1e6
    busy2 = two["corvane_writer_cpu_us_per_op"] * two_ops / 1e6 / 2
    waits1 = one["corvane_writer_waits_per_op"]
    waits2 = two["corvane_writer_waits_per_op"]
    return [f"*Measured bound* (CPU time from `getrusage`, user and system, over each timed "
            f"round; medians): one thread's puts cost the process {cpu1:.1f} µs of CPU each "
            f"({cpu1 * one_ops / 1e6:.2f} cores at its rate), two threads' {cpu2:.1f} µs. "
            f"At {cpu2:.1f} µs a put, {cores} cores run at most {fmt(ceiling)} puts/s, "
            f"{ceiling / one_ops:.2f}× the one-thread rate, with nothing else on the machine; "
            f"two threads ran {fmt(two_ops)} ({two_ops / one_ops:.2f}×, {two_ops / ceiling:.0%} "
            f"of that ceiling). A writer was on its core {busy1:.0%} of the time alone and "
            f"{busy2:.0%} beside another, and gave it up to wait (a voluntary context switch: "
            f"for the disk, a write group's leader, a lock) {waits1:.3f} and {waits2:.3f} times "
            f"per put"
            + ("; so writers hardly wait for each other, and their time off the core is time "
               "the cores ran something else (the other writer, RocksDB's threads, other "
               "processes)." if waits2 < 0.01 else "."), ""]


def record_floor_bound(r: dict) -> str:
    """The bound the record layout sets on the Python get files row,
    measured by the row's third store: corvane's three point reads made
    with rocksdict itself (RecordFloor in bench/python/bench_targets.py)."""
    if "floor_ratio" not in r:
        return ""
    floor = r["floor_ratio"]
    verdict = ("below the target, so the layout alone misses it" if floor < r["target"]
               else "above the target")
    return (f" Measured bound: the same three point reads made with rocksdict itself, the "
            f"two that do not depend on each other in one multi-get, without locks, metrics "
            f"or checks (`RecordFloor`, in the same rounds), ran at {floor:.2f} of plain "
            f"rocksdict, {verdict}; corvane ran at {r['ratio'] / floor:.2f} of that floor.")


def files_floor_bound(native_row: dict | None, r: dict) -> str:
    """The bound the record layout sets on the Python put files row: the
    share of its time that corvane's put spends beyond the format floor's
    on the same files (the native row), taken off the Python put's time."""
    if not native_row or not native_row["ratio"]:
        return ""
    ratio = native_row["ratio"]
    if ratio >= 1:
        return (f" Natively, on the same files, corvane's put ran at {ratio:.2f} "
                f"of the format floor (which deduplicates too: a file whose content is stored "
                f"writes its key and the raised count): nothing of corvane's own is left to "
                f"take off, so the record layout and the Python call bound the row where it "
                f"is.")
    # A share rather than microseconds: the native and Python rows run
    # minutes apart, and the machine's speed moves both sides of each row
    # alike but not the two rows alike. The whole Python put shrinks by the
    # share, its call included, so the bound is if anything too generous.
    put_us, peer_us = 1e6 / r["corvane_per_s"], 1e6 / r["rocksdict_per_s"]
    floor_us = put_us * ratio
    bound = peer_us / floor_us
    verdict = ("below the target, so the layout misses it" if bound < r["target"]
               else "above the target")
    return (f" Measured bound: natively, on the same files, corvane's put ran at "
            f"{ratio:.2f} of the format floor (which deduplicates too: a file whose content "
            f"is stored writes its key and the raised count; row \"put files vs format "
            f"floor\", profile below). Were the Python put as much faster as the floor, it "
            f"would take {floor_us:.1f} µs against rocksdict's {peer_us:.1f} µs: at most "
            f"{bound:.2f}, {verdict}.")


def putmany_vs_put(rows: dict) -> tuple[float, float, float] | None:
    """PutMany 100 B per item against single puts: items/s of each and
    their ratio, from the row that alternates the two when the run has it,
    else from the PutMany row and the single put row."""
    paired = rows.get("PutMany 100 B, batches of 100 vs single puts")
    if paired:
        return paired["corvane_ops_s"], paired["rocksdb_ops_s"], paired["ratio"]
    single = rows.get("unique put 100 B vs TransactionDB")
    many = rows.get("PutMany 100 B, batches of 100")
    if single and many:
        return (many["corvane_ops_s"], single["corvane_ops_s"],
                many["corvane_ops_s"] / single["corvane_ops_s"])
    return None


def targets_bounds(rows: dict, targets: dict | None, profiles: dict) -> list[str]:
    """What bounds each missed target of the targets table, from the run's
    rows and the profiles."""
    lines: list[str] = []
    floor = profiles.get("put_floor")
    shared = ("write:", "reads", "SHA-256", "records:")
    if floor:
        c, f = floor["sides"]["corvane"], floor["sides"]["peer"]
        total, floor_total = sum(c.values()), sum(f.values())
        both = part_sum(c, shared)
        locks = c.get("locked reads: lock", 0) + c.get("write: lock release", 0)
        lines += [f"**Unique puts against the format floor.** In the profile of the 100 B row "
                  f"corvane's put takes {total:,} samples and the floor's {floor_total:,}; the "
                  f"work both do (the write with its log and memtable inserts, the point reads, "
                  f"SHA-256, building the records) takes {both:,} of corvane's. The rest is "
                  f"the lock table ({locks:,}), the transaction's own staged records "
                  f"({c.get('staged writes', 0) + c.get('reads: own staged writes', 0):,}), "
                  f"setting up and ending the attempt "
                  f"({c.get('begin and end transaction', 0):,}) and metrics and span "
                  f"({c.get('metrics and span', 0):,}).", ""]
        batching = putmany_vs_put(rows)
        if batching and batching[2] < 2:
            saved = part_sum(c, ("write: WAL", "write: rest", "begin and end"))
            lines += [f"**PutMany per item.** A batch saves per item only what a put pays once "
                      f"per write: the log record, the rest of the write path and the set-up of "
                      f"the attempt, {100 * saved / total:.0f}% of a single put in the profile, "
                      f"so even with all of it gone a batch would run at most "
                      f"{total / max(total - saved, 1):.2f}× a put per item; the memtable "
                      f"inserts of six records, the two point reads and the hash of every item "
                      f"stay (measured: {batching[2]:.2f}×).",
                      ""]
    plain = rows.get("unique put 100 B vs DB::Put")
    floor_row = rows.get("unique put 100 B vs format floor")
    py = {r["workload"]: r for r in (targets or {}).get("rows", [])}
    put_1k = py.get("put 1 KiB unique")
    if put_1k and not put_1k["met"] and plain and floor_row and floor_row["ratio"]:
        lines += [f"**Python, unique put against rocksdict.** rocksdict's put writes one record; "
                  f"a put of new content writes six, after two point reads and a SHA-256. The "
                  f"format floor itself, with no locks and no metrics, runs at "
                  f"{plain['ratio'] / floor_row['ratio']:.2f} of a plain DB::Put at 100 B in "
                  f"the native run: the record layout bounds the ratio near there (measured from "
                  f"Python at 1 KiB: {put_1k['ratio']:.2f}).", ""]
    get = profiles.get("get")
    gets = [py[w] for w in ("get 1 KiB uniform", "get 1 KiB skewed 90/1")
            if w in py and not py[w]["met"]]
    if gets and get:
        c, p = get["sides"]["corvane"], get["sides"]["peer"]
        reads = part_sum(c, ("user-key and object reads", "access-time metadata read"))
        lines += [f"**Python, gets against rocksdict.** A get that misses the store's read "
                  f"cache makes three point reads (the key's object id, the object's metadata "
                  f"for expiry and access time, the value) where rocksdict makes one; natively "
                  f"the three take {reads:,} samples against {sum(p.values()):,} for DB::Get's "
                  f"whole read. A get whose key and object the read cache holds (filled by "
                  f"earlier gets, 32 MiB by default) makes no read at all: what is left is the "
                  f"call itself (the GIL released and taken back, the store's checks, two "
                  f"lookups under the cache's shard locks, the value copied out of the cache "
                  f"and into a Python bytes object), where rocksdict's is one DB::Get from its "
                  f"block cache and one copy ("
                  + "; ".join(f"{r['workload']}: {r['ratio']:.2f}" for r in gets)
                  + "). In the uniform row each key is read five times on average, so one get in "
                  "five misses and reads the database.", ""]
    items, distinct = (targets or {}).get("corpus_items"), (targets or {}).get("corpus_distinct")
    new_files = (f"{distinct:,} of the {items:,} files hold content stored by no file before "
                 f"them" if items and distinct else "the files repeat themselves little")
    reasons = {
        "put files": f"{new_files}, so most puts store new content: six records after two "
                     f"point reads and a SHA-256, where rocksdict writes one record.",
        "get files": "every file is read once, so every get misses the read cache: three "
                     "point reads where rocksdict makes one (above), and a value that fits the "
                     "cache is copied into it while it has room; with values of some kilobytes "
                     "the copy of the value, which both make, narrows the gap but does not "
                     "close it.",
    }
    bounds = {"put files": files_floor_bound(rows.get("put files vs format floor"),
                                             py.get("put files") or {}),
              "get files": record_floor_bound(py.get("get files") or {})}
    for name in ("put files", "get files", "put 64 KiB duplicate"):
        r = py.get(name)
        if r is None or r["met"]:
            continue
        if name in reasons:
            lines += [f"**Python, {name} against rocksdict** ({r['ratio']:.2f}, target "
                      f"{r['target']:g}): {reasons[name]}" + bounds[name], ""]
            continue
        sha = sha256_micros(65536)
        put_us, peer_us = 1e6 / r["corvane_per_s"], 1e6 / r["rocksdict_per_s"]
        lines += [f"**Python, {name} against rocksdict** ({r['ratio']:.2f}, target "
                  f"{r['target']:g}): every put hashes its value before it knows whether the "
                  f"content is stored. Here SHA-256 of 64 KiB takes {sha:.1f} µs, corvane's put "
                  f"{put_us:.1f} µs and rocksdict's {peer_us:.1f} µs. "
                  + (f"3× would leave {peer_us / 3 - sha:.1f} µs beside the hash for the "
                     f"Python call, the locks, two point reads and the write of two small "
                     f"records with its log record, which take {put_us - sha:.1f} µs"
                     if peer_us / 3 > sha else
                     f"The hash alone is more than a third of rocksdict's put: a put doing "
                     f"nothing but hash would run at {peer_us / sha:.2f}× rocksdict's. Beside "
                     f"the hash, corvane's put takes {put_us - sha:.1f} µs for the Python "
                     f"call, the locks, two point reads and the write of two small records "
                     f"with its log record")
                  + f". In a perf profile of such puts from "
                  f"Python, SHA-256 took two thirds of the process and the store's own code "
                  f"(RocksDB included) 5 %; the rest is the interpreter and the kernel (the "
                  f"log write).", ""]
    if profiles:
        lines += ["Profiles (`bench/profile.py`, perf samples inside each side's operation; "
                  "both sides run the same operations, so counts compare as times):", ""]
        for name in ("put_floor", "put_files", "put_many", "get"):
            if name in profiles:
                lines += [f"*{profiles[name]['row']}*", "", *profile_table(profiles[name]), ""]
    return lines


def replace_section(path: str, heading: str, section: list[str]) -> None:
    """Replaces the section under `heading` in the Markdown file at `path`
    (up to the next "## " heading), or appends it."""
    with open(path) as f:
        lines = f.read().split("\n")
    if heading in lines:
        start = lines.index(heading)
        end = next((i for i in range(start + 1, len(lines)) if lines[i].startswith("## ")),
                   len(lines))
        lines[start:end] = section
    else:
        while lines and not lines[-1]:
            lines.pop()
        lines += ["", *section]
    with open(path, "w") as f:
        f.write("\n".join(lines).rstrip("\n") + "\n")


def chart(native: dict | None, py: dict | None, path: str) -> bool:
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        import matplotlib.ticker
    except ImportError:
        return False
    labels, ratios, targets = [], [], []
    if native:
        for r in native["rows"]:
            labels.append(r["workload"])
            ratios.append(r["ratio"])
            targets.append(r.get("target") or None)
    if py:
        for w in py["workloads"]:
            stores = w["stores"]
            for peer in ("diskcache", "sqlite3"):
                for kind in ("put", "get"):
                    labels.append(f"Python {kind}/s vs {peer}: {w['workload']}")
                    ratios.append(stores["corvane"][f"{kind}_per_s"] / stores[peer][f"{kind}_per_s"])
                    targets.append(1.0)
    if py:
        c = py["corvane"]
        labels += ["Python put_many vs put calls, 1,000 × 100 B",
                   "Python get_many vs get calls, 1,000 keys"]
        ratios += [c["put_many_1000_per_s"] / c["put_1000_single_per_s"],
                   c["get_many_1000_per_s"] / c["get_1000_single_per_s"]]
        targets += [3.0, 2.0]
        for w in py["workloads"]:
            if w["repetition"] < 2.0:
                continue
            stores = w["stores"]
            smallest = min(s["disk_bytes"] for n, s in stores.items() if n != "corvane")
            labels.append(f"disk, smallest peer / corvane: {w['workload']}")
            ratios.append(smallest / stores["corvane"]["disk_bytes"])
            targets.append(2.0)
    if not labels:
        return False
    fig, ax = plt.subplots(figsize=(11, 0.32 * len(labels) + 1.2))
    y = list(range(len(labels)))[::-1]
    colors = ["tab:green" if t is None or r >= t else "tab:red" for r, t in zip(ratios, targets)]
    ax.barh(y, ratios, color=colors)
    for yi, t in zip(y, targets):
        if t:
            ax.plot([t, t], [yi - 0.4, yi + 0.4], color="black", linewidth=1.5)
    ax.axvline(1.0, color="grey", linestyle=":", linewidth=1)
    ax.set_yticks(y)
    ax.set_yticklabels(labels, fontsize=7)
    ax.set_xscale("log")
    ticks = [t for t in (0.1, 0.2, 0.3, 0.5, 0.7, 1, 2, 3, 5, 10)
             if min(ratios) / 1.5 <= t <= max(ratios) * 1.5]
    ax.set_xticks(ticks)
    ax.set_xticklabels([f"{t:g}" for t in ticks])
    ax.xaxis.set_minor_formatter(matplotlib.ticker.NullFormatter())
    ax.set_xlabel("corvane / peer (log scale; black ticks: targets)")
    fig.tight_layout()
    fig.savefig(path, dpi=110, bbox_inches="tight")
    return True


def memory_section(mem: dict) -> list[str]:
    """The peak memory of one large put (bench/python/put_peak_memory.py)."""
    size = mem["size"]
    peer = mem.get("rocksdict")
    memtable = mem.get("through_memtable")
    steps = [("interpreter started", "baseline"), ("value made (a `bytes`)", "value_made"),
             ("store opened", "opened"), ("after the put", "put"),
             ("after flush and close", "flushed_and_closed")]

    def cell(figures: dict, step: str) -> str:
        return f"{figures[step] / 2**20:,.0f} MiB ({figures[step] / size:.2f}x)"

    lines = [
        f"One put of {size / 2**30:g} GiB of random bytes from Python, normalization off "
        "(`bench/python/put_peak_memory.py`, a fresh process per store; resident-set "
        f"high-water mark after each step; the put took {mem['put_seconds']:.1f} s)"
        + (", beside the same put into plain RocksDB through rocksdict (raw mode)." if peer
           else "."), "",
        "| step | corvane peak RSS (of the value) |"
        + (" corvane, through the memtable |" if memtable else "")
        + (" rocksdict |" if peer else ""),
        "|---|---:|" + ("---:|" if memtable else "") + ("---:|" if peer else "")]
    for label, step in steps:
        lines.append(f"| {label} | {cell(mem, step)} |"
                     + (f" {cell(memtable, step)} |" if memtable else "")
                     + (f" {cell(peer, step)} |" if peer else ""))
    lines += [
        "", "The binding passes the value's own bytes to the store (no copy between Python and "
        "RocksDB), and the value is at least `large_value_threshold_bytes` (64 MiB by default): "
        "the store writes its record into a table file of its own straight from those bytes "
        "and ingests the file, so neither a write batch nor the memtable holds a copy. What "
        "the put adds is RocksDB's one read of the file's block while ingesting it (1x); "
        "with the caller's `bytes` that is 2x the value, within the 2.2x aimed at. The same "
        "put through the write batch and the memtable (`large_value_threshold_bytes` 0, as "
        "values below the threshold go; middle column) holds both copies, and the close "
        "writing that memtable out adds a third; a plain RocksDB put pays the same, as the "
        "rocksdict column shows."
        + (f" The put took {mem['put_seconds']:.1f} s ingested and "
           f"{memtable['put_seconds']:.1f} s through the memtable: the ingested value is on "
           "disk and synced when the put returns (RocksDB syncs every file it ingests), "
           "while the other put only appended it to the log, unsynced, and writes it a "
           "second time when the memtable is flushed."
           if memtable else ""), ""]
    return lines


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--results", default="build/bench")
    parser.add_argument("--out", default="BENCHMARKS.md")
    parser.add_argument("--chart", default="bench/ratios.png")
    parser.add_argument("--only-server", action="store_true",
                        help="rewrite only the server section of an existing --out")
    parser.add_argument("--only-rocksdb-builds", action="store_true",
                        help="rewrite only the bundled-against-Debian section of an existing --out")
    parser.add_argument("--only-targets", action="store_true",
                        help="rewrite only the targets section of an existing --out")
    parser.add_argument("--only-disk", action="store_true",
                        help="rewrite only the disk section of an existing --out")
    args = parser.parse_args()

    def load(name: str) -> dict | None:
        try:
            with open(os.path.join(args.results, name)) as f:
                return json.load(f)
        except FileNotFoundError:
            return None

    if args.only_targets:
        profiles = {name: p for name in ("put_floor", "put_files", "put_many", "get")
                    if (p := load(f"profile-{name}.json")) is not None}
        replace_section(args.out, TARGETS_HEADING,
                        targets_section(load("native.json"), load("targets.json"), profiles,
                                        partial=True, calls=load("calls.json")))
        print(f"updated the targets section of {args.out}")
        return
    if args.only_disk:
        disk = load("disk.json")
        if disk is None:
            raise SystemExit("report: no disk.json in " + args.results)
        replace_section(args.out, DISK_HEADING, [*disk_section(disk), ""])
        print(f"updated the disk section of {args.out}")
        return
    server = load("server.json")
    if args.only_server:
        if server is None:
            raise SystemExit("report: no server.json in " + args.results)
        replace_section(args.out, SERVER_HEADING, server_section(server))
        print(f"updated the server section of {args.out}")
        return
    def get_profiles() -> dict[str, dict]:
        return {build: p for build in ("bundled", "debian")
                if (p := load(f"profile-get-{build}.json")) is not None}

    if args.only_rocksdb_builds:
        builds = load("rocksdb_builds.json")
        if builds is None:
            raise SystemExit("report: no rocksdb_builds.json in " + args.results)
        replace_section(args.out, ROCKSDB_BUILDS_HEADING,
                        rocksdb_builds_section(builds, get_profiles()))
        print(f"updated the bundled-against-Debian section of {args.out}")
        return
    native, py = load("native.json"), load("python.json")
    disk = load("disk.json")
    builds = load("rocksdb_builds.json")
    profiles = {name: p for name in ("put", "put_floor", "put_files", "put_many", "get")
                if (p := load(f"profile-{name}.json")) is not None}
    lines = ["# Benchmarks", "",
             "Made by `scripts/benchmarks.sh`, which runs both benchmarks below and writes this file.",
             "Timing belongs here, never in a test: nothing in this file fails CI.", "",
             "## Machine", *machine(), "", "## Method", "",
             "Native (`bench/corvane_bench.cc`): each row runs one workload on corvane and on plain "
             "RocksDB (the library corvane links) with the same table options (10 bloom bits per "
             "key, one LRU block cache of "
             "the same size), in alternating rounds on separate databases so that drift of the "
             "machine hits both; a row reports the medians and their ratio corvane / RocksDB. "
             "The TransactionDB peer does BeginTransaction, GetForUpdate, Put and Commit per key; "
             "the DB::Put peer a plain write. No side syncs the WAL per write.", "",
             "Python (`bench/python/bench_stores.py`): each store in a fresh directory, single "
             "thread, puts every item then gets every key in random order; bytes on disk are "
             "measured after the store is closed. Peers as a careful user configures them for "
             "writes without an fsync each: rocksdict (raw mode), lmdb (one write transaction per "
             "put, sync off), diskcache (`Cache`), sqlite3 (autocommit, WAL journal, "
             "synchronous=NORMAL). Medians of the rounds.", "",
             "Profiles (`bench/profile.py`): the rows unique put 100 B, PutMany 100 B in batches "
             "of 100 and get 100 B run again under `perf record` with call stacks; the samples "
             "inside each side's per-operation function are sorted into named parts (commit, "
             "locked reads, staged writes, hashing and so on). The last section sets them "
             "against the targets that were missed.", ""]
    if chart(native, py, args.chart):
        lines += [f"![corvane / peer ratios]({args.chart})", ""]
    targets = load("targets.json")
    if native or targets:
        lines += targets_section(native, targets, profiles, calls=load("calls.json"))
    if native:
        lines += ["## Native: corvane against RocksDB", "", *native_section(native), ""]
    if py:
        lines += ["## Python: corvane against rocksdict, lmdb, diskcache and sqlite3", "",
                  *python_section(py, native, load("profile-python_get.json"),
                                  load("calls.json")), ""]
    if disk:
        lines += [*disk_section(disk), ""]
    memory = load("memory.json")
    if memory:
        lines += ["## Peak memory of a large put", "", *memory_section(memory)]
    if server:
        lines += server_section(server)
    if builds:
        lines += [*rocksdb_builds_section(builds, get_profiles()), ""]
    bounds = bounds_section(native, py, profiles)
    if bounds:
        lines += ["## What bounds the missed targets", "", *bounds]
    with open(args.out, "w") as f:
        f.write("\n".join(lines))
    print(f"wrote {args.out}")


if __name__ == "__main__":
    main()
