"""`corvane ingest` never reads a file it cannot store and holds at most one
batch in memory: files over --max-value-size are skipped with a warning,
counted, and the rest of their batch is stored."""

from __future__ import annotations

import json
import os
import pathlib
import sys
from collections.abc import Iterator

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

    assert result.returncode == 0, result.stderr
    summary = json.loads(result.stdout)
    assert summary["files"] == 4 and summary["skipped"] == 1
    assert summary["bytes_read"] == 3000 + MIB
    err = result.stderr.decode()
    assert "b-big" in err and "larger than the maximum value size (1,048,576 bytes)" in err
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
               "subprocess.run(sys.argv[1:], check=True, capture_output=True); "
               "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)")
    result = cli("--db", str(tmp_path / "store"), "ingest", str(tree), db=None,
                 python_args=("-c", measure, sys.executable, "-m", "corvane"))
    assert result.returncode == 0, result.stderr
    peak_kib = int(result.stdout)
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
