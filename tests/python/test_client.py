"""corvane.connect: a store served by corvane-server, used through the
package's own RESP client, against a local Store doing the same calls;
errors, reconnection after a restart, a lost reply, fork, password, the
Unix socket's permissions, idle exit."""

from __future__ import annotations

import os
import signal
import socket
import stat
import subprocess
import threading
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

import pytest
import redis

import corvane
from corvane._serve import server_executable
from server_support import RunningServer, running_server, wait_until


@pytest.fixture
def served(tmp_path: Path) -> Iterator[RunningServer]:
    with running_server(tmp_path / "db", "--unix-socket", str(tmp_path / "s.sock")) as s:
        yield s


@pytest.fixture
def remote(served: RunningServer, tmp_path: Path) -> Iterator[corvane.RemoteStore]:
    with corvane.connect(f"unix://{tmp_path / 's.sock'}") as handle:
        yield handle


@pytest.fixture
def local(tmp_path: Path) -> Iterator[corvane.Store]:
    with corvane.open(tmp_path / "local") as store:
        yield store


def outcome(call: Callable[[], Any]) -> tuple[str, Any]:
    """What a call gave: its value (iterators as lists), or its exception's
    class, message and notes."""
    try:
        value = call()
    except Exception as e:  # noqa: BLE001 - the comparison is the test
        return "raised", (type(e), str(e), getattr(e, "__notes__", None))
    if hasattr(value, "__next__"):
        value = list(value)
    return "returned", value


FILL = [("a/1", b"one"), ("a/2", b"two"), ("a/3", b"one"), ("b/1", "text"),
        (b"c/\xff", b"raw key")]

# Each call runs on a local Store and on the remote handle, after FILL.
CALLS: list[tuple[str, Callable[[Any], Any]]] = [
    ("get", lambda s: s.get("a/1")),
    ("get decode", lambda s: s.get("b/1", decode=True)),
    ("get positional decode", lambda s: s.get("b/1", True)),
    ("get missing", lambda s: s.get("nope")),
    ("get missing bytes key", lambda s: s.get(b"no\xffpe")),
    ("get default", lambda s: s.get("nope", "fallback")),
    ("get default None", lambda s: s.get("nope", None)),
    ("get default keyword", lambda s: s.get("nope", default=0, decode=True)),
    ("getitem missing", lambda s: s["nope"]),
    ("get bad key", lambda s: s.get(3)),
    ("get surrogate key", lambda s: s.get("\udc80")),
    ("put bad value", lambda s: s.put("k", 3)),
    ("put empty key", lambda s: s.put("", b"v")),
    ("delete missing", lambda s: s.delete("nope")),
    ("contains", lambda s: ("a/1" in s, "nope" in s)),
    ("get_many", lambda s: s.get_many(["a/1", "nope", "b/1"], default=b"-", decode=False)),
    ("get_many decode", lambda s: s.get_many(["b/1"], decode=True)),
    ("get_many one str", lambda s: s.get_many("a/1")),
    ("put_many bad pair", lambda s: s.put_many([("k",)])),
    ("len", lambda s: len(s)),
    ("count_keys", lambda s: s.count_keys()),
    ("count_unique_values", lambda s: s.count_unique_values()),
    ("list_keys prefix", lambda s: s.list_keys(prefix="a/")),
    ("list_keys limit", lambda s: s.list_keys(limit=2)),
    ("list_keys_raw", lambda s: s.list_keys_raw()),
    ("iter", lambda s: list(s)),
    ("keys range", lambda s: s.keys(start="a/2", stop="b/1")),
    ("keys reverse", lambda s: s.keys(reverse=True, batch_size=2)),
    ("keys raw prefix", lambda s: s.keys(prefix=b"c/", raw=True)),
    ("keys live", lambda s: s.keys(live=True, reverse=True)),
    ("keys empty range", lambda s: s.keys(start="b", stop="a")),
    ("count_keys approximate", lambda s: s.count_keys(approximate=True) >= 0),
    ("values", lambda s: s.values(prefix="a/")),
    ("values decode reverse", lambda s: s.values(reverse=True, decode=True)),
    ("items", lambda s: s.items(prefix="b", decode=True)),
    ("shared object ids", lambda s: s.get_object_id("a/1") == s.get_object_id("a/3")),
    ("object id missing", lambda s: s.get_object_id("nope")),
    ("health keys", lambda s: sorted(s.get_health())),
    ("space keys", lambda s: sorted(s.space_usage())),
    ("disk keys", lambda s: sorted(s.disk_usage())),
    ("check", lambda s: {k: v for k, v in s.check().items() if k != "faults"}),
    ("prune bad", lambda s: s.prune(-1)),
    ("then delete", lambda s: (s.delete("a/3"), s.get("a/3", None))),
    ("then sweep", lambda s: s.sweep()),
    ("remove dangling", lambda s: s.remove_dangling_keys()),
]


