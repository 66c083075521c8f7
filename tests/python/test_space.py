"""Space usage and dangling keys: Store.space_usage() against a model of
keys and values through puts, overwrites, deletes, eviction and sweep;
remove_dangling_keys() racing puts that reuse its keys; the command line's
`health`, `ls --live`, `count --live` and `sweep --keys`."""

from __future__ import annotations

import json
import pathlib
import subprocess
import sys
import threading
import time
from collections.abc import Callable

import pytest

import corvane

CLI = [sys.executable, "-m", "corvane"]


def expected_usage(keys: dict[str, bytes], gone: set[bytes], orphans: set[bytes]) -> dict[str, float]:
    live = {k: v for k, v in keys.items() if v not in gone}
    stored = set(live.values()) | orphans
    logical = sum(len(v) for v in live.values())
    stored_bytes = sum(len(v) for v in stored)
    return {
        "total_keys": len(keys),
        "live_keys": len(live),
        "dangling_keys": len(keys) - len(live),
        "logical_bytes": logical,
        "total_bytes": stored_bytes,
        "bytes_saved": max(logical - stored_bytes, 0),
        "logical_to_total_ratio": logical / stored_bytes if stored_bytes else 0.0,
        "total_objects": len(stored),
        "orphaned_objects": len(orphans),
    }


def test_space_usage_follows_the_model(open_store: Callable[..., corvane.Store]) -> None:
    store = open_store(enable_gc=False)
    keys: dict[str, bytes] = {}
    gone: set[bytes] = set()
    orphans: set[bytes] = set()

    def check(step: str) -> None:
        usage = store.space_usage()
        expected = expected_usage(keys, gone, orphans)
        assert {name: usage[name] for name in expected} == pytest.approx(expected), step
        assert usage["disk_bytes"] > usage["table_bytes"] + usage["wal_bytes"]
        health = store.get_health()
        # The specified statistics keep their meaning beside the new figures.
        assert health["total_keys"] == usage["total_keys"]
        assert health["total_bytes"] == usage["total_bytes"]
        assert health["dedup_ratio"] == (
            pytest.approx(usage["total_keys"] / usage["total_objects"])
            if usage["total_objects"] else 0.0)

    check("empty")
    page = b"p" * 4096
    for i in range(10):
        store.put(f"page-{i}", page)
        keys[f"page-{i}"] = page
    store.put("note", b"n" * 100)
    keys["note"] = b"n" * 100
    check("puts")
    store.put("page-9", b"n" * 100)
    keys["page-9"] = b"n" * 100
    check("overwrite")
    store.put("once", b"o" * 10)
    store.delete("once")
    orphans.add(b"o" * 10)
    store.delete("page-8")
    del keys["page-8"]
    check("deletes")
    assert store.sweep() == 1
    orphans.clear()
    check("sweep")
    time.sleep(0.01)
    store.get("note")  # the most recently used: eviction keeps it
    store.recount_total_bytes()
    assert store.evict_lru(200) == 1
    gone.add(page)
    check("eviction")
    assert store.remove_dangling_keys() == 8
    keys = {k: v for k, v in keys.items() if v not in gone}
    gone.clear()
    check("dangling keys removed")
    assert store.check()["consistent"]


def test_remove_dangling_keys_never_loses_a_racing_put(store: corvane.Store) -> None:
    keys = [f"k{i:04}" for i in range(2000)]
    store.put_many({key: b"doomed" for key in keys})
    store.recount_total_bytes()
    assert store.evict_lru(0) == 1
    errors: list[BaseException] = []

    def put_even_keys() -> None:
        try:
            for key in keys[::2]:
                store.put(key, f"kept {key}")
        except BaseException as e:  # noqa: BLE001 - the test reports it
            errors.append(e)

    thread = threading.Thread(target=put_even_keys)
    thread.start()
    removed = store.remove_dangling_keys()
    thread.join(60)
    assert not thread.is_alive() and not errors
    removed += store.remove_dangling_keys()
    assert removed >= 1000
    assert dict(store.items(decode=True)) == {key: f"kept {key}" for key in keys[::2]}
    assert list(store.keys()) == keys[::2]
    report = store.check()
    assert report["consistent"] and report["dangling_keys"] == 0


