"""The corvane command, driven as a subprocess: exit codes, stdout, stderr."""

from __future__ import annotations

import json
import os
import pathlib
import re
import subprocess
import sys
from typing import Any

import pytest

from corvane import cli

CLI = [sys.executable, "-m", "corvane"]


def run(*args: str | bytes, db: pathlib.Path | None = None, stdin: bytes = b"",
        cwd: pathlib.Path | None = None) -> subprocess.CompletedProcess[bytes]:
    argv: list[str | bytes] = [*CLI]
    if db is not None:
        argv += ["--db", str(db)]
    argv += list(args)
    return subprocess.run(argv, input=stdin, capture_output=True, cwd=cwd, timeout=120)


def ok(*args: str | bytes, db: pathlib.Path, stdin: bytes = b"") -> bytes:
    result = run(*args, db=db, stdin=stdin)
    assert result.returncode == 0, result.stderr.decode(errors="replace")
    return result.stdout


@pytest.fixture
def db(tmp_path: pathlib.Path) -> pathlib.Path:
    return tmp_path / "store"


def assert_one_line_error(result: subprocess.CompletedProcess[bytes], code: int,
                          text: str) -> None:
    assert result.returncode == code
    err = result.stderr.decode()
    assert "Traceback" not in err
    assert text in err


class TestKeysAndValues:
    def test_put_get_rm_round_trip(self, db: pathlib.Path) -> None:
        ok("put", "greeting", "hello", db=db)
        ok("put", "raw", db=db, stdin=b"\x00\xff binary\n")
        ok("put", "dash", "-", db=db, stdin=b"from stdin")
        assert ok("get", "greeting", db=db) == b"hello"
        assert ok("get", "raw", db=db) == b"\x00\xff binary\n"
        assert ok("get", "dash", db=db) == b"from stdin"
        ok("rm", "greeting", db=db)
        assert_one_line_error(run("get", "greeting", db=db), 1, "not found: greeting")

    @pytest.mark.parametrize("command", ["get", "rm"])
    def test_missing_key_exits_1_with_one_line(self, db: pathlib.Path, command: str) -> None:
        ok("put", "other", "value", db=db)  # read commands never create a store
        result = run(command, "nope", db=db)
        assert result.returncode == 1
        assert result.stderr == b"not found: nope\n"
        assert result.stdout == b""

    def test_ls_and_count(self, db: pathlib.Path) -> None:
        for key in ["a/1", "a/2", "b/1"]:
            ok("put", key, "same", db=db)
        assert ok("ls", db=db).split() == [b"a/1", b"a/2", b"b/1"]
        assert ok("ls", "--prefix", "a/", "--limit", "1", db=db).split() == [b"a/1"]
        counted = ok("count", db=db).decode()
        assert "keys" in counted and "3" in counted
        assert "unique values" in counted and "1" in counted
        assert ok("count", "--approx", db=db)

    def test_options_given_after_the_command(self, tmp_path: pathlib.Path) -> None:
        db = tmp_path / "norm"
        ok("put", "x", "Hello  World", "--normalize", "ascii", db=db)
        ok("put", "y", "hello world", "--normalize", "ascii", db=db)
        assert b"1" in ok("count", db=db).split(b"\n")[1]


class TestUsage:
    @pytest.mark.parametrize("command", [
        "put", "get", "rm", "ls", "count", "ingest", "export", "health", "stats",
        "check", "sweep", "prune", "evict", "recount", "flush"])
    def test_every_command_has_help(self, command: str) -> None:
        result = run(command, "--help")
        assert result.returncode == 0
        assert b"usage: corvane " + command.encode() in result.stdout

    @pytest.mark.parametrize("args", [
        ["--bogus"], ["frobnicate"], ["evict", "--target-bytes", "lots"],
        ["evict"], ["ls", "--limit", "-1"], ["--ttl", "soon", "count"], ["check", "extra"],
        ["--normalize", "klingon", "count"]])
    def test_bad_usage_exits_2(self, db: pathlib.Path, args: list[str]) -> None:
        result = run(*args, db=db)
        assert result.returncode == 2
        assert b"usage: corvane" in result.stderr
        assert b"Traceback" not in result.stderr

    def test_installed_script(self) -> None:
        script = pathlib.Path(sys.executable).parent / "corvane"
        assert script.exists()
        result = subprocess.run([str(script), "--help"], capture_output=True, timeout=60)
        assert result.returncode == 0 and b"ingest" in result.stdout

    def test_store_locked_by_another_process(self, db: pathlib.Path) -> None:
        import corvane

        with corvane.open(str(db)):
            result = run("put", "k", "v", db=db)
            assert_one_line_error(result, 1, "store is in use by another process")
            assert len(result.stderr.decode().strip().splitlines()) == 1
            # Reading commands read beside the writer, saying so in one line.
            result = run("count", db=db)
            assert result.returncode == 0
            assert len(result.stderr.decode().strip().splitlines()) == 1


