"""`corvane ingest` never reads a file it cannot store and holds at most one
batch in memory: files over --max-value-size are skipped with a warning,
counted, and the rest of their batch is stored. Whenever a file was not
stored the command exits 1, saying how many and why, so that `corvane
ingest DIR && rm -rf DIR` cannot lose one."""

from __future__ import annotations

import json
import os
import pathlib
import shutil
import subprocess
import sys
from collections.abc import Callable, Iterator

import pytest

import corvane
from conftest import CliRun
from corvane import _ingest

MIB = 1024 * 1024


def test_files_over_the_limit_are_skipped_and_counted(cli: CliRun,
                                                      tmp_path: pathlib.Path) -> None:
    tree = tmp_path / "tree"
    tree.mkdir()
    for name in ("a", "c", "e"):
        (tree / name).write_bytes(name.encode() * 1000)
    (tree / "b-big").write_bytes(b"x" * (MIB + 1))
    (tree / "d-exactly-the-limit").write_bytes(b"y" * MIB)

    result = cli("ingest", "--json", "--max-value-size", "1MiB", str(tree))

    assert result.returncode == 1, result.stderr
    summary = json.loads(result.stdout)
    assert summary["files"] == 4 and summary["skipped"] == 1
    assert summary["not_stored"] == {"larger than the maximum value size": 1}
    assert summary["bytes_read"] == 3000 + MIB
    err = result.stderr.decode()
    assert "b-big" in err and "larger than the maximum value size (1,048,576 bytes)" in err
    assert err.splitlines()[-1] == ("corvane: 1 not stored: 1 larger than the maximum value "
                                    "size; see the warnings above")
    keys = cli("ls").stdout.split()
    assert keys == [b"a", b"c", b"d-exactly-the-limit", b"e"]


def test_default_limit_skips_without_reading(cli: CliRun, tmp_path: pathlib.Path) -> None:
    """A sparse file of 300 MiB takes no disk; reading it would take 300 MiB
    of memory. The command's peak memory shows it was not read."""
    tree = tmp_path / "tree"
    tree.mkdir()
    with open(tree / "huge", "wb") as f:
        f.truncate(300 * MIB)
    (tree / "small").write_bytes(b"small")
    measure = ("import resource, subprocess, sys; "
               "done = subprocess.run(sys.argv[1:], capture_output=True); "
               "print(done.returncode, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)")
    result = cli("--db", str(tmp_path / "store"), "ingest", str(tree), db=None,
                 python_args=("-c", measure, sys.executable, "-m", "corvane"))
    assert result.returncode == 0, result.stderr
    returncode, peak_kib = map(int, result.stdout.split())
    assert returncode == 1  # the huge file is not stored
    assert peak_kib < 200 * 1024, f"peak RSS {peak_kib} KiB"
    assert cli("ls").stdout == b"small\n"


def test_files_are_read_as_the_walk_yields_them(store: corvane.Store,
                                                tmp_path: pathlib.Path) -> None:
    """The first batch is stored before the walk has gone further than the
    files in it."""
    (tmp_path / "f").write_bytes(b"content")
    stored_when_yielded: list[int] = []

    def files() -> Iterator[_ingest.SourceFile]:
        for i in range(_ingest.BATCH_FILES + 2):
            stored_when_yielded.append(store.count_keys())
            yield _ingest.SourceFile(str(tmp_path / "f"), b"k%d" % i, 7)

    summary = _ingest.ingest(store, files(), warn=lambda path, reason: None)
    assert summary.files == _ingest.BATCH_FILES + 2
    assert stored_when_yielded[_ingest.BATCH_FILES] == _ingest.BATCH_FILES
    assert store.count_keys() == _ingest.BATCH_FILES + 2


@pytest.mark.parametrize("sizes", [
    [10, _ingest.BATCH_BYTES, 10],  # a large file between small ones
    [_ingest.BATCH_BYTES - 5, 10, 10],  # a small file that would overfill the batch
])
def test_large_files_get_a_batch_of_their_own(store: corvane.Store, tmp_path: pathlib.Path,
                                              sizes: list[int]) -> None:
    batches: list[int] = []
    sources = []
    for i, size in enumerate(sizes):
        path = tmp_path / f"f{i}"
        path.write_bytes(bytes([65 + i]) * size)
        sources.append(_ingest.SourceFile(str(path), path.name.encode(), size))
    _ingest.ingest(store, sources, warn=lambda path, reason: None,
                   progress=lambda files, size: batches.append(size))
    assert all(size <= _ingest.BATCH_BYTES for size in batches)
    assert sum(batches) == sum(sizes)
    assert [store.get(f"f{i}") for i in range(len(sizes))] == [
        bytes([65 + i]) * size for i, size in enumerate(sizes)]


def test_a_file_that_grows_past_the_limit_is_skipped(tmp_path: pathlib.Path) -> None:
    """/proc files report size 0 and then yield content: the limit holds on
    what is read, not on the size reported."""
    status = "/proc/self/status"
    if not os.path.exists(status):
        pytest.skip("no /proc")
    assert _ingest._read(status, 10) is None
    assert len(_ingest._read(status, 1 << 20) or b"") > 10


