"""corvane-server through real Redis clients: redis-py for every command and
error, redis-cli for a handful; several client processes at once; clients
that die mid-request; SIGTERM under load."""

from __future__ import annotations

import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import pytest
import redis

import corvane
from server_support import (RunningServer, command_bytes, raw_exchange, running_server,
                            start_server, wait_until)


@pytest.fixture
def server(tmp_path: Path) -> Iterator[RunningServer]:
    with running_server(tmp_path / "db") as s:
        yield s


@pytest.fixture
def client(server: RunningServer) -> Iterator[redis.Redis]:
    c = server.client()
    yield c
    c.close()


def check(client: redis.Redis) -> dict[str, object]:
    reply = client.execute_command("CORVANE.CHECK")
    flat = list(reply) if not isinstance(reply, dict) else [x for kv in reply.items() for x in kv]
    return {flat[i].decode(): flat[i + 1] for i in range(0, len(flat), 2)}


def test_string_commands_share_stored_content(client: redis.Redis) -> None:
    assert client.ping() is True
    assert client.echo(b"\x00\xffbytes") == b"\x00\xffbytes"
    assert client.set("a", b"shared content") is True
    assert client.set("b", b"shared content") is True
    assert client.get("a") == b"shared content"
    assert client.get("missing") is None
    assert (client.execute_command("CORVANE.OBJECTID", "a") ==
            client.execute_command("CORVANE.OBJECTID", "b"))
    assert client.execute_command("CORVANE.OBJECTID", "missing") is None
    assert client.mset({"c": b"x", "d": b"y", "e": b"x"}) is True
    assert client.mget("a", "missing", "c", "d", "c") == [b"shared content", None, b"x", b"y",
                                                          b"x"]
    assert client.exists("a", "missing", "a") == 2
    assert client.type("a") == b"string" and client.type("missing") == b"none"
    assert client.strlen("a") == 14 and client.strlen("missing") == 0
    assert client.dbsize() == 5
    assert client.getdel("c") == b"x" and client.getdel("c") is None
    assert client.delete("a", "b", "missing") == 2
    assert client.get("b") is None
    assert client.dbsize() == 2
    report = check(client)
    assert report["consistent"] == 1 and report["keys"] == 2 and report["objects"] == 2


@pytest.mark.parametrize("options", [["EX", "10"], ["PX", "100"], ["KEEPTTL"], ["EXAT", "1"],
                                     ["PXAT", "1"], ["NX", "EX", "10"]])
def test_set_refuses_options(client: redis.Redis, options: list[str]) -> None:
    client.set("k", b"before")
    with pytest.raises(redis.ResponseError, match="SET .* is not supported.*time to live"):
        client.execute_command("SET", "k", "after", *options)
    assert client.get("k") == b"before"


@pytest.mark.parametrize("command, message", [
    (["NOSUCH", "a", "b"], "unknown command 'NOSUCH', with args beginning with: 'a' 'b'"),
    (["HSET", "h", "f", "v"], "unknown command 'HSET'"),
    (["GET"], "wrong number of arguments for 'get' command"),
    (["GET", "a", "b"], "wrong number of arguments for 'get' command"),
    (["MSET", "a"], "wrong number of arguments for 'mset' command"),
    (["MSET", "a", "1", "b"], "wrong number of arguments for 'mset' command"),
    (["SELECT", "1"], "DB index is out of range"),
    (["SCAN", "12"], "invalid cursor"),
    (["SCAN", "0", "COUNT", "0"], "syntax error"),
    (["SCAN", "0", "COUNT", "x"], "not an integer"),
    (["SCAN", "0", "MATCH"], "syntax error"),
    (["CORVANE.PRUNE", "x", "0"], "not an integer"),
    (["CORVANE.CHECK", "NOW"], "syntax error"),
    (["AUTH", "secret"], "without any password configured"),
    (["HELLO", "4"], "NOPROTO"),
    (["EXEC"], "EXEC without MULTI"),
])
def test_errors(client: redis.Redis, command: list[str], message: str) -> None:
    # redis-py raises AUTH errors as AuthenticationError, the others as ResponseError.
    with pytest.raises(redis.RedisError, match=message.replace("(", r"\(").replace(")", r"\)")):
        client.execute_command(*command)
    assert client.ping() is True  # the connection stays usable


