"""Iteration over a store: keys(), values(), items() and iter(store) against
a model (a dict of byte keys), with prefixes, ranges, reverse order, keys
that are not UTF-8, writes made while iterating, and a store closed under
a live iterator."""

from __future__ import annotations

import threading
import time
from collections.abc import Callable
from typing import Any

import pytest

import corvane

# Keys at the edges: non-UTF-8 bytes, 0xff runs (a prefix with no
# successor), a prefix that is itself a key, text beyond ASCII.
MODEL: dict[bytes, bytes] = {
    b"a": b"value a",
    b"a/b": b"shared",
    b"a/c": b"shared",
    b"a\xff": b"\xff\xfe not text",
    b"a\xff\xff": b"shared",
    b"ab": "caf\u00e9".encode(),
    b"b": b"value b",
    "\u00e9t\u00e9".encode(): b"summer",
    b"\xff": b"ff",
    b"\xff\xff\x01": b"ff ff 01",
}


def _text_or_bytes(raw: bytes) -> str | bytes:
    try:
        return raw.decode()
    except UnicodeDecodeError:
        return raw


def _b(value: str | bytes | None) -> bytes | None:
    return value.encode() if isinstance(value, str) else value


def _model_keys(model: dict[bytes, bytes], prefix: str | bytes | None = None,
                start: str | bytes | None = None, stop: str | bytes | None = None,
                reverse: bool = False) -> list[bytes]:
    p, lo, hi = _b(prefix), _b(start), _b(stop)
    keys = sorted(k for k in model
                  if (p is None or k.startswith(p)) and (lo is None or k >= lo)
                  and (hi is None or k < hi))
    return keys[::-1] if reverse else keys


@pytest.fixture
def filled(store: corvane.Store) -> corvane.Store:
    for key, value in MODEL.items():
        store.put(key, value)
    return store


@pytest.fixture
def model() -> dict[bytes, bytes]:
    return dict(MODEL)


RANGES: list[dict[str, Any]] = [
    {},
    {"prefix": "a"},
    {"prefix": b"a\xff"},
    {"prefix": b"\xff"},
    {"prefix": "zz"},
    {"start": "a/c"},
    {"stop": "b"},
    {"start": "a/b", "stop": b"a\xff\xff"},
    {"start": "b", "stop": "a"},
    {"prefix": "a", "start": "a0", "stop": "b"},
    {"prefix": "a/", "start": "a"},
    {"start": b"\xff"},
]


@pytest.mark.parametrize("batch_size", [1, 2, 0])
@pytest.mark.parametrize("reverse", [False, True])
@pytest.mark.parametrize("bounds", RANGES, ids=repr)
def test_keys_values_items_follow_the_model(filled: corvane.Store, model: dict[bytes, bytes],
                                           bounds: dict[str, Any], reverse: bool,
                                           batch_size: int) -> None:
    expected = _model_keys(model, reverse=reverse, **bounds)
    common = dict(bounds, reverse=reverse, batch_size=batch_size)
    assert list(filled.keys(raw=True, **common)) == expected
    assert list(filled.keys(**common)) == [_text_or_bytes(k) for k in expected]
    assert list(filled.values(**common)) == [model[k] for k in expected]
    assert list(filled.items(raw=True, decode=True, **common)) == [
        (k, _text_or_bytes(model[k])) for k in expected]


def test_iter_store_gives_every_key_and_one_bad_key_fails_nothing(
        filled: corvane.Store, model: dict[bytes, bytes]) -> None:
    keys = list(filled)
    assert keys == [_text_or_bytes(k) for k in sorted(model)]
    # Non-UTF-8 keys come as bytes, the others as str.
    assert [k for k in keys if isinstance(k, bytes)] == [b"a\xff", b"a\xff\xff", b"\xff",
                                                         b"\xff\xff\x01"]
    assert "\u00e9t\u00e9" in keys
    assert [k for k in filled.keys()] == keys
    assert all(isinstance(v, bytes) for v in filled.values())
    # A value that is not UTF-8 stays bytes under decode=True.
    assert dict(filled.items(decode=True))["a"] == "value a"
    assert dict(filled.items(decode=True))[b"a\xff"] == b"\xff\xfe not text"


