"""Writes BENCHMARKS.md whole, and its chart, from the results file of one run.

    python3 bench/report.py --results build/bench/results.json --out BENCHMARKS.md \
        --chart bench/ratios.png

scripts/benchmarks.sh makes the results file (bench/results.py) and calls
this. Every sentence of the report is fixed text about the method or is
computed from the results, so nothing in it can drift from the run.
Each figure comes from one place: a figure is registered once under its
name (a second registration raises), and every table, the targets table
and the chart read it from there. A ratio is the median over rounds of
the per-round ratio; a target whose bound lies between the lowest and the
highest round reads "within noise", and so does a difference of times
that the rounds do not show to be above zero (never a negative cost).
"""

from __future__ import annotations

import argparse
import datetime
import json
import os
import statistics
import textwrap
from dataclasses import dataclass, field

from results import PART_FILES

NOTES = "bench/NOTES.md"
PASSES = [("get_after_puts", "first read after the puts"),
          ("get_after_reopen", "first read after a reopen"), ("get_warm", "warm")]
NATIVE_PASSES = {p: f": {label}" for p, label in PASSES}


@dataclass
class Figure:
    """A ratio (or, with a unit, a value) and the rounds it is the median of."""
    value: float
    rounds: list[float] = field(default_factory=list)
    rate: float | None = None  # the measured side's ops/s (median), where it has one
    unit: str = ""

    def text(self) -> str:
        if self.unit:
            return (k(self.value) if self.value >= 1e4 else f"{self.value:,.3g}") + self.unit
        return f"{self.value:.2f}"

    def spread(self) -> str:
        if len(self.rounds) < 2:
            return ""
        return f"{min(self.rounds):.2f}–{max(self.rounds):.2f}"


class Figures:
    """Every figure of the report, each under one name."""

    def __init__(self) -> None:
        self._figures: dict[str, Figure] = {}

    def add(self, key: str, figure: Figure) -> Figure:
        if key in self._figures:
            raise ValueError(f"report: a second figure for {key!r}")
        self._figures[key] = figure
        return figure

    def get(self, key: str) -> Figure | None:
        return self._figures.get(key)


def median(values: list[float]) -> float:
    return statistics.median(values) if values else 0.0


def ratio_figure(numerator: list[float], denominator: list[float]) -> Figure:
    """The figure of two sides' per-round rates, taken in turns."""
    rounds = [a / b for a, b in zip(numerator, denominator) if b > 0]
    return Figure(median(rounds), rounds, median(numerator))


def k(rate: float | None) -> str:
    """A rate in few characters: 1.2M, 160k, 950."""
    if rate is None:
        return ""
    if rate >= 1e6:
        return f"{rate / 1e6:.1f}M"
    if rate >= 1e4:
        return f"{rate / 1e3:.0f}k"
    return f"{rate:,.0f}"


def cell(figure: Figure | None) -> str:
    if figure is None:
        return "—"
    return figure.text() + (f" · {k(figure.rate)}" if figure.rate else "")


# ---------------------------------------------------------------------------
# Targets: what each says, the figures it holds for (the lowest, or for an
# upper bound the highest, is quoted), and its bound.

@dataclass
class Target:
    what: str
    keys: list[str]
    op: str  # ">=" or "<="
    bound: float


def py(workload: str, phase: str, side: str, peer: str = "rocksdict") -> str:
    return f"py:{workload}:{phase}:{side}/{peer}"


def gets(workload: str, side: str = "corvane", peer: str = "rocksdict") -> list[str]:
    return [py(workload, p, side, peer) for p, _ in PASSES]


def native_gets(base: str) -> list[str]:
    return [f"native:{base}{suffix}" for suffix in NATIVE_PASSES.values()]


SERVER_ROWS = [(size, keys) for keys in (False, True) for size in (100, 4096)]
NOCACHE, BATCHES = "corvane, read cache off", "corvane, batches of 1,000"

