"""A store records the time to live it was created with, and no flag of the
command line or the server hides or removes what was written under it: a
--ttl other than the recorded one is refused (saying what it would expire)
unless the operator changes it with `set-ttl` or --change-ttl, and the
commands that only read take no store option at all."""

from __future__ import annotations

import os
import pathlib
import shutil
import subprocess
import sys
import time
from collections.abc import Iterator

import pytest

import corvane
from corvane import cli
from server_support import running_server

CLI = [sys.executable, "-m", "corvane"]
RECORD = "corvane-settings.txt"


@pytest.fixture(scope="module")
def template(tmp_path_factory: pytest.TempPathFactory) -> pathlib.Path:
    """A store written without a time to live: "k" -> "v" (and "other"),
    its objects more than a second old, so that --ttl 1 would expire them."""
    db = tmp_path_factory.mktemp("template") / "db"
    with corvane.open(db) as store:
        store.put("k", "v")
        store.put("other", "another value")
    time.sleep(1.1)
    return db


@pytest.fixture
def db(template: pathlib.Path, tmp_path: pathlib.Path) -> pathlib.Path:
    copy = tmp_path / "db"
    shutil.copytree(template, copy)
    return copy


def main(*args: str) -> tuple[int, str, str]:
    """Runs the command line in this process: exit code, stdout, stderr."""
    from contextlib import redirect_stderr, redirect_stdout
    from io import StringIO

    out, err = StringIO(), StringIO()
    with redirect_stdout(out), redirect_stderr(err):
        try:
            code = cli.main(list(args))
        except SystemExit as e:
            code = int(e.code or 0)
    return code, out.getvalue(), err.getvalue()


def intact(db: pathlib.Path) -> bool:
    """Whether what the template wrote under "k" reads back, under the
    store's own settings and under none at all."""
    with corvane.open(db, mode="read") as store:
        adopted = store.get("k", None) == b"v"
    with corvane.Store.open_read_only(str(db), corvane.Options()) as store:
        return adopted and store.get("k", None) == b"v"


def _command(name: str, tmp: pathlib.Path) -> list[str]:
    files = tmp / "files"
    files.mkdir(exist_ok=True)
    (files / "f.txt").write_text("a file\n")
    return {
        "get": ["get", "k"], "ls": ["ls"], "count": ["count"],
        "export": ["export", "k", str(tmp / "out")], "health": ["health"],
        "stats": ["stats"], "check": ["check", "--verify-content"], "recount": ["recount"],
        "put": ["put", "new", "value"], "rm": ["rm", "other"],
        "ingest": ["ingest", "-q", str(files)], "sweep": ["sweep", "--keys"],
        "prune": ["prune", "--max-age", "3600"], "evict": ["evict", "--target-bytes", "1GB"],
        "flush": ["flush"], "compact": ["compact"], "backup": ["backup", str(tmp / "backup")],
    }[name]


# Commands that take no store option (backup copies the store as it is).
READING = ["backup", "check", "count", "export", "get", "health", "ls", "recount", "stats"]
WRITING = ["compact", "evict", "flush", "ingest", "prune", "put", "rm", "sweep"]


FLAGS = {"ttl": ["--ttl", "1"], "no-gc": ["--no-gc"], "normalize": ["--normalize", "none"],
         "change-ttl": ["--ttl", "1", "--change-ttl"]}
# Every command with every flag; an explicit change by a command that
# writes is test_change_ttl_records_the_new_one's.
CASES = [pytest.param(command, flags, id=f"{command}-{name}")
         for command in READING + WRITING for name, flags in FLAGS.items()
         if not (command in WRITING and name == "change-ttl")]


@pytest.mark.parametrize("command, flags", CASES)
@pytest.mark.parametrize("where", ["before", "after"])
def test_no_flag_removes_or_hides_data(db: pathlib.Path, tmp_path: pathlib.Path,
                                       command: str, flags: list[str], where: str) -> None:
    argv = _command(command, tmp_path)
    args = [*flags, *argv] if where == "before" else [*argv, *flags]
    code, out, err = main("--db", str(db), *args)
    if command in READING:
        assert code == 2, (out, err)
        assert (f"{command} takes no {flags[0]}: it uses the settings the store records"
                in err) if where == "before" else "unrecognized arguments" in err
    elif flags[0] == "--ttl":
        assert code == 1, (out, err)
        assert err == (f"corvane: store {db} records no time to live, and --ttl 1 changes "
                       "it: 2 objects are older than 1 s and read as expired (sweep removes "
                       "them). To change its time to live, run `corvane set-ttl 1` or add "
                       "--change-ttl\n")
    else:
        assert code == 0, (out, err)
    assert intact(db)


@pytest.mark.parametrize("command", [*READING, "set-ttl"])
def test_reading_commands_offer_no_store_options(command: str) -> None:
    code, out, _ = main(command, "--help")
    assert code == 0
    for flag in ("--ttl", "--change-ttl", "--no-gc", "--normalize"):
        assert flag not in out
    assert "--db" in out