def test_scan_pages_through_keys_in_order(client: redis.Redis) -> None:
    keys = [f"p:{i:04d}".encode() for i in range(250)] + [b"q:1", b"p", b"\x00bin\xff:p"]
    client.mset({k: b"v" for k in keys})
    # Binary keys and a key equal to the prefix without '*'.
    client.set(b"p:\xff\x00", b"v")
    pages = []
    cursor = 0
    while True:
        cursor, page = client.scan(cursor, match="p:*", count=7)
        assert len(page) <= 7
        pages.append(page)
        if cursor == 0:
            break
    found = [k for page in pages for k in page]
    expected = sorted([k for k in keys if k.startswith(b"p:")] + [b"p:\xff\x00"])
    assert found == expected
    assert sorted(client.scan_iter(match="*", count=1000)) == sorted(keys + [b"p:\xff\x00"])
    assert client.scan(0, match="none:*") == (0, [])
    assert client.scan(0, _type="hash") == (0, [])


def test_pipeline_replies_in_order(client: redis.Redis) -> None:
    pipe = client.pipeline(transaction=False)
    for i in range(2000):
        pipe.set(f"k{i}", f"value {i % 10}")
        pipe.get(f"k{i}")
        if i % 100 == 0:
            pipe.execute_command("NOSUCH")  # an error in the middle of a pipeline
    replies = pipe.execute(raise_on_error=False)
    it = iter(replies)
    for i in range(2000):
        assert next(it) is True
        assert next(it) == f"value {i % 10}".encode()
        if i % 100 == 0:
            assert isinstance(next(it), redis.ResponseError)
    assert check(client)["objects"] == 10


def test_transactions_queue_and_run_at_exec(client: redis.Redis) -> None:
    pipe = client.pipeline(transaction=True)
    pipe.set("t", b"1")
    pipe.get("t")
    assert pipe.execute() == [True, b"1"]
    # The session is back to normal after EXEC.
    assert client.set("t", b"2") is True
    assert client.execute_command("MULTI") in (b"OK", "OK", True)
    assert client.execute_command("GETDEL", "t") in (b"QUEUED", "QUEUED")
    assert client.execute_command("DISCARD") in (b"OK", "OK", True)
    assert client.get("t") == b"2"


def test_resp3(server: RunningServer) -> None:
    c = server.client(protocol=3)
    try:
        c.set("k", b"v")
        assert c.get("k") == b"v" and c.get("missing") is None
        health = c.execute_command("CORVANE.HEALTH")
        assert isinstance(health, dict)
        assert health[b"total_keys"] == 1 and health[b"dedup_ratio"] == 1.0
        space = c.execute_command("CORVANE.SPACE")
        assert space[b"running_total_bytes"] == 1 and space[b"disk_bytes"] > 0
        assert space[b"logical_bytes"] == 1 and space[b"logical_to_total_ratio"] == 1.0
        assert c.mget("k", "missing") == [b"v", None]
    finally:
        c.close()


def test_store_commands(tmp_path: Path) -> None:
    with running_server(tmp_path / "db", "--no-gc") as s:
        c = s.client()
        c.mset({"a": b"one", "b": b"two", "c": b"two"})
        assert c.execute_command("CORVANE.FLUSH") in (b"OK", True)
        c.delete("a")
        assert c.execute_command("CORVANE.SWEEP") == 1  # the orphan "one"
        assert c.execute_command("CORVANE.SWEEP") == 0
        assert c.execute_command("CORVANE.PRUNE", "0", "0") == 0
        assert c.execute_command("CORVANE.EVICT", "1000000") == 0
        space = figures(c.execute_command("CORVANE.SPACE"))
        assert (space[b"logical_bytes"], space[b"total_bytes"],
                float(space[b"logical_to_total_ratio"])) == (6, 3, 2.0)
        assert c.execute_command("CORVANE.EVICT", "0") == 1
        assert c.get("b") is None
        space = figures(c.execute_command("CORVANE.SPACE"))
        assert (space[b"total_keys"], space[b"live_keys"], space[b"dangling_keys"],
                space[b"logical_bytes"], space[b"total_objects"]) == (2, 0, 2, 0, 0)
        info = c.info("all")
        assert info["total_keys"] == 2 and info["corvane_version"] == corvane.__version__
        assert "connected_clients" in c.info("clients")
        assert check(c)["consistent"] == 1
        c.close()