TARGETS = [
    *[Target(f"unique put {s} vs TransactionDB", [f"native:unique put {s} vs TransactionDB"],
             ">=", b) for s, b in (("100 B", 0.5), ("4 KiB", 0.7), ("64 KiB", 0.85))],
    *[Target(f"unique put {s} vs the format floor", [f"native:unique put {s} vs format floor"],
             ">=", 0.8) for s in ("100 B", "4 KiB", "64 KiB")],
    Target("duplicate put 4 KiB vs TransactionDB",
           ["native:duplicate put 4 KiB vs TransactionDB"], ">=", 1.0),
    Target("duplicate put 64 KiB vs TransactionDB",
           ["native:duplicate put 64 KiB vs TransactionDB"], ">=", 3.0),
    Target("get 100 B vs DB::Get", native_gets("get 100 B vs DB::Get"), ">=", 0.5),
    Target("get 4 KiB vs DB::Get", native_gets("get 4 KiB vs DB::Get"), ">=", 0.5),
    Target("PutMany 100 B, batches of 100, vs single puts",
           ["native:PutMany 100 B, batches of 100 vs single puts"], ">=", 2.0),
    Target("unique put 4 KiB, 2 threads vs 1 thread", ["native:threads"], ">=", 1.5),
    Target("synced put 1 KiB (sync_writes) vs RocksDB's synced DB::Put",
           ["native:synced put 1 KiB vs DB::Put, sync = true"], ">=", 0.8),
    Target("synced put 1 KiB, 4 threads vs 1 thread (group commit)",
           ["native:synced put 1 KiB, 4 threads vs 1 thread"], ">=", 2.0),
    Target("Python put 1 KiB unique vs rocksdict", [py("unique 1 KiB", "put", "corvane")],
           ">=", 0.35),
    Target("Python get 1 KiB, first read after the puts, vs rocksdict",
           [py("unique 1 KiB", "get_after_puts", "corvane")], ">=", 0.6),
    Target("Python get 1 KiB, first read after a reopen, vs rocksdict",
           [py("unique 1 KiB", "get_after_reopen", "corvane")], ">=", 0.5),
    Target("Python get 1 KiB uniform, warm, vs rocksdict",
           [py("unique 1 KiB", "get_warm", "corvane")], ">=", 0.8),
    Target("Python get 1 KiB skewed 90/1 vs rocksdict",
           [py("unique 1 KiB", p, "corvane") for p in ("skewed_after_reopen", "skewed_warm")],
           ">=", 1.2),
    Target("Python get, working set 4x read cache, vs rocksdict",
           gets("working set 4x read cache"), ">=", 0.5),
    Target("Python get, working set 4x read cache, vs no read cache",
           gets("working set 4x read cache", peer=NOCACHE), ">=", 1.0),
    Target("Python put files vs rocksdict", [py("files", "put", "corvane")], ">=", 1.2),
    Target("Python get files vs rocksdict", gets("files"), ">=", 1.0),
    Target("Python put 64 KiB duplicate vs rocksdict", [py("64 KiB duplicate", "put", "corvane")],
           ">=", 3.0),
    Target("Python put_many of 1,000 × 100 B vs a put loop, 10^5 keys",
           [py("100 B batches", "put", BATCHES, "corvane")], ">=", 2.0),
    Target("Python put_many of 1,000 × 100 B vs a put loop, scale's larger store",
           ["scale:put:batches/loop"], ">=", 2.0),
    Target("Python put loop vs rocksdict, scale's larger store", ["scale:put:corvane/rocksdict"],
           ">=", 0.3),
    Target("Python get vs rocksdict, scale's larger store", ["scale:get:corvane/rocksdict"],
           ">=", 0.3),
    Target("peak memory vs rocksdict, scale's larger store", ["scale:memory:corvane/rocksdict"],
           "<=", 2.0),
    Target("slowdown from scale's smaller to its larger store",
           [f"scale:growth:{s}:{m}" for s in ("corvane", BATCHES) for m in ("puts", "gets")],
           "<=", 1.5),
    Target("Python get_many of 1,000 keys vs a get loop",
           gets("100 B batches", BATCHES, "corvane"), ">=", 2.0),
    Target("Python call vs native call, 100 B put", ["calls:put"], ">=", 0.9),
    Target("Python call vs native call, 100 B get", [f"calls:{p}" for p, _ in PASSES], ">=", 0.9),
    Target("iterating a store from Python (keys, items, values), keys/s",
           [f"iteration:{how}" for how in ("keys", "keys:raw", "items", "values")], ">=", 1e6),
    Target("peak memory of one large put from Python, × the value", ["memory:put"], "<=", 2.2),
    Target("chunk cutter on one core, GB/s of CPU time", ["cutter:cpu"], ">=", 1.0),
    Target("disk after reopen, near-duplicate documents, vs the smallest peer",
           ["disk:generated"], "<=", 0.5),
    Target("disk after reopen, files, vs rocksdict", ["disk:files"], "<=", 0.8),
    Target("disk after reopen, unique 1 KiB, vs rocksdict", ["disk:unique"], "<=", 1.1),
    Target("directory of one writer overwriting 5 keys with 1 MB values, MB at its peak",
           ["disk:overwrite peak"], "<=", 300),
    Target("open + close of a closed store of 1 GB, s", ["disk:open big"], "<=", 0.1),
    Target("corvane-server SET vs redis-server", [f"server:{s}:{r}:SET" for s, r in SERVER_ROWS],
           ">=", 0.3),
    Target("corvane-server GET vs redis-server", [f"server:{s}:{r}:GET" for s, r in SERVER_ROWS],
           ">=", 0.5),
    *[Target(f"corvane.connect {op} vs redis-py, Unix socket", [f"client:{op}"], ">=", 0.5)
      for op in ("put", "get")],
    Target("4 workers memoizing, Cache(shared=True) vs diskcache", ["shared:memoize"], ">=", 1.5),
]


def quoted(target: Target, figures: Figures) -> tuple[str, Figure] | None:
    """The figure a target quotes: the lowest of its figures for a lower
    bound, the highest for an upper bound (the first pass where it is the
    lower); with its key."""
    found = [(key, f) for key in target.keys if (f := figures.get(key)) is not None]
    if not found:
        return None
    pick = min if target.op == ">=" else max
    return pick(found, key=lambda kf: kf[1].value)


