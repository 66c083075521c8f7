"""One connection to corvane-server: the socket, its handshake, and one
request answered at a time."""

from __future__ import annotations

import os
import select
import socket
from typing import Any

from .._corvane import InvalidArgumentError, IOError as StoreIOError
from ._address import Address
from ._resp import ConnectionLost, NotSent, ReplyError, ReplyReader, encode


class Connection:
    """A connected, authenticated socket whose store failures come back as
    "CORVANE.<code> <message>" errors (CORVANE.HELLO). Made in process
    `pid`; belongs to one thread at a time."""

    __slots__ = ("sock", "reader", "pid", "server_pid", "path", "_poll")

    def __init__(self, address: Address, connect_timeout: float) -> None:
        unix_path = address.unix_path
        try:
            if unix_path is not None:
                sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                try:
                    sock.settimeout(connect_timeout)
                    sock.connect(unix_path)
                except BaseException:
                    sock.close()
                    raise
            else:
                sock = socket.create_connection((address.host, address.port),
                                                timeout=connect_timeout)
                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        except OSError as e:
            raise StoreIOError(
                f"cannot connect to corvane-server at {address.describe()}: {e}") from e
        self.sock = sock
        self.reader = ReplyReader(sock)
        self.pid = os.getpid()
        self._poll = select.poll()
        self._poll.register(sock, select.POLLIN)
        try:
            hello, corvane = self._handshake(address)
        except BaseException:
            sock.close()
            raise
        # Blocking from here on: a store call may take as long as it takes.
        sock.settimeout(None)
        self.server_pid = corvane.get("pid")
        path = corvane.get("path")
        self.path = path if isinstance(path, bytes) else b""

    def _handshake(self, address: Address) -> tuple[Any, Any]:
        hello: tuple[bytes, ...] = (b"HELLO", b"3")
        if address.password is not None:
            hello += (b"AUTH", b"default", address.password.encode("utf-8"))
        self.sock.sendall(encode(hello) + encode((b"CORVANE.HELLO",)))
        try:
            replies = self.reader.read(), self.reader.read()
        except ConnectionLost as e:
            raise StoreIOError(
                f"corvane-server at {address.describe()} closed the connection: {e}") from e
        for reply in replies:
            if isinstance(reply, ReplyError):
                text = str(reply)
                if text.startswith(("WRONGPASS", "NOAUTH")) or "AUTH" in text:
                    raise InvalidArgumentError(
                        f"corvane-server at {address.describe()} refused the connection: "
                        f"{text} (give its password with password_file= or "
                        "CORVANE_PASSWORD)")
                raise StoreIOError(
                    f"{address.describe()} is not a corvane-server that corvane.connect "
                    f"can use: {text}")
        return replies

    def closed_by_server(self) -> bool:
        """Whether the server has closed its end (or sent what no request
        asked for): checked before a write, which is not sent again."""
        return bool(self._poll.poll(0))

    def call(self, request: bytes) -> Any:
        """Sends one encoded request and returns its reply. Raises NotSent
        when the request did not leave whole, ConnectionLost when its reply
        did not arrive."""
        try:
            self.sock.sendall(request)
        except OSError as e:
            raise NotSent(str(e)) from e
        return self.reader.read()

    def close(self) -> None:
        self.sock.close()
