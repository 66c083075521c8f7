"""RESP, the Redis protocol, as the client speaks it: requests encoded as
arrays of bulk strings, replies (RESP2 and RESP3) read from a socket.

Kept small and fast: a request is one bytes object written with one
``sendall``; a reply is parsed from a buffer that holds what one ``recv``
brought, reading more only when the reply runs past it.
"""

from __future__ import annotations

import socket
from typing import Any


class ReplyError(Exception):
    """An error reply: its text, the code word first ("ERR ...",
    "CORVANE.NotFound ...")."""


class ConnectionLost(Exception):
    """The server closed the connection or the socket failed while a
    reply was awaited."""


class NotSent(ConnectionLost):
    """The request could not be sent whole: the server cannot have run it."""


class _Incomplete(Exception):
    """The buffer ends inside the reply; a buffer of `need` bytes (counted
    from its start) would hold the part known so far."""

    def __init__(self, need: int) -> None:
        self.need = need


_CRLF = b"\r\n"


def encode(args: tuple[bytes, ...]) -> bytes:
    """The request `args` (every one bytes) as a RESP array."""
    parts = [b"*%d\r\n" % len(args)]
    for arg in args:
        parts.append(b"$%d\r\n" % len(arg))
        parts.append(arg)
        parts.append(_CRLF)
    return b"".join(parts)


class ReplyReader:
    """Reads replies from a connected socket."""

    __slots__ = ("_sock", "_buf", "_pos", "_room", "_view")

    # Received into one buffer kept for the connection's life: a new
    # buffer of this size per recv would cost an allocation (a mapping, at
    # this size) for every reply.
    _CHUNK = 256 * 1024

    def __init__(self, sock: socket.socket) -> None:
        self._sock = sock
        self._buf = b""
        self._pos = 0
        self._room = bytearray(self._CHUNK)
        self._view = memoryview(self._room)

    def pending(self) -> bool:
        """Whether bytes beyond the replies read so far have arrived."""
        return self._pos < len(self._buf)

    def read(self) -> Any:
        """The next reply: bytes for a simple or bulk string, int, float,
        bool, None for a null, list for an array, dict for a map, a
        ReplyError instance (returned, not raised) for an error."""
        while True:
            try:
                value, end = _parse(self._buf, self._pos)
            except _Incomplete as short:
                self._fill(short.need)
                continue
            self._pos = end
            return value

    def _fill(self, need: int) -> None:
        missing = need - len(self._buf)
        buf = self._buf[self._pos :] if self._pos < len(self._buf) else b""
        self._pos = 0
        try:
            if missing > self._CHUNK:  # a large value: read it whole
                chunk = self._read_exactly(missing)
            else:
                n = self._sock.recv_into(self._room)
                chunk = self._view[:n].tobytes()
        except OSError as e:
            raise ConnectionLost(str(e)) from e
        if not chunk:
            raise ConnectionLost("the server closed the connection")
        self._buf = buf + chunk if buf else chunk

    def _read_exactly(self, size: int) -> bytes:
        data = bytearray(size)
        view = memoryview(data)
        got = 0
        while got < size:
            n = self._sock.recv_into(view[got:])
            if n == 0:
                raise ConnectionLost("the server closed the connection")
            got += n
        return bytes(data)


def _line(buf: bytes, pos: int) -> int:
    end = buf.find(_CRLF, pos)
    if end < 0:
        raise _Incomplete(len(buf) + 1)
    return end


def _parse(buf: bytes, pos: int) -> tuple[Any, int]:
    end = _line(buf, pos)
    kind = buf[pos]
    if kind == 36:  # '$' bulk string
        n = int(buf[pos + 1 : end])
        if n < 0:
            return None, end + 2
        start = end + 2
        stop = start + n
        if stop + 2 > len(buf):
            raise _Incomplete(stop + 2)
        return buf[start:stop], stop + 2
    if kind == 43:  # '+' simple string
        return buf[pos + 1 : end], end + 2
    if kind == 58:  # ':' integer
        return int(buf[pos + 1 : end]), end + 2
    if kind == 42 or kind == 37 or kind == 126 or kind == 62:  # '*' '%' '~' '>'
        count = int(buf[pos + 1 : end])
        pos = end + 2
        if count < 0:
            return None, pos
        items = []
        for _ in range(count * 2 if kind == 37 else count):
            item, pos = _parse(buf, pos)
            items.append(item)
        if kind == 37:
            return {_text(items[i]): items[i + 1] for i in range(0, len(items), 2)}, pos
        return items, pos
    if kind == 45:  # '-' error
        return ReplyError(buf[pos + 1 : end].decode("utf-8", "backslashreplace")), end + 2
    if kind == 95:  # '_' null
        return None, end + 2
    if kind == 44:  # ',' double
        return float(buf[pos + 1 : end]), end + 2
    if kind == 35:  # '#' boolean
        return buf[pos + 1 : end] == b"t", end + 2
    if kind == 33 or kind == 61:  # '!' bulk error, '=' verbatim string
        n = int(buf[pos + 1 : end])
        start = end + 2
        if start + n + 2 > len(buf):
            raise _Incomplete(start + n + 2)
        body = buf[start : start + n]
        if kind == 33:
            return ReplyError(body.decode("utf-8", "backslashreplace")), start + n + 2
        return body[4:], start + n + 2
    raise ConnectionLost(f"protocol error: unexpected reply type {chr(kind)!r}")


def _text(key: Any) -> Any:
    return key.decode("utf-8", "backslashreplace") if isinstance(key, bytes) else key