def _without_root_privilege() -> list[str]:
    """A command prefix that makes root obey file permissions (it drops the
    capabilities that override them), so that an unreadable file is
    unreadable in the test too; empty for other users."""
    if os.geteuid() != 0:
        return []
    setpriv = shutil.which("setpriv")
    probe = [setpriv, "--bounding-set=-dac_override,-dac_read_search", "true"] if setpriv else []
    if not probe or subprocess.run(probe, capture_output=True).returncode != 0:
        pytest.skip("running as root and setpriv cannot drop the capabilities that "
                    "override file permissions")
    return probe[:-1]


def _unreadable_file(tree: pathlib.Path) -> None:
    (tree / "secret").write_bytes(b"secret")
    (tree / "secret").chmod(0)


def _unlistable_directory(tree: pathlib.Path) -> None:
    (tree / "locked").mkdir()
    (tree / "locked" / "inside").write_bytes(b"inside")
    (tree / "locked").chmod(0)


def _too_large_file(tree: pathlib.Path) -> None:
    (tree / "big").write_bytes(b"x" * (MIB + 1))


@pytest.mark.parametrize("make_fault, path, reason", [
    (_unreadable_file, "secret", "unreadable (Permission denied)"),
    (_unlistable_directory, "locked", "directory not listed (Permission denied)"),
    (_too_large_file, "big", "larger than the maximum value size"),
])
def test_a_file_not_stored_fails_the_command(tmp_path: pathlib.Path,
                                             make_fault: Callable[[pathlib.Path], None],
                                             path: str, reason: str) -> None:
    tree = tmp_path / "tree"
    tree.mkdir()
    for name in ("a", "z"):
        (tree / name).write_bytes(name.encode() * 100)
    make_fault(tree)
    # Warnings only: a link to nothing and a FIFO hold nothing to store.
    (tree / "dangling").symlink_to(tree / "nowhere")
    os.mkfifo(tree / "fifo")
    store = tmp_path / "store"
    try:
        result = subprocess.run(
            [*_without_root_privilege(), sys.executable, "-m", "corvane", "--db", str(store),
             "ingest", "--json", "--max-value-size", "1MiB", str(tree)],
            capture_output=True, timeout=120)
    finally:
        for entry in tree.iterdir():
            if not entry.is_symlink():
                entry.chmod(0o700)
    err = result.stderr.decode()
    assert result.returncode == 1, err
    assert "Traceback" not in err
    summary = json.loads(result.stdout)
    assert summary["files"] == 2 and summary["not_stored"] == {reason: 1}
    assert f"skipped {str(tree / path)!r}" in err
    assert err.splitlines()[-1] == f"corvane: 1 not stored: 1 {reason}; see the warnings above"
    with corvane.open(store, mode="read") as stored:
        assert sorted(stored.keys()) == ["a", "z"]


def _strace_prefix(paths: list[pathlib.Path], when: str) -> list[str]:
    """strace failing the opens of `paths` with EMFILE at the calls `when`
    names (strace's syntax: "1+2" is the first and every second after)."""
    strace = shutil.which("strace")
    if strace is None or subprocess.run([strace, "-o", "/dev/null", "true"],
                                        capture_output=True).returncode != 0:
        pytest.skip("strace is missing or may not trace here")
    prefix = [strace, "-f", "-qq", "-o", "/dev/null", "-e", "trace=openat",
              "-e", f"inject=openat:error=EMFILE:when={when}"]
    for path in paths:
        prefix += ["-P", str(path)]
    return prefix


@pytest.mark.parametrize("when, stored, returncode", [
    # Every first open of each file fails: each is opened again and stored.
    ("1+2", 20, 0),
    # Every open fails: all are given up, after the retries, and reported.
    ("1+1", 0, 1),
])
def test_descriptor_shortage_is_waited_out(tmp_path: pathlib.Path, when: str, stored: int,
                                           returncode: int) -> None:
    tree = tmp_path / "tree"
    tree.mkdir()
    files = [tree / f"f{i:02d}" for i in range(20 if stored else 2)]
    for path in files:
        path.write_bytes(path.name.encode())
    store = tmp_path / "store"
    result = subprocess.run(
        [*_strace_prefix(files, when), sys.executable, "-m", "corvane", "--db", str(store),
         "ingest", "--json", str(tree)], capture_output=True, timeout=300)
    err = result.stderr.decode()
    assert result.returncode == returncode, err
    summary = json.loads(result.stdout)
    assert summary["files"] == stored
    if returncode:
        assert summary["not_stored"] == {"unreadable (Too many open files)": len(files)}
        assert err.splitlines()[-1] == (f"corvane: {len(files)} not stored: {len(files)} "
                                        "unreadable (Too many open files); see the warnings "
                                        "above")
    with corvane.open(store, mode="read") as opened:
        assert len(opened) == stored
