"""A disk that starts failing: every fdatasync from the Nth on returns EIO.

Each case runs a real program under `strace -e inject=...` once for each N
until N lies beyond the program's last fdatasync. In every run the failure
is reported to the caller (an exception, a non-zero exit) and never taken
for success, and the store then opens (without faults) with every key
acknowledged before, its records and contents checked clean.
"""

from __future__ import annotations

import pathlib
import shutil
import subprocess
import sys
import textwrap

import pytest

import corvane

STRACE = shutil.which("strace")
pytestmark = pytest.mark.skipif(
    STRACE is None, reason="strace is not installed: it injects the system-call faults")

TIMEOUT = 120
# More than any case here makes; a sweep that reaches it has run away.
MAX_SYNCS = 60
LARGE_THRESHOLD = 64 << 10

# Each program prints "ok <key>" once a put of <key> has returned.
LARGE_PUT = f"""
import sys
import corvane

store = corvane.open(sys.argv[1], large_value_threshold_bytes={LARGE_THRESHOLD})
try:
    store.put("large", bytes(range(256)) * 1024)
    print("ok large", flush=True)
finally:
    store.close_checked()
"""

PUT_AND_CLOSE = """
import sys
import corvane

store = corvane.open(sys.argv[1])
try:
    store.put("small", "value")
    print("ok small", flush=True)
finally:
    store.close_checked()
"""

EARLIER = {"earlier": b"acknowledged before the faults",
           "earlier-large": bytes(reversed(range(256))) * 512}


def program(case: str, db: pathlib.Path, tmp_path: pathlib.Path) -> list[str]:
    if case == "ingest":
        tree = tmp_path / "tree"
        if not tree.exists():
            tree.mkdir()
            for i in range(3):
                (tree / f"file{i}.txt").write_text(f"content {i}\n" * 100)
        return [sys.executable, "-m", "corvane", "--db", str(db), "ingest", "--quiet",
                str(tree)]
    script = {"large_put": LARGE_PUT, "put_and_close": PUT_AND_CLOSE}[case]
    return [sys.executable, "-c", textwrap.dedent(script), str(db)]


def run_failing_from(argv: list[str], nth: int, log: pathlib.Path
                     ) -> tuple[subprocess.CompletedProcess[str], bool]:
    """Runs argv with every fdatasync from the nth on failing; returns the
    result and whether any call failed."""
    assert STRACE is not None
    result = subprocess.run(
        [STRACE, "-f", "-qq", "-o", str(log), "-e", "trace=fdatasync",
         "-e", f"inject=fdatasync:error=EIO:when={nth}+", *argv],
        capture_output=True, text=True, timeout=TIMEOUT)
    return result, "INJECTED" in log.read_text()


@pytest.mark.parametrize("case", ["large_put", "put_and_close", "ingest"])
def test_failing_syncs_are_reported_and_lose_nothing_acknowledged(
        tmp_path: pathlib.Path, case: str) -> None:
    db = tmp_path / "db"
    with corvane.open(str(db), large_value_threshold_bytes=LARGE_THRESHOLD) as store:
        for key, value in EARLIER.items():
            store.put(key, value)
    argv = program(case, db, tmp_path)
    for nth in range(1, MAX_SYNCS + 1):
        result, injected = run_failing_from(argv, nth, tmp_path / "strace.log")
        runs = f"fdatasync failing from the {nth}th: {result.stdout}{result.stderr}"
        if injected:
            assert result.returncode != 0, "reported success: " + runs
            assert "IOError" in result.stderr or "IO error" in result.stderr, runs
        else:
            assert result.returncode == 0, runs
        acknowledged = [line.split()[1] for line in result.stdout.splitlines()
                        if line.startswith("ok ")]
        with corvane.open(str(db), large_value_threshold_bytes=LARGE_THRESHOLD) as store:
            for key, value in EARLIER.items():
                assert store.get(key) == value, runs
            for key in acknowledged:
                assert store.get(key) is not None, runs
            report = store.check(verify_content=True)
            assert report["consistent"], (report["problems"], runs)
        if not injected:
            return
    pytest.fail(f"the program still synced after {MAX_SYNCS} fdatasync calls")


def test_plain_close_warns_instead_of_raising(tmp_path: pathlib.Path) -> None:
    """close() never raises: with every sync failing it closes the store and
    warns, pointing to close_checked(), which raises."""
    db = tmp_path / "db"
    corvane.open(str(db)).close()
    script = PUT_AND_CLOSE.replace("store.close_checked()", "store.close()")
    argv = [sys.executable, "-W", "always", "-c", textwrap.dedent(script), str(db)]
    for nth in range(1, MAX_SYNCS + 1):
        result, injected = run_failing_from(argv, nth, tmp_path / "strace.log")
        if "ok small" not in result.stdout:
            continue  # the open or the put met the fault, not the close
        if not injected:
            pytest.fail("no fdatasync of the close failed: " + result.stderr)
        assert result.returncode == 0, result.stderr
        assert "RuntimeWarning" in result.stderr, result.stderr
        assert "close_checked()" in result.stderr, result.stderr
        return
    pytest.fail(f"the put never returned within {MAX_SYNCS} fdatasync calls")


@pytest.mark.parametrize("persistent", [False, True], ids=["once", "from-then-on"])
def test_an_unopenable_current_file_is_an_io_error(tmp_path: pathlib.Path,
                                                   persistent: bool) -> None:
    """RocksDB's open reads the CURRENT file several times, once to find out
    whether direct I/O works; that one reported a failed open (here: out of
    descriptors) as InvalidArgument, "Direct I/O is not supported". Each
    failing open of CURRENT, alone or with every later one, raises
    corvane.IOError, and the next open without faults finds the store."""
    db = tmp_path / "db"
    with corvane.open(str(db)) as store:
        store.put("kept", "value")
    argv = [sys.executable, "-c", "import sys, corvane; corvane.open(sys.argv[1]).close_checked()",
            str(db)]
    log = tmp_path / "strace.log"
    for nth in range(1, MAX_SYNCS + 1):
        assert STRACE is not None
        result = subprocess.run(
            [STRACE, "-f", "-qq", "-o", str(log), "-P", str(db / "CURRENT"),
             "-e", "trace=openat",
             "-e", f"inject=openat:error=EMFILE:when={nth}{'+' if persistent else ''}", *argv],
            capture_output=True, text=True, timeout=TIMEOUT)
        if "INJECTED" not in log.read_text():
            assert result.returncode == 0, result.stderr
            assert nth > 2, "the open read CURRENT fewer times than it does"
            break
        assert result.returncode != 0
        assert "corvane.IOError" in result.stderr, (nth, result.stderr)
    with corvane.open(str(db)) as store:
        assert store.get("kept") == b"value"