def verdict(target: Target, figure: Figure) -> str:
    meets = (lambda v: v >= target.bound) if target.op == ">=" else (lambda v: v <= target.bound)
    if len(figure.rounds) >= 2:
        if all(meets(v) for v in figure.rounds):
            return "met"
        if not any(meets(v) for v in figure.rounds):
            return "MISSED"
        return "within noise"
    return "met" if meets(figure.value) else "MISSED"


def which_pass(key: str) -> str:
    for phase, label in PASSES + [("skewed_after_reopen", "after a reopen"),
                                  ("skewed_warm", "warm")]:
        if f":{phase}:" in key or key.endswith(f":{phase}") or key.endswith(f": {label}"):
            return label
    if key.startswith("scale:growth:"):
        _, _, side, measure = key.split(":")
        return f"{side}, {measure}"
    if key.startswith("server:"):
        _, size, random_keys, _ = key.split(":")
        return f"{int(size):,} B, {'random keys' if random_keys == 'True' else 'one key'}"
    return ""


def targets_section(figures: Figures) -> list[str]:
    lines = ["## Targets", "",
             "Where a target covers several figures (passes, rows), it quotes the worst, named "
             "in parentheses.", "",
             "| target | figure | rounds | bound | verdict |", "|---|---:|---:|---:|---|"]
    missing = 0
    counts = {"met": 0, "MISSED": 0, "within noise": 0}
    for target in TARGETS:
        found = quoted(target, figures)
        if found is None:
            missing += 1
            continue
        key, figure = found
        result = verdict(target, figure)
        counts[result] += 1
        bound = (f"{'≥' if target.op == '>=' else '≤'} "
                 + (k(target.bound) if target.bound >= 1e4 else f"{target.bound:g}"))
        what = target.what + (f" ({which_pass(key).replace('first read ', '')})"
                               if len(target.keys) > 1 and which_pass(key) else "")
        lines.append(f"| {what} | {figure.text()} | {figure.spread()} | {bound} | {result} |")
    lines += ["", f"{counts['met']} met, {counts['MISSED']} missed, {counts['within noise']} "
              f"within noise" + (f"; {missing} not measured in this run (their part did not "
                                 f"run or failed)." if missing else ".")]
    return lines


# ---------------------------------------------------------------------------
# The parts: each registers its figures and returns its section.

def native_section(native: dict, figures: Figures) -> list[str]:
    rows = {r["workload"]: r for r in native["rows"]}
    for name, r in rows.items():
        figures.add(f"native:{name}",
                    ratio_figure(r["corvane_rounds_ops_s"], r["rocksdb_rounds_ops_s"]))
    one, two = rows.get("unique put 4 KiB vs TransactionDB"), rows.get("unique put 4 KiB, 2 threads")
    if one and two:
        # Two rows of one run, minutes apart: a ratio of medians, no rounds.
        figures.add("native:threads", Figure(two["corvane_ops_s"] / one["corvane_ops_s"],
                                             rate=two["corvane_ops_s"]))
    bases = sorted({name.split(": ")[0] for name in rows if ": " in name},
                   key=lambda b: list(rows).index(b + NATIVE_PASSES["get_after_puts"]))
    peers = ("TransactionDB", "format floor", "DB::Put")
    lines = ["## Native: corvane against RocksDB", "",
             "`bench/corvane_bench.cc`; the last column's peer is DB::Put or as named.", "",
             "| workload | vs TransactionDB | vs the format floor | vs DB::Put or as named |",
             "|---|---:|---:|---:|"]
    table: dict[str, list[str]] = {}
    for name, r in rows.items():
        if ": " in name or name.startswith(("Sweep", "EvictLRU", "GetHealth")):
            continue
        subject, _, versus = name.partition(" vs ")
        versus = versus or r["peer"]
        column = peers.index(versus) if versus in peers else 2
        if column == 2 and versus != "DB::Put":
            subject = f"{subject} (vs {versus})"
        table.setdefault(subject, ["—"] * 3)[column] = cell(figures.get("native:" + name))
    lines += [f"| {subject} | " + " | ".join(cells) + " |" for subject, cells in table.items()]
    lines += ["", "| get | peer | " + " | ".join(label for _, label in PASSES) + " |",
              "|---|---|---:|---:|---:|"]
    for base in bases:
        subject, _, versus = base.partition(" vs ")
        peer = versus or rows[base + NATIVE_PASSES["get_warm"]]["peer"]
        lines.append(f"| {subject} | {peer} | " + " | ".join(
            cell(figures.get(f"native:{base}{suffix}")) for suffix in NATIVE_PASSES.values())
            + " |")
    return lines


def python_figures(python: dict, figures: Figures) -> None:
    for w in python["workloads"]:
        sides = w["sides"]

        def rates(side: str, phase: str) -> list[float]:
            return [r["ops"][phase] / r["seconds"][phase] for r in sides.get(side, [])
                    if phase in r["seconds"]]

        pairs = [("corvane", "rocksdict"), ("record floor", "rocksdict"), ("corvane", NOCACHE),
                 (BATCHES, "corvane")]
        phases = {p for runs in sides.values() for r in runs for p in r["seconds"]}
        for side, peer in pairs:
            if side in sides and peer in sides:
                for phase in sorted(phases):
                    a, b = rates(side, phase), rates(peer, phase)
                    if a and b:
                        figures.add(py(w["workload"], phase, side, peer), ratio_figure(a, b))


