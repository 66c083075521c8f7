"""The command line's listing, counting and ingest/export edges: escaped
keys, the exact forms (-0, --raw, --json), a closed pipe, --version, roots
that collide or do not exist, a re-ingest with nothing new, Ctrl-C during
ingest, and export's prefix cut at a "/"."""

from __future__ import annotations

import json
import os
import pathlib
import re
import signal
import subprocess
import sys

import pytest

import corvane
from corvane import _ingest, cli

CLI = [sys.executable, "-m", "corvane"]


def run(*args: str, db: pathlib.Path) -> subprocess.CompletedProcess[bytes]:
    return subprocess.run([*CLI, "--db", str(db), *args], capture_output=True, timeout=120)


# Keys that a plain listing must show on one line each, unambiguously
# (as text, or as bytes where they are not UTF-8).
ODD_KEYS: dict[bytes, str | bytes] = {
    b"plain": "plain",
    b"two\nlines": "two\\nlines",
    b"tab\there": "tab\\there",
    b"back\\slash": "back\\\\slash",
    b"back\\nslash": "back\\\\nslash",  # a backslash and an n: not a newline
    b"caf\xe9": b"caf\xe9",  # not UTF-8: its bytes, as the file system names it
    b"esc\x1b[31m": "esc\\x1b[31m",  # a terminal's colour code
    "csi\u009b".encode(): "csi\\u009b",
    "snow\u2603".encode(): "snow\u2603",
}


@pytest.fixture
def odd_store(tmp_path: pathlib.Path) -> pathlib.Path:
    db = tmp_path / "store"
    with corvane.open(db) as store:
        store.put_many([(key, b"v") for key in ODD_KEYS])
    return db


def test_ls_escapes_by_default_and_gives_exact_bytes_when_asked(odd_store: pathlib.Path) -> None:
    ordered = sorted(ODD_KEYS)
    listed = run("ls", db=odd_store)
    assert listed.returncode == 0
    assert listed.stdout.split(b"\n")[:-1] == [
        shown if isinstance(shown, bytes) else shown.encode() for shown in
        (ODD_KEYS[key] for key in ordered)]
    assert run("ls", "-0", db=odd_store).stdout == b"".join(k + b"\0" for k in ordered)
    assert run("ls", "--raw", db=odd_store).stdout == b"".join(k + b"\n" for k in ordered)
    as_json = json.loads(run("ls", "--json", db=odd_store).stdout)
    assert [os.fsencode(key) for key in as_json] == ordered


def test_count_json_and_version(odd_store: pathlib.Path) -> None:
    counted = json.loads(run("count", "--json", db=odd_store).stdout)
    assert counted == {"keys": len(ODD_KEYS), "unique_values": 1}
    version = subprocess.run([*CLI, "--version"], capture_output=True, timeout=60)
    assert version.returncode == 0
    assert version.stdout.decode().strip() == f"corvane {corvane.__version__}"


