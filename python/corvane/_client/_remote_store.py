"""``corvane.RemoteStore``: a store served by corvane-server, with the
Python face of ``corvane.Store`` (``corvane.connect`` makes one).

Each call is one request on the handle's connection (a lock lets one
thread at a time use it). The connection is made again when it is gone:

- in a process forked from the one that made it (the child never writes
  to the parent's socket);
- after the server closed it (it restarted, or an idle timeout), as seen
  before a request is sent;
- when a request could not be sent whole: the server cannot have run it,
  so it is sent once more on a new connection.

A request sent whole whose reply does not arrive may or may not have run:
a read is sent once more on a new connection; any other call raises
``corvane.IOError`` saying that whether it applied is unknown. No call
returns without its reply or an error.
"""

from __future__ import annotations

import os
import threading
import weakref
from collections.abc import Iterable, Iterator, Mapping
from typing import Any, Callable, Literal, TypeVar, overload

from .._corvane import NotFoundError, IOError as StoreIOError, Store
from .._errors import EncodingError
from ._address import Address
from ._connection import Connection
from ._errors import store_error
from ._resp import ConnectionLost, NotSent, ReplyError, encode

_CLOSED = "Store is closed"
_ENCODING_MESSAGE = (
    "str has no UTF-8 encoding (it holds a lone surrogate); pass bytes, or "
    "text that can be encoded")
# The refusal of an MGET whose values are too large for one reply.
_MGET_TOO_LARGE = "ERR MGET reply would exceed"
# Keys of one MGET request, at most.
_BATCH_KEYS = 256
# Keys one iterator asks for at a time by default, as Store's iterators.
_DEFAULT_BATCH_KEYS = 1024
_SENTINEL = object()
_T = TypeVar("_T")
_Key = str | bytes | bytearray

# Every handle of this process, for the fork hook below.
_HANDLES: "weakref.WeakSet[RemoteStore]" = weakref.WeakSet()


def _after_fork_in_child() -> None:
    for handle in list(_HANDLES):
        handle._forget_connection()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_after_fork_in_child)


def _utf8(text: str) -> bytes:
    try:
        return text.encode("utf-8")
    except UnicodeEncodeError as e:
        raise EncodingError(_ENCODING_MESSAGE) from e


def _key(key: object, what: str = "key") -> bytes:
    if type(key) is str:
        return _utf8(key)
    if isinstance(key, (bytes, bytearray)):
        return bytes(key)
    if isinstance(key, str):
        return _utf8(key)
    raise TypeError(f"{what} must be str, bytes or bytearray, not {_type_name(key)}")


def _value(value: object) -> bytes:
    if type(value) is bytes:
        return value
    if isinstance(value, str):
        return _utf8(value)
    if isinstance(value, bytes):
        return bytes(value)
    raise TypeError("value must be bytes or str")


def _type_name(value: object) -> str:
    return "None" if value is None else type(value).__name__


def _text(key: bytes) -> str:
    return key.decode("utf-8", "backslashreplace")


def _text_or_bytes(data: bytes) -> str | bytes:
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError:
        return data


def _not_found(key: bytes) -> NotFoundError:
    return NotFoundError("Key not found: " + _text(key))