def python_section(python: dict, figures: Figures) -> list[str]:
    python_figures(python, figures)
    n = python["sizes"]
    lines = ["## Python: corvane against rocksdict, lmdb, diskcache and sqlite3", "",
             f"`bench/python/bench_python.py`, {python['rounds']} rounds: {n['unique']:,} "
             f"values, {n['gets']:,} warm gets; skewed: 90% of gets on 1% of keys; working set: "
             f"{n['working_set']:,} values, 4x the read cache of {n['read_cache'] / 2**20:g} MiB.",
             "", "| workload | sides | put | " + " | ".join(label for _, label in PASSES) + " |",
             "|---|---|---:|---:|---:|---:|"]
    rows = [("unique 1 KiB", "corvane", "rocksdict"),
            ("working set 4x read cache", "corvane", "rocksdict"),
            ("working set 4x read cache", "corvane", NOCACHE),
            ("files", "corvane", "rocksdict"), ("files", "record floor", "rocksdict"),
            ("near-duplicate documents", "corvane", "rocksdict"),
            ("64 KiB duplicate", "corvane", "rocksdict"),
            ("100 B batches", BATCHES, "corvane")]
    for workload, side, peer in rows:
        cells = [cell(figures.get(py(workload, p, side, peer)))
                 for p in ["put"] + [p for p, _ in PASSES]]
        if any(c != "—" for c in cells):
            sides = {BATCHES: "put_many, get_many", NOCACHE: "no read cache"}
            lines.append(f"| {workload} | {side} / {sides.get(peer, peer)} | ".replace(
                f"{BATCHES} / corvane", "1,000 a call / one call each") + " | ".join(cells) + " |")
    skewed = [figures.get(py("unique 1 KiB", p, "corvane")) for p in
              ("skewed_after_reopen", "skewed_warm")]
    if all(skewed):
        lines.append(f"| unique 1 KiB, skewed 90/1 | corvane / rocksdict | — | — | "
                     f"{cell(skewed[0])} | {cell(skewed[1])} |")
    lines += ["", *stores_table(python)]
    return lines


def stores_table(python: dict) -> list[str]:
    """The five stores side by side: put/s, get/s after a reopen, MB after close."""
    workloads = [w for w in python["workloads"] if "lmdb" in w["sides"]]
    if not workloads:
        return []
    lines = ["The five stores (get: after a reopen; MB: the directory after close):", "",
             "| store: put/s, get/s, MB | " + " | ".join(w["workload"] for w in workloads)
             + " |", "|---|" + "---:|" * len(workloads)]
    for store in ("corvane", "rocksdict", "lmdb", "diskcache", "sqlite3"):
        cells = []
        for w in workloads:
            runs = w["sides"].get(store, [])
            put = median([r["ops"]["put"] / r["seconds"]["put"] for r in runs])
            get = median([r["ops"]["get_after_reopen"] / r["seconds"]["get_after_reopen"]
                          for r in runs])
            mb = median([r["disk_bytes"] / 1e6 for r in runs])
            cells.append(f"{k(put)}, {k(get)}, {mb:.1f}")
        lines.append(f"| {store} | " + " | ".join(cells) + " |")
    return lines


def calls_section(calls: dict, figures: Figures) -> list[str]:
    rounds = calls["rounds"]
    lines = ["## corvane from Python against corvane in C++", "",
             f"`bench/python/bench_calls.py`: {len(rounds)} rounds of the same 100 B calls "
             "natively and from Python, in turns; added: the median difference per call.", "",
             "| call | ratio · Python | native ops/s | µs added per call |",
             "|---|---:|---:|---:|"]
    for call in ["put"] + [p for p, _ in PASSES]:
        python = [r["python"][call] for r in rounds]
        native = [r["native"][call] for r in rounds]
        figure = figures.add(f"calls:{call}", ratio_figure(python, native))
        added = [1e6 / p - 1e6 / n for p, n in zip(python, native)]
        label = dict(PASSES).get(call, "put")
        lines.append(f"| {'get, ' + label if call != 'put' else 'put'} | {cell(figure)} | "
                     f"{k(median(native))} | {cost_text(added)} |")
    return lines


def cost_text(added: list[float]) -> str:
    """A cost in µs, or "within noise" where the rounds do not show it above zero."""
    if not added or median(added) <= 0 or (len(added) > 1 and min(added) <= 0):
        return "within noise"
    return f"{median(added):.2f}"


def iteration_item(it: dict, figures: Figures) -> str:
    shown = {"list_keys": "`list_keys()`", "keys": "`keys()`", "keys:raw": "`keys(raw=True)`",
             "items": "`items()`", "values": "`values()`"}
    parts = []
    for r in it["results"]:
        figure = figures.add(f"iteration:{r['how']}", Figure(r["count"] / r["seconds"],
                                                             unit=" keys/s"))
        parts.append(f"{shown.get(r['how'], r['how'])} {k(figure.value)}")
    peak = max(r["python_peak"] for r in it["results"] if r["how"] != "list_keys")
    return (f"**Iterating from Python** (`bench/python/bench_iteration.py`, {it['keys']:,} keys, "
            f"fastest of {it['rounds']}), keys/s: " + ", ".join(parts)
            + f"; Python objects held at once by a lazy read: at most {peak / 2**20:,.2f} MiB.")

