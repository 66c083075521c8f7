"""put and put_many hand the store the bytes of the value objects
themselves: what is stored is exactly those bytes, also for values that
exist only while the call runs and for str whose UTF-8 CPython makes on
demand."""

from __future__ import annotations

import gc
import os
from collections.abc import Iterator

import pytest

from corvane import Store


class Payload(bytes):
    """A bytes subclass, taken as bytes."""


def _values(count: int) -> Iterator[bytes | str]:
    for i in range(count):
        kind = i % 4
        if kind == 0:
            yield os.urandom(4096 + i)  # freed once the call lets go of it
        elif kind == 1:
            yield Payload(os.urandom(100))
        elif kind == 2:
            yield f"ascii text {i} " * 50  # UTF-8 is the str's own storage
        else:
            yield f"non-ASCII é€𝄞 {i} " * 50  # UTF-8 made and kept by CPython


def _as_bytes(value: bytes | str) -> bytes:
    return value.encode() if isinstance(value, str) else bytes(value)


def test_put_many_from_a_generator_of_fresh_values(store: Store) -> None:
    expected: dict[str, bytes] = {}

    def items() -> Iterator[tuple[str, bytes | str]]:
        for i, value in enumerate(_values(200)):
            expected[f"k{i}"] = _as_bytes(value)
            yield f"k{i}", value
            if i % 50 == 0:
                gc.collect()

    store.put_many(items())
    assert store.get_many(list(expected)) == list(expected.values())


@pytest.mark.parametrize("value", list(_values(4)), ids=["bytes", "subclass", "ascii", "non-ascii"])
def test_put_of_each_kind(store: Store, value: bytes | str) -> None:
    store.put("k", value)
    assert store.get("k") == _as_bytes(value)
    assert store.total_bytes == len(_as_bytes(value))