class RemoteStore:
    """A store served by corvane-server, used as a ``corvane.Store``:
    the same methods, arguments, return types, exceptions and messages
    (docs/processes.rst lists where a remote store differs). Made by
    ``corvane.connect(url)``, or by ``corvane.open(path, shared=True)``."""

    def __init__(self, address: Address, *, connect_timeout: float = 10.0,
                 starter: Callable[[], None] | None = None) -> None:
        self._address = address
        self._connect_timeout = connect_timeout
        # Called when no server answers: shared mode starts one.
        self._starter = starter
        self._lock = threading.Lock()
        self._conn: Connection | None = None
        self._closed = False
        self._path = b""
        with self._lock:
            self._connection()
        _HANDLES.add(self)

    # ----- connection ---------------------------------------------------

    def _forget_connection(self) -> None:
        # In a forked child: the parent's socket is closed here (which
        # leaves the parent's connection open) and a thread of the parent
        # that held the lock is gone.
        self._lock = threading.Lock()
        conn, self._conn = self._conn, None
        if conn is not None:
            conn.close()

    def _connect(self) -> Connection:
        try:
            return Connection(self._address, self._connect_timeout)
        except StoreIOError:
            if self._starter is None:
                raise
        self._starter()
        return Connection(self._address, self._connect_timeout)

    def _connection(self) -> Connection:
        conn = self._conn
        if conn is not None and conn.pid != os.getpid():
            self._forget_connection_unlocked()
            conn = None
        if conn is None:
            conn = self._conn = self._connect()
            self._path = conn.path
        return conn

    def _forget_connection_unlocked(self) -> None:
        conn, self._conn = self._conn, None
        if conn is not None:
            conn.close()

    def _request(self, args: tuple[bytes, ...], read: bool, errors: bool = True) -> Any:
        """The reply of `args`; raises the store's exception for an error
        reply (returns it when not `errors`). `read`: the request changes
        nothing, so it may run twice."""
        request = encode(args)
        with self._lock:
            if self._closed:
                raise ValueError(_CLOSED)
            conn = self._connection()
            if not read and conn.closed_by_server():
                self._forget_connection_unlocked()
                conn = self._connection()
            try:
                reply = conn.call(request)
            except ConnectionLost as lost:
                self._forget_connection_unlocked()
                if not read and not isinstance(lost, NotSent):
                    raise StoreIOError(
                        f"the connection to corvane-server at {self._address.describe()} "
                        f"was lost during {args[0].decode()}: whether it applied is "
                        f"unknown ({lost})") from None
                try:
                    reply = self._connection().call(request)
                except ConnectionLost as again:
                    self._forget_connection_unlocked()
                    raise StoreIOError(
                        f"the connection to corvane-server at {self._address.describe()} "
                        f"was lost during {args[0].decode()}"
                        + ("" if read else ": whether it applied is unknown")
                        + f" ({again})") from None
                except BaseException:
                    self._forget_connection_unlocked()
                    raise
            except BaseException:
                # Interrupted (KeyboardInterrupt, a signal handler's error)
                # between the request and its whole reply: the reply would
                # answer the next call, so the connection goes.
                self._forget_connection_unlocked()
                raise
        if errors and type(reply) is ReplyError:
            raise store_error(str(reply))
        return reply

    # ----- keys and values ----------------------------------------------

    def put(self, key: _Key, value: bytes | str) -> None:
        self._request((b"SET", _key(key), _value(value)), False)

    __setitem__ = put

    @overload
    def get(self, key: _Key, decode: Literal[False] = False) -> bytes: ...
    @overload
    def get(self, key: _Key, decode: Literal[True]) -> str: ...
    @overload
    def get(self, key: _Key, decode: bool) -> bytes | str: ...
    @overload
    def get(self, key: _Key, default: _T, decode: Literal[False] = False) -> bytes | _T: ...
    @overload
    def get(self, key: _Key, default: _T, decode: Literal[True]) -> str | _T: ...
    @overload
    def get(self, key: _Key, default: _T, decode: bool) -> bytes | str | _T: ...

    def get(self, key: object, *args: Any, **kwargs: Any) -> Any:
        """As ``Store.get``: the value of ``key`` (``str`` with
        ``decode=True``); a missing key raises ``NotFoundError``, or
        returns ``default`` when one is given."""
        default, decode = _get_arguments(args, kwargs)
        k = _key(key)
        value = self._request((b"GET", k), True)
        if value is None:
            if default is _SENTINEL:
                raise _not_found(k)
            return default
        return value.decode("utf-8") if decode else value

    def __getitem__(self, key: _Key) -> bytes:
        return self.get(key)

    def delete(self, key: _Key) -> None:
        k = _key(key)
        if self._request((b"DEL", k), False) == 0:
            error = NotFoundError("NotFound: ")
            error.add_note(f"no key {_text(k)!r} in the store")
            raise error

    __delitem__ = delete

    def __contains__(self, key: _Key) -> bool:
        # As Store's: a key the store fails to read is not in it.
        reply = self._request((b"EXISTS", _key(key)), True, errors=False)
        return type(reply) is int and reply > 0

    def put_many(self, items: Any) -> None:
        if isinstance(items, Mapping):
            items = items.items()
        args: list[bytes] = [b"MSET"]
        for pair in items:
            if isinstance(pair, (str, bytes, bytearray)) or not _is_pair(pair):
                raise TypeError("items must be (key, value) pairs")
            args.append(_key(pair[0]))
            args.append(_value(pair[1]))
        if len(args) > 1:
            self._request(tuple(args), False)
        else:
            self._check_open()

    def get_many(self, keys: Iterable[object], default: object = None,
                 decode: bool = False) -> list[Any]:
        if isinstance(keys, (str, bytes, bytearray)):
            raise TypeError("keys must be an iterable of keys, not a single str, bytes "
                            "or bytearray")
        wanted = [_key(k) for k in keys]
        self._check_open()
        result: list[Any] = []
        for i in range(0, len(wanted), _BATCH_KEYS):
            batch = wanted[i : i + _BATCH_KEYS]
            values = self._request((b"MGET", *batch), True, errors=False)
            if type(values) is ReplyError:
                if not str(values).startswith(_MGET_TOO_LARGE):
                    raise store_error(str(values))
                # Values too large to send together: one at a time.
                values = [self._request((b"GET", k), True) for k in batch]
            for value in values:
                if value is None:
                    result.append(default)
                else:
                    result.append(value.decode("utf-8") if decode else value)
        return result

    def get_object_id(self, key: _Key) -> bytes:
        k = _key(key)
        hex_id = self._request((b"CORVANE.OBJECTID", k), True)
        if hex_id is None:
            raise _not_found(k)
        return bytes.fromhex(hex_id.decode())

    # ----- listing and iteration ----------------------------------------

    def _range(self, limit: int, prefix: bytes | None, start: bytes | None,
               stop: bytes | None, reverse: bool, values: bool,
               live: bool) -> tuple[bool, list[bytes], list[bytes]]:
        args = [b"CORVANE.RANGE", b"%d" % limit]
        for word, bound in ((b"PREFIX", prefix), (b"START", start), (b"STOP", stop)):
            if bound is not None:
                args += [word, bound]
        if reverse:
            args.append(b"REV")
        if values:
            args.append(b"VALUES")
        if live:
            args.append(b"LIVE")
        done, keys, vals = self._request(tuple(args), True)
        return bool(done), keys, vals

    def _walk(self, prefix: bytes | None, start: bytes | None, stop: bytes | None,
              reverse: bool, values: bool, live: bool,
              batch: int) -> Iterator[tuple[bytes, bytes]]:
        """Every key of the range (with its value when `values`), read a
        batch at a time, each batch at a snapshot of its own."""
        while True:
            done, keys, vals = self._range(batch, prefix, start, stop, reverse, values, live)
            for i, key in enumerate(keys):
                yield key, vals[i] if values else b""
            if done or not keys:
                return
            if reverse:
                stop = keys[-1]
            else:
                start = keys[-1] + b"\0"

    def list_keys(self, limit: int = 0, prefix: _Key = "") -> list[str]:
        return [k.decode("utf-8") for k in self.list_keys_raw(limit, prefix)]

    def list_keys_raw(self, limit: int = 0, prefix: _Key = "") -> list[bytes]:
        if isinstance(limit, bool) or not isinstance(limit, int) or limit < 0:
            raise TypeError(f"limit must be a non-negative int, not {limit!r}")
        p = _key(prefix, "prefix") or None
        keys: list[bytes] = []
        batch = min(limit, _DEFAULT_BATCH_KEYS) if limit else _DEFAULT_BATCH_KEYS
        for key, _ in self._walk(p, None, None, False, False, False, batch):
            keys.append(key)
            if limit and len(keys) == limit:
                break
        return keys

    def _iterate(self, prefix: object, start: object, stop: object, reverse: bool,
                 values: bool, live: bool, batch_size: int,
                 shape: Callable[[bytes, bytes], Any]) -> Iterator[Any]:
        bounds = [None if b is None else _key(b, what)
                  for b, what in ((prefix, "prefix"), (start, "key"), (stop, "key"))]
        self._check_open()
        batch = batch_size or _DEFAULT_BATCH_KEYS
        walk = self._walk(bounds[0], bounds[1], bounds[2], reverse, values, live, batch)
        return (shape(k, v) for k, v in walk)

    def keys(self, *, prefix: _Key | None = None, start: _Key | None = None,
             stop: _Key | None = None,
             reverse: bool = False, raw: bool = False, live: bool = False,
             batch_size: int = 0) -> Iterator[Any]:
        key_of = bytes if raw else _text_or_bytes
        return self._iterate(prefix, start, stop, reverse, False, live, batch_size,
                             lambda k, v: key_of(k))

    def values(self, *, prefix: _Key | None = None, start: _Key | None = None,
             stop: _Key | None = None,
               reverse: bool = False, decode: bool = False,
               batch_size: int = 0) -> Iterator[Any]:
        value_of = _text_or_bytes if decode else bytes
        return self._iterate(prefix, start, stop, reverse, True, False, batch_size,
                             lambda k, v: value_of(v))

    def items(self, *, prefix: _Key | None = None, start: _Key | None = None,
             stop: _Key | None = None,
              reverse: bool = False, raw: bool = False, decode: bool = False,
              batch_size: int = 0) -> Iterator[Any]:
        key_of = bytes if raw else _text_or_bytes
        value_of = _text_or_bytes if decode else bytes
        return self._iterate(prefix, start, stop, reverse, True, False, batch_size,
                             lambda k, v: (key_of(k), value_of(v)))

    def __iter__(self) -> Iterator[Any]:
        return self.keys()

    # ----- counts and figures -------------------------------------------

    def _count(self, what: bytes, approximate: bool) -> int:
        args = (b"CORVANE.COUNT", what) + ((b"APPROX",) if approximate else ())
        return int(self._request(args, True))

    def count_keys(self, approximate: bool = False) -> int:
        return self._count(b"KEYS", approximate)

    def count_unique_values(self, approximate: bool = False) -> int:
        return self._count(b"VALUES", approximate)

    def __len__(self) -> int:
        return self.count_keys(approximate=True)

    def get_health(self) -> dict[str, int | float]:
        return dict(self._request((b"CORVANE.HEALTH",), True))

    def report(self) -> dict[str, int | float]:
        return dict(self._request((b"CORVANE.REPORT",), True))

    def last_report(self) -> dict[str, int | float] | None:
        report = self._request((b"CORVANE.REPORT", b"LAST"), True)
        return None if report is None else dict(report)

    def space_usage(self) -> dict[str, int | float]:
        report = self.report()
        space = {name for name, groups, _, _ in Store._figure_table() if "space" in groups}
        return {name: value for name, value in report.items() if name in space}

    def disk_usage(self) -> dict[str, int]:
        return dict(self._request((b"CORVANE.DISKUSAGE",), True))

    @property
    def total_bytes(self) -> int:
        return int(self._request((b"CORVANE.TOTALBYTES",), True))

    def recount_total_bytes(self) -> int:
        return int(self._request((b"CORVANE.TOTALBYTES", b"RECOUNT"), False))

    def check(self, verify_content: bool = False) -> dict[str, Any]:
        args = (b"CORVANE.CHECK", b"VERIFY") if verify_content else (b"CORVANE.CHECK",)
        reply = self._request(args, True)
        result: dict[str, Any] = {"consistent": bool(reply.pop("consistent")),
                                  "faults": reply.pop("faults")}
        for name in ("problems", "recovery_drops"):
            reply[name] = [_text(line) for line in reply.get(name, [])]
        result.update(reply)
        return result

    # ----- maintenance --------------------------------------------------

    def sweep(self) -> int:
        return int(self._request((b"CORVANE.SWEEP",), False))

    def prune(self, max_age_seconds: int = 0, max_idle_seconds: int = 0) -> int:
        args = (b"CORVANE.PRUNE", _count_arg(max_age_seconds), _count_arg(max_idle_seconds))
        return int(self._request(args, False))

    def evict_lru(self, target_bytes: int) -> int:
        return int(self._request((b"CORVANE.EVICT", _count_arg(target_bytes)), False))

    def remove_dangling_keys(self) -> int:
        return int(self._request((b"CORVANE.DANGLING",), False))

    def flush(self) -> None:
        self._request((b"CORVANE.FLUSH",), False)

    def compact(self) -> None:
        self._request((b"CORVANE.COMPACT",), False)

    def metrics(self) -> dict[str, Any]:
        raise ValueError(
            "a store reached through corvane-server records no metrics in this "
            "process: read the server's with INFO (or corvane.prometheus on the "
            "process that opens the store)")

    def take_spans(self) -> dict[str, Any]:
        raise ValueError("a store reached through corvane-server records no spans in "
                         "this process")

    # ----- life cycle ---------------------------------------------------

    @property
    def read_only(self) -> bool:
        return False

    @property
    def closed(self) -> bool:
        return self._closed

    @property
    def path_bytes(self) -> bytes:
        return self._path

    @property
    def path(self) -> str:
        return self._path.decode("utf-8")

    @property
    def url(self) -> str:
        """The server's address (without its password)."""
        return self._address.describe()

    def _check_open(self) -> None:
        if self._closed:
            raise ValueError(_CLOSED)

    def close(self) -> None:
        """Closes the connection; the store stays open in the server, which
        has made every acknowledged write durable as it does for any
        client. Later calls raise ValueError."""
        with self._lock:
            self._closed = True
            self._forget_connection_unlocked()

    def close_checked(self) -> None:
        self.close()

    def __enter__(self) -> RemoteStore:
        self._check_open()
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        return (f"<corvane.RemoteStore url={self.url!r} "
                f"closed={'True' if self._closed else 'False'}>")


