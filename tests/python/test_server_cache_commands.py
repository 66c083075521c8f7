"""The commands cache libraries send, through real clients: SCAN's 64-bit
cursors with redis-cli and redis-py, glob patterns, INCR from many clients at
once, SET NX/XX/GET, MULTI/EXEC and WATCH through redis-py's pipelines,
FLUSHDB behind its option, and Flask-Caching's RedisCache unchanged. Where
corvane could answer otherwise than Redis, the same commands run against a
real redis-server side by side (skipped when it is not installed)."""

from __future__ import annotations

import shutil
import subprocess
import threading
import time
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

import pytest
import redis

from server_support import RunningServer, running_server, wait_until


@pytest.fixture
def server(tmp_path: Path) -> Iterator[RunningServer]:
    with running_server(tmp_path / "db") as s:
        yield s


@pytest.fixture
def client(server: RunningServer) -> Iterator[redis.Redis]:
    c = server.client()
    yield c
    c.close()


@pytest.fixture
def reference(tmp_path: Path) -> Iterator[redis.Redis]:
    """A real redis-server on a Unix socket, without persistence."""
    if shutil.which("redis-server") is None:
        pytest.skip("redis-server is not installed")
    socket_path = tmp_path / "redis.sock"
    process = subprocess.Popen(
        ["redis-server", "--port", "0", "--unixsocket", str(socket_path), "--save", "",
         "--appendonly", "no", "--dir", str(tmp_path)],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    c = redis.Redis(unix_socket_path=str(socket_path), socket_timeout=30)

    def answers() -> bool:
        try:
            return bool(c.ping())
        except redis.ConnectionError:
            return False

    try:
        assert wait_until(answers, timeout=30), "redis-server did not start"
        yield c
    finally:
        c.close()
        process.terminate()
        process.wait(30)


def redis_cli(server: RunningServer, *args: str) -> str:
    result = subprocess.run(["redis-cli", "-p", str(server.port), *args],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr
    return result.stdout


# ---------------------------------------------------------------------------
# SCAN and KEYS


def test_scan_lists_every_key_once_with_64_bit_cursors(server: RunningServer,
                                                       client: redis.Redis) -> None:
    # Long keys: a cursor naming the last key would not fit 64 bits.
    keys = {f"user:{i:05d}:{'x' * (i % 300)}" for i in range(1500)}
    keys |= {f"other:{i}" for i in range(300)}
    pipe = client.pipeline(transaction=False)
    for key in sorted(keys):
        pipe.set(key, b"v")
    pipe.execute()

    listed = redis_cli(server, "--scan").split()
    assert len(listed) == len(keys) and set(listed) == keys
    listed = redis_cli(server, "--scan", "--pattern", "other:*").split()
    assert sorted(listed) == sorted(k for k in keys if k.startswith("other:"))
    listed = redis_cli(server, "--scan", "--pattern", "*:0000?:*").split()
    assert sorted(listed) == sorted(k for k in keys if k.startswith("user:0000"))

    seen: list[bytes] = []
    cursor = 0
    while True:
        cursor, page = client.scan(cursor, count=7)
        assert 0 <= cursor < 2**64
        seen += page
        if cursor == 0:
            break
    assert len(seen) == len(keys) and {k.decode() for k in seen} == keys
    by_iter = [k.decode() for k in client.scan_iter(match="user:0001*", count=50)]
    assert sorted(by_iter) == sorted(k for k in keys if k.startswith("user:0001"))


def test_scan_sees_each_key_present_throughout_despite_writes(client: redis.Redis) -> None:
    client.mset({f"k{i:04d}": b"v" for i in range(500)})
    seen: list[bytes] = []
    deleted: set[bytes] = set()
    cursor = 0
    page_number = 0
    while True:
        cursor, page = client.scan(cursor, count=25)
        seen += page
        # Written and deleted while the scan runs.
        client.set(f"new{page_number}", b"v")
        doomed = f"k{page_number * 7 % 500:04d}".encode()
        client.delete(doomed)
        deleted.add(doomed)
        page_number += 1
        if cursor == 0:
            break
    assert {f"k{i:04d}".encode() for i in range(500)} - deleted <= set(seen)
    assert len(seen) == len(set(seen))


@pytest.mark.parametrize("cursor", ["12", "18446744073709551615", "abc", "-1",
                                    "18446744073709551616", ""])
def test_scan_refuses_a_cursor_it_did_not_give(client: redis.Redis, cursor: str) -> None:
    with pytest.raises(redis.ResponseError, match="invalid cursor"):
        client.execute_command("SCAN", cursor)
    assert client.ping() is True


GLOB_KEYS = [b"hello", b"hallo", b"hxllo", b"hllo", b"heeello", b"h*llo", b"h?llo",
             b"a[b", b"a\\b", b"-", b"]", b"\xff\x00bin", b"", b"hello:1", b"ab"]

GLOB_CASES = [
    ("*", GLOB_KEYS),
    ("h?llo", [b"hello", b"hallo", b"hxllo", b"h*llo", b"h?llo"]),
    ("h*llo", [b"hello", b"hallo", b"hxllo", b"hllo", b"heeello", b"h*llo", b"h?llo"]),
    ("h[ae]llo", [b"hello", b"hallo"]),
    ("h[^e]llo", [b"hallo", b"hxllo", b"h*llo", b"h?llo"]),
    ("h[a-b]llo", [b"hallo"]),
    ("h[b-a]llo", [b"hallo"]),
    ("h\\*llo", [b"h*llo"]),
    ("h[\\?]llo", [b"h?llo"]),
    ("a[[]b", [b"a[b"]),
    ("a\\\\b", [b"a\\b"]),
    ("*:1", [b"hello:1"]),
    ("[]]", []),  # "[]" is an empty list: it matches no byte
    ("\xff*", [b"\xff\x00bin"]),
    ("hello", [b"hello"]),
    ("nothing*", []),
    ("a[b", [b"ab"]),
]


@pytest.mark.parametrize("pattern, expected", GLOB_CASES)
def test_keys_and_scan_match_take_redis_globs(client: redis.Redis, pattern: str,
                                              expected: list[bytes]) -> None:
    client.mset({k: b"v" for k in GLOB_KEYS})
    raw = pattern.encode("latin-1")
    assert sorted(client.keys(raw)) == sorted(expected)
    assert sorted(client.scan_iter(match=raw, count=3)) == sorted(expected)


def test_globs_match_as_redis_server(client: redis.Redis, reference: redis.Redis) -> None:
    patterns = [p for p, _ in GLOB_CASES] + ["h[a-", "h[", "\\", "*\\", "[^]]", "h[e-]llo",
                                             "?", "??", "*?*", "[a-z][a-z]", "h*l*o"]
    for c in (client, reference):
        c.mset({k: b"v" for k in GLOB_KEYS})
    for pattern in patterns:
        raw = pattern.encode("latin-1")
        assert sorted(client.keys(raw)) == sorted(reference.keys(raw)), pattern


# ---------------------------------------------------------------------------
# Writes that read first


def test_set_conditions_and_getdel(client: redis.Redis) -> None:
    assert client.set("k", b"1", nx=True) is True
    assert client.set("k", b"2", nx=True) is None
    assert client.set("k", b"3", xx=True) is True
    assert client.set("absent", b"x", xx=True) is None
    assert client.get("absent") is None
    assert client.set("k", b"4", get=True) == b"3"
    assert client.set("new", b"5", get=True) is None and client.get("new") == b"5"
    assert client.set("k", b"6", nx=True, get=True) == b"4" and client.get("k") == b"4"
    assert client.setnx("k", b"7") is False and client.setnx("n2", b"7") is True
    assert client.getdel("k") == b"4" and client.get("k") is None
    assert client.getdel("k") is None
    assert client.unlink("new", "n2", "none") == 2
    with pytest.raises(redis.ResponseError, match="syntax error"):
        client.execute_command("SET", "k", "v", "NX", "XX")
    with pytest.raises(redis.ResponseError, match="syntax error"):
        client.execute_command("SET", "k", "v", "SOMETIMES")


def test_incr_family(client: redis.Redis) -> None:
    assert client.incr("n") == 1
    assert client.incrby("n", 41) == 42
    assert client.decr("n") == 41
    assert client.decrby("n", 50) == -9
    assert client.get("n") == b"-9"
    for bad in [b"1.5", b" 1", b"01", b"+1", b"-0", b"", b"abc",
                b"99999999999999999999"]:
        client.set("bad", bad)
        with pytest.raises(redis.ResponseError, match="not an integer or out of range"):
            client.incr("bad")
        assert client.get("bad") == bad
    client.set("max", b"9223372036854775807")
    with pytest.raises(redis.ResponseError, match="would overflow"):
        client.incr("max")
    with pytest.raises(redis.ResponseError, match="not an integer"):
        client.execute_command("INCRBY", "n", "x")


def in_client_threads(server: RunningServer, count: int,
                      body: Callable[[redis.Redis, int], None]) -> None:
    """Runs body(client, i) in `count` threads at once, each with a client of
    its own, and fails with every error a thread met."""
    errors: list[BaseException] = []

    def work(i: int) -> None:
        c = server.client()
        try:
            body(c, i)
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)
        finally:
            c.close()

    threads = [threading.Thread(target=work, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(300)
    assert not errors, errors


def test_concurrent_incr_loses_no_update(server: RunningServer) -> None:
    clients, rounds = 6, 150

    def work(c: redis.Redis, i: int) -> None:
        for _ in range(rounds):
            if i % 2:
                c.incr("counter")
            else:
                c.incrby("counter", 2)
                c.decr("counter")
            c.set(f"plain{i}", b"x")  # blind writes beside the counter

    in_client_threads(server, clients, work)
    c = server.client()
    assert int(c.get("counter")) == clients * rounds
    c.close()


# ---------------------------------------------------------------------------
# Transactions


def test_pipeline_runs_as_one_transaction(client: redis.Redis) -> None:
    client.set("shared", b"before")
    pipe = client.pipeline()  # transaction=True: MULTI ... EXEC
    pipe.set("a", b"1").incr("a").get("a").getdel("shared").get("shared")
    pipe.set("b", b"x", nx=True).mset({"c": b"3", "d": b"4"}).delete("c", "zz")
    pipe.exists("a", "b", "c", "d")
    assert pipe.execute() == [True, 2, b"2", b"before", None, True, True, 1, 3]

    # A command refused while queuing: nothing runs.
    c = redis.Redis(connection_pool=redis.ConnectionPool(
        **client.connection_pool.connection_kwargs, max_connections=1))
    assert c.execute_command("MULTI") == b"OK"
    assert c.execute_command("GETDEL", "a") == b"QUEUED"
    with pytest.raises(redis.ResponseError, match="wrong number of arguments"):
        c.execute_command("GET")
    with pytest.raises(redis.exceptions.ExecAbortError, match="previous errors"):
        c.execute_command("EXEC")
    assert c.get("a") == b"2"
    c.close()

    # An error while running is that command's reply; the others apply.
    pipe = client.pipeline()
    pipe.set("text", b"word").incr("text").set("after", b"yes")
    replies = pipe.execute(raise_on_error=False)
    assert replies[0] is True and isinstance(replies[1], redis.ResponseError)
    assert replies[2] is True and client.get("after") == b"yes"


def test_transaction_errors(client: redis.Redis) -> None:
    for command, message in [(["EXEC"], "EXEC without MULTI"),
                             (["DISCARD"], "DISCARD without MULTI")]:
        with pytest.raises(redis.ResponseError, match=message):
            client.execute_command(*command)
    assert client.execute_command("MULTI") == b"OK"
    with pytest.raises(redis.ResponseError, match="nested"):
        client.execute_command("MULTI")
    with pytest.raises(redis.ResponseError, match="WATCH inside MULTI"):
        client.execute_command("WATCH", "a")
    with pytest.raises(redis.ResponseError, match="cannot run inside MULTI"):
        client.execute_command("SCAN", "0")
    assert client.execute_command("INCR", "a") == b"QUEUED"
    assert client.execute_command("DISCARD") == b"OK"
    assert client.get("a") is None
    assert client.execute_command("MULTI") == b"OK"
    with pytest.raises(redis.ResponseError, match="FLUSHDB cannot run inside MULTI"):
        client.execute_command("FLUSHDB")
    with pytest.raises(redis.exceptions.ExecAbortError, match="previous errors"):
        client.execute_command("EXEC")


def test_watch_fails_exec_when_a_watched_key_changed(server: RunningServer,
                                                      client: redis.Redis) -> None:
    other = server.client()
    client.set("w", b"1")
    with client.pipeline() as pipe:
        pipe.watch("w", "absent")
        pipe.multi()
        pipe.set("w", b"mine")
        other.set("w", b"theirs")
        with pytest.raises(redis.WatchError):
            pipe.execute()
    assert client.get("w") == b"theirs"
    with client.pipeline() as pipe:
        pipe.watch("absent")
        pipe.multi()
        pipe.set("x", b"1")
        other.set("absent", b"now present")
        with pytest.raises(redis.WatchError):
            pipe.execute()
    assert client.get("x") is None
    with client.pipeline() as pipe:
        pipe.watch("w")
        pipe.multi()
        pipe.set("w", b"mine")
        assert pipe.execute() == [True]
    assert client.get("w") == b"mine"
    other.close()


def test_optimistic_increments_through_watch(server: RunningServer) -> None:
    def add(pipe: Any) -> None:
        value = int(pipe.get("n") or 0)
        pipe.multi()
        pipe.set("n", str(value + 1))

    def work(c: redis.Redis, i: int) -> None:
        for _ in range(40):
            c.transaction(add, "n")

    in_client_threads(server, 4, work)
    c = server.client()
    assert c.get("n") == b"160"
    c.close()


def test_flushdb_only_when_enabled(tmp_path: Path) -> None:
    with running_server(tmp_path / "off") as s:
        c = s.client()
        c.set("k", b"v")
        with pytest.raises(redis.ResponseError, match="FLUSHDB is disabled.*--enable-flushdb"):
            c.flushdb()
        assert c.get("k") == b"v"
        c.close()
    with running_server(tmp_path / "on", "--enable-flushdb") as s:
        c = s.client()
        c.mset({f"k{i}": f"v{i % 3}" for i in range(2500)})
        assert c.flushdb() is True
        assert c.dbsize() == 0 and c.keys() == []
        c.set("after", b"v")
        assert c.get("after") == b"v"
        c.close()


# ---------------------------------------------------------------------------
# Side by side with redis-server

SIDE_BY_SIDE = [
    ["SET", "k", "1"], ["INCR", "k"], ["INCRBY", "k", "-5"], ["DECRBY", "k", "3"],
    ["DECR", "k"], ["GET", "k"], ["INCR", "fresh"], ["SET", "k", "01"], ["INCR", "k"],
    ["SET", "k", "-0"], ["INCR", "k"], ["SET", "k", "9223372036854775806"], ["INCR", "k"],
    ["INCR", "k"], ["SET", "k", "-9223372036854775808"], ["DECR", "k"],
    ["DECRBY", "k", "-9223372036854775808"], ["INCRBY", "k", "1.0"],
    ["SET", "s", "v", "NX"], ["SET", "s", "w", "NX"], ["SET", "s", "w", "XX", "GET"],
    ["SET", "t", "v", "XX"], ["SET", "s", "v", "NX", "XX"], ["SET", "s", "v", "GET", "GET"],
    ["SETNX", "s", "x"], ["GETDEL", "s"], ["GETDEL", "s"], ["DEL", "k", "k", "none"],
    ["MULTI"], ["SET", "m", "1"], ["INCR", "m"], ["INCR", "s"], ["GET", "m"], ["EXEC"],
    ["MULTI"], ["INCR", "m"], ["NOSUCHCOMMAND"], ["EXEC"], ["GET", "m"],
    ["MULTI"], ["DISCARD"], ["EXEC"], ["UNWATCH"],
    ["SET", "x", "1"], ["WATCH", "x"], ["MULTI"], ["INCR", "x"], ["EXEC"],
]


def test_commands_answer_as_redis_server(client: redis.Redis, reference: redis.Redis) -> None:
    def run(c: redis.Redis, command: list[str]) -> object:
        try:
            return c.execute_command(*command)
        except redis.ResponseError as e:
            return f"error: {str(e).split(':')[0]}"

    for command in SIDE_BY_SIDE:
        assert run(client, command) == run(reference, command), command


def test_watch_answers_as_redis_server(client: redis.Redis, reference: redis.Redis) -> None:
    replies = []
    for c in (client, reference):
        kwargs = c.connection_pool.connection_kwargs
        kind = c.connection_pool.connection_class
        watcher = redis.Redis(connection_pool=redis.ConnectionPool(
            connection_class=kind, max_connections=1, **kwargs))
        other = redis.Redis(connection_pool=redis.ConnectionPool(connection_class=kind, **kwargs))
        for key, change in ((b"w", b"2"), (b"same", b"1"), (b"gone", None)):
            watcher.set(key, b"1")
            watcher.execute_command("WATCH", key)
            if change is None:
                other.delete(key)
            else:
                other.set(key, change)
            watcher.execute_command("MULTI")
            watcher.execute_command("SET", key, "3")
            replies.append((key, watcher.execute_command("EXEC")))
        watcher.close()
        other.close()
    # A rewrite of the same value fails EXEC in Redis, not in corvane (a
    # watched key fails EXEC when its value changed).
    ours, theirs = replies[:3], replies[3:]
    assert ours[0] == theirs[0] == (b"w", None)
    assert ours[2] == theirs[2] == (b"gone", None)
    assert theirs[1] == (b"same", None) and ours[1] == (b"same", [b"OK"])


# ---------------------------------------------------------------------------
# A cache library from PyPI, unchanged


def test_flask_caching_redis_cache(server: RunningServer) -> None:
    flask = pytest.importorskip("flask")
    flask_caching = pytest.importorskip("flask_caching")
    app = flask.Flask(__name__)
    cache = flask_caching.Cache(app, config={
        "CACHE_TYPE": "RedisCache", "CACHE_REDIS_HOST": "127.0.0.1",
        "CACHE_REDIS_PORT": server.port, "CACHE_KEY_PREFIX": "app:",
        "CACHE_DEFAULT_TIMEOUT": 0})
    calls = []

    @cache.memoize()
    def square(x: int) -> int:
        calls.append(x)
        return x * x

    with app.app_context():
        assert cache.set("a", {"nested": [1, 2]}) is True
        assert cache.get("a") == {"nested": [1, 2]}
        assert cache.add("a", "other") is False and cache.add("b", 2) is True
        assert cache.get_many("a", "b", "missing") == [{"nested": [1, 2]}, 2, None]
        backend = cache.cache  # cachelib's RedisCache
        assert backend.inc("counter") == 1 and backend.inc("counter", 5) == 6
        assert backend.dec("counter", 2) == 4
        assert cache.has("a") and cache.delete("a") and not cache.has("a")
        assert square(4) == 16 and square(4) == 16 and calls == [4]
        cache.set_many({"x": 1, "y": 2})
        assert cache.delete_many("x", "y") == ["x", "y"]
        assert cache.clear() is True
        assert cache.get("b") is None and square(4) == 16 and calls == [4, 4]


# ---------------------------------------------------------------------------
# redis-py's Lock: SET NX to take it, its release script to let it go


def test_redis_py_lock_guards_a_read_modify_write(server: RunningServer) -> None:
    c = server.client()
    lock = c.lock("resource", blocking_timeout=30)
    assert lock.acquire()
    assert not c.lock("resource", blocking=False).acquire()
    lock.release()
    second = c.lock("resource", blocking=False)
    assert second.acquire()
    c.set("resource", b"taken over")
    with pytest.raises(redis.exceptions.LockNotOwnedError):
        second.release()
    assert c.get("resource") == b"taken over"
    c.delete("resource")

    def work(mine: redis.Redis, i: int) -> None:
        for _ in range(25):
            with mine.lock("counter-lock", blocking_timeout=120, sleep=0.001):
                value = int(mine.get("counter") or 0)
                mine.set("counter", str(value + 1))

    in_client_threads(server, 4, work)
    assert c.get("counter") == b"100"
    assert c.get("counter-lock") is None
    with pytest.raises(redis.ResponseError, match="runs no Lua"):
        c.eval("return 1", 0)
    with pytest.raises(redis.exceptions.NoScriptError):
        c.evalsha("0" * 40, 0)
    c.close()
