"""sync_writes: every write durable against power loss when it returns.

The option reaches the store from corvane.open, the command line and the
server, seen where it acts: the fsync/fdatasync calls on the write-ahead log
(*.log), counted by strace. A writer killed with SIGKILL loses nothing it
acknowledged. The server's --sync everysec syncs a write within about a
second without a flush.
"""

from __future__ import annotations

import contextlib
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
from collections.abc import Iterator
from typing import Any

import pytest

import corvane
from corvane import cli

from server_support import STOP_TIMEOUT, RunningServer, running_server, wait_until

TIMEOUT = 120
STRACE = shutil.which("strace")
# A sync of a write-ahead log: "fdatasync(5</path/000004.log>) = 0", or its
# first half when strace splits it across threads ("<unfinished ...>").
LOG_SYNC = re.compile(rb"\b(?:fsync|fdatasync)\(\d+<[^>]*\.log>")


def strace_usable() -> bool:
    if STRACE is None:
        return False
    # Tracing can be forbidden (a container without ptrace).
    probe = subprocess.run([STRACE, "-o", os.devnull, "true"], capture_output=True,
                           timeout=TIMEOUT)
    return probe.returncode == 0


needs_strace = pytest.mark.skipif(
    not strace_usable(),
    reason="strace is not installed or may not trace here: it counts the log's syncs")


def traced(trace: pathlib.Path) -> list[str]:
    """The command prefix that records every fsync and fdatasync of the
    command and its threads, with the file each one syncs, in `trace`."""
    assert STRACE is not None
    return [STRACE, "-f", "-y", "-e", "trace=fsync,fdatasync", "-o", str(trace)]


def log_syncs(trace: pathlib.Path, start: int = 0) -> int:
    """Syncs of a write-ahead log recorded in `trace` from byte `start` on."""
    if not trace.exists():
        return 0
    with open(trace, "rb") as f:
        f.seek(start)
        return len(LOG_SYNC.findall(f.read()))


def test_open_takes_sync_writes(tmp_path: pathlib.Path) -> None:
    options = corvane.Options()
    with corvane.open(tmp_path / "db", options, sync_writes=True) as store:
        assert options.sync_writes is True
        store.put("k", "v")
        assert store.get("k") == b"v"


# Puts PUTS keys with sync_writes as argv[2] says, then ends the process
# without closing the store (a close would sync the log in any mode).
PUT_AND_EXIT = """
import os, sys
import corvane

store = corvane.open(sys.argv[1], sync_writes=sys.argv[2] == "sync")
for i in range({puts}):
    store.put(f"key-{{i}}", f"value-{{i}}")
sys.stdout.flush()
os._exit(0)
"""


@needs_strace
@pytest.mark.parametrize("mode", ["sync", "default"])
def test_each_put_syncs_the_log_only_with_sync_writes(tmp_path: pathlib.Path,
                                                      mode: str) -> None:
    puts = 10
    trace = tmp_path / "trace"
    # Creating a store syncs its settings record; the child opens it again.
    corvane.open(tmp_path / "db").close()
    subprocess.run([*traced(trace), sys.executable, "-c", PUT_AND_EXIT.format(puts=puts),
                    str(tmp_path / "db"), mode], check=True, timeout=TIMEOUT)
    syncs = log_syncs(trace)
    if mode == "sync":
        assert syncs >= puts
    else:
        assert syncs == 0
    with corvane.open(tmp_path / "db") as store:
        assert store.get(f"key-{puts - 1}") == f"value-{puts - 1}".encode()


# Puts keys until killed, printing each key once its put has returned.
PUT_UNTIL_KILLED = """
import sys
import corvane

store = corvane.open(sys.argv[1], sync_writes=True)
i = 0
while True:
    store.put(f"key-{i}", f"value-{i}" * (i % 7 + 1))
    print(i, flush=True)
    i += 1
"""


def test_writer_killed_keeps_every_acknowledged_put(tmp_path: pathlib.Path) -> None:
    db = tmp_path / "db"
    child = subprocess.Popen([sys.executable, "-c", PUT_UNTIL_KILLED, str(db)],
                             stdout=subprocess.PIPE)
    assert child.stdout is not None
    acknowledged = -1
    try:
        while acknowledged < 50:
            line = child.stdout.readline()
            assert line, f"writer exited with {child.wait(TIMEOUT)}"
            acknowledged = int(line)
    finally:
        child.send_signal(signal.SIGKILL)
        child.wait(TIMEOUT)
    assert child.returncode == -signal.SIGKILL
    with corvane.open(db) as store:
        for i in range(acknowledged + 1):
            assert store.get(f"key-{i}") == f"value-{i}".encode() * (i % 7 + 1), i
        assert store.check(verify_content=True)["consistent"]


