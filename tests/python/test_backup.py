"""Backups of a live store: Store.backup, `corvane backup` and the server's
CORVANE.BACKUP, each made while another thread or process writes, opened
afterwards as a store and checked; destinations that are not new or empty,
and backup names a client could use to write elsewhere, refused."""

from __future__ import annotations

import json
import os
import threading
from collections.abc import Callable
from pathlib import Path
from typing import Any

import pytest
import redis

import corvane
from server_support import running_server

LARGE = 4096  # the test stores' large-value threshold


def _value(i: int) -> bytes:
    # Every seventh value takes the large-value path; values repeat.
    text = b"value %d " % (i % 11)
    return text * (LARGE // len(text) + 1) if i % 7 == 0 else text


class _Writer:
    """Puts key i with _value(i) for i = 0, 1, ... through `put` on a thread
    of its own until stopped; `done` counts the puts that have returned."""

    def __init__(self, put: Callable[[bytes, bytes], Any]) -> None:
        self.done = 0
        self.error: BaseException | None = None
        self._put = put
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        self.wait_for(50)

    def _run(self) -> None:
        try:
            while not self._stop.is_set():
                self._put(b"k%d" % self.done, _value(self.done))
                self.done += 1
        except BaseException as e:  # reported by stop()
            self.error = e

    def wait_for(self, puts: int) -> None:
        target = self.done + puts
        while self.done < target and self.error is None and self._thread.is_alive():
            self._stop.wait(0.001)

    def stop(self) -> None:
        self._stop.set()
        self._thread.join(timeout=120)
        assert self.error is None, self.error


def _assert_backup_holds(backup: Path, puts: int) -> None:
    """The backup opens (read-only, then for writing) consistent, with every
    key of the first `puts` puts."""
    for mode in ("read", "write"):
        with corvane.open(backup, mode=mode, create_if_missing=False) as copy:
            report = copy.check(verify_content=True)
            assert report["consistent"], report["problems"]
            assert copy.get_many([b"k%d" % i for i in range(puts)]) == [
                _value(i) for i in range(puts)]


def test_store_backup_while_another_thread_writes(tmp_path: Path) -> None:
    store = corvane.open(tmp_path / "db", metrics=True, large_value_threshold_bytes=LARGE)
    writer = _Writer(store.put)
    backups = []
    for n in range(2):
        writer.wait_for(20)
        before = writer.done
        store.backup(tmp_path / f"backup-{n}")
        backups.append((tmp_path / f"backup-{n}", before))
    writer.stop()
    counters = store.metrics()["counters"]
    assert (counters["corvane.backup.calls"], counters["corvane.backup.ok_total"]) == (2, 2)
    store.close()
    for backup, before in backups:
        assert not (backup / "corvane.lock").exists()
        _assert_backup_holds(backup, before)


def _refused_destinations(tmp_path: Path) -> list[tuple[Path, str]]:
    full = tmp_path / "full"
    full.mkdir()
    (full / "mine.txt").write_text("mine")
    (tmp_path / "file").write_text("mine")
    (tmp_path / "elsewhere").mkdir()
    (tmp_path / "link").symlink_to(tmp_path / "elsewhere")
    return [(full, "is not empty"),
            (tmp_path / "file", "exists and is not a directory"),
            (tmp_path / "link", "exists and is not a directory"),
            (tmp_path / "db" / "inside" / "deeper", "is inside the store's directory")]


def test_store_backup_refuses_a_destination_that_is_not_new_or_empty(
        tmp_path: Path) -> None:
    with corvane.open(tmp_path / "db") as store:
        store.put("k", "v")
        for destination, says in _refused_destinations(tmp_path):
            with pytest.raises(corvane.InvalidArgumentError, match=says):
                store.backup(destination)
        assert os.listdir(tmp_path / "full") == ["mine.txt"]
        assert os.listdir(tmp_path / "elsewhere") == []
        assert not (tmp_path / "db" / "inside").exists()
        # An empty directory takes a backup; nothing else is left beside it.
        store.backup(tmp_path / "elsewhere")
        assert sorted(os.listdir(tmp_path)) == ["db", "elsewhere", "file", "full", "link"]
    with corvane.open(tmp_path / "elsewhere", mode="read") as copy:
        assert copy.get("k") == b"v"


def test_cli_backup_makes_a_checked_store_and_refuses_a_used_destination(
        cli: Callable[..., Any], tmp_path: Path) -> None:
    assert cli("put", "k", "hello").returncode == 0
    dest = tmp_path / "backup"
    done = cli("backup", str(dest), "--json")
    assert done.returncode == 0, done.stderr
    summary = json.loads(done.stdout)
    assert summary["backup"] == str(dest) and summary["files"] > 0 and summary["bytes"] > 0
    checked = cli("check", "--verify-content", "--json", db=dest)
    assert checked.returncode == 0 and json.loads(checked.stdout)["consistent"]
    assert cli("get", "k", db=dest).stdout == b"hello"
    again = cli("backup", str(dest))
    assert again.returncode == 1
    assert b"backup destination is not empty" in again.stderr
    plain = cli("backup", str(tmp_path / "second"))
    assert plain.returncode == 0 and b"backed up store" in plain.stdout


def test_server_backup_while_a_client_writes(tmp_path: Path) -> None:
    backups = tmp_path / "backups"
    backups.mkdir()
    with running_server(tmp_path / "db", "--backup-dir", str(backups)) as server:
        writing = server.client()
        writer = _Writer(writing.set)
        before = writer.done
        path = server.client().execute_command("CORVANE.BACKUP", "nightly")
        writer.stop()
        assert path == str(backups.resolve() / "nightly").encode()
        with pytest.raises(redis.ResponseError, match="is not empty"):
            server.client().execute_command("CORVANE.BACKUP", "nightly")
    _assert_backup_holds(backups / "nightly", before)


def test_server_backup_names_cannot_leave_the_backup_directory(tmp_path: Path) -> None:
    backups = tmp_path / "backups"
    backups.mkdir()
    (tmp_path / "elsewhere").mkdir()
    (backups / "escape").symlink_to(tmp_path / "elsewhere")
    with running_server(tmp_path / "db") as server:
        with pytest.raises(redis.ResponseError, match="backups are off.*--backup-dir"):
            server.client().execute_command("CORVANE.BACKUP", "nightly")
    with running_server(tmp_path / "db", "--backup-dir", str(backups)) as server:
        client = server.client()
        for name in ("..", ".", "../out", "a/b", "/tmp/x", ".hidden", "", "x\x00y",
                     "x" * 201):
            with pytest.raises(redis.ResponseError, match="bad backup name"):
                client.execute_command("CORVANE.BACKUP", name)
        with pytest.raises(redis.ResponseError, match="exists and is not a directory"):
            client.execute_command("CORVANE.BACKUP", "escape")
    assert os.listdir(tmp_path / "elsewhere") == []
    assert sorted(os.listdir(tmp_path)) == ["backups", "db", "elsewhere"]
    assert os.listdir(backups) == ["escape"]
