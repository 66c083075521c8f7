"""Starting and stopping corvane-server for tests: on a free loopback port,
through `python -m corvane serve`, always stopped, every wait bounded."""

from __future__ import annotations

import os
import queue
import signal
import socket
import subprocess
import sys
import threading
import time
from collections.abc import Callable, Iterator, Sequence
from contextlib import contextmanager
from dataclasses import dataclass, field
from pathlib import Path

import redis

START_TIMEOUT = 30.0
STOP_TIMEOUT = 30.0


@dataclass
class RunningServer:
    process: subprocess.Popen[bytes]
    port: int
    db: Path
    output: list[str] = field(default_factory=list)

    def client(self, **kwargs: object) -> redis.Redis:
        return redis.Redis(host="127.0.0.1", port=self.port, socket_timeout=30,
                           **kwargs)  # type: ignore[arg-type]

    def stop(self, sig: int = signal.SIGTERM) -> int:
        """Signals the server and waits for it to exit; returns its exit code."""
        if self.process.poll() is None:
            self.process.send_signal(sig)
        try:
            return self.process.wait(STOP_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(STOP_TIMEOUT)
            raise AssertionError("corvane-server did not stop within "
                                 f"{STOP_TIMEOUT}s of signal {sig}") from None


def _read_lines(stream: object, lines: queue.Queue[str | None]) -> None:
    for raw in iter(stream.readline, b""):  # type: ignore[attr-defined]
        lines.put(raw.decode(errors="replace"))
    lines.put(None)


def start_server(db: Path, *args: str, env: dict[str, str] | None = None,
                 prefix: Sequence[str] = ()) -> RunningServer:
    """Starts `corvane serve --db DB --port 0 ARGS` (run by the command
    `prefix`, such as strace, when given) and waits until it listens.
    Raises RuntimeError with its output when it exits instead."""
    command = [*prefix, sys.executable, "-m", "corvane", "serve", "--db", str(db),
               "--port", "0", *args]
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               env=env if env is not None else os.environ.copy())
    lines: queue.Queue[str | None] = queue.Queue()
    threading.Thread(target=_read_lines, args=(process.stdout, lines), daemon=True).start()
    output: list[str] = []
    deadline = time.monotonic() + START_TIMEOUT
    while True:
        try:
            line = lines.get(timeout=max(0.0, deadline - time.monotonic()))
        except queue.Empty:
            process.kill()
            process.wait(STOP_TIMEOUT)
            raise RuntimeError(f"server did not start: {''.join(output)}") from None
        if line is None:
            process.wait(STOP_TIMEOUT)
            raise RuntimeError(f"server exited with {process.returncode}: {''.join(output)}")
        output.append(line)
        if " port " in line and "serving" in line:
            port = int(line.rsplit(" ", 1)[1])
            return RunningServer(process, port, db, output)


@contextmanager
def running_server(db: Path, *args: str, env: dict[str, str] | None = None,
                   prefix: Sequence[str] = ()) -> Iterator[RunningServer]:
    server = start_server(db, *args, env=env, prefix=prefix)
    try:
        yield server
    finally:
        if server.process.poll() is None:
            server.stop()


def raw_exchange(port: int, payload: bytes, timeout: float = 10.0) -> bytes:
    """Sends `payload` on a fresh connection and reads until the server closes
    it (or `timeout` passes): what a raw client sees."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as sock:
        sock.sendall(payload)
        received = b""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                chunk = sock.recv(65536)
            except (ConnectionResetError, TimeoutError, socket.timeout):
                break
            if not chunk:
                break
            received += chunk
        return received


def command_bytes(*args: bytes | str) -> bytes:
    """One request in the multibulk form."""
    parts = [b"*%d\r\n" % len(args)]
    for arg in args:
        data = arg.encode() if isinstance(arg, str) else arg
        parts.append(b"$%d\r\n%s\r\n" % (len(data), data))
    return b"".join(parts)


def wait_until(predicate: Callable[[], bool], timeout: float = 10.0) -> bool:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()
