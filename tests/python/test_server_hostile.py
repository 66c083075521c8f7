"""corvane-server under hostile clients on loopback: clients that trickle a
request byte by byte, clients that have not authenticated, and clients
that send large requests in part and stop. Each test bounds its clients in
number and in time; a real client (redis-py) must still be served and the
server's memory must stay bounded."""

from __future__ import annotations

import socket
import threading
import time
from collections.abc import Iterator
from contextlib import ExitStack, contextmanager
from pathlib import Path

import pytest
import redis

from server_support import (RunningServer, command_bytes, raw_exchange, running_server,
                            wait_until)

PASSWORD = "hostile-test-password"
MIB = 1 << 20


@pytest.fixture
def password_file(tmp_path: Path) -> Path:
    path = tmp_path / "password"
    path.write_text(PASSWORD)
    return path


def resident_bytes(pid: int) -> tuple[int, int]:
    """The process's resident bytes now and at its peak so far."""
    fields = dict(line.split(":", 1)
                  for line in Path(f"/proc/{pid}/status").read_text().splitlines())
    return int(fields["VmRSS"].split()[0]) * 1024, int(fields["VmHWM"].split()[0]) * 1024


def connect(port: int) -> socket.socket:
    return socket.create_connection(("127.0.0.1", port), timeout=10)


def closed_by_server(sock: socket.socket, timeout: float = 0.2) -> tuple[bool, bytes]:
    """Whether the server closed `sock` (reading what it sent before)."""
    sock.settimeout(timeout)
    received = b""
    try:
        while chunk := sock.recv(65536):
            received += chunk
    except (BlockingIOError, TimeoutError, socket.timeout):
        return False, received
    except OSError:
        pass  # reset: closed while data was still arriving
    return True, received


@contextmanager
def trickling(port: int, count: int, seconds: float) -> Iterator[list[bool]]:
    """`count` connections that each send a request one byte every 0.2 s,
    never finishing it, for at most `seconds`. Yields, per connection,
    whether the server has closed it (set as the trickle notices)."""
    request = command_bytes("SET", "slow", "x" * 4096)
    closed = [False] * count
    stop = threading.Event()
    with ExitStack() as stack:
        socks = [stack.enter_context(connect(port)) for _ in range(count)]

        def trickle() -> None:
            deadline = time.monotonic() + seconds
            position = 0
            while not stop.is_set() and time.monotonic() < deadline and not all(closed):
                for i, sock in enumerate(socks):
                    if closed[i]:
                        continue
                    try:
                        sock.send(request[position:position + 1])
                        closed[i] = closed_by_server(sock, timeout=0)[0]
                    except (BlockingIOError, TimeoutError, socket.timeout):
                        pass
                    except OSError:
                        closed[i] = True
                position += 1
                stop.wait(0.2)

        thread = threading.Thread(target=trickle, daemon=True)
        thread.start()
        try:
            yield closed
        finally:
            stop.set()
            thread.join(seconds)


def test_trickling_clients_give_their_slots_back(tmp_path: Path, password_file: Path) -> None:
    """20 connections sending a byte every 0.2 s used to hold --max-clients 20
    for good: each byte put the idle timeout off. Now the timeout counts
    from the connection's last reply, and they are closed though they
    still send."""
    with running_server(tmp_path / "db", "--max-clients", "20", "--idle-timeout", "2",
                        "--password-file", str(password_file)) as s:
        with trickling(s.port, 20, seconds=40) as closed:
            real = s.client(password=PASSWORD)

            def served() -> bool:
                try:
                    return bool(real.ping())
                except redis.RedisError:  # "max number of clients reached"
                    return False

            assert wait_until(served, timeout=30)
            assert real.set("k", b"v") and real.get("k") == b"v"
            assert wait_until(lambda: all(closed), timeout=10), closed
            real.close()