def observability_item(obs: dict, figures: Figures) -> str:
    parts = [f"{mode} {obs[mode]['puts_per_second']:,.0f} puts/s, "
             f"{share_text(obs[mode]['cost'])} wall, {share_text(obs[mode]['cpu_cost'])} CPU"
             for mode in ("metrics", "traces", "both") if obs.get(mode)]
    return ("**Cost of recording metrics and spans** (`bench/python/bench_observability.py`, "
            "100 B puts against recording nothing, best round): " + "; ".join(parts) + ".")

def share_text(cost: float) -> str:
    """A relative cost, or "within noise" where the measurement shows none."""
    return f"{100 * cost:.1f} %" if cost > 0 else "within noise"


def cache_item(cache: dict, figures: Figures) -> str:
    parts = [f"{name} {c['sets_per_s']:,.0f} sets/s, {c['gets_per_s']:,.0f} gets/s, "
             f"{c['bytes_held'] / cache['limit']:.2f} of the limit held"
             for name, c in cache["caches"].items()]
    return (f"**corvane.Cache** (`bench/python/cache_bench.py`, {cache['n']:,} sets of "
            f"{cache['value_bytes']:,} B under a limit of {cache['limit']:,} B, medians of "
            f"{cache['rounds']}): " + "; ".join(parts) + ".")

def cutter_item(cutter: dict, figures: Figures) -> str:
    cpu = figures.add("cutter:cpu", Figure(cutter["cpu_gb_s"], unit=" GB/s"))
    return (f"**Chunk cutter** (`bench/chunk_cutter_bench.cc`, {cutter['mib']} MiB, "
            f"{cutter['avg_bytes']:,} B average, mean cut {cutter['mean_chunk_bytes']:,} B, "
            f"median of {cutter['rounds']}): {cpu.text()} by thread CPU, "
            f"{cutter['wall_gb_s']:.2f} GB/s by the clock.")

def scale_section(scale: dict, figures: Figures) -> list[str]:
    small, large = (str(c) for c in (scale["counts"][0], scale["counts"][-1]))
    runs = scale["runs"]
    big = runs[large]
    figures.add("scale:put:batches/loop",
                Figure(big[BATCHES]["puts_per_s"] / big["corvane"]["puts_per_s"]))
    for measure in ("put", "get"):
        figures.add(f"scale:{measure}:corvane/rocksdict",
                    Figure(big["corvane"][f"{measure}s_per_s"] / big["rocksdict"][f"{measure}s_per_s"]))
    figures.add("scale:memory:corvane/rocksdict",
                Figure(big["corvane"]["peak_rss_bytes"] / big["rocksdict"]["peak_rss_bytes"]))
    lines = ["## Growth of the store", "",
             f"`bench/python/bench_scale.py`: {int(small):,}, then {int(large):,} unique 100 B "
             f"values in key order, {scale['gets']:,} uniform gets after a reopen. Rates at the "
             "larger size; slowdown: smaller size's rate over larger's.", "",
             "| side | puts/s | slowdown | gets/s | slowdown | peak MB | disk MB |",
             "|---|---:|---:|---:|---:|---:|---:|"]
    for side in [s for s in ("corvane", BATCHES, "rocksdict") if s in big]:
        r = big[side]
        cells = []
        for measure in ("puts", "gets"):
            growth = Figure(runs[small][side][f"{measure}_per_s"] / r[f"{measure}_per_s"])
            if side != "rocksdict":
                figures.add(f"scale:growth:{side}:{measure}", growth)
            cells += [k(r[f"{measure}_per_s"]), growth.text()]
        cells += [f"{r['peak_rss_bytes'] / 1e6:,.0f}", f"{r['disk_bytes'] / 1e6:,.0f}"]
        lines.append(f"| {side} | " + " | ".join(cells) + " |")
    return lines


def memory_item(mem: dict, figures: Figures) -> str:
    size = mem["size"]
    figures.add("memory:put", Figure(mem["put"] / size, unit="x"))
    columns = [("corvane", mem), ("corvane through the memtable", mem.get("through_memtable")),
               ("rocksdict", mem.get("rocksdict"))]
    parts = [f"{name} {c['put'] / size:.2f}x after the put, "
             f"{c['flushed_and_closed'] / size:.2f}x after flush and close"
             for name, c in columns if c]
    return (f"**Peak memory of one {size / 2**20:,.0f} MiB put** "
            "(`bench/python/put_peak_memory.py`, peak resident set × the value; "
            f"{mem['value_made'] / size:.2f}x once the value is made): " + "; ".join(parts) + ".")

