"""The key ``Cache.memoize`` stores a call's result under.

A call's arguments are written in one canonical byte form and hashed, so
that the key depends only on the arguments' values, never on the process:
equal arguments give equal keys in any process, whatever its hash seed or
the order in which a dict was filled or a set was built.

Canonical forms, for values and for everything they contain:

- numbers (``bool``, ``int``, ``float``) by value, as Python compares them:
  ``1``, ``1.0`` and ``True`` share one form (``typed`` keeps them apart);
  every NaN has one form.
- ``str`` by its code points; ``bytes`` and ``bytearray`` by their bytes.
- ``None``; ``tuple`` and ``list`` (apart: they never compare equal) by their
  items in order; ``dict`` by its items in the order of their keys' forms;
  ``set`` and ``frozenset`` (one form) by their elements in the order of
  their forms. Subclasses of these containers count as other values.

Any other value is written as its type's qualified name and its pickle:
equal values of such types may then get different keys (the function is
called again, a result is never mistaken for another's), and a value that
cannot be pickled raises the pickling error. Each form is prefixed by a tag
and lengths, so no two unequal supported values share one.
"""

from __future__ import annotations

import hashlib
import pickle
from collections.abc import Callable
from typing import Any

# Nesting deeper than this is refused rather than overflowing the stack; a
# container that holds itself ends here too.
_MAX_DEPTH = 200


def _frame(tag: bytes, payload: bytes) -> bytes:
    return tag + b"%d:" % len(payload) + payload


def _number(value: int | float) -> bytes:
    if isinstance(value, float) and not value.is_integer():
        # float.hex is exact; every NaN reads "nan", inf "inf".
        return _frame(b"f", value.hex().encode())
    # Hexadecimal: no digit limit applies to it, as to decimal str().
    return _frame(b"i", b"%x" % int(value))


def _sorted_frames(tag: bytes, parts: list[bytes]) -> bytes:
    parts.sort()
    return _frame(tag, b"%d:" % len(parts) + b"".join(parts))


def _type_name(value: Any) -> str:
    return f"{type(value).__module__}.{type(value).__qualname__}"


def _encode(value: Any, depth: int) -> bytes:
    if depth > _MAX_DEPTH:
        raise ValueError(f"memoize arguments nest deeper than {_MAX_DEPTH} levels "
                         "(or a container holds itself)")
    inner = depth + 1
    if value is None:
        return b"N"
    if isinstance(value, (bool, int, float)):
        return _number(value)
    if isinstance(value, str):
        return _frame(b"s", value.encode("utf-8", "surrogatepass"))
    if isinstance(value, (bytes, bytearray)):
        return _frame(b"b", bytes(value))
    # Containers of these exact types: a subclass may compare otherwise
    # (two OrderedDicts differ in order), so it is keyed by its pickle.
    kind = type(value)
    if kind is tuple or kind is list:
        tag = b"t" if kind is tuple else b"l"
        return _frame(tag, b"%d:" % len(value) + b"".join(_encode(v, inner) for v in value))
    if kind is dict:
        return _sorted_frames(b"d", [_encode(k, inner) + _encode(v, inner)
                                     for k, v in value.items()])
    if kind is set or kind is frozenset:
        return _sorted_frames(b"S", [_encode(v, inner) for v in value])
    name = _type_name(value).encode()
    return _frame(b"p", _frame(b"", name) + pickle.dumps(value, protocol=4))


def call_key(name: str, args: tuple[Any, ...], kwargs: dict[str, Any], typed: bool) -> str:
    """The cache key of calling the function called `name` with `args` and
    `kwargs`: "corvane.memoize:" + name + ":" + a SHA-256 of the arguments'
    canonical forms (the types of the arguments themselves too when
    `typed`). Keyword arguments count by name, whatever their order."""
    items = sorted(kwargs.items())
    form = _encode((args, items), 0)
    if typed:
        form += _encode(([_type_name(a) for a in args],
                         [(k, _type_name(v)) for k, v in items]), 0)
    return f"corvane.memoize:{name}:{hashlib.sha256(form).hexdigest()}"


KeyFunction = Callable[..., str]


def key_function(name: str, typed: bool) -> KeyFunction:
    """`call_key` for one function: takes the call's arguments."""
    def cache_key(*args: Any, **kwargs: Any) -> str:
        return call_key(name, args, kwargs, typed)
    return cache_key