def test_every_call_answers_as_a_local_store(local: corvane.Store,
                                             remote: corvane.RemoteStore) -> None:
    for store in (local, remote):
        for key, value in FILL:
            store.put(key, value)
    for name, call in CALLS:
        here, there = outcome(lambda: call(local)), outcome(lambda: call(remote))
        if name == "prune bad":  # pybind11's refusal words it otherwise
            assert here[0] == there[0] == "raised" and issubclass(there[1][0], TypeError)
            continue
        if name in ("get bad key", "put bad value"):
            assert here[0] == there[0] == "raised" and there[1][0] is here[1][0], name
            continue
        assert there == here, name


def test_batch_and_mapping_calls(local: corvane.Store, remote: corvane.RemoteStore) -> None:
    items = {f"k{i:04d}": (b"v%d" % (i % 7)) * 100 for i in range(700)}
    for store in (local, remote):
        store.put_many(items)
        store.put_many([])
        store["single"] = "one"
        del store["single"]
    assert remote.get_many(list(items)) == local.get_many(list(items))
    assert list(remote.items(batch_size=50)) == list(local.items())
    assert remote.count_unique_values() == local.count_unique_values() == 7
    remote.flush()
    remote.compact()
    assert remote.total_bytes == remote.recount_total_bytes() > 0
    assert set(remote.report()) == set(local.report())


@pytest.mark.parametrize("reply, cls, message", [
    ("CORVANE.NotFound NotFound: gone", corvane.NotFoundError, "NotFound: gone"),
    ("CORVANE.InvalidArgument Invalid argument: db is closed", corvane.InvalidArgumentError,
     "Invalid argument: db is closed"),
    ("CORVANE.IOError IO error: No space left on device", corvane.IOError,
     "IO error: No space left on device"),
    ("CORVANE.Corruption Corruption: bad block", corvane.CorruptionError,
     "Corruption: bad block"),
    ("CORVANE.Busy Resource busy: ", corvane.BusyError, "Resource busy: "),
    ("CORVANE.TryAgain Operation failed. Try again.: ", corvane.BusyError,
     "Operation failed. Try again.: "),
    ("CORVANE.TimedOut Operation timed out: lock", corvane.TimedOutError,
     "Operation timed out: lock"),
    ("CORVANE.Aborted Operation aborted: ", corvane.CorvaneError, "Operation aborted: "),
    ("ERR syntax error", corvane.CorvaneError, "ERR syntax error"),
])
def test_status_replies_raise_the_class_the_store_would(reply: str, cls: type,
                                                         message: str) -> None:
    from corvane._client._errors import store_error

    error = store_error(reply)
    assert type(error) is cls and str(error) == message


def test_status_codes_are_only_for_connections_that_ask(served: RunningServer,
                                                        tmp_path: Path) -> None:
    plain = served.client()
    with pytest.raises(redis.ResponseError, match="^syntax error"):
        plain.execute_command("CORVANE.CHECK", "NOW")
    hello = plain.execute_command("CORVANE.HELLO")
    assert hello[b"path"] == str(tmp_path / "db").encode()
    plain.close()


def test_closed_handle_and_repr(remote: corvane.RemoteStore, tmp_path: Path) -> None:
    assert repr(remote) == f"<corvane.RemoteStore url='unix://{tmp_path / 's.sock'}' closed=False>"
    assert remote.path == str(tmp_path / "db")
    remote.close()
    remote.close()
    assert remote.closed
    for call in (lambda: remote.get("k"), lambda: remote.put("k", b"v"), lambda: len(remote)):
        with pytest.raises(ValueError, match="Store is closed"):
            call()


