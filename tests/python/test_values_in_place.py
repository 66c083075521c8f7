"""put and put_many hand the store the bytes of the value objects
themselves: what is stored is exactly those bytes, also for values that
exist only while the call runs and for str whose UTF-8 CPython makes on
demand."""

from __future__ import annotations

import gc
import os
import subprocess
import sys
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


LARGE_PUT_CHILD = r"""
import os, resource, sys, tempfile
import corvane

def peak():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024

size = int(sys.argv[1])
value = os.urandom(size)
with tempfile.TemporaryDirectory() as directory:
    store = corvane.open(os.path.join(directory, "db"),
                         large_value_threshold_bytes=int(sys.argv[2]))
    before = peak()
    store.put("large", value)
    after = peak()
    assert store.get("large") == value
    store.close()
print((after - before) / size)
"""


@pytest.mark.parametrize("threshold, bound", [
    # Through the write batch and the memtable: RocksDB's two copies.
    (0, 2.5),
    # Ingested as a table file written from the caller's bytes: only the
    # ingestion's one read of the file's block.
    (64 << 20, 1.5),
], ids=["through_memtable", "ingested"])
def test_a_large_put_adds_no_copy_of_its_own(threshold: int, bound: float) -> None:
    """A put of a large value raises the process's memory high-water mark
    by what RocksDB holds of it and by nothing of the binding's: a copy of
    the value between Python and the store would show as one more."""
    size = 64 << 20
    result = subprocess.run([sys.executable, "-c", LARGE_PUT_CHILD, str(size), str(threshold)],
                            capture_output=True, text=True, timeout=300, check=True)
    added = float(result.stdout)
    assert added < bound, f"the put added {added:.2f}x the value's size"


@pytest.mark.parametrize("size", [1023, 1024, 1025, 300_000])
@pytest.mark.parametrize("kind", ["bytes", "str"])
def test_values_around_the_large_value_threshold(tmp_path, size: int, kind: str) -> None:
    """Below the threshold a value goes through the memtable, at and above
    it into a table file of its own: both read back the same, share one
    object per content, and survive a reopen."""
    import corvane

    raw = os.urandom(size // 2).hex()[:size]
    value: bytes | str = raw if kind == "str" else raw.encode()
    path = str(tmp_path / "db")
    store = corvane.open(path, large_value_threshold_bytes=1024)
    store.put("a", value)
    store.put("b", value)
    assert store.get("a") == raw.encode()
    assert store.get_object_id("a") == store.get_object_id("b")
    store.close()
    store = corvane.open(path)
    assert store.get("b") == raw.encode()
    report = store.check(verify_content=True)
    assert report["faults"] == 0, report
    store.close()
