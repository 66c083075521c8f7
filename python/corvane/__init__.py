"""Corvane: a content-deduplicated key-value store.

The package re-exports every public name of the extension module
``corvane._corvane`` and adds :func:`open`, a shortcut for
``Store.open`` that takes option fields as keywords, and :class:`Cache`, a
size-bounded least-recently-used cache over one store.

``__all__`` leaves out the names that would shadow a built-in on
``from corvane import *`` (``open`` and ``IOError``); both stay attributes
of the package: ``corvane.open``, ``corvane.IOError``.
"""

# Nothing but the public names below is bound at the top level: helpers
# are imported under private names, so that dir(corvane) shows the API.
import os as _os
import typing as _typing

try:
    from . import _corvane
except ImportError as _error:
    from ._unsupported import import_failure as _import_failure

    raise _import_failure(_error) from _error
from ._corvane import (
    SEMANTIC_AVAILABLE as SEMANTIC_AVAILABLE,
    SERVER_AVAILABLE as SERVER_AVAILABLE,
    BusyError as BusyError,
    CorruptionError as CorruptionError,
    CorvaneError as CorvaneError,
    DedupMode as DedupMode,
    HealthStats as HealthStats,
    InvalidArgumentError as InvalidArgumentError,
    IOError as IOError,
    NormalizationMode as NormalizationMode,
    NotFoundError as NotFoundError,
    Options as Options,
    Store as Store,
    TimedOutError as TimedOutError,
    __version__ as __version__,
)
from ._cache import Cache as Cache, CacheStats as CacheStats
from ._client import RemoteStore as RemoteStore, connect as _connect
from ._errors import EncodingError as EncodingError

__all__ = [
    "BusyError",
    "Cache",
    "CacheStats",
    "CorruptionError",
    "CorvaneError",
    "DedupMode",
    "EncodingError",
    "HealthStats",
    "InvalidArgumentError",
    "NormalizationMode",
    "NotFoundError",
    "Options",
    "RemoteStore",
    "SEMANTIC_AVAILABLE",
    "SERVER_AVAILABLE",
    "Store",
    "TimedOutError",
    "__version__",
    "connect",
]


# The options a store records when it is created (its content hashes
# depend on them); Store.open refuses a store with others.
_HASH_SETTINGS = frozenset({"normalization_mode", "normalization_max_bytes"})


def _option_names() -> frozenset[str]:
    return frozenset(
        name for name, attr in vars(Options).items() if isinstance(attr, property)
    )


def _option_value(name: str, value: object) -> object:
    """`value` as the Options property `name` takes it: normalization_mode
    also takes its members' names as text, in any case, as the command
    line spells them ("whitespace")."""
    if name != "normalization_mode" or not isinstance(value, str):
        return value
    member = NormalizationMode.__members__.get(value.upper())
    if member is None:
        names = ", ".join(repr(n.lower()) for n in NormalizationMode.__members__)
        raise ValueError(
            f"normalization_mode must be a NormalizationMode or one of {names}, not {value!r}"
        )
    return member


def connect(
    url: str,
    *,
    password_file: str | _os.PathLike[str] | None = None,
    connect_timeout: float = 10.0,
) -> RemoteStore:
    """A handle on the store that ``corvane serve`` (corvane-server) serves
    at ``url``: ``unix:///path/to/socket`` (a server started with
    ``--unix-socket``) or ``redis://host:port``.

    The handle has the methods of ``Store``, with the same arguments,
    return types, exceptions and messages (a store failure in the server
    raises the class the store would, with the store's message); see
    docs/processes.rst for the few differences. The server's password is
    read from ``password_file``, else from ``CORVANE_PASSWORD``; a URL
    holding one is refused. ``corvane.IOError`` when no server answers.

    The handle may be used from any thread and survives a fork (the child
    connects again) and a restart of the server (it connects again; a
    write whose reply was lost raises ``corvane.IOError``, since whether it
    applied is unknown, while a read is sent again).
    """
    return _connect(url, password_file=password_file, connect_timeout=connect_timeout)


def _in_use_note(error: BaseException, raw: bytes) -> None:
    """Adds to a refused open of a store that a shared server holds the
    way to share it; the message itself stays as it is."""
    from ._client._shared import socket_path

    if "store is in use by another process" not in str(error):
        return
    try:
        sock = socket_path(_os.path.realpath(_os.fsdecode(raw)))
    except (OSError, ValueError):
        return
    if _os.path.exists(sock):
        error.add_note("a shared corvane-server serves this store: open it with "
                       "corvane.open(path, shared=True) to share it")


_PathArg = _typing.Union[str, bytes, bytearray, "_os.PathLike[str]", "_os.PathLike[bytes]"]


@_typing.overload
def open(  # noqa: A001
    path: _PathArg,
    options: Options | None = None,
    *,
    metrics: bool = False,
    traces: bool = False,
    mode: _typing.Literal["write", "read", "follow"] = "write",
    shared: _typing.Literal[False] = False,
    **fields: _typing.Any,
) -> Store: ...


@_typing.overload
def open(  # noqa: A001
    path: _PathArg,
    *,
    shared: _typing.Literal[True],
) -> RemoteStore: ...


