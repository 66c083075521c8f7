"""One name, one meaning: every surface that prints the store's figures
(Python's dicts, the command line's --json and text, the server's INFO and
CORVANE.* replies through a real redis client, the Prometheus collector)
prints each figure of the store's table under its name, with the same
value, on one small store; the manual's table says what the store's does.
Also the read cache's own figures, reported apart from the block cache's."""

from __future__ import annotations

import json
import pathlib
import re
import subprocess
import sys
import time
from typing import Any

import pytest

import corvane
from corvane._figures import FIGURES, in_group

DOCS = pathlib.Path(__file__).resolve().parents[2] / "docs" / "figures.rst"

# What the walk counts: the same on every surface, whoever reads the store.
# The files (a new log and info log at each open), the estimates and the
# running total (0 after an open) belong to the process that reads them.
WALKED = [f.name for f in FIGURES if f.groups != ("estimate",) and f.name not in (
    "table_bytes", "wal_bytes", "disk_bytes", "report_age_s",
    "oldest_object_age_s", "newest_access_age_s")]


@pytest.fixture(scope="module")
def small_store(tmp_path_factory: pytest.TempPathFactory) -> pathlib.Path:
    """Three keys of one value, one of another, an orphan and a dangling key."""
    db = tmp_path_factory.mktemp("figures") / "store"
    with corvane.open(db, enable_gc=False) as store:
        store.put("gone", "evicted soon")  # the least recently used
        time.sleep(0.01)
        for key in ("a", "b", "c"):
            store.put(key, "shared value")
        store.put("d", "own")
        store.put("orphan", "left alone")
        store.delete("orphan")
        store.recount_total_bytes()
        store.evict_lru(store.total_bytes - len("evicted soon"))
    return db


@pytest.fixture(scope="module")
def python_figures(small_store: pathlib.Path) -> dict[str, dict[str, Any]]:
    with corvane.open(small_store, mode="read") as store:
        return {"report": store.report(), "health": store.get_health(),
                "space": store.space_usage()}


def cli_json(db: pathlib.Path, command: str) -> dict[str, Any]:
    result = subprocess.run([sys.executable, "-m", "corvane", "--db", str(db), command,
                             "--json"], capture_output=True, timeout=120, check=True)
    return json.loads(result.stdout)


def test_the_small_store_has_a_figure_of_every_kind(
        python_figures: dict[str, dict[str, Any]]) -> None:
    report = python_figures["report"]
    assert (report["total_keys"], report["live_keys"], report["dangling_keys"]) == (5, 4, 1)
    assert (report["total_objects"], report["orphaned_objects"]) == (3, 1)
    assert report["total_bytes"] == len("shared value") + len("own") + len("left alone")
    assert report["logical_bytes"] == 3 * len("shared value") + len("own")
    assert report["dedup_ratio"] == pytest.approx(5 / 3)  # keys per object
    assert report["logical_to_total_ratio"] == pytest.approx(39 / 25)
    assert report["disk_bytes"] > report["table_bytes"] + report["wal_bytes"] > 0


def test_python_dicts_use_the_table(python_figures: dict[str, dict[str, Any]]) -> None:
    report = python_figures["report"]
    assert list(report) == [f.name for f in FIGURES]
    # get_health() keeps its keys and their order; each is the table's.
    assert list(python_figures["health"]) == [f.name for f in in_group("health")]
    assert list(python_figures["space"]) == [f.name for f in in_group("space")]
    for name in WALKED:
        for dict_name in ("health", "space"):
            if name in python_figures[dict_name]:
                assert python_figures[dict_name][name] == report[name], (dict_name, name)
    for figure in FIGURES:
        assert isinstance(report[figure.name], float if figure.is_ratio else int)


def test_command_line_uses_the_table(small_store: pathlib.Path,
                                     python_figures: dict[str, dict[str, Any]]) -> None:
    report = python_figures["report"]
    health = cli_json(small_store, "health")
    stats = cli_json(small_store, "stats")
    shown = [f.name for f in FIGURES if {"health", "space"} & set(f.groups)]
    assert list(health) == shown
    assert list(stats) == shown + [f.name for f in in_group("estimate")]
    for name in WALKED:
        if name in health:
            assert health[name] == report[name] == stats[name], name
    text = subprocess.run([sys.executable, "-m", "corvane", "--db", str(small_store),
                           "health"], capture_output=True, text=True, timeout=120,
                          check=True).stdout
    for name in shown:
        assert re.search(rf"^\s*{name.replace('_', ' ')}\s", text, re.M), name