def disk_section(disk: dict, figures: Figures) -> list[str]:
    by_key = {w["key"]: w["stores"] for w in disk["workloads"]}
    for key, peer in (("generated", None), ("files", "rocksdict"), ("unique", "rocksdict")):
        stores = by_key.get(key)
        if stores:
            base = (stores[peer]["after_reopen"] if peer else
                    min(s["after_reopen"] for n, s in stores.items() if n != "corvane"))
            figures.add(f"disk:{key}", Figure(stores["corvane"]["after_reopen"] / base))
    corvane = disk["overwrite"].get("corvane")
    if corvane:
        figures.add("disk:overwrite peak", Figure(corvane["peak_bytes"] / 1e6, unit=" MB"))
    big = disk["open_big"].get("corvane")
    if big and big["disk_bytes"] >= 0.9e9:  # the target speaks of 1 GB
        figures.add("disk:open big", Figure(big["open_close_s"], unit=" s"))
    short = {"unique": "unique 1 KiB", "files": "files", "generated": "near-duplicate documents"}
    names = [short.get(w["key"], w["key"]) for w in disk["workloads"]]
    lines = ["## Disk", "",
             "`bench/python/bench_disk.py`: the directory after write, close, reopen, close; "
             f"a writer overwriting 5 keys with 1 MB values {disk['overwrites']:,} times (peak); "
             "open + close of a store of 1 MB values (best of 3).", "",
             "| store: MB after reopen | " + " | ".join(names) + " | writer's peak MB | open + close |",
             "|---|" + "---:|" * (len(names) + 2)]
    for store in disk["workloads"][0]["stores"]:
        cells = [f"{w['stores'][store]['after_reopen'] / 1e6:.1f}" for w in disk["workloads"]]
        o, b = disk["overwrite"].get(store), disk["open_big"].get(store)
        cells += [f"{o['peak_bytes'] / 1e6:.0f}" if o else "—",
                  f"{b['open_close_s']:.3f} s ({b['disk_bytes'] / 1e9:.2f} GB)" if b else "—"]
        lines.append(f"| {store} | " + " | ".join(cells) + " |")
    return lines


def server_section(server: dict, figures: Figures) -> list[str]:
    lines = ["## Server: corvane-server against redis-server", "",
             f"`bench/server/bench_server.py`: `redis-benchmark -n {server.get('requests', 0):,} "
             "-c 50 -P 16` (Redis without persistence, corvane with its log unsynced; random "
             "keys: `-r 100000`).", "",
             "| values | keys | SET | GET | MSET |", "|---|---|---:|---:|---:|"]
    for row in server["protocol"]:
        cells = []
        for command in ("SET", "GET", "MSET"):
            c, r = row["corvane"].get(command), row["redis"].get(command)
            if c and r:
                f = figures.add(f"server:{row['size']}:{row['random_keys']}:{command}",
                                Figure(c / r, rate=c))
                cells.append(cell(f))
            else:
                cells.append("—")
        keys = "random" if row["random_keys"] else "one key"
        lines.append(f"| {row['size']:,} B | {keys} | " + " | ".join(cells) + " |")
    return lines


def corpus_item(server: dict, figures: Figures) -> str | None:
    corpus = server.get("corpus")
    if not corpus:
        return None
    parts = [f"{name} {s['put_s']:.1f} s to put, {s['get_s']:.1f} s to get, "
             f"{s['peak_rss_kib'] / 1024:.0f} MB peak memory, {s['disk_bytes'] / 1e6:.1f} MB disk"
             for name, s in corpus["servers"].items()]
    return (f"**A corpus through the server** ({corpus['files']:,} files of {corpus['corpus']}, "
            f"{corpus['bytes'] / 1e6:.1f} MB, {corpus['unique_bytes'] / 1e6:.1f} MB distinct, "
            "redis-py pipelines of 100 SETs, then MGETs of 100): " + "; ".join(parts) + ".")


def passes_item(native: dict, figures: Figures) -> str | None:
    """Sweep, EvictLRU and GetHealth against an iterator scan of the same objects."""
    sizes = sorted({int(r["workload"].rsplit(", ", 1)[1].split()[0]) for r in native["rows"]
                    if r["workload"].startswith(("Sweep", "EvictLRU", "GetHealth"))})
    if not sizes:
        return None
    parts = [f"{op} " + ", ".join(cell(figures.get(f"native:{op}, {n} objects")) for n in sizes)
             for op in ("Sweep", "EvictLRU", "GetHealth")]
    return ("**Passes over all objects** against an iterator scan of them "
            f"(`bench/corvane_bench.cc`, {' and '.join(f'{n:,}' for n in sizes)} objects): "
            + "; ".join(parts) + ".")


def client_item(client: dict, figures: Figures) -> str:
    parts = []
    for op in ("put", "get"):
        r = client[op]
        figure = figures.add(f"client:{op}", Figure(r["ratio"]))
        parts.append(f"{op} {r['corvane_us']:.1f} µs against {r['redis_py_us']:.1f} µs "
                     f"({figure.text()})")
    return ("**corvane.connect against redis-py**, one call at a time on a Unix socket "
            "(`bench/server/bench_client.py`, redis-py's time over corvane's): "
            + "; ".join(parts) + ".")