def figures(reply: Any) -> dict[bytes, Any]:
    """A reply of CORVANE.SPACE or CORVANE.HEALTH as a dict: a map under
    RESP3, a flat list of names and values under RESP2."""
    flat = list(reply) if not isinstance(reply, dict) else [x for kv in reply.items() for x in kv]
    return dict(zip(flat[::2], flat[1::2]))


def disk_bytes(client: redis.Redis) -> int:
    return int(figures(client.execute_command("CORVANE.SPACE"))[b"disk_bytes"])


def test_compact_returns_the_space_of_removed_values(tmp_path: Path) -> None:
    with running_server(tmp_path / "db") as s:
        c = s.client()
        c.set("kept", b"stays readable")
        values = {f"k{i}": os.urandom(50_000) for i in range(200)}
        c.mset(values)
        assert c.execute_command("CORVANE.FLUSH") in (b"OK", True)
        full = disk_bytes(c)
        assert full > 9_000_000
        assert c.delete(*values) == 200
        assert c.execute_command("CORVANE.COMPACT") in (b"OK", True)
        compacted = disk_bytes(c)
        assert compacted < full / 4, (full, compacted)
        assert c.get("kept") == b"stays readable" and c.dbsize() == 1
        assert check(c)["consistent"] == 1
        with pytest.raises(redis.ResponseError, match="wrong number of arguments"):
            c.execute_command("CORVANE.COMPACT", "now")
        c.close()


def test_store_options_reach_the_server(tmp_path: Path) -> None:
    with running_server(tmp_path / "db", "--normalize", "whitespace") as s:
        c = s.client()
        c.set("a", b"two  words\n")
        c.set("b", b"two words")
        assert c.execute_command("CORVANE.OBJECTID", "a") == c.execute_command(
            "CORVANE.OBJECTID", "b")
        assert c.get("b") == b"two  words\n"
        c.close()


def test_redis_cli(server: RunningServer) -> None:
    def cli(*args: str) -> str:
        result = subprocess.run(["redis-cli", "-p", str(server.port), *args],
                                capture_output=True, text=True, timeout=60)
        assert result.returncode == 0, result.stderr
        return result.stdout.strip()

    assert cli("PING") == "PONG"
    assert cli("SET", "user:1", "hello world") == "OK"
    assert cli("SET", "user:2", "hello world") == "OK"
    assert cli("GET", "user:1") == "hello world"
    assert cli("--scan", "--pattern", "user:*").split() == ["user:1", "user:2"]
    assert cli("DBSIZE") == "2"
    assert "unknown command 'FLY'" in cli("FLY")
    # "dedup_ratio" is keys per object wherever the store's figures are
    # printed; logical over stored bytes is "logical_to_total_ratio".
    assert "dedup_ratio:2.0000" in cli("INFO", "health")
    space = cli("INFO", "space")
    assert "logical_to_total_ratio:2.0000" in space and "logical_bytes:22" in space
    assert "dedup_ratio" not in space


def test_password(tmp_path: Path) -> None:
    secret = tmp_path / "secret"
    secret.write_text("s3cret pass\n")
    with running_server(tmp_path / "db", "--password-file", str(secret)) as s:
        anonymous = s.client()
        with pytest.raises(redis.AuthenticationError):
            anonymous.get("k")
        with pytest.raises(redis.AuthenticationError):
            s.client(password="wrong").ping()
        good = s.client(password="s3cret pass")
        assert good.set("k", b"v") and good.get("k") == b"v"
        resp3 = s.client(password="s3cret pass", protocol=3)
        assert resp3.get("k") == b"v"
        for c in (anonymous, good, resp3):
            c.close()
    env = dict(os.environ, CORVANE_PASSWORD="from env")
    with running_server(tmp_path / "db", env=env) as s:
        with pytest.raises(redis.AuthenticationError):
            s.client().ping()
        assert s.client(password="from env").ping()