def test_server_uses_the_table(small_store: pathlib.Path,
                               python_figures: dict[str, dict[str, Any]]) -> None:
    from server_support import running_server

    report = python_figures["report"]
    with running_server(small_store) as server:
        client = server.client(protocol=3)
        health = {k.decode(): v for k, v in client.execute_command("CORVANE.HEALTH").items()}
        space = {k.decode(): v for k, v in client.execute_command("CORVANE.SPACE").items()}
        info = client.info("all")
        default_info = client.info()
        client.close()
    assert list(health) == [f.name for f in in_group("health")]
    assert list(space) == [f.name for f in FIGURES
                           if {"space", "estimate"} & set(f.groups)]
    for name in WALKED:
        for surface in (health, space, info):
            if name in surface:
                # INFO prints ratios with four decimals.
                assert surface[name] == pytest.approx(report[name], abs=1e-4), name
    # The server counted the stored bytes when it opened the store.
    assert space["running_total_bytes"] == report["total_bytes"]
    # The default sections walk nothing: the gauges of the last report.
    for figure in in_group("gauge"):
        assert figure.name in default_info, figure.name
    assert "dedup_ratio" not in default_info and "live_keys" not in default_info
    assert default_info["total_keys"] == report["total_keys"]
    assert default_info["read_cache_capacity_bytes"] > 0


def test_prometheus_collector_uses_the_table(
        small_store: pathlib.Path, python_figures: dict[str, dict[str, Any]]) -> None:
    prometheus_client = pytest.importorskip("prometheus_client")
    from prometheus_client.parser import text_string_to_metric_families

    from corvane.prometheus import StoreCollector

    report = python_figures["report"]
    with corvane.open(small_store, mode="read", metrics=True) as store:
        assert store.last_report() is None
        registry = prometheus_client.CollectorRegistry()
        registry.register(StoreCollector(store))  # makes the first report
        text = prometheus_client.generate_latest(registry).decode()
    gauges = {sample.name: sample.value
              for family in text_string_to_metric_families(text)
              for sample in family.samples}
    for figure in in_group("gauge"):
        assert f"corvane_store_{figure.name}" in gauges, figure.name
        if figure.name in WALKED:
            assert gauges[f"corvane_store_{figure.name}"] == report[figure.name]


def test_the_manual_lists_the_table() -> None:
    rows = re.findall(r"\* - ``(\w+)``\n\s+- ([\w, ]+)\n\s+- (.+)", DOCS.read_text())
    listed = {name: (tuple(groups.split(", ")), meaning) for name, groups, meaning in rows}
    assert listed == {f.name: (f.groups, f.meaning) for f in FIGURES}


def test_last_report_is_kept_and_ages(tmp_path: pathlib.Path) -> None:
    with corvane.open(tmp_path / "db") as store:
        assert store.last_report() is None
        store.put("k", "v")
        health = store.get_health()
        last = store.last_report()
        assert last is not None and last["report_age_s"] == 0
        assert {name: last[name] for name in health} == health
        store.put("j", "w")
        assert store.last_report()["total_keys"] == 1  # as of the report
        assert store.space_usage()["total_keys"] == 2
        assert store.last_report()["total_keys"] == 2
        store.close()
        with pytest.raises(ValueError, match="Store is closed"):
            store.last_report()


def test_read_cache_figures_move_with_hits_and_misses(
        tmp_path: pathlib.Path) -> None:
    with corvane.open(tmp_path / "db") as store:
        store.put("k", "value")
    # Opened again: the put left the key's id in the first handle's cache.
    with corvane.open(tmp_path / "db", metrics=True) as store:
        start = store.metrics()["gauges"]
        assert start["corvane.read_cache.capacity_bytes"] == corvane.Options().read_cache_bytes
        store.get("k")  # two misses: the key's id, then the value
        store.get("k")  # two hits
        store.get("missing", None)  # one miss
        gauges = store.metrics()["gauges"]
        assert gauges["corvane.read_cache.hits"] - start["corvane.read_cache.hits"] == 2
        assert gauges["corvane.read_cache.misses"] - start["corvane.read_cache.misses"] == 3
        assert gauges["corvane.read_cache.bytes_held"] > start["corvane.read_cache.bytes_held"]