def test_set_ttl_changes_it_explicitly(db: pathlib.Path) -> None:
    code, out, err = main("--db", str(db), "set-ttl", "1")
    assert code == 0, err
    assert out == (f"store {db}: a time to live of 1 s (was no time to live); 2 objects "
                   "are older than 1 s and read as expired (sweep removes them)\n")
    assert corvane.Store._stored_settings(os.fsencode(db))["default_ttl_seconds"] == 1
    # From now on every tool applies it without being told ...
    assert main("--db", str(db), "get", "k")[:2] == (1, "")
    with corvane.open(db) as store:
        assert store.get("k", None) is None
    # ... except Store.open, which applies the options it is given.
    with corvane.Store.open_read_only(str(db), corvane.Options()) as store:
        assert store.get("k") == b"v"
    assert main("--db", str(db), "--ttl", "1", "sweep")[:2] == (0, "removed 2 objects\n")
    # Back to none: nothing expires, and the record is the old format again.
    assert main("--db", str(db), "set-ttl", "0")[0] == 0
    assert (db / RECORD).read_text().startswith("corvane settings 1\n")


def test_change_ttl_records_the_new_one(db: pathlib.Path) -> None:
    code, out, err = main("--db", str(db), "--ttl", "1", "--change-ttl", "sweep")
    assert code == 0, err
    assert out == "removed 2 objects\n"
    assert "recorded a time to live of 1 s" in err
    assert corvane.Store._stored_settings(os.fsencode(db))["default_ttl_seconds"] == 1
    assert main("--db", str(db), "--change-ttl", "sweep")[0] == 2  # no --ttl to record


def test_a_new_store_records_the_ttl_it_is_created_with(tmp_path: pathlib.Path) -> None:
    db = str(tmp_path / "db")
    assert main("--db", db, "--ttl", "3600", "put", "a", "b")[0] == 0
    assert corvane.Store._stored_settings(os.fsencode(db))["default_ttl_seconds"] == 3600
    assert main("--db", db, "--ttl", "3600", "put", "c", "d")[0] == 0
    assert main("--db", db, "put", "e", "f")[0] == 0
    code, _, err = main("--db", db, "--ttl", "0", "put", "g", "h")
    assert code == 1 and "records a time to live of 3600 s, and --ttl 0 changes it: no object expires" in err
    with corvane.open(db) as store:
        assert store.get("a") == b"b"


def test_an_old_record_reads_as_no_ttl(db: pathlib.Path) -> None:
    # The record of a store from before the time to live was recorded.
    assert (db / RECORD).read_text() == ("corvane settings 1\nnormalization_mode none\n"
                                         "normalization_max_bytes 1048576\n")
    assert corvane.Store._stored_settings(os.fsencode(db)) == {
        "normalization_mode": corvane.NormalizationMode.NONE,
        "normalization_max_bytes": 1048576, "default_ttl_seconds": 0}


def test_server_refuses_another_ttl(db: pathlib.Path) -> None:
    result = subprocess.run([*CLI, "serve", "--db", str(db), "--port", "0", "--ttl", "1"],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 1
    assert (f"corvane-server: store {db} records no time to live, and --ttl 1 changes it: 2 "
            "objects are older than 1 s and read as expired (CORVANE.SWEEP removes them). "
            "Add --change-ttl to record the new time to live") in result.stderr
    assert intact(db)


def test_server_adopts_the_recorded_ttl(db: pathlib.Path) -> None:
    assert main("--db", str(db), "set-ttl", "1")[0] == 0
    with running_server(db) as server:
        client = server.client()
        assert client.get("k") is None
        client.close()


@pytest.fixture
def hostile(request: pytest.FixtureRequest, db: pathlib.Path) -> Iterator[pathlib.Path]:
    record = db / RECORD
    record.unlink()
    kind = request.param
    if kind == "fifo":
        os.mkfifo(record)
    elif kind == "dev-zero":
        record.symlink_to("/dev/zero")
    else:
        record.write_text("corvane settings 1\nnormalization_mode " + "x" * (50 << 20) + "\n")
    yield db


@pytest.mark.parametrize("hostile", ["fifo", "dev-zero", "huge"], indirect=True)
@pytest.mark.parametrize("command", [["count"], ["put", "a", "b"]])
def test_a_hostile_record_is_refused(hostile: pathlib.Path, command: list[str]) -> None:
    # The timeout only guards the suite against a hang.
    result = subprocess.run([*CLI, "--db", str(hostile), *command], capture_output=True,
                            text=True, timeout=120)
    assert result.returncode == 1
    assert f"{hostile / RECORD}" in result.stderr and "settings record is" in result.stderr
    assert len(result.stderr) < 400
