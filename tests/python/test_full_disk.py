"""A store on a file system that fills up, from Python and the command line.

Every call reports the lack of space as corvane.IOError ("No space left on
device" in its text), the command line as one line and exit status 1;
nothing aborts or hangs, and once space is freed the store, reopened,
holds what was written before and works again. The file system is a small
tmpfs the test mounts (root only; skipped where the mount is refused).
Each case runs in a fresh interpreter, bounded in time.

Debian's librocksdb is built with its assertions on, and those abort the
process after a failed write: with an extension linked against it these
tests are skipped (the bundled release build runs them).
"""

from __future__ import annotations

import json
import os
import pathlib
import subprocess
import sys
import textwrap
from collections.abc import Iterator

import pytest

import corvane

NO_SPACE = "No space left on device"


def _linked_to_system_rocksdb() -> bool:
    with open("/proc/self/maps") as maps:
        return any("librocksdb.so" in line for line in maps)


pytestmark = pytest.mark.skipif(
    _linked_to_system_rocksdb(),
    reason="linked against Debian's librocksdb, whose assertions abort on a full disk",
)


class SmallFileSystem:
    """A 16 MiB tmpfs, filled by a filler file until writes fail."""

    def __init__(self, root: pathlib.Path) -> None:
        self.root = root
        self.filler = root / "filler"

    def fill(self) -> None:
        chunk = b"x" * 4096
        with open(self.filler, "ab", buffering=0) as f:
            try:
                while True:
                    f.write(chunk)
            except OSError:
                pass

    def free(self) -> None:
        self.filler.unlink()


@pytest.fixture
def small_fs(tmp_path: pathlib.Path) -> Iterator[SmallFileSystem]:
    root = tmp_path / "mnt"
    root.mkdir()
    mounted = subprocess.run(
        ["mount", "-t", "tmpfs", "-o", "size=16m", "corvane-test", str(root)],
        capture_output=True, text=True,
    )
    if mounted.returncode != 0:
        pytest.skip(f"mounting a tmpfs was refused: {mounted.stderr.strip()}")
    try:
        yield SmallFileSystem(root)
    finally:
        subprocess.run(["umount", "-l", str(root)], check=False)


def run(args: list[str], stdin: bytes = b"", timeout: float = 120) -> subprocess.CompletedProcess[bytes]:
    try:
        return subprocess.run(args, input=stdin, capture_output=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        pytest.fail(f"{args[:3]} did not end within {timeout} s")


def write_before(path: str) -> None:
    with corvane.open(path) as store:
        store.put_many({f"before{i}": f"value {i % 10}" for i in range(50)})
        store.flush()


def expect_recovered(fs: SmallFileSystem, path: str) -> None:
    fs.free()
    with corvane.open(path) as store:
        assert store.get_many([f"before{i}" for i in range(50)], decode=True) == [
            f"value {i % 10}" for i in range(50)
        ]
        store.put("after", "space")
        store.flush()
        assert store.check()["consistent"]


# Each runs with the store open (`store`) on a full file system and prints
# the text of the corvane.IOError each failing call raised.
API_CASES = {
    "put": "store.put('big', BIG); store.put('small', 'v')",
    "put_many": "store.put_many({'big1': BIG, 'big2': BIG + b'2'})",
    "flush_after_put": "store.put('big', BIG); store.flush()",
    "close_after_put": "store.put('big', BIG); store.close()",
    "del_after_put": "store.put('big', BIG); del store",
}

API_SCRIPT = """
import json, sys
import corvane
scope = {"store": corvane.open(sys.argv[1]), "BIG": b"b" * (256 << 10)}
with open(sys.argv[2], "ab", buffering=0) as filler:
    try:
        while True:
            filler.write(b"x" * 4096)
    except OSError:
        pass
errors = []
for statement in sys.argv[3].split("; "):
    try:
        exec(statement, scope)
    except corvane.IOError as e:
        errors.append(str(e))
print(json.dumps(errors))
"""


@pytest.mark.parametrize("case", sorted(API_CASES))
def test_api_reports_no_space_and_recovers(small_fs: SmallFileSystem, case: str) -> None:
    path = str(small_fs.root / "store")
    write_before(path)
    result = run([sys.executable, "-c", textwrap.dedent(API_SCRIPT), path,
                  str(small_fs.filler), API_CASES[case]])
    assert result.returncode == 0, result.stderr.decode()
    errors = json.loads(result.stdout)
    assert errors, "no call failed"
    assert all(NO_SPACE in text for text in errors), errors
    expect_recovered(small_fs, path)


def test_open_on_a_full_disk(small_fs: SmallFileSystem) -> None:
    path = str(small_fs.root / "store")
    write_before(path)
    small_fs.fill()
    script = """
import sys
import corvane
try:
    with corvane.open(sys.argv[1]) as store:
        store.put("big", b"b" * (256 << 10))
except corvane.IOError as e:
    print(e)
"""
    result = run([sys.executable, "-c", textwrap.dedent(script), path])
    assert result.returncode == 0, result.stderr.decode()
    assert NO_SPACE in result.stdout.decode()
    expect_recovered(small_fs, path)


@pytest.mark.parametrize("command", ["put", "ingest"])
def test_command_line_reports_no_space(small_fs: SmallFileSystem, tmp_path: pathlib.Path,
                                       command: str) -> None:
    path = str(small_fs.root / "store")
    write_before(path)
    small_fs.fill()
    cli = [sys.executable, "-m", "corvane", "--db", path]
    if command == "put":
        result = run(cli + ["put", "big", "-"], stdin=os.urandom(256 << 10))
    else:
        tree = tmp_path / "tree"
        tree.mkdir()
        for i in range(8):
            (tree / f"file{i}").write_bytes(os.urandom(64 << 10))
        result = run(cli + ["ingest", "--quiet", str(tree)])
    stderr = result.stderr.decode()
    assert result.returncode == 1, stderr
    assert NO_SPACE in stderr
    assert "Traceback" not in stderr
    assert len(stderr.strip().splitlines()) == 1, stderr
    expect_recovered(small_fs, path)