def shared_item(shared: dict, figures: Figures) -> str:
    figure = figures.add("shared:memoize", Figure(shared["ratio"]))
    return ("**Four worker processes memoizing** through one cache "
            "(`bench/python/bench_shared_cache.py`): `corvane.Cache(path, shared=True)` "
            f"{shared['corvane_calls_per_s']:,.0f} calls/s, diskcache "
            f"{shared['diskcache_calls_per_s']:,.0f} calls/s ({figure.text()}).")


def processes_item(proc: dict, figures: Figures) -> str:
    labels = {"read": "corvane \"read\"", "follow": "corvane \"follow\"",
              "rocksdict": "rocksdict read-only"}
    catch_up = {"follow": "corvane", "rocksdict": "rocksdict"}
    parts = []
    for mode, f in proc["reads"].items():
        busy, alone = f["with_writer"], f["alone"]
        latency = proc["catch_up"].get(catch_up.get(mode, ""))
        parts.append(f"{labels.get(mode, mode)} {busy['gets_per_s_total']:,.0f} gets/s beside a "
                     f"writer ({busy['writer_puts_per_s']:,.0f} puts/s), "
                     f"{alone['gets_per_s_total']:,.0f} alone"
                     + (f", catch-up {latency['catch_up_median_us']:,.0f} µs" if latency else ""))
    return (f"**Readers in other processes** (`bench/python/bench_processes.py`, 2 readers of "
            f"{proc['keys']:,} keys for {proc['seconds']:g} s): " + "; ".join(parts) + ".")

def builds_section(builds: dict) -> list[str]:
    """One line per row, corvane's and plain RocksDB's ratio side by side."""
    lines = ["## The bundled RocksDB against Debian's", "",
             f"`scripts/bench_rocksdb.sh`: the same code on the bundled RocksDB "
             f"{builds.get('bundled', '')} and Debian's {builds.get('debian', '')}, "
             f"{builds['rounds']} alternating rounds; cells: bundled / Debian · bundled's ops/s.",
             ""]
    table: dict[str, dict[str, str]] = {}
    for r in builds["native"] + builds["python"]:
        table.setdefault(r["row"], {})[r["measure"]] = (f"{r['ratio']:.2f} · "
                                                        f"{k(r['bundled_ops_s'])}")
    columns = list(dict.fromkeys(m for cells in table.values() for m in cells))
    lines += ["| row | " + " | ".join(columns) + " |", "|---|" + "---:|" * len(columns)]
    for row, cells in table.items():
        lines.append(f"| {row} | " + " | ".join(cells.get(c, "—") for c in columns) + " |")
    return lines


# ---------------------------------------------------------------------------
# Header, method, chart.

def minutes(seconds: float) -> str:
    return f"{seconds / 60:.0f} min" if seconds >= 60 else f"{seconds:.0f} s"


def header(run: dict, results: dict) -> list[str]:
    cores = run["machine"]["cores"] or 1
    load = run["load"]
    busy = load["before"] >= 1.0 or (load["median"] or 0) > cores
    failed = [p["name"] for p in run["parts"] if p["status"] != 0]
    missing = [p for p in PART_FILES if p not in results]
    warnings = []
    if run["mode"] == "quick":
        warnings.append("QUICK RUN: small counts and few rounds, to check the benchmarks end to "
                        "end; its figures are not results.")
    if busy:
        warnings.append(f"BUSY MACHINE: load average {load['before']:.1f} before the run; "
                        "other work shared the cores, so figures vary by tens of per cent.")
    if missing:
        warnings.append("Parts without results: " + ", ".join(missing)
                        + (f" (failed: {', '.join(failed)})" if failed else "") + ".")
    when = datetime.datetime.fromtimestamp(run["started"]).strftime("%Y-%m-%d %H:%M")
    during = (f", during it median {load['median']:.1f} and at most {load['max']:.1f}"
              if load["median"] is not None else "")
    lines = ["# Benchmarks", ""]
    lines += [f"> **{w}**" for w in warnings] + ([""] if warnings else [])
    lines += [f"Run {run['id']} ({run['mode']}), started {when}, "
              f"{minutes(run['ended'] - run['started'])}: "
              + ", ".join(f"{p['name']} {minutes(p['seconds'])}" for p in run["parts"]) + ".",
              f"Load average (1 min, {cores} cores) before the run {load['before']:.1f}{during}.",
              "Generated whole by `scripts/benchmarks.sh` from one results file: do not edit. "
              f"Profiles, bounds and history: [{NOTES}]({NOTES}).", ""]
    return lines


def machine_section(run: dict) -> list[str]:
    m = run["machine"]
    return [f"- {m['cpu']}, {m['cores']} cores, {m['memory_gib']} GiB; kernel {m['kernel']}; "
            f"{m['compiler']}; Python {m['python']}; OpenSSL {m['openssl']}",
            f"- RocksDB {m.get('bundled_rocksdb') or '?'} (bundled release build); Debian's "
            f"librocksdb {m['debian_rocksdb'] or 'not installed'}; commit {run['commit']}"
            + (" with uncommitted changes" if run["dirty"] else "")]