@pytest.fixture
def tree(tmp_path: pathlib.Path) -> pathlib.Path:
    """A small tree with duplicates, an empty file, a name that is not
    UTF-8, a symlink loop and an unreadable file."""
    root = tmp_path / "tree"
    (root / "docs" / "nested").mkdir(parents=True)
    licence = b"Permission is hereby granted, free of charge.\n" * 50
    (root / "docs" / "LICENSE").write_bytes(licence)
    (root / "docs" / "nested" / "COPYING").write_bytes(licence)
    (root / "docs" / "copy-of-LICENSE").write_bytes(licence)
    (root / "docs" / "unique.txt").write_bytes(b"only once\n")
    (root / "empty").write_bytes(b"")
    os.mkdir(os.path.join(os.fsencode(root), b"caf\xe9"))
    with open(os.path.join(os.fsencode(root), b"caf\xe9", b"menu-\xff.txt"), "wb") as f:
        f.write(b"non-UTF-8 name\n")
    os.symlink("loop", root / "loop")  # a link to itself
    os.symlink("..", root / "docs" / "up")  # a link back up the tree
    # /proc/self/mem is a regular file that no one can read at offset 0.
    os.symlink("/proc/self/mem", root / "unreadable")
    return root


class TestIngestAndExport:
    def test_ingest_summary(self, db: pathlib.Path, tree: pathlib.Path) -> None:
        result = run("ingest", str(tree), "--json", db=db)
        # The link loop holds nothing to store; /proc/self/mem is a file
        # that could not be read.
        assert result.returncode == 1, result.stderr
        assert result.stderr.decode().endswith(
            "corvane: 1 not stored: 1 unreadable (Input/output error); "
            "see the warnings above\n")
        summary = json.loads(result.stdout)
        licence_size = len(b"Permission is hereby granted, free of charge.\n") * 50
        assert summary["files"] == 6
        assert summary["bytes_read"] == 3 * licence_size + 10 + 15
        assert summary["new_objects"] == 4  # licence, unique, empty, menu
        assert summary["bytes_stored"] == licence_size + 10 + 15
        assert summary["bytes_saved"] == 2 * licence_size
        assert summary["read_to_stored_ratio"] == pytest.approx(summary["bytes_read"] / summary["bytes_stored"])
        assert summary["skipped"] == 2
        assert summary["not_stored"] == {"unreadable (Input/output error)": 1}
        err = result.stderr.decode(errors="replace")
        assert "loop" in err and "unreadable" in err and "warning" in err
        keys = set(ok("ls", db=db).split(b"\n")) - {b""}
        assert keys == {b"docs/LICENSE", b"docs/nested/COPYING", b"docs/copy-of-LICENSE",
                        b"docs/unique.txt", b"empty", b"caf\xe9/menu-\xff.txt"}

    def test_human_summary_and_no_progress_when_piped(self, db: pathlib.Path,
                                                      tree: pathlib.Path) -> None:
        result = run("ingest", str(tree / "docs"), "--prefix", "d/", db=db)
        assert result.returncode == 0
        text = result.stdout.decode()
        for label in ("new objects", "bytes stored", "read to stored ratio", "bytes saved",
                      "files/s", "MB/s"):
            assert label in text
        assert "\r" not in result.stderr.decode() and "━" not in result.stderr.decode()
        assert b"d/LICENSE" in ok("ls", db=db)

    def test_export_round_trip(self, db: pathlib.Path, tree: pathlib.Path,
                               tmp_path: pathlib.Path) -> None:
        assert run("ingest", str(tree), db=db).returncode == 1  # /proc/self/mem is not
        out = tmp_path / "out"
        ok("export", "", str(out), db=db)
        for rel in (b"docs/LICENSE", b"docs/nested/COPYING", b"empty",
                    b"caf\xe9/menu-\xff.txt"):
            original = os.path.join(os.fsencode(tree), rel)
            exported = os.path.join(os.fsencode(out), rel)
            with open(original, "rb") as a, open(exported, "rb") as b:
                assert a.read() == b.read()

    def test_export_never_leaves_the_directory(self, db: pathlib.Path,
                                               tmp_path: pathlib.Path) -> None:
        for key in ["x/../../escape", "x//etc/passwd-copy", "x/ok/../../../up", "x/fine"]:
            ok("put", key, "data", db=db)
        out = tmp_path / "deep" / "out"
        result = run("export", "x/", str(out), db=db)
        assert result.returncode == 1  # it skipped keys
        assert result.stderr.decode().endswith("corvane: skipped 2 of 4 keys (see warnings)\n")
        written = sorted(str(p.relative_to(tmp_path)) for p in tmp_path.rglob("*")
                         if p.is_file() and "store" not in p.parts)
        assert written == ["deep/out/etc/passwd-copy", "deep/out/fine"]
        assert result.stderr.decode().count("leave the export directory") == 2