@pytest.mark.parametrize("args, message", [
    (["--bind", "0.0.0.0"], "without a password"),
    (["--password", "x"], "never taken from the command line"),
    (["--bind", "not-an-address"], "not a numeric IP address"),
    (["--max-clients", "many"], "invalid int value"),
    (["--max-value-bytes", "lots"], "max-value-bytes"),
    (["--normalize", "bogus"], "invalid choice"),
])
def test_unsafe_or_bad_start_is_refused(tmp_path: Path, args: list[str], message: str) -> None:
    with pytest.raises(RuntimeError, match=message):
        start_server(tmp_path / "db", *args)


def test_non_loopback_bind_with_password(tmp_path: Path) -> None:
    env = dict(os.environ, CORVANE_PASSWORD="pw")
    with running_server(tmp_path / "db", "--bind", "0.0.0.0", env=env) as s:
        assert s.client(password="pw").ping()


@pytest.mark.parametrize("payload, error", [
    (b"*x\r\n", b"-ERR Protocol error: invalid multibulk length\r\n"),
    (b"*2000000\r\n", b"-ERR Protocol error: invalid multibulk length\r\n"),
    (b"*1\r\n$2000\r\n", b"-ERR Protocol error: invalid bulk length\r\n"),
    (b"*1\r\n$-5\r\n", b"-ERR Protocol error: invalid bulk length\r\n"),
    (b"*1\r\n:5\r\n", b"-ERR Protocol error: expected '$', got ':'\r\n"),
    (b"GET \"unbalanced\r\n", b"-ERR Protocol error: unbalanced quotes in request\r\n"),
    (b"x" * 70000, b"-ERR Protocol error: too big inline request\r\n"),
    (b"*1\r\n$" + b"1" * 70000, b"-ERR Protocol error: too big bulk count string\r\n"),
])
def test_malformed_requests_get_an_error_and_the_connection_closes(
        tmp_path: Path, payload: bytes, error: bytes) -> None:
    with running_server(tmp_path / "db", "--max-value-bytes", "1024") as s:
        # Requests before the bad one are answered first.
        received = raw_exchange(s.port, b"PING\r\n" + command_bytes("SET", "k", "v") + payload)
        assert received == b"+PONG\r\n+OK\r\n" + error
        assert s.client().get("k") == b"v"  # the server serves on


def test_value_limit(tmp_path: Path) -> None:
    with running_server(tmp_path / "db", "--max-value-bytes", "1KiB") as s:
        c = s.client()
        assert c.set("fits", b"x" * 1024)
        with pytest.raises(redis.ResponseError, match="invalid bulk length"):
            c.set("too-big", b"x" * 1025)
        assert s.client().get("too-big") is None


def test_max_clients(tmp_path: Path) -> None:
    with running_server(tmp_path / "db", "--max-clients", "2") as s:
        first, second = s.client(), s.client()
        assert first.ping() and second.ping()
        assert raw_exchange(s.port, b"PING\r\n") == b"-ERR max number of clients reached\r\n"
        first.close()
        assert wait_until(lambda: raw_exchange(s.port, b"QUIT\r\n") == b"+OK\r\n")
        second.close()


def test_idle_connections_are_closed(tmp_path: Path) -> None:
    with running_server(tmp_path / "db", "--idle-timeout", "1") as s:
        with socket.create_connection(("127.0.0.1", s.port), timeout=15) as sock:
            sock.sendall(b"PING\r\n")
            assert sock.recv(100) == b"+PONG\r\n"
            assert sock.recv(100) == b""  # closed by the server, within the timeout