def test_cli_flag_opens_the_store_with_sync_writes(tmp_path: pathlib.Path,
                                                   monkeypatch: pytest.MonkeyPatch) -> None:
    opened: list[dict[str, Any]] = []
    real_open = corvane.open

    def recording_open(path: Any, **fields: Any) -> corvane.Store:
        opened.append(fields)
        return real_open(path, **fields)

    monkeypatch.setattr(corvane, "open", recording_open)
    db = str(tmp_path / "db")
    for argv in (["--db", db, "--sync-writes", "put", "k", "v"],
                 ["--db", db, "rm", "--sync-writes", "k"],
                 ["--db", db, "put", "k", "v"]):
        assert cli.main(argv) == 0
    assert [fields.get("sync_writes", False) for fields in opened] == [True, True, False]


def test_cli_refuses_sync_writes_for_reading_commands(cli: Any) -> None:
    result = cli("--sync-writes", "get", "k")
    assert result.returncode == 2
    assert b"get takes no --sync-writes" in result.stderr


@needs_strace
def test_cli_ingest_with_sync_writes_syncs_each_batch(tmp_path: pathlib.Path) -> None:
    # 1,100 files make three batches (of up to 512 files), each one commit.
    # Syncs follow the data: without the flag the one flush at the end syncs
    # all three; with it each commit syncs its own, and that flush finds
    # nothing left.
    files = tmp_path / "files"
    files.mkdir()
    for i in range(1100):
        (files / f"f{i}").write_text(f"file {i}")
    counts = {}
    for flags in ([], ["--sync-writes"]):
        trace = tmp_path / f"trace{len(flags)}"
        subprocess.run([*traced(trace), sys.executable, "-m", "corvane", "--db",
                        str(tmp_path / f"db{len(flags)}"), *flags, "ingest", "-q",
                        str(files)], check=True, timeout=TIMEOUT, capture_output=True)
        counts[len(flags)] = log_syncs(trace)
    assert counts[1] >= counts[0] + 2, counts


@contextlib.contextmanager
def traced_server(db: pathlib.Path, trace: pathlib.Path,
                  *flags: str) -> Iterator[RunningServer]:
    """The server run under strace; stopped by a SIGTERM to the server
    itself (strace's child), as to an untraced one."""
    with running_server(db, *flags, prefix=traced(trace)) as server:
        try:
            yield server
        finally:
            children = pathlib.Path(f"/proc/{server.process.pid}/task/"
                                    f"{server.process.pid}/children").read_text().split()
            for child in children:
                os.kill(int(child), signal.SIGTERM)
            assert server.process.wait(STOP_TIMEOUT) == 0


@needs_strace
@pytest.mark.parametrize("flags", [["--sync", "always"], ["--sync-writes"]])
def test_server_always_syncs_each_write(tmp_path: pathlib.Path, flags: list[str]) -> None:
    trace = tmp_path / "trace"
    with traced_server(tmp_path / "db", trace, *flags) as server:
        client = server.client()
        start = trace.stat().st_size
        for i in range(5):
            assert client.set(f"key-{i}", f"value-{i}") is True
        # strace may write its lines a little after the replies went out.
        assert wait_until(lambda: log_syncs(trace, start) >= 5, timeout=30), \
            log_syncs(trace, start)


@needs_strace
def test_server_everysec_syncs_a_write_without_flush(tmp_path: pathlib.Path) -> None:
    trace = tmp_path / "trace"
    with traced_server(tmp_path / "db", trace, "--sync", "everysec") as server:
        client = server.client()
        assert client.set("k", "v") is True
        # Any sync of the log that starts after the reply covers the write.
        replied = trace.stat().st_size
        assert wait_until(lambda: log_syncs(trace, replied) >= 1, timeout=30)


def test_server_help_names_the_sync_policies(cli: Any) -> None:
    serve_help = cli("serve", "--help", db=None)
    assert serve_help.returncode == 0
    assert b"--sync {always,everysec,no}" in serve_help.stdout
    server = subprocess.run([str(corvane.__path__[0] + "/bin/corvane-server"), "--help"],
                            capture_output=True, timeout=TIMEOUT)
    assert b"--sync POLICY" in server.stdout and b"everysec" in server.stdout
    assert b"--sync-writes" in server.stdout


@pytest.mark.parametrize("args, message", [
    (["--sync", "sometimes"], b"bad value for --sync: sometimes (always, everysec or no)"),
    (["--sync"], b"missing value: --sync"),
])
def test_server_refuses_an_unknown_policy(tmp_path: pathlib.Path, args: list[str],
                                          message: bytes) -> None:
    result = subprocess.run([str(corvane.__path__[0] + "/bin/corvane-server"),
                             "--db", str(tmp_path / "db"), *args],
                            capture_output=True, timeout=TIMEOUT)
    assert result.returncode == 2
    assert message in result.stderr


def test_serve_refuses_sync_writes_with_another_policy(cli: Any) -> None:
    result = cli("serve", "--sync-writes", "--sync", "no")
    assert result.returncode == 1
    assert b"--sync-writes is --sync always, not --sync no" in result.stderr
