"""Shared mode: corvane.open(path, shared=True) and corvane.Cache(path,
shared=True) in real processes: spawned workers starting the server at
once, a child forked after the parent opened it (the gunicorn preload
pattern), the server killed with SIGKILL mid-run, and a plain open beside
it."""

from __future__ import annotations

import multiprocessing
import os
import signal
import socket
import stat
from collections.abc import Iterator
from typing import Any
from pathlib import Path

import pytest

import corvane
from corvane._client._shared import SOCKET_NAME
from server_support import wait_until

TIMEOUT = 120


def _answers(sock: Path) -> bool:
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        try:
            s.connect(str(sock))
        except OSError:
            return False
    return True


def _server_pid(handle: corvane.RemoteStore) -> int:
    with handle._lock:
        return handle._connection().server_pid  # type: ignore[no-any-return]


@pytest.fixture
def stop_servers(tmp_path: Path) -> Iterator[list[int]]:
    """Server pids to kill at teardown (shared servers outlive their opener)."""
    pids: list[int] = []
    yield pids
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def _memoize_worker(path: str, worker: int, queue: Any) -> None:
    calls = []
    cache = corvane.Cache(path, shared=True, serializer="json")

    @cache.memoize()
    def square(n: int) -> int:
        calls.append(n)
        return n * n

    results = [square(n) for n in range(40)]
    queue.put((worker, results, len(calls), _server_pid(cache.store)))
    cache.close()


def test_four_spawned_workers_memoize_through_one_server(tmp_path: Path,
                                                         stop_servers: list[int]) -> None:
    path = str(tmp_path / "cache")
    context = multiprocessing.get_context("spawn")
    queue = context.Queue()
    workers = [context.Process(target=_memoize_worker, args=(path, w, queue)) for w in range(4)]
    for w in workers:
        w.start()
    reports = [queue.get(timeout=TIMEOUT) for _ in workers]
    for w in workers:
        w.join(TIMEOUT)
        assert w.exitcode == 0
    stop_servers.extend({pid for *_, pid in reports})
    assert len({pid for *_, pid in reports}) == 1  # every worker found the same server
    for _, results, _, _ in reports:
        assert results == [n * n for n in range(40)]
    # Each value was computed at least once, and every later call found it.
    assert sum(calls for _, _, calls, _ in reports) < 4 * 40
    sock = tmp_path / "cache" / SOCKET_NAME
    st = os.lstat(sock)
    assert stat.S_ISSOCK(st.st_mode) and stat.S_IMODE(st.st_mode) == 0o600
    assert st.st_uid == os.geteuid()


def test_a_child_forked_after_the_open_shares_the_cache(tmp_path: Path,
                                                        stop_servers: list[int]) -> None:
    cache = corvane.Cache(tmp_path / "cache", shared=True, serializer="json")
    stop_servers.append(_server_pid(cache.store))
    computed: list[str] = []

    @cache.memoize()
    def greet(name: str) -> str:
        computed.append(name)
        return f"hello {name}"

    assert greet("parent") == "hello parent"
    pid = os.fork()
    if pid == 0:  # the preloaded worker: memoizes through the parent's cache object
        code = 1
        try:
            ok = greet("parent") == "hello parent" and greet("child") == "hello child"
            code = 0 if ok and computed == ["parent", "child"] else 2
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    assert greet("child") == "hello child" and computed == ["parent"]  # the child's result
    cache.close()


def test_a_killed_server_is_restarted_by_the_next_call(tmp_path: Path,
                                                       stop_servers: list[int]) -> None:
    store = corvane.open(tmp_path / "db", shared=True)
    other = corvane.open(tmp_path / "db", shared=True)
    first = _server_pid(store)
    stop_servers.append(first)
    for i in range(100):
        store.put(f"k{i}", b"%d" % i)
    os.kill(first, signal.SIGKILL)
    assert wait_until(lambda: not _answers(tmp_path / "db" / SOCKET_NAME), TIMEOUT)
    # The first call after the kill is a write: it was never sent to the
    # dead server, so it runs on the new one.
    store.put("after", b"restart")
    second = _server_pid(store)
    stop_servers.append(second)
    assert second != first
    assert other.get("after") == b"restart"  # the other handle finds the new server
    assert _server_pid(other) == second
    assert store.get_many([f"k{i}" for i in range(100)]) == [b"%d" % i for i in range(100)]
    store.close()
    other.close()


def test_a_plain_open_beside_a_shared_server_is_refused_with_a_note(
        tmp_path: Path, stop_servers: list[int]) -> None:
    store = corvane.open(tmp_path / "db", shared=True)
    stop_servers.append(_server_pid(store))
    lock = os.path.realpath(tmp_path / "db" / "corvane.lock")
    with pytest.raises(corvane.IOError) as info:
        corvane.open(tmp_path / "db")
    assert str(info.value) == f"IO error: store is in use by another process: {lock}"
    assert any("shared=True" in note for note in info.value.__notes__)
    store.close()


def test_shared_takes_no_store_options(tmp_path: Path) -> None:
    with pytest.raises(ValueError, match="shared=True takes no options"):
        corvane.open(tmp_path / "db", shared=True, enable_gc=False)
    with pytest.raises(ValueError, match="shared=True takes no options"):
        corvane.Cache(tmp_path / "db", shared=True, options=corvane.Options())


def test_a_socket_of_another_user_is_refused(tmp_path: Path) -> None:
    if os.geteuid() != 0:
        pytest.skip("needs root to make a file of another user")
    (tmp_path / "db").mkdir()
    sock = tmp_path / "db" / SOCKET_NAME
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(str(sock))
    os.chown(sock, 65534, 65534)
    with pytest.raises(corvane.IOError, match="not this user's alone"):
        corvane.open(tmp_path / "db", shared=True)
    s.close()


def test_a_shared_open_beside_a_plain_one_fails_with_the_holders_message(
        tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    from corvane._client import _shared

    monkeypatch.setattr(_shared, "_WINNER_GRACE_SECONDS", 1.0)
    lock = os.path.realpath(tmp_path / "db" / "corvane.lock")
    with corvane.open(tmp_path / "db"):
        with pytest.raises(corvane.IOError) as info:
            corvane.open(tmp_path / "db", shared=True)
    assert str(info.value).endswith(f"store is in use by another process: {lock}")
    with corvane.open(tmp_path / "db", shared=True) as store:  # free now: starts its server
        store.put("k", b"v")
        os.kill(_server_pid(store), signal.SIGTERM)