def run(*args: str, db: pathlib.Path) -> subprocess.CompletedProcess[bytes]:
    return subprocess.run([*CLI, "--db", str(db), *args], capture_output=True, timeout=120)


@pytest.fixture
def evicted_store(tmp_path: pathlib.Path) -> pathlib.Path:
    """Keys "a", "b" share a value that eviction removed; "c" and "d" share
    one that stays."""
    db = tmp_path / "store"
    with corvane.open(db) as store:
        store.put_many({"a": b"x" * 1000, "b": b"x" * 1000})
        time.sleep(0.01)
        store.put_many({"c": b"y" * 100, "d": b"y" * 100})
        store.recount_total_bytes()
        assert store.evict_lru(500) == 1
    return db


@pytest.mark.parametrize("args, output", [
    (["ls"], b"a\nb\nc\nd\n"),
    (["ls", "--live"], b"c\nd\n"),
    (["ls", "--live", "--limit", "1"], b"c\n"),
    (["ls", "--live", "--json"], b'[\n  "c",\n  "d"\n]\n'),
    (["count", "--json"], {"keys": 4, "unique_values": 1}),
    (["count", "--live", "--json"], {"keys": 2, "unique_values": 1}),
    (["sweep", "--keys", "--json"], {"removed_objects": 0, "removed_keys": 2}),
    (["sweep", "--keys"], b"removed 0 objects and 2 dangling keys\n"),
    (["sweep", "--json"], {"removed_objects": 0}),
])
def test_live_listing_counting_and_sweeping_keys(evicted_store: pathlib.Path, args: list[str],
                                                 output: bytes | dict[str, int]) -> None:
    result = run(*args, db=evicted_store)
    assert result.returncode == 0, result.stderr
    if isinstance(output, bytes):
        assert result.stdout == output
    else:
        assert json.loads(result.stdout) == output


def test_sweep_keys_leaves_a_store_without_dangling_keys(evicted_store: pathlib.Path) -> None:
    assert run("sweep", "--keys", db=evicted_store).returncode == 0
    assert run("ls", db=evicted_store).stdout == b"c\nd\n"
    check = json.loads(run("check", "--json", db=evicted_store).stdout)
    assert check["consistent"] and check["dangling_keys"] == 0


def test_health_shows_both_blocks_in_one_vocabulary(evicted_store: pathlib.Path) -> None:
    figures = json.loads(run("health", "--json", db=evicted_store).stdout)
    assert figures["total_keys"] == 4 and figures["total_objects"] == 1
    assert figures["dedup_ratio"] == 4.0              # keys over objects
    assert figures["logical_bytes"] == 200 and figures["total_bytes"] == 100
    assert figures["logical_to_total_ratio"] == 2.0   # logical over stored bytes
    assert figures["dangling_keys"] == 2 and figures["live_keys"] == 2
    assert figures["disk_bytes"] > figures["table_bytes"] + figures["wal_bytes"]
    text = run("health", db=evicted_store).stdout.decode()
    lines = [line.strip() for line in text.splitlines()]
    assert lines[0] == "statistics" and "space usage" in lines
    assert any(line.startswith("dedup ratio") and line.endswith("4.000")
               for line in lines), text
    assert any(line.startswith("logical to total ratio") and line.endswith("2.000")
               for line in lines), text
    assert "dedup_ratio" not in text and "keys per object" not in text
    # --help states what each figure means.
    described = run("health", "--help", db=evicted_store).stdout.decode()
    for name in figures:
        assert name.replace("_", " ") in described, name


def test_count_live_refuses_approx(evicted_store: pathlib.Path) -> None:
    result = run("count", "--live", "--approx", db=evicted_store)
    assert result.returncode == 1 and b"--live" in result.stderr