def test_writes_after_the_iterator_is_made_are_not_seen(filled: corvane.Store,
                                                       model: dict[bytes, bytes]) -> None:
    before_first_step = filled.keys(raw=True, batch_size=2)
    items = filled.items(raw=True, batch_size=2)
    assert next(items) == (b"a", b"value a")
    filled.put("a0-new", "new")
    filled.put("zz-new", "new")
    filled.delete("b")
    filled.put("a/b", "overwritten")
    assert list(before_first_step) == sorted(model)
    assert list(items) == [(k, model[k]) for k in sorted(model)][1:]
    assert b"zz-new" in list(filled.keys(raw=True))


def test_values_and_items_skip_keys_whose_object_was_evicted(store: corvane.Store) -> None:
    store.put("old-1", b"x" * 100)
    store.put("old-2", b"x" * 100)
    time.sleep(0.01)
    store.put("new", b"y" * 10)
    assert store.evict_lru(50) == 1
    assert store.get("old-1", None) is None
    assert list(store.keys()) == ["new", "old-1", "old-2"]
    assert list(store.keys(live=True)) == ["new"]
    assert list(store.items()) == [("new", b"y" * 10)]
    assert list(store.values(reverse=True)) == [b"y" * 10]


@pytest.mark.parametrize("make", [
    lambda s: s.keys(batch_size=1),
    lambda s: s.values(batch_size=2),
    lambda s: s.items(),
    iter,
], ids=["keys", "values", "items", "iter"])
def test_close_under_a_live_iterator_raises_on_its_next_step(
        store: corvane.Store, make: Callable[[corvane.Store], Any]) -> None:
    store.put_many({f"k{i:03}": f"v{i}" for i in range(100)})
    it = make(store)
    next(it)
    store.close()
    for _ in range(2):
        with pytest.raises(ValueError, match="^Store is closed$"):
            next(it)
    with pytest.raises(ValueError, match="^Store is closed$"):
        store.keys()


def test_close_from_another_thread_while_iterating(store: corvane.Store) -> None:
    store.put_many({f"k{i:05}": b"v" * 100 for i in range(20000)})
    seen = 0
    errors: list[BaseException] = []
    started = threading.Event()

    def iterate() -> None:
        nonlocal seen
        try:
            for _ in store.items(batch_size=16):
                seen += 1
                started.set()
        except BaseException as e:  # noqa: BLE001 - the test inspects it
            errors.append(e)
        finally:
            started.set()

    thread = threading.Thread(target=iterate)
    thread.start()
    assert started.wait(10)
    store.close()
    thread.join(10)
    assert not thread.is_alive()
    # Either the iteration finished before the close, or the close ended it.
    assert seen == 20000 or [str(e) for e in errors] == ["Store is closed"]
    assert seen == 20000 or isinstance(errors[0], ValueError)


def test_an_iterator_read_to_its_end_lets_the_store_close_and_reopen(
        open_store: Callable[..., corvane.Store], tmp_path: Any) -> None:
    store = open_store()
    store.put("k", "v")
    it = store.keys()
    assert list(it) == ["k"]
    left_open = store.items()
    store.close()
    reopened = corvane.open(tmp_path / "db")
    assert list(reopened.items()) == [("k", b"v")]
    reopened.close()
    with pytest.raises(ValueError, match="^Store is closed$"):
        next(left_open)


def test_bad_arguments_are_refused(filled: corvane.Store) -> None:
    with pytest.raises(TypeError):
        filled.keys(prefix=3)  # type: ignore[call-overload]
    with pytest.raises(TypeError):
        filled.keys("a")  # type: ignore[call-overload]
    with pytest.raises(corvane.EncodingError):
        filled.keys(start="\udc80")
    with pytest.raises(TypeError):
        corvane.Store.Iterator()  # type: ignore[call-arg]