def test_client_that_takes_no_replies_is_closed(tmp_path: Path) -> None:
    with running_server(tmp_path / "db", "--idle-timeout", "1") as s:
        c = s.client()
        c.set("big", b"x" * (1 << 20))
        with socket.create_connection(("127.0.0.1", s.port), timeout=15) as sock:
            # 200 MiB of replies that are never read: the server's write
            # stalls, and the connection goes after the idle timeout.
            sock.sendall(command_bytes("GET", "big") * 200)
            assert wait_until(lambda: c.info("clients")["connected_clients"] == 1, timeout=30)
        assert c.get("big") == b"x" * (1 << 20)


def test_many_keys_read_in_chunks(client: redis.Redis) -> None:
    keys = [f"k{i}" for i in range(2500)]
    client.mset({k: b"v%d" % (i % 3) for i, k in enumerate(keys) if i % 7})
    asked = keys + ["missing"]
    assert client.mget(asked) == [b"v%d" % (i % 3) if i % 7 else None
                                  for i in range(2500)] + [None]
    assert client.exists(*asked) == sum(1 for i in range(2500) if i % 7)


def peak_memory_bytes(pid: int) -> tuple[int, int]:
    """The process's resident bytes now and at its peak so far."""
    fields = dict(line.split(":", 1) for line in Path(f"/proc/{pid}/status").read_text().splitlines())
    return (int(fields["VmRSS"].split()[0]) * 1024, int(fields["VmHWM"].split()[0]) * 1024)


def test_mget_of_large_values_holds_one_value_at_a_time(tmp_path: Path) -> None:
    # 64 reads of one 32 MiB value: the reply limit stops MGET after 16 of
    # them. Reading many keys at once would first hold all 64 values (2 GiB).
    value = os.urandom(32 << 20)
    with corvane.open(tmp_path / "db") as store:
        store.put("big", value)
    with running_server(tmp_path / "db") as s:
        c = s.client()
        assert c.mget(["big", "missing"]) == [value, None]
        before, _ = peak_memory_bytes(s.process.pid)
        with pytest.raises(redis.ResponseError, match="MGET reply would exceed 512 MiB"):
            c.mget(["big"] * 64)
        _, peak = peak_memory_bytes(s.process.pid)
        assert peak - before < (1280 << 20)
        assert c.get("big") == value


_WRITER = r"""
import sys, redis
port, worker = int(sys.argv[1]), int(sys.argv[2])
c = redis.Redis(port=port, socket_timeout=60)
contents = [b"shared content %d " % i * 50 for i in range(13)]
for j in range(300):
    c.set(f"shared:{j}", contents[j % 10])
    c.set(f"own:{worker}:{j}", contents[j % 13])
    if j % 30 == 29:
        c.mset({f"batch:{worker}:{j}:{n}": contents[n % 13] for n in range(20)})
for j in range(0, 300, 5):
    c.delete(f"own:{worker}:{j}")
"""


def test_concurrent_writer_processes_leave_a_consistent_store(server: RunningServer) -> None:
    workers = 4
    processes = [subprocess.Popen([sys.executable, "-c", _WRITER, str(server.port), str(w)])
                 for w in range(workers)]
    for p in processes:
        assert p.wait(300) == 0
    c = server.client()
    report = check(c)
    expected_keys = 300 + workers * (300 - 60) + workers * 10 * 20
    assert report["consistent"] == 1, report["problems"]
    assert report["keys"] == expected_keys == c.dbsize()
    assert report["objects"] == 13
    assert report["count_mismatches"] == 0


_PIPELINE_WRITER = """
import sys, redis
port, worker = int(sys.argv[1]), int(sys.argv[2])
c = redis.Redis(port=port, socket_timeout=60)
contents = [b"content %d " % n * 40 for n in range(5)]
for round_ in range(40):
    pipe = c.pipeline(transaction=False)
    for j in range(50):
        # Keys shared by every writer, and contents shared by every key.
        pipe.set(f"shared:{(round_ * 7 + j) % 60}", contents[(worker + j) % 5])
        if j % 10 == 0:
            pipe.execute_command("SET", f"own:{worker}:{round_}", b"x", "NOSUCHOPTION")
            pipe.set(f"own:{worker}:{round_}:{j}", contents[j % 5])
    replies = pipe.execute(raise_on_error=False)
    errors = [r for r in replies if isinstance(r, redis.ResponseError)]
    assert len(errors) == 5 and all("syntax error" in str(e) for e in errors), errors
    assert [r for r in replies if r is not True and r not in errors] == []
"""