def method_section(results: dict) -> list[str]:
    native = results.get("native", {}).get("rows", [])
    rounds = max((len(r["corvane_rounds_ops_s"]) for r in native), default=0)
    return ["## Method", "",
            "corvane and a peer do the same work in alternating rounds, each on a fresh "
            "database; a cell is the median per-round ratio corvane / peer (above 1 corvane is "
            "faster; for bytes, memory and seconds below 1 is better) · corvane's median rate. "
            f"Native rows: up to {rounds} rounds against RocksDB of the same build and table "
            "options, no side syncing per write. Python rows: each side of each round in a fresh "
            "process. Gets: every key once after the puts, once after a reopen, then warm. "
            "\"Within noise\": the bound lies inside the rounds' range.", ""]


def chart(figures: Figures, run: dict, path: str) -> bool:
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        import matplotlib.ticker
    except ImportError:
        return False
    bars = []
    for target in TARGETS:
        found = quoted(target, figures)
        if found and not found[1].unit:
            bars.append((target, found[1]))
    if not bars:
        return False
    colors = {"met": "tab:green", "MISSED": "tab:red", "within noise": "tab:grey"}
    fig, ax = plt.subplots(figsize=(11, 0.3 * len(bars) + 1.4))
    y = list(range(len(bars)))[::-1]
    values = [f.value for _, f in bars]
    ax.barh(y, values, color=[colors[verdict(t, f)] for t, f in bars])
    for yi, (target, figure) in zip(y, bars):
        ax.plot([target.bound] * 2, [yi - 0.4, yi + 0.4], color="black", linewidth=1.5)
        if len(figure.rounds) >= 2:
            ax.plot([min(figure.rounds), max(figure.rounds)], [yi, yi], color="black",
                    linewidth=0.8)
    ax.axvline(1.0, color="grey", linestyle=":", linewidth=1)
    ax.set_yticks(y)
    ax.set_yticklabels([t.what for t, _ in bars], fontsize=7)
    ax.set_xscale("log")
    low = min(values + [t.bound for t, _ in bars]) / 1.5
    high = max(values + [t.bound for t, _ in bars]) * 1.5
    ticks = [t for t in (0.1, 0.2, 0.3, 0.5, 0.7, 1, 1.5, 2, 3, 5, 10) if low <= t <= high]
    ax.set_xticks(ticks)
    ax.set_xticklabels([f"{t:g}" for t in ticks])
    ax.xaxis.set_minor_formatter(matplotlib.ticker.NullFormatter())
    ax.set_xlabel("quoted ratio (log scale); black tick: the bound; line: the rounds' range; "
                  "green met, red missed, grey within noise")
    ax.set_title(f"corvane's targets, run {run['id']} ({run['mode']})", fontsize=9)
    fig.tight_layout()
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    fig.savefig(path, dpi=110, bbox_inches="tight")
    return True


def report(data: dict, out: str, chart_path: str | None) -> list[str]:
    """The report's lines, and the chart at `chart_path` (none without one)."""
    run, results = data["run"], data["results"]
    figures = Figures()
    body: list[str] = []
    sections = [("native", native_section), ("python", python_section),
                ("calls", calls_section), ("scale", scale_section),
                ("disk", disk_section), ("server", server_section)]
    for part, make in sections:
        if part in results:
            body += ["", *make(results[part], figures)]
    items = [("native", passes_item), ("server", corpus_item), ("iteration", iteration_item), ("memory", memory_item), ("cutter", cutter_item),
             ("observability", observability_item), ("cache", cache_item),
             ("client", client_item), ("shared", shared_item), ("processes", processes_item)]
    others = [item for part, make_item in items if part in results
              for item in [make_item(results[part], figures)] if item]
    if others:
        body += ["", "## Other measurements", "", *("- " + item for item in others)]
    if "builds" in results:
        body += ["", *builds_section(results["builds"])]
    lines = [*header(run, results), *machine_section(run), "", *method_section(results),
             *targets_section(figures), ""]
    if chart_path and chart(figures, run, chart_path):
        link = os.path.relpath(chart_path, os.path.dirname(os.path.abspath(out)) or ".")
        lines += [f"Chart of the targets: `{link}` (written by the same run, not committed).",
                  ""]
    return lines + body[1:]


def wrapped(lines: list[str], width: int = 116) -> list[str]:
    """Prose broken into lines of at most `width` characters; tables,
    headings and images as they are."""
    out = []
    for line in lines:
        if not line or line.startswith(("|", "#", "![")):
            out.append(line)
        elif line.startswith("> "):
            out += textwrap.wrap(line[2:], width - 2, initial_indent="> ",
                                 subsequent_indent="> ", break_on_hyphens=False)
        else:
            out += textwrap.wrap(line, width, subsequent_indent="  " if line.startswith("- ")
                                 else "", break_on_hyphens=False)
    return out


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--results", default="build/bench/results.json")
    parser.add_argument("--out", default="BENCHMARKS.md")
    parser.add_argument("--chart", default="bench/ratios.png")
    args = parser.parse_args()
    with open(args.results) as f:
        data = json.load(f)
    lines = wrapped(report(data, args.out, os.path.abspath(args.chart)))
    with open(args.out, "w") as f:
        f.write("\n".join(lines).rstrip("\n") + "\n")
    print(f"wrote {args.out} ({len(lines)} lines)")


if __name__ == "__main__":
    main()