def open(  # noqa: A001 - the package's entry point shadows the builtin on purpose
    path: _PathArg,
    options: Options | None = None,
    *,
    metrics: bool = False,
    traces: bool = False,
    mode: _typing.Literal["write", "read", "follow"] = "write",
    shared: bool = False,
    **fields: _typing.Any,
) -> Store | RemoteStore:
    """Open or create the store at ``path``.

    ``mode`` says how: ``"write"`` (the default) opens it for reading and
    writing, creating it as ``create_if_missing`` allows; one process at a
    time may, and another process trying raises ``corvane.IOError``
    ("store is in use by another process", naming the lock file). ``"read"`` opens an
    existing store read-only as it is at the open (``Store.open_read_only``)
    and ``"follow"`` as a follower of its writer that sees new writes after
    ``Store.catch_up()`` (``Store.open_follower``); any number of processes
    may read a store so, also while one writes it. A reader takes no lock,
    writes nothing into the store's directory (it works on a read-only
    mount) and records no access time; its writes raise
    ``InvalidArgumentError`` ("store is open read-only").

    ``path`` is taken as ``os`` functions take it: a ``str`` or path-like
    object is encoded with ``os.fsencode``, so a name that is not UTF-8
    (decoded with ``os.fsdecode``, for example from ``os.listdir`` or
    ``Store.path_bytes``) opens the same directory; ``bytes`` and
    ``bytearray`` are used as they are.

    ``options`` is used as given, or a new ``Options()`` when omitted; each
    keyword is then assigned to the ``Options`` property of that name (so a
    given ``options`` object is updated in place). A store records the
    settings its content hashes depend on (``normalization_mode`` and
    ``normalization_max_bytes``) when it is created and refuses to open with
    others (``InvalidArgumentError``); when neither ``options`` nor a
    keyword gives them, the store's recorded ones are used. The store also
    records the time to live it was created with (``default_ttl_seconds``,
    0 for none; ``corvane set-ttl`` changes it): without ``options`` or that
    keyword, the store opens with it. An unknown keyword
    raises ``TypeError`` naming it, before anything is assigned; a value of
    the wrong type raises ``TypeError`` from the property.
    ``normalization_mode`` also takes a member's name as text, in any case
    (``"whitespace"``, as the command line spells it).

    ``metrics=True`` records the store's metrics in memory from the open
    on (``Store.metrics()``; ``corvane.prometheus`` exports them), and
    ``traces=True`` its spans (``Store.take_spans()``;
    ``corvane.otel`` hands them to OpenTelemetry). Both are off by
    default; each costs a little on every call (BENCHMARKS.md).

    ``shared=True`` lets any number of processes open the store at once,
    spawned or forked: the first starts a corvane-server for the directory
    on a Unix socket inside it, and every open returns a
    ``corvane.RemoteStore`` connected to it (the Store's methods; see
    ``corvane.connect``). The server opens the store with its recorded
    settings, so ``shared=True`` takes no ``options``, keywords,
    ``metrics``, ``traces`` or ``mode``; it exits once it has had no
    client for a while, and the next call starts it again, as after a
    crash. A plain open of a store a shared server holds fails as for any
    other holder, with a note naming ``shared=True``.

    For example:

        with corvane.open("/path/to/db", default_ttl_seconds=3600) as store:
            store.put("key", "value")
    """
    if mode not in ("write", "read", "follow"):
        raise ValueError(f"mode must be 'write', 'read' or 'follow', not {mode!r}")
    if shared:
        if options is not None or fields or metrics or traces or mode != "write":
            raise ValueError(
                "shared=True takes no options, option keywords, metrics, traces or mode: "
                "the shared server opens the store with its recorded settings")
        from ._client import open_shared

        try:
            raw_path = path if isinstance(path, bytearray) else _os.fsencode(path)
        except UnicodeEncodeError as e:
            raise EncodingError(f"path has no encoding in the file system's: {e}") from e
        return open_shared(bytes(raw_path))
    known = _option_names()
    for name in fields:
        if name not in known:
            raise TypeError(f"open() got an unexpected keyword argument '{name}'")
    try:
        raw = path if isinstance(path, bytearray) else _os.fsencode(path)
    except UnicodeEncodeError as e:  # a surrogate that is not an escaped byte
        raise EncodingError(f"path has no encoding in the file system's: {e}") from e
    opts = options if options is not None else Options()
    values = {name: _option_value(name, value) for name, value in fields.items()}
    if options is None:
        # The store's recorded settings, each unless a keyword gives it (the
        # two hash settings only together).
        stored = Store._stored_settings(raw) or {}
        if _HASH_SETTINGS & values.keys():
            stored = {k: v for k, v in stored.items() if k not in _HASH_SETTINGS}
        values = {**stored, **values}
    for name, value in values.items():
        setattr(opts, name, value)
    try:
        if metrics or traces or mode != "write":
            return Store._open_observed(raw, opts, metrics, traces, mode)
        return Store.open(raw, opts)
    except IOError as e:
        _in_use_note(e, bytes(raw))
        raise