def _is_pair(pair: object) -> bool:
    try:
        return len(pair) == 2  # type: ignore[arg-type]
    except TypeError:
        return False


def _count_arg(value: int) -> bytes:
    if isinstance(value, bool) or not isinstance(value, int) or value < 0:
        raise TypeError(f"expected a non-negative int, not {value!r}")
    return b"%d" % value


def _get_arguments(args: tuple[Any, ...], kwargs: dict[str, Any]) -> tuple[Any, bool]:
    """(default, decode) of Store.get's two forms: get(key), get(key, bool)
    and get(key, decode=...) raise NotFoundError for a missing key (default
    is _SENTINEL); a call naming `default`, with three positional
    arguments, or any other second positional argument returns it."""
    unknown = set(kwargs) - {"default", "decode"}
    if unknown or len(args) > 2:
        raise TypeError("get() takes (key, default=None, decode=False) or (key, decode=False)")
    if "default" not in kwargs and (not args or (len(args) == 1 and type(args[0]) is bool)):
        if args and "decode" in kwargs:
            raise TypeError("get() got multiple values for argument 'decode'")
        return _SENTINEL, bool(args[0] if args else kwargs.get("decode", False))
    values = list(args)
    if "default" in kwargs:
        if len(values) >= 1:
            raise TypeError("get() got multiple values for argument 'default'")
        values.append(kwargs["default"])
    if "decode" in kwargs:
        if len(values) >= 2:
            raise TypeError("get() got multiple values for argument 'decode'")
        values.append(kwargs["decode"])
    default = values[0] if values else None
    decode = values[1] if len(values) > 1 else False
    if type(decode) is not bool:
        raise TypeError(f"decode must be bool, not {_type_name(decode)}")
    return default, decode