@pytest.mark.parametrize("payload, reply", [
    # More than 10 elements, an element over 16 KiB or 32 KiB in all,
    # before AUTH.
    (b"*11\r\n", b"-ERR Protocol error: unauthenticated multibulk length\r\n"),
    (b"*2\r\n$4\r\nAUTH\r\n$16385\r\n", b"-ERR Protocol error: unauthenticated bulk length\r\n"),
    (b"*3\r\n$4\r\nAUTH\r\n$16384\r\n" + b"p" * 16384 + b"\r\n$16384\r\n",
     b"-ERR Protocol error: request too large\r\n"),
    (b"AUTH " + b"p" * 20000, b"-ERR Protocol error: too big inline request\r\n"),
    # Within them a wrong password is only wrong, and the connection serves on.
    (command_bytes("AUTH", "p" * 16384) + b"PING\r\nQUIT\r\n",
     b"-WRONGPASS invalid username-password pair or user is disabled.\r\n"
     b"-NOAUTH Authentication required.\r\n+OK\r\n"),
    # AUTH lifts the limits for the next request of the same pipeline.
    (command_bytes("AUTH", PASSWORD) + command_bytes("SET", "big", "v" * 100000) +
     command_bytes("STRLEN", "big") + b"QUIT\r\n",
     b"+OK\r\n+OK\r\n:100000\r\n+OK\r\n"),
], ids=["many-elements", "long-element", "long-request", "long-inline-line", "wrong-password",
        "auth-lifts-the-limits"])
def test_before_auth_requests_are_small(tmp_path: Path, password_file: Path, payload: bytes,
                                        reply: bytes) -> None:
    with running_server(tmp_path / "db", "--password-file", str(password_file)) as s:
        assert raw_exchange(s.port, payload, timeout=5) == reply


def test_partly_sent_requests_hold_bounded_memory(tmp_path: Path,
                                                  password_file: Path) -> None:
    """50 clients before AUTH and 16 after it each send part of a request
    and stop: 96 MiB of partial values the server used to hold in full.
    Past --max-request-memory the clients are refused; the server grows by
    about that bound, and a real client is served throughout."""
    bound = 16 * MIB
    with running_server(tmp_path / "db", "--password-file", str(password_file),
                        "--max-request-memory", str(bound)) as s, ExitStack() as stack:
        real = s.client(password=PASSWORD)
        real.set("warm", b"w" * MIB)  # the store's own buffers, before the baseline
        _, peak_before = resident_bytes(s.process.pid)

        anonymous = [stack.enter_context(connect(s.port)) for _ in range(50)]
        for sock in anonymous:
            sock.sendall(b"*2\r\n$4\r\nAUTH\r\n$16000\r\n" + b"p" * 15000)
        authenticated = [stack.enter_context(connect(s.port)) for _ in range(16)]
        for sock in authenticated:
            sock.sendall(command_bytes("AUTH", PASSWORD))
            assert sock.recv(100) == b"+OK\r\n"
            try:
                sock.sendall(b"*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$8388608\r\n" + b"v" * (6 * MIB))
            except OSError:
                pass  # refused and closed while sending

        # A real client is served meanwhile; the peak stays near the bound
        # (the server's share of 66 connections' buffers besides).
        assert real.ping() and real.set("small", b"s" * 1000) and real.get("small")
        grown_past = lambda: resident_bytes(s.process.pid)[1] - peak_before > 3 * bound
        assert not wait_until(grown_past, timeout=5), resident_bytes(s.process.pid)

        outcomes = [closed_by_server(sock) for sock in authenticated]
        refused = [received for closed, received in outcomes if closed]
        assert len(refused) >= 12
        assert all(received in (b"", b"-ERR max request memory reached: the server holds "
                                     b"too much of partly received requests; send again "
                                     b"later\r\n") for received in refused)
        assert b"-ERR max request memory reached" in b"".join(refused)
        # Clients before AUTH hold too little to be refused.
        assert not any(closed_by_server(sock, timeout=0.05)[0] for sock in anonymous)

        # Once the partial requests are gone, a large request fits again.
        for sock in authenticated:
            sock.close()
        assert wait_until(lambda: _set_succeeds(real, "large", b"L" * (4 * MIB)), timeout=10)
        assert real.strlen("large") == 4 * MIB
        real.close()


def _set_succeeds(client: redis.Redis, key: str, value: bytes) -> bool:
    try:
        return bool(client.set(key, value))
    except redis.ResponseError:
        return False