def test_reconnects_after_the_server_restarts(tmp_path: Path) -> None:
    sock = tmp_path / "s.sock"
    with running_server(tmp_path / "db", "--unix-socket", str(sock)) as first:
        handle = corvane.connect(f"unix://{sock}")
        handle.put("before", b"1")
        first.stop(signal.SIGKILL)
    with pytest.raises(corvane.IOError, match="cannot connect"):
        handle.get("before")
    with running_server(tmp_path / "db", "--unix-socket", str(sock)):
        assert handle.get("before") == b"1"  # a stale socket file was replaced
        handle.put("after", b"2")
        assert handle.get("after") == b"2"
    with running_server(tmp_path / "db", "--unix-socket", str(sock)):
        handle.put("written first after a restart", b"3")  # not refused as unknown
    handle.close()


def _fake_server(path: Path, drop: Callable[[bytes], bool]) -> tuple[socket.socket, list[bytes]]:
    """A server on `path` that answers the handshake and every request
    with OK, except that it closes the connection on a request for which
    `drop(request)` holds, having read it whole."""
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(str(path))
    listener.listen()
    seen: list[bytes] = []

    def answer(conn: socket.socket) -> None:
        data = b""
        while True:
            chunk = conn.recv(65536)
            if not chunk:
                return
            data += chunk
            if b"CORVANE.HELLO" in data:
                conn.sendall(b"%0\r\n%2\r\n$4\r\npath\r\n$1\r\n/\r\n$3\r\npid\r\n:1\r\n")
                data = b""
            elif data.endswith(b"\r\n"):
                seen.append(data)
                if drop(data):
                    return
                if b"slow" in data:
                    threading.Event().wait(1.0)
                    conn.sendall(b"$4\r\nslow\r\n")
                else:
                    conn.sendall(b"$2\r\nok\r\n" if b"GET" in data else b"+OK\r\n")
                data = b""

    def serve() -> None:
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            with conn:
                try:
                    answer(conn)
                except OSError:  # the client went away first
                    pass

    threading.Thread(target=serve, daemon=True).start()
    return listener, seen


def test_a_lost_reply_fails_a_write_and_repeats_a_read(tmp_path: Path) -> None:
    dropped: list[bytes] = []

    def drop_once(request: bytes) -> bool:
        if request in dropped:
            return False
        dropped.append(request)
        return True

    listener, seen = _fake_server(tmp_path / "fake.sock", drop_once)
    try:
        handle = corvane.connect(f"unix://{tmp_path / 'fake.sock'}")
        with pytest.raises(corvane.IOError, match="during SET: whether it applied is unknown"):
            handle.put("k", b"v")
        assert seen.count(b"*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$1\r\nv\r\n") == 1  # not sent again
        assert handle.get("k") == b"ok"  # lost once, asked again on a new connection
        assert seen.count(b"*2\r\n$3\r\nGET\r\n$1\r\nk\r\n") == 2
        handle.put("k", b"v")  # the handle goes on
        handle.close()
    finally:
        listener.close()


def test_a_call_interrupted_before_its_reply_leaves_no_reply_behind(tmp_path: Path) -> None:
    listener, _ = _fake_server(tmp_path / "fake.sock", lambda request: False)

    def interrupt(signum: int, frame: object) -> None:
        raise RuntimeError("interrupted")

    previous = signal.signal(signal.SIGALRM, interrupt)
    try:
        handle = corvane.connect(f"unix://{tmp_path / 'fake.sock'}")
        signal.setitimer(signal.ITIMER_REAL, 0.2)
        with pytest.raises(RuntimeError, match="interrupted"):
            handle.get("slow")
        assert handle.get("k") == b"ok"  # not the late reply to the interrupted call
        handle.close()
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
        listener.close()


def test_a_forked_child_connects_again(remote: corvane.RemoteStore) -> None:
    remote.put("parent", b"p")
    pid = os.fork()
    if pid == 0:  # the child: any failure shows in its exit status
        code = 1
        try:
            remote.put("child", b"c")
            code = 0 if remote.get("parent") == b"p" else 2
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    assert remote.get("child") == b"c"  # the parent's connection is intact
    remote.put("parent again", b"p")