def test_concurrent_pipelines_of_shared_contents_leave_a_consistent_store(
        server: RunningServer) -> None:
    # Pipelined SETs run in groups (one put_many each): groups of several
    # clients cross on shared keys and on the one count of each content.
    workers = 4
    processes = [subprocess.Popen([sys.executable, "-c", _PIPELINE_WRITER, str(server.port),
                                   str(w)]) for w in range(workers)]
    for p in processes:
        assert p.wait(300) == 0
    c = server.client()
    report = check(c)
    assert report["consistent"] == 1, report["problems"]
    assert report["keys"] == 60 + workers * 40 * 5 == c.dbsize()
    assert report["objects"] == 5
    assert report["count_mismatches"] == 0
    assert c.get("own:0:0:10") == b"content 0 " * 40


def test_client_killed_mid_request(server: RunningServer) -> None:
    # A client sends half of a large SET and a pipeline, then dies.
    script = (
        "import os, signal, socket, sys\n"
        "s = socket.create_connection(('127.0.0.1', int(sys.argv[1])))\n"
        "s.sendall(b'*3\\r\\n$3\\r\\nSET\\r\\n$4\\r\\nhalf\\r\\n$100000\\r\\n' + b'x' * 50000)\n"
        "s2 = socket.create_connection(('127.0.0.1', int(sys.argv[1])))\n"
        "s2.sendall(b'*3\\r\\n$3\\r\\nSET\\r\\n$4\\r\\nfull\\r\\n$1\\r\\nv\\r\\n' * 5000)\n"
        "os.kill(os.getpid(), signal.SIGKILL)\n")
    p = subprocess.run([sys.executable, "-c", script, str(server.port)], timeout=60)
    assert p.returncode == -signal.SIGKILL
    c = server.client()
    assert c.ping()
    assert c.get("half") is None
    assert c.get("full") in (None, b"v")
    assert wait_until(lambda: c.info("clients")["connected_clients"] == 1)
    assert check(c)["consistent"] == 1


def test_sigterm_under_load_loses_no_acknowledged_write(tmp_path: Path) -> None:
    db = tmp_path / "db"
    server = start_server(db)
    acknowledged: list[dict[str, bytes]] = [{} for _ in range(4)]

    def writer(n: int) -> None:
        c = redis.Redis(port=server.port, socket_timeout=30)
        try:
            for j in range(1_000_000):
                key, value = f"w{n}:{j}", b"value %d" % (j % 50)
                c.set(key, value)
                acknowledged[n][key] = value
        except (redis.ConnectionError, redis.TimeoutError):
            return

    threads = [threading.Thread(target=writer, args=(n,)) for n in range(4)]
    for t in threads:
        t.start()
    assert wait_until(lambda: sum(map(len, acknowledged)) > 2000, timeout=60)
    assert server.stop(signal.SIGTERM) == 0
    for t in threads:
        t.join(60)
        assert not t.is_alive()
    assert "stopped" in "".join(server.output) or server.process.returncode == 0
    with corvane.open(str(db)) as store:
        for written in acknowledged:
            for key, value in written.items():
                assert store.get(key) == value
        assert store.check()["consistent"]


def test_server_executable_is_installed() -> None:
    from corvane import _serve
    path = _serve.server_executable()
    assert path.is_file() and os.access(path, os.X_OK)
    assert shutil.which("redis-cli") is not None
    help_text = subprocess.run([str(path), "--help"], capture_output=True, text=True,
                               timeout=30).stdout
    assert "--password-file" in help_text
    assert corvane.SERVER_AVAILABLE is False
