"""A store keeps the settings its content hashes depend on (normalization
mode and size limit): the package's open, the command line and the server
take them when given none, and every open with other settings is refused
instead of hashing new values differently from the stored ones."""

from __future__ import annotations

import os
import pathlib
import subprocess
import sys
from collections.abc import Callable

import pytest

import corvane
from server_support import running_server

CLI = [sys.executable, "-m", "corvane"]


def cli(db: pathlib.Path, *args: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run([*CLI, "--db", str(db), *args], capture_output=True, text=True,
                          timeout=120)


@pytest.fixture
def whitespace_store(tmp_path: pathlib.Path) -> pathlib.Path:
    db = tmp_path / "db"
    with corvane.open(db, normalization_mode=corvane.NormalizationMode.WHITESPACE) as store:
        store.put("a", "two  words\n")
    return db


def test_open_without_settings_takes_the_stores(whitespace_store: pathlib.Path) -> None:
    with corvane.open(whitespace_store, lock_timeout_ms=500) as store:
        store.put("b", "two words")
        assert store.get_object_id("a") == store.get_object_id("b")


@pytest.mark.parametrize("open_store", [
    lambda path: corvane.Store.open(str(path)),  # the default options: no normalization
    lambda path: corvane.open(path, normalization_mode=corvane.NormalizationMode.ASCII),
    lambda path: corvane.open(path, corvane.Options()),
    lambda path: corvane.open(path, normalization_max_bytes=10),
], ids=["Store.open", "other-mode", "explicit-options", "other-limit"])
def test_other_settings_are_refused(whitespace_store: pathlib.Path,
                                   open_store: Callable[[pathlib.Path], object]) -> None:
    with pytest.raises(corvane.InvalidArgumentError, match="created with normalization_"):
        open_store(whitespace_store)
    with corvane.open(whitespace_store) as store:  # nothing was changed
        assert store.count_keys() == 1


def test_command_line_takes_the_stores_settings(tmp_path: pathlib.Path) -> None:
    docs = tmp_path / "docs"
    docs.mkdir()
    (docs / "a.txt").write_text("same  text\n")
    (docs / "b.txt").write_text("same text")
    db = tmp_path / "db"
    assert cli(db, "--normalize", "whitespace", "ingest", str(docs)).returncode == 0
    # Without --normalize every command uses the store's own: a later put
    # deduplicates as the first ones did, and check finds nothing wrong.
    assert cli(db, "put", "c.txt", "  same text").returncode == 0
    counted = cli(db, "count", "--json")
    assert '"unique_values": 1' in counted.stdout
    checked = cli(db, "check", "--verify-content")
    assert checked.returncode == 0, checked.stdout + checked.stderr
    refused = cli(db, "--normalize", "none", "put", "d.txt", "x")
    assert refused.returncode == 1
    assert "created with normalization_mode whitespace, opened with none" in refused.stderr


def test_server_takes_the_stores_settings(whitespace_store: pathlib.Path) -> None:
    with running_server(whitespace_store) as server:
        client = server.client()
        client.set("b", b"two words")
        assert client.execute_command("CORVANE.OBJECTID", "a") == client.execute_command(
            "CORVANE.OBJECTID", "b")
        client.close()


def test_a_store_from_before_the_record_takes_its_first_opens(
        whitespace_store: pathlib.Path) -> None:
    os.remove(whitespace_store / "corvane-settings.txt")
    with corvane.open(whitespace_store, normalization_mode=corvane.NormalizationMode.WHITESPACE):
        pass
    with corvane.open(whitespace_store) as store:
        store.put("b", "two words")
        assert store.get_object_id("a") == store.get_object_id("b")