def test_threads_share_one_handle(remote: corvane.RemoteStore) -> None:
    def work(n: int) -> None:
        for i in range(200):
            remote.put(f"t{n}/{i}", b"%d" % i)
            assert remote.get(f"t{n}/{i}") == b"%d" % i

    threads = [threading.Thread(target=work, args=(n,)) for n in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert remote.count_keys() == 800


def test_password_over_tcp(tmp_path: Path) -> None:
    secret = tmp_path / "password"
    secret.write_text("s3cret-word\n")
    with running_server(tmp_path / "db", "--password-file", str(secret)) as served:
        url = f"redis://127.0.0.1:{served.port}"
        with corvane.connect(url, password_file=secret) as handle:
            handle.put("k", b"v")
            assert handle.get("k") == b"v"
            assert "s3cret" not in repr(handle)
        env_before = os.environ.pop("CORVANE_PASSWORD", None)
        try:
            with pytest.raises(corvane.InvalidArgumentError) as info:
                corvane.connect(url)
            assert "s3cret" not in str(info.value)
        finally:
            if env_before is not None:
                os.environ["CORVANE_PASSWORD"] = env_before
    with pytest.raises(ValueError, match="password"):
        corvane.connect("redis://:s3cret@127.0.0.1:1")


@pytest.mark.parametrize("url, error", [
    ("http://host", "must start with unix:// or redis://"),
    ("unix://", "no socket path"),
    ("rediss://127.0.0.1:1", "no TLS"),
])
def test_bad_urls(url: str, error: str) -> None:
    with pytest.raises(ValueError, match=error):
        corvane.connect(url)


def _serve_unix(db: Path, sock: Path, *args: str) -> subprocess.Popen[bytes]:
    return subprocess.Popen([str(server_executable()), "--db", str(db), "--unix-socket",
                             str(sock), *args], stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)


@pytest.mark.parametrize("args, error", [
    (["--unix-socket", ""], "bad value for --unix-socket: an empty path"),
    (["--unix-socket", "/tmp/x", "--idle-exit", "soon"], "bad value for --idle-exit: soon"),
    (["--unix-socket", "/tmp/" + "x" * 120], "the path is longer than 107 bytes"),
])
def test_bad_socket_options_are_refused(tmp_path: Path, args: list[str], error: str) -> None:
    result = subprocess.run([str(server_executable()), "--db", str(tmp_path / "db"), *args],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode != 0
    assert error in result.stderr


def test_unix_socket_alone_is_private_and_removed_at_exit(tmp_path: Path) -> None:
    sock = tmp_path / "only.sock"
    server = _serve_unix(tmp_path / "db", sock)
    try:
        assert wait_until(sock.exists, 30)
        assert stat.S_IMODE(os.lstat(sock).st_mode) == 0o600
        with corvane.connect(f"unix://{sock}") as handle:
            handle.put("k", b"v")
    finally:
        server.terminate()
        assert server.wait(30) == 0
    assert not sock.exists()


def test_a_path_that_is_no_stale_socket_is_refused(tmp_path: Path) -> None:
    sock = tmp_path / "file"
    sock.write_text("not a socket")
    server = _serve_unix(tmp_path / "db", sock)
    _, err = server.communicate(timeout=30)
    assert server.returncode == 1
    assert b"is not a socket of this user" in err
    assert sock.read_text() == "not a socket"


def test_idle_exit_waits_for_the_last_client(tmp_path: Path) -> None:
    sock = tmp_path / "idle.sock"
    server = _serve_unix(tmp_path / "db", sock, "--idle-exit", "1")
    try:
        assert wait_until(sock.exists, 30)
        with corvane.connect(f"unix://{sock}") as handle:
            handle.put("k", b"v")
            threading.Event().wait(2.5)  # idle-exit passes while a client is connected
            assert server.poll() is None
            assert handle.get("k") == b"v"
        assert server.wait(30) == 0
    finally:
        if server.poll() is None:
            server.kill()
            server.wait()
    assert not sock.exists()