@pytest.mark.parametrize("command", [["ls"], ["get", "big"]])
def test_a_reader_that_goes_away_is_not_a_failure(tmp_path: pathlib.Path,
                                                  command: list[str]) -> None:
    db = tmp_path / "store"
    with corvane.open(db) as store:
        store.put_many([(f"key-{i:06}", b"v") for i in range(50000)])
        store.put("big", b"x" * (8 << 20))
    process = subprocess.Popen([*CLI, "--db", str(db), *command], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
    assert process.stdout is not None and process.stderr is not None
    process.stdout.read(10)
    process.stdout.close()  # as `| head -c 10` does
    err = process.stderr.read()
    assert process.wait(timeout=120) == 0, err
    assert b"Traceback" not in err


def _tree(root: pathlib.Path, files: dict[str, bytes]) -> pathlib.Path:
    for name, data in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
    return root


@pytest.mark.parametrize("roots, flat, keys, collisions", [
    # One root: keys are paths within it, as always.
    (["a/docs"], False, {b"README": b"a", b"sub/x": b"ax"}, 0),
    # Several roots: each under its own name.
    (["a/docs", "b/notes"], False,
     {b"docs/README": b"a", b"docs/sub/x": b"ax", b"notes/README": b"b"}, 0),
    # Several roots with the same name: the later file of a key is skipped.
    (["a/docs", "c/docs"], False, {b"docs/README": b"a", b"docs/sub/x": b"ax"}, 1),
    # --flat: paths within each root; the same path twice collides.
    (["a/docs", "b/notes"], True, {b"README": b"a", b"sub/x": b"ax"}, 1),
])
def test_ingest_keys_several_roots_apart(tmp_path: pathlib.Path, roots: list[str], flat: bool,
                                         keys: dict[bytes, bytes], collisions: int) -> None:
    _tree(tmp_path / "a" / "docs", {"README": b"a", "sub/x": b"ax"})
    _tree(tmp_path / "b" / "notes", {"README": b"b"})
    _tree(tmp_path / "c" / "docs", {"README": b"c"})
    db = tmp_path / "store"
    result = run("ingest", "--json", *(["--flat"] if flat else []),
                 *[str(tmp_path / root) for root in roots], db=db)
    # A file skipped for its key is a file not stored: the command fails.
    assert result.returncode == (1 if collisions else 0), result.stderr
    summary = json.loads(result.stdout)
    assert summary["key_collisions"] == collisions
    assert sum(summary["not_stored"].values()) == collisions
    assert result.stderr.decode().count("an earlier file has the same key") == collisions
    with corvane.open(db) as store:
        assert {key: store.get(key) for key in store.list_keys_raw()} == keys


def test_ingest_of_a_missing_root_is_a_usage_error(tmp_path: pathlib.Path) -> None:
    existing = _tree(tmp_path / "docs", {"README": b"a"})
    db = tmp_path / "store"
    result = run("ingest", str(existing), str(tmp_path / "nonexistent"), db=db)
    assert result.returncode == 2
    assert "no such file or directory" in result.stderr.decode()
    assert "Traceback" not in result.stderr.decode()
    assert not db.exists()  # nothing was stored, no store was made


@pytest.mark.parametrize("command, fields", [
    (["put", "k2", "v"], {"key": "k2", "value_bytes": 1}),
    (["get", "k"], {"key": "k", "value": "v"}),
    (["get", "bin"], {"key": "bin", "value_base64": "/wA="}),
    (["rm", "k"], {"key": "k", "removed": True}),
    (["count"], {"keys": 2, "unique_values": 2}),
    (["sweep"], {"removed_objects": 0}),
    (["prune", "--max-age", "100000"], {"removed_objects": 0}),
    (["evict", "--target-bytes", "1GiB"], {"evicted_objects": 0, "remaining_bytes": 3}),
    (["recount"], {"total_bytes": 3}),
    (["flush"], {"flushed": True}),
    (["export", "", "OUT"], {"written": 2, "skipped": 0}),
    (["health"], {"total_keys": 2}),
    (["stats"], {"keys_estimate": 2}),
    (["check"], {"consistent": True}),
    (["compact"], {}),
    (["backup", "OUT"], {}),
])
def test_every_command_speaks_json(tmp_path: pathlib.Path, command: list[str],
                                   fields: dict[str, object]) -> None:
    db = tmp_path / "store"
    with corvane.open(db) as store:
        store.put_many({"k": b"v", "bin": b"\xff\x00"})
    argv = [str(tmp_path / "out") if arg == "OUT" else arg for arg in command]
    result = run(*argv, "--json", db=db)
    assert result.returncode == 0, result.stderr
    printed = json.loads(result.stdout)
    assert fields.items() <= printed.items()
    assert all(re.fullmatch(r"[a-z0-9_]+", key) for key in printed), printed


def test_reingest_reports_no_new_bytes(tmp_path: pathlib.Path) -> None:
    tree = _tree(tmp_path / "docs", {"README": b"a" * 100, "COPY": b"a" * 100})
    db = tmp_path / "store"
    assert run("ingest", str(tree), db=db).returncode == 0
    again = run("ingest", "--json", str(tree), db=db)
    summary = json.loads(again.stdout)
    assert summary["bytes_stored"] == 0 and summary["read_to_stored_ratio"] is None
    text = run("ingest", str(tree), db=db).stdout.decode()
    assert "read to stored ratio  no new bytes" in text


def test_ctrl_c_during_ingest_stores_what_was_read_and_says_so(
        tmp_path: pathlib.Path, monkeypatch: pytest.MonkeyPatch,
        capsys: pytest.CaptureFixture[str]) -> None:
    tree = _tree(tmp_path / "docs", {f"f{i:04}": f"file {i}".encode() for i in range(1500)})
    db = tmp_path / "store"
    real_read = _ingest._read
    reads = 0

    def read_then_interrupt(path: str, limit: int) -> bytes | None:
        nonlocal reads
        reads += 1
        if reads == 600:  # inside the second batch of 512 files
            signal.raise_signal(signal.SIGINT)
        return real_read(path, limit)

    monkeypatch.setattr(_ingest, "_read", read_then_interrupt)
    code = cli.main(["--db", str(db), "ingest", "--json", str(tree)])
    captured = capsys.readouterr()
    assert code == 130
    assert "stopping after the current batch" in captured.err
    summary = json.loads(captured.out)
    assert summary["interrupted"] is True and summary["files"] == 600
    with corvane.open(db) as store:
        assert store.count_keys() == 600
        assert store.get("f0599") == b"file 599"


def test_export_cuts_the_prefix_at_a_slash_unless_told_otherwise(tmp_path: pathlib.Path) -> None:
    db = tmp_path / "store"
    with corvane.open(db) as store:
        store.put_many({"python3/a": b"1", "python3-apt/b": b"2", "docs/readme": b"3"})

    def exported(*args: str) -> list[str]:
        out = tmp_path / f"out{len(list(tmp_path.iterdir()))}"
        result = run("export", *args[:1], str(out), *args[1:], db=db)
        assert result.returncode == 0, result.stderr
        return sorted(str(p.relative_to(out)) for p in out.rglob("*") if p.is_file())

    assert exported("python3") == ["python3-apt/b", "python3/a"]
    assert exported("python3/") == ["a"]
    assert exported("docs/re") == ["readme"]
    assert exported("python3", "--strip") == ["-apt/b", "a"]