class TestMaintenanceCommands:
    def test_health_table_and_json(self, db: pathlib.Path) -> None:
        ok("put", "a", "v", db=db)
        ok("put", "b", "v", db=db)
        health = json.loads(ok("health", "--json", db=db))
        assert health["total_keys"] == 2 and health["total_objects"] == 1
        assert health["dedup_ratio"] == 2.0
        table = ok("health", db=db).decode()
        assert "total keys" in table and "logical to total ratio" in table
        assert "keys per object" not in table and "dedup ratio" in table
        stats = json.loads(ok("stats", "--json", db=db))
        assert stats["disk_bytes"] > 0 and stats["keys_estimate"] >= 0

    def test_sweep_prune_evict_recount_flush(self, db: pathlib.Path) -> None:
        ok("--no-gc", "put", "a", "orphan me", db=db)
        ok("--no-gc", "rm", "a", db=db)
        assert b"removed 1 objects" in ok("sweep", db=db)
        ok("put", "b", "x" * 1000, db=db)
        ok("put", "c", "y" * 1000, db=db)
        assert b"2,000 bytes" in ok("recount", db=db)
        assert b"evicted 2 objects" in ok("evict", "--target-bytes", "0.5KiB", db=db)
        assert b"removed 0 objects" in ok("prune", "--max-age", "3600", db=db)
        ok("flush", db=db)


class TestCheck:
    def test_consistent_store_exits_0(self, db: pathlib.Path) -> None:
        for key, value in [("a", "same"), ("b", "same"), ("c", "other"), ("d", "gone")]:
            ok("put", key, value, db=db)
        ok("rm", "d", db=db)
        result = run("check", db=db)
        assert result.returncode == 0, result.stderr
        assert result.stderr == b""
        lines = result.stdout.decode().splitlines()
        rows = dict(line.split() for line in lines)
        assert rows["faults"] == "0" and rows["keys"] == "3" and rows["objects"] == "2"
        assert rows["values_verified"] == "0" and "content_mismatches" in rows
        assert len({len(line) for line in lines}) == 1  # values right-aligned

    def test_json_is_the_stores_report(self, db: pathlib.Path) -> None:
        import corvane

        ok("put", "a", "x" * 10, db=db)
        ok("put", "b", "y", db=db)
        report = json.loads(ok("check", "--verify-content", "--json", db=db))
        with corvane.open(str(db)) as store:
            assert report == store.check(verify_content=True)
        assert report["consistent"] is True and report["problems"] == []
        assert report["values_verified"] == 2 and report["total_bytes"] == 11

    def test_a_removed_settings_file_changes_no_hash(self, db: pathlib.Path) -> None:
        # The store keeps a copy of its settings in the database: without
        # the file it still refuses another normalization mode (which would
        # hash new values differently and make check find stored values
        # altered), and its next writable open restores the file.
        ok("put", "a", "Hello World", db=db)
        ok("put", "b", "hello world", db=db)
        os.remove(db / "corvane-settings.txt")
        assert_one_line_error(run("--normalize", "ascii", "put", "c", "HELLO WORLD", db=db), 1,
                              "created with normalization_mode none, opened with ascii")
        report = json.loads(ok("check", "--verify-content", "--json", db=db))
        assert report["consistent"] is True and report["content_mismatches"] == 0
        assert report["values_verified"] == 2
        assert not (db / "corvane-settings.txt").exists()  # check only reads
        ok("put", "c", "HELLO WORLD", db=db)
        assert (db / "corvane-settings.txt").read_text().startswith(
            "corvane settings 1\nnormalization_mode none\n")


def _report(faults: int) -> dict[str, Any]:
    """A report of Store.check() with `faults` count mismatches."""
    counters = ["keys", "objects", "content_hash_entries", "lru_entries", "total_bytes",
                "values_verified", "dangling_keys", "superseded_objects", "count_mismatches"]
    report: dict[str, Any] = {"consistent": faults == 0, "faults": faults}
    report.update({name: 1 for name in counters})
    report["count_mismatches"] = faults
    report["problems"] = [f"object {i:032x}: count 2, 1 keys" for i in range(min(faults, 100))]
    return report


