"""Shared mode: ``corvane.open(path, shared=True)``.

Every process that opens a store directory this way talks to one
corvane-server for it, listening on a Unix socket (mode 0600) inside the
directory (or, when that path is too long for a socket, in a directory of
this user's under the temporary directory, named after the store's real
path). The first open starts the server, detached from the process (a
session of its own, so the opener's exit or terminal signals leave it
running, and its working directory is / so that it pins no other); later
opens connect to it. The server exits once it has had no
client for SHARED_IDLE_EXIT_SECONDS, and the next open or call starts a new
one; a server that died is replaced the same way.

Two processes starting a server at once both run one: the store's own lock
lets one open the store, the other exits, and its opener connects to the
winner. A socket that is not this user's is never used.
"""

from __future__ import annotations

import hashlib
import os
import stat
import subprocess
import tempfile
import time
from pathlib import Path

from .._corvane import IOError as StoreIOError
from ._address import Address
from ._connection import Connection
from ._remote_store import RemoteStore

SOCKET_NAME = "corvane-server.sock"
SHARED_IDLE_EXIT_SECONDS = 30
# How long an open waits for a server to answer: a large store takes a
# while to open, and a server that lost the race waits for the winner's.
_START_TIMEOUT_SECONDS = 60.0
# How long an open whose server found the store held keeps trying: the
# holder may be a server still opening the store, or one exiting.
_WINNER_GRACE_SECONDS = 15.0
_IN_USE = "store is in use by another process"
# Longest path a Unix socket address holds, with its terminating NUL.
_SUN_PATH_BYTES = 108


def _server_executable() -> Path:
    return Path(__file__).resolve().parent.parent / "bin" / "corvane-server"


def socket_path(directory: str) -> str:
    """Where the shared server of the store at `directory` listens."""
    inside = os.path.join(directory, SOCKET_NAME)
    if len(os.fsencode(inside)) < _SUN_PATH_BYTES:
        return inside
    private = os.path.join(tempfile.gettempdir(), f"corvane-{os.geteuid()}")
    os.makedirs(private, mode=0o700, exist_ok=True)
    _check_owned(private, stat.S_ISDIR)
    digest = hashlib.sha256(os.fsencode(directory)).hexdigest()[:32]
    return os.path.join(private, digest + ".sock")


def _check_owned(path: str, is_kind: object) -> None:
    """Refuses a path that another user owns or that others may write."""
    st = os.lstat(path)
    if st.st_uid != os.geteuid() or not is_kind(st.st_mode) or st.st_mode & 0o077:  # type: ignore[operator]
        raise StoreIOError(
            f"refusing to use {path}: it is not this user's alone "
            f"(owner uid {st.st_uid}, mode {stat.filemode(st.st_mode)})")


class _SharedServer:
    """Starts the shared server of one store directory when none answers."""

    def __init__(self, directory: str, sock: str) -> None:
        self.directory = directory
        self.socket = sock

    def address(self) -> Address:
        return Address(self.socket, None, None, None)

    def check_socket(self) -> None:
        """Refuses a socket file that is not this user's."""
        try:
            _check_owned(self.socket, stat.S_ISSOCK)
        except FileNotFoundError:
            pass

    def start(self) -> None:
        """Runs a server for the store unless one answers, and returns once
        one answers (this one or one another process started). Raises
        corvane.IOError with the server's own message when none can."""
        self.check_socket()
        deadline = time.monotonic() + _START_TIMEOUT_SECONDS
        lost_since = None
        while True:
            up, message = self._run_server(deadline)
            if up:
                return
            if _IN_USE not in message:
                break
            # Another process holds the store: a server that won the race
            # (its socket answers soon), one exiting after its idle time
            # (the next try wins), or a plain open (no socket ever answers).
            now = time.monotonic()
            lost_since = now if lost_since is None else lost_since
            until = min(deadline, lost_since + _WINNER_GRACE_SECONDS)
            if now >= until:
                break
            while time.monotonic() < min(until, now + 1.0):
                if self._answers():
                    return
                time.sleep(0.02)
        raise StoreIOError(
            f"cannot start the shared corvane-server for {self.directory}: "
            + (message or "it did not answer in time"))

    def _run_server(self, deadline: float) -> tuple[bool, str]:
        """Starts a server; (True, "") once a server answers, else (False,
        what ours wrote before it exited)."""
        argv = [str(_server_executable()), "--db", self.directory,
                "--unix-socket", self.socket,
                "--idle-exit", str(SHARED_IDLE_EXIT_SECONDS), "--idle-timeout", "0"]
        with tempfile.TemporaryFile() as errors:
            server = subprocess.Popen(
                argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                stderr=errors, start_new_session=True, close_fds=True, cwd="/",
                env={k: v for k, v in os.environ.items() if k != "CORVANE_PASSWORD"})
            while time.monotonic() < deadline:
                if self._answers():
                    return True, ""
                if server.poll() is not None:
                    break
                time.sleep(0.01)
            if server.poll() is None:
                server.kill()
                server.wait()
            errors.seek(0)
            return False, errors.read().decode("utf-8", "replace").strip()

    def _socket_exists(self) -> bool:
        try:
            return stat.S_ISSOCK(os.lstat(self.socket).st_mode)
        except FileNotFoundError:
            return False

    def _answers(self) -> bool:
        try:
            Connection(self.address(), 1.0).close()
        except StoreIOError:
            return False
        return True


def open_shared(path: bytes) -> RemoteStore:
    """A handle on the shared server of the store at `path` (bytes, as
    corvane.open encodes it), started when none answers."""
    directory = os.path.realpath(os.fsdecode(path))
    os.makedirs(directory, exist_ok=True)
    server = _SharedServer(directory, socket_path(directory))
    server.check_socket()
    return RemoteStore(server.address(), starter=server.start)
