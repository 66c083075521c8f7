"""Writes BENCHMARKS.md and bench/ratios.png from the results of the native
and Python benchmarks (build/bench/native.json and python.json)."""

from __future__ import annotations

import argparse
import datetime
import json
import os
import platform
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
    rocksdb = first("dpkg-query -W -f='${Version}' librocksdb-dev")
    openssl = first("dpkg-query -W -f='${Version}' libssl-dev")
    gcc = first("gcc --version | head -1")
    return [f"- CPU: {cpu or platform.processor()}, {os.cpu_count()} cores; memory {mem}",
            f"- Kernel {platform.release()}; {gcc}",
            f"- RocksDB {rocksdb} (Debian), OpenSSL {openssl}, "
            f"Python {platform.python_version()}",
            f"- Run on {datetime.date.today().isoformat()}"]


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


def python_section(py: dict, native: dict | None) -> list[str]:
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
    lines.append(f"| put, 100 B, Python | {fmt(c['put_100b_per_s'])} | "
                 + (f"{c['put_100b_per_s'] / native_put:.2f} of native put |" if native_put else "| ")
                 + " ≥ 0.70 |")
    lines.append(f"| get, 100 B, Python | {fmt(c['get_100b_per_s'])} | "
                 + (f"{c['get_100b_per_s'] / native_get:.2f} of native get |" if native_get else "| ")
                 + " ≥ 0.70 |")
    lines.append(f"| put_many, 1,000 × 100 B | {fmt(c['put_many_1000_per_s'])} | "
                 f"{c['put_many_1000_per_s'] / c['put_1000_single_per_s']:.2f} × put | ≥ 3 |")
    lines.append(f"| get_many, 1,000 keys | {fmt(c['get_many_1000_per_s'])} | "
                 f"{c['get_many_1000_per_s'] / c['get_1000_single_per_s']:.2f} × get | ≥ 2 |")
    return lines


def chart(native: dict | None, py: dict | None, path: str) -> bool:
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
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
    if not labels:
        return False
    fig, ax = plt.subplots(figsize=(10, 0.32 * len(labels) + 1.2))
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
    ax.set_xlabel("corvane / peer (log scale; black ticks: targets)")
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    return True


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--results", default="build/bench")
    parser.add_argument("--out", default="BENCHMARKS.md")
    parser.add_argument("--chart", default="bench/ratios.png")
    args = parser.parse_args()

    def load(name: str) -> dict | None:
        try:
            with open(os.path.join(args.results, name)) as f:
                return json.load(f)
        except FileNotFoundError:
            return None

    native, py = load("native.json"), load("python.json")
    lines = ["# Benchmarks", "",
             "Made by `scripts/benchmarks.sh`, which runs both benchmarks below and writes this file.",
             "Timing belongs here, never in a test: nothing in this file fails CI.", "",
             "## Machine", *machine(), "", "## Method", "",
             "Native (`bench/corvane_bench.cc`): each row runs one workload on corvane and on plain "
             "RocksDB 7.8 with the same table options (10 bloom bits per key, one LRU block cache of "
             "the same size), in alternating rounds on separate databases so that drift of the "
             "machine hits both; a row reports the medians and their ratio corvane / RocksDB. "
             "The TransactionDB peer does BeginTransaction, GetForUpdate, Put and Commit per key; "
             "the DB::Put peer a plain write. No side syncs the WAL per write.", "",
             "Python (`bench/python/bench_stores.py`): each store in a fresh directory, single "
             "thread, puts every item then gets every key in random order; bytes on disk are "
             "measured after the store is closed. Peers as a careful user configures them for "
             "writes without an fsync each: rocksdict (raw mode), lmdb (one write transaction per "
             "put, sync off), diskcache (`Cache`), sqlite3 (autocommit, WAL journal, "
             "synchronous=NORMAL). Medians of the rounds.", ""]
    if chart(native, py, args.chart):
        lines += [f"![corvane / peer ratios]({args.chart})", ""]
    if native:
        lines += ["## Native: corvane against RocksDB", "", *native_section(native), ""]
    if py:
        lines += ["## Python: corvane against rocksdict, lmdb, diskcache and sqlite3", "",
                  *python_section(py, native), ""]
    with open(args.out, "w") as f:
        f.write("\n".join(lines))
    print(f"wrote {args.out}")


if __name__ == "__main__":
    main()