class FakeStore:
    def __init__(self, report: dict[str, Any]) -> None:
        self.report = report
        self.closed = False

    def check(self, verify_content: bool = False) -> dict[str, Any]:
        return self.report

    def close(self) -> None:
        self.closed = True

    def close_checked(self) -> None:
        self.closed = True


class TestCheckReporting:
    """The command's reporting, in process, on made-up reports: a store with
    many faults cannot be made from Python."""

    @pytest.mark.parametrize("faults, shown, more", [
        (0, 0, None), (1, 1, None), (20, 20, None), (21, 20, "  ... and 1 more"),
        (150, 20, "  ... and 130 more")])
    def test_problems_shown(self, capsys: pytest.CaptureFixture[str], faults: int, shown: int,
                            more: str | None) -> None:
        assert cli.print_check(_report(faults), as_json=False) is (faults == 0)
        lines = capsys.readouterr().out.splitlines()
        listed = [line[2:] for line in lines if line.startswith("  object ")]
        assert listed == _report(faults)["problems"][:shown]
        assert (lines[-1] == more) if more else not lines[-1].startswith("  ...")
        assert ("problems:" in lines) is (faults > 0)
        assert re.search(rf"^count_mismatches +{faults}$", "\n".join(lines), re.M)

    @pytest.mark.parametrize("args", [[], ["--json"], ["--verify-content"]])
    @pytest.mark.parametrize("faults, message", [
        (0, None), (1, "corvane: store is inconsistent: 1 fault"),
        (1500, "corvane: store is inconsistent: 1,500 faults")])
    def test_exit_status(self, monkeypatch: pytest.MonkeyPatch,
                         capsys: pytest.CaptureFixture[str], tmp_path: pathlib.Path,
                         args: list[str], faults: int, message: str | None) -> None:
        store = FakeStore(_report(faults))
        monkeypatch.setattr(cli, "_open", lambda _: store)
        if message is None:
            assert cli.main(["--db", str(tmp_path), "check", *args]) == 0
        else:
            with pytest.raises(SystemExit) as exit_info:
                cli.main(["--db", str(tmp_path), "check", *args])
            assert exit_info.value.code == 1
        captured = capsys.readouterr()
        assert captured.err == (f"{message}\n" if message else "")
        assert store.closed
        if "--json" in args:
            assert json.loads(captured.out) == store.report


class TestStandardOutputFailure:
    """Output that cannot be written fails the command with one line on
    stderr; a reader that went away ends it quietly, as `| head` expects."""

    COMMANDS = [
        ("count", "--json"),
        ("ls",),
        ("get", "k"),
        ("health",),
        ("--help",),
        ("--version",),
        ("flush", "--json"),
    ]

    @pytest.fixture
    def filled(self, db: pathlib.Path) -> pathlib.Path:
        ok("put", "k", "value", db=db)
        return db

    def run_into(self, filled: pathlib.Path, args: tuple[str, ...],
                 stdout: int) -> subprocess.CompletedProcess[bytes]:
        return subprocess.run([*CLI, "--db", str(filled), *args], stdout=stdout,
                              stderr=subprocess.PIPE, timeout=120)

    @pytest.mark.parametrize("args", COMMANDS)
    def test_full_output_fails_with_one_line(self, filled: pathlib.Path,
                                             args: tuple[str, ...]) -> None:
        with open("/dev/full", "wb") as full:
            result = self.run_into(filled, args, full.fileno())
        assert result.returncode == 1
        assert result.stderr == (b"corvane: cannot write to standard output: "
                                 b"No space left on device\n")

    @pytest.mark.parametrize("args", COMMANDS)
    def test_closed_pipe_ends_quietly(self, filled: pathlib.Path,
                                      args: tuple[str, ...]) -> None:
        read_end, write_end = os.pipe()
        os.close(read_end)  # the reader is gone before anything is written
        try:
            result = self.run_into(filled, args, write_end)
        finally:
            os.close(write_end)
        assert (result.returncode, result.stderr) == (0, b"")

    def test_ingest_into_full_output_still_stores(self, filled: pathlib.Path,
                                                  tmp_path: pathlib.Path) -> None:
        (tmp_path / "tree").mkdir()
        (tmp_path / "tree" / "file").write_bytes(b"content")
        with open("/dev/full", "wb") as full:
            result = self.run_into(filled, ("ingest", "--json", str(tmp_path / "tree")),
                                   full.fileno())
        assert result.returncode == 1 and result.stderr.endswith(b"No space left on device\n")
        assert ok("get", "file", db=filled) == b"content"
