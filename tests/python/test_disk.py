"""What a store leaves on disk: no store made where none was asked for,
damaged or foreign directories refused untouched, compaction returning the
space of removed values, and the command line's part in it."""

from __future__ import annotations

import json
import os
import pathlib
import subprocess
import sys

import pytest

import corvane

CLI = [sys.executable, "-m", "corvane"]


def run(db: pathlib.Path, *args: str) -> subprocess.CompletedProcess[bytes]:
    return subprocess.run([*CLI, "--db", str(db), *args], capture_output=True, timeout=120)


def listing(path: pathlib.Path) -> dict[str, tuple[int, int]]:
    return {p.name: (p.stat().st_size, p.stat().st_mtime_ns) for p in path.iterdir()}


def fill(store: corvane.Store, count: int, size: int) -> None:
    store.put_many({f"key-{i}": os.urandom(size) for i in range(count)})


class TestOpen:
    def test_without_create_nothing_is_made(self, tmp_path: pathlib.Path) -> None:
        empty = tmp_path / "empty"
        empty.mkdir()
        for path in (tmp_path / "absent", empty):
            with pytest.raises(corvane.InvalidArgumentError, match=str(path)):
                corvane.open(str(path), create_if_missing=False)
        assert not (tmp_path / "absent").exists()
        assert list(empty.iterdir()) == []

    def test_store_without_current_is_refused_twice_and_kept(self, tmp_path: pathlib.Path) -> None:
        path = tmp_path / "store"
        with corvane.open(str(path)) as store:
            fill(store, 50, 1000)
        (path / "CURRENT").unlink()
        before = listing(path)
        assert any(name.endswith(".sst") for name in before)
        for _ in range(2):
            with pytest.raises(corvane.CorruptionError, match="no CURRENT file"):
                corvane.open(str(path))
        assert listing(path) == before

    def test_directory_of_other_files_is_refused(self, tmp_path: pathlib.Path) -> None:
        (tmp_path / "notes.txt").write_text("mine")
        with pytest.raises(corvane.InvalidArgumentError, match="not a store"):
            corvane.open(str(tmp_path))
        assert [p.name for p in tmp_path.iterdir()] == ["notes.txt"]


class TestCompactAndDiskUsage:
    def test_removed_values_give_their_space_back(self, tmp_path: pathlib.Path) -> None:
        path = tmp_path / "store"
        with corvane.open(str(path)) as store:
            fill(store, 200, 20_000)
        with corvane.open(str(path)) as store:
            full = store.disk_usage()
            assert full["wal_bytes"] == 0  # the close left nothing in the log
            assert full["table_bytes"] > 200 * 20_000
            # Every file: also manifests and RocksDB's info log.
            assert full["disk_bytes"] > full["table_bytes"] + full["wal_bytes"]
            assert "total_bytes" not in full  # the stored values' bytes elsewhere
            for key in store.list_keys():
                store.delete(key)
            store.compact()
            assert store.disk_usage()["table_bytes"] < 100_000
            assert store.count_keys() == 0
        on_disk = sum(p.stat().st_size for p in path.iterdir())
        assert on_disk < 1_000_000, sorted(listing(path).items())

    def test_closed_store(self, closed_store: corvane.Store) -> None:
        for call in (closed_store.compact, closed_store.disk_usage):
            with pytest.raises(ValueError, match="Store is closed"):
                call()


class TestCommandLine:
    @pytest.mark.parametrize("args", [
        ["get", "k"], ["ls"], ["count"], ["health"], ["stats"], ["check"],
        ["export", "p", "out"], ["rm", "k"], ["sweep"], ["compact"],
    ])
    def test_commands_that_store_nothing_create_nothing(self, tmp_path: pathlib.Path,
                                                        args: list[str]) -> None:
        db = tmp_path / "mistyped"
        result = run(db, *args)
        assert result.returncode == 1
        assert b"cannot open store" in result.stderr and b"Traceback" not in result.stderr
        assert not db.exists()

    def test_compact_and_health_disk_bytes(self, tmp_path: pathlib.Path) -> None:
        db = tmp_path / "store"
        with corvane.open(str(db)) as store:
            fill(store, 100, 10_000)
        health = json.loads(run(db, "health", "--json").stdout)
        assert health["disk_bytes"] > 100 * 10_000
        with corvane.open(str(db)) as store:
            for key in store.list_keys():
                store.delete(key)
        result = run(db, "compact", "--json")
        assert result.returncode == 0, result.stderr
        sizes = json.loads(result.stdout)
        assert sizes["bytes_after"] < 100_000 < sizes["bytes_before"]
