"""The benchmark report generator (bench/report.py, bench/results.py).

The report is written whole from one results file; these tests hold the
properties that make it trustworthy: one figure per name, no negative
cost, a verdict that says "within noise" where the rounds disagree, the
lowest pass quoted for a target on gets, a header that says when a run
was quick or the machine busy, and no part of another run collected.
"""

from __future__ import annotations

import json
import os
import sys
import time

import pytest

BENCH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench")
sys.path.insert(0, BENCH)

import report  # noqa: E402
import results  # noqa: E402


def native_row(name: str, corvane: list[float], peer: list[float]) -> dict:
    return {"workload": name, "peer": "DB::Get", "corvane_ops_s": sorted(corvane)[1],
            "rocksdb_ops_s": sorted(peer)[1], "corvane_rounds_ops_s": corvane,
            "rocksdb_rounds_ops_s": peer}


def run_data(mode: str = "full", load_before: float = 0.1) -> dict:
    base = "get 100 B vs DB::Get"
    now = time.time()
    return {
        "run": {"id": "test", "mode": mode, "started": now - 60, "ended": now,
                "commit": "abc", "dirty": False,
                "machine": {"cpu": "cpu", "cores": 2, "memory_gib": 24, "kernel": "k",
                            "compiler": "gcc", "python": "3", "openssl": "3",
                            "debian_rocksdb": "", "bundled_rocksdb": "9"},
                "parts": [{"name": "native", "seconds": 30, "status": 0},
                          {"name": "calls", "seconds": 30, "status": 0}],
                "load": {"before": load_before, "samples": 4, "median": 1.0, "max": 1.5}},
        "results": {
            "native": {"rows": [
                native_row(base + ": first read after the puts", [100, 110, 90], [300] * 3),
                native_row(base + ": first read after a reopen", [60, 70, 65], [300] * 3),
                native_row(base + ": warm", [290, 300, 310], [300] * 3)]},
            # Python as fast as native within noise: one round each way.
            "calls": {"rounds": [
                {"native": {"put": 100, "get_after_puts": 100, "get_after_reopen": 100,
                            "get_warm": 100},
                 "python": {"put": 105, "get_after_puts": 90, "get_after_reopen": 90,
                            "get_warm": 80}},
                {"native": {"put": 100, "get_after_puts": 100, "get_after_reopen": 100,
                            "get_warm": 100},
                 "python": {"put": 95, "get_after_puts": 80, "get_after_reopen": 80,
                            "get_warm": 80}}]}}}


def write_report(tmp_path, data: dict) -> list[str]:
    return report.wrapped(report.report(data, str(tmp_path / "BENCHMARKS.md"), None))


def test_report_quotes_lowest_pass_and_never_a_negative_cost(tmp_path):
    lines = write_report(tmp_path, run_data())
    text = "\n".join(lines)
    assert max(len(line) for line in lines) <= 120
    # The get target quotes its lowest pass, the first read after a reopen.
    row = next(line for line in lines if line.startswith("| get 100 B vs DB::Get ("))
    assert "after a reopen" in row and "| 0.22 |" in row and "MISSED" in row
    # The put is faster in one round and slower in the other: no cost.
    put = next(line for line in lines if line.startswith("| put |"))
    assert put.endswith("| within noise |")
    assert "-" not in put.split("|")[-2]
    assert "Parts without results" in text  # the parts this run did not make


@pytest.mark.parametrize("mode,load,warnings", [
    ("full", 0.1, []),
    ("quick", 0.1, ["QUICK RUN"]),
    ("full", 6.0, ["BUSY MACHINE"]),
    ("quick", 6.0, ["QUICK RUN", "BUSY MACHINE"]),
])
def test_header_says_quick_and_busy(tmp_path, mode, load, warnings):
    text = "\n".join(write_report(tmp_path, run_data(mode, load)))
    for word in ("QUICK RUN", "BUSY MACHINE"):
        assert (word in text) == (word in warnings)
    assert f"({mode})" in text and f"before the run {load:.1f}" in text


def test_a_figure_has_one_source():
    figures = report.Figures()
    figures.add("native:x", report.Figure(1.0))
    with pytest.raises(ValueError, match="second figure"):
        figures.add("native:x", report.Figure(0.5))


@pytest.mark.parametrize("op,rounds,expected", [
    (">=", [0.6, 0.7, 0.8], "met"),
    (">=", [0.3, 0.4, 0.45], "MISSED"),
    (">=", [0.4, 0.5, 0.6], "within noise"),
    ("<=", [0.3, 0.4, 0.45], "met"),
    ("<=", [0.6, 0.7, 0.8], "MISSED"),
    (">=", [], "met"),  # one figure, no rounds: by its value (0.55)
])
def test_verdict(op, rounds, expected):
    target = report.Target("t", ["k"], op, 0.5)
    assert report.verdict(target, report.Figure(0.55, rounds)) == expected


@pytest.mark.parametrize("added,expected", [
    ([0.5, 0.7, 0.6], "0.60"),
    ([-0.2, 0.4, 0.3], "within noise"),
    ([-1.0, -0.8, -1.2], "within noise"),
    ([], "within noise"),
])
def test_cost_is_never_negative(added, expected):
    assert report.cost_text(added) == expected


def test_collect_refuses_a_part_of_another_run(tmp_path):
    run_dir = tmp_path / "run"
    results.start(str(run_dir), "quick")
    native = run_dir / "native.json"
    native.write_text(json.dumps({"rows": []}))
    out = tmp_path / "results.json"
    results.collect(str(run_dir), str(out))
    assert json.loads(out.read_text())["results"] == {"native": {"rows": []}}
    old = json.loads((run_dir / "run.json").read_text())["started"] - 3600
    os.utime(native, (old, old))
    with pytest.raises(SystemExit, match="older than the run"):
        results.collect(str(run_dir), str(out))
