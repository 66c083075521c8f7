"""Batch writes and reads, the consistency check, raw key listing and the
byte recount."""

from __future__ import annotations

import collections
import re
import types
from collections.abc import Callable, Iterator
from typing import Any

import pytest

from corvane import NormalizationMode, NotFoundError, Store

OpenStore = Callable[..., Store]

MISSING = object()


def ids_of(store: Store, *keys: str) -> list[bytes]:
    return [store.get_object_id(k) for k in keys]


def assert_consistent(store: Store) -> dict[str, Any]:
    report = store.check(verify_content=True)
    assert report["consistent"], report["problems"]
    return report


def _generator(pairs: list[tuple[Any, Any]]) -> Iterator[tuple[Any, Any]]:
    yield from pairs


class TestPutMany:
    @pytest.mark.parametrize("form", [
        list, tuple, dict, _generator,
        lambda pairs: types.MappingProxyType(dict(pairs)),
        lambda pairs: collections.UserDict(pairs),
        lambda pairs: [list(p) for p in pairs],
        lambda pairs: [(k.encode(), v) for k, v in pairs],
        lambda pairs: [(bytearray(k.encode()), v.encode()) for k, v in pairs],
    ], ids=["list", "tuple", "dict", "generator", "mappingproxy", "user_dict", "list_pairs",
            "bytes_keys", "bytearray_keys"])
    def test_forms(self, store: Store, form: Callable[[list[tuple[str, str]]], Any]) -> None:
        pairs = [("a", "one"), ("b", "two"), ("é", "trois")]
        assert store.put_many(form(pairs)) is None
        assert store.get_many(["a", "b", "é"], decode=True) == ["one", "two", "trois"]
        assert store.count_keys() == 3

    def test_sharing_within_the_batch_and_with_the_store(self, store: Store) -> None:
        store.put("x", "shared")
        total = store.total_bytes
        store.put_many([("a", "shared"), ("b", "new"), ("c", "new"), ("d", b"")])
        x, a, b, c, d = ids_of(store, "x", "a", "b", "c", "d")
        assert x == a and b == c and len({x, b, d}) == 3
        assert store.count_unique_values() == 3
        assert store.total_bytes == total + len("new")
        assert_consistent(store)

    @pytest.mark.parametrize("enable_gc, objects", [(True, 1), (False, 2)], ids=["gc", "no_gc"])
    def test_key_given_twice_keeps_its_last_value(self, open_store: OpenStore, enable_gc: bool,
                                                  objects: int) -> None:
        store = open_store(enable_gc=enable_gc)
        store.put_many([("k", "first"), ("other", "x"), ("k", "last")])
        assert store.get("k") == b"last"
        assert store.count_unique_values() == 2
        # Like two puts: without gc the first value's object stays, orphaned.
        report = assert_consistent(store)
        assert report["objects"] == objects + 1

    def test_overwrites_release_old_objects(self, store: Store) -> None:
        store.put_many({"a": "old", "b": "kept"})
        store.put_many({"a": "new", "b": "kept"})
        assert store.get_many(["a", "b"]) == [b"new", b"kept"]
        assert store.count_unique_values() == 2
        assert assert_consistent(store)["objects"] == 2

    @pytest.mark.parametrize("batch", [[], (), {}, iter(())], ids=["list", "tuple", "dict", "iterator"])
    def test_empty_batch(self, store: Store, batch: Any) -> None:
        store.put("k", "v")
        assert store.put_many(batch) is None
        assert store.list_keys() == ["k"] and store.count_unique_values() == 1

    @pytest.mark.parametrize("bad, message", [
        (("k", None), "value must be bytes or str"),
        (("k", 1), "value must be bytes or str"),
        (("k", bytearray(b"v")), "value must be bytes or str"),
        (("k", memoryview(b"v")), "value must be bytes or str"),
        ((None, "v"), "keys must be str, bytes or bytearray"),
        ((1, "v"), "keys must be str, bytes or bytearray"),
        (("k",), "items must be (key, value) pairs"),
        (("k", "v", "w"), "items must be (key, value) pairs"),
        ("kv", "items must be (key, value) pairs"),
        (b"kv", "items must be (key, value) pairs"),
        (5, "items must be (key, value) pairs"),
    ], ids=["none_value", "int_value", "bytearray_value", "memoryview_value", "none_key",
            "int_key", "short_pair", "long_pair", "str_item", "bytes_item", "int_item"])
    def test_refused_item_stores_nothing(self, store: Store, bad: Any, message: str) -> None:
        store.put("a", "before")
        for position in range(3):
            batch: list[Any] = [("a", "after"), ("new", "value")]
            batch.insert(position, bad)
            with pytest.raises(TypeError, match=f"^{re.escape(message)}$"):
                store.put_many(batch)
        assert store.list_keys() == ["a"] and store.get("a") == b"before"
        assert store.count_unique_values() == 1 and store.total_bytes == len("before")

    @pytest.mark.parametrize("items", [5, None, "not pairs"], ids=["int", "none", "str"])
    def test_refused_batch(self, store: Store, items: Any) -> None:
        with pytest.raises(TypeError):
            store.put_many(items)
        assert store.count_keys() == 0

    @staticmethod
    def _failing_source() -> Iterator[tuple[str, str]]:
        yield "a", "one"
        raise ValueError("source failed")

    @pytest.mark.parametrize("items, error", [
        (_failing_source, ValueError),
        # Not encodable as UTF-8: the conversion fails as it does for put.
        (lambda: [("a", "one"), ("b", "\ud800")], RuntimeError),
        (lambda: [("a", "one"), ("\ud800", "v")], TypeError),
    ], ids=["failing_generator", "surrogate_value", "surrogate_key"])
    def test_failed_conversion_stores_nothing(self, store: Store, items: Callable[[], Any],
                                              error: type[Exception]) -> None:
        with pytest.raises(error):
            store.put_many(items())
        assert store.count_keys() == 0 and store.total_bytes == 0


class TestGetMany:
    @pytest.fixture
    def filled(self, store: Store) -> Store:
        store.put_many([("a", "alpha"), ("b", "é"), ("bin", b"\xff")])
        return store

    @pytest.mark.parametrize("keys, expected", [
        (["b", "missing", "a", "b"], [b"\xc3\xa9", MISSING, b"alpha", b"\xc3\xa9"]),
        ([b"a", bytearray(b"b"), "a"], [b"alpha", b"\xc3\xa9", b"alpha"]),
        (iter(["missing", "a"]), [MISSING, b"alpha"]),
        ((k for k in ["bin"]), [b"\xff"]),
        ([], []),
    ], ids=["order_and_repeats", "key_forms", "iterator", "generator", "empty"])
    def test_values_in_order(self, filled: Store, keys: Any, expected: list[Any]) -> None:
        got = filled.get_many(keys, MISSING)
        assert got == expected
        assert [g is MISSING for g in got] == [e is MISSING for e in expected]

    def test_default(self, filled: Store) -> None:
        assert filled.get_many(["missing"]) == [None]
        default: list[str] = []
        got = filled.get_many(["missing", "a", "missing"], default=default, decode=True)
        assert got == [[], "alpha", []] and got[0] is default and got[2] is default

    def test_decode(self, filled: Store) -> None:
        assert filled.get_many(["a", "b"], decode=True) == ["alpha", "é"]
        assert filled.get_many(["bin"], decode=False) == [b"\xff"]
        with pytest.raises(UnicodeDecodeError):
            filled.get_many(["a", "bin"], decode=True)

    def test_dangling_key_reads_as_missing(self, filled: Store) -> None:
        filled.recount_total_bytes()
        filled.evict_lru(0)
        assert filled.get_many(["a", "b"], MISSING) == [MISSING, MISSING]
        with pytest.raises(NotFoundError):
            filled.get("a")

    @pytest.mark.parametrize("keys", [5, None, ["a", None], ["a", 1]],
                             ids=["int", "none", "none_key", "int_key"])
    def test_refused_keys(self, filled: Store, keys: Any) -> None:
        with pytest.raises(TypeError):
            filled.get_many(keys)


# The counters of a report, in the order they come.
COUNTERS = [
    "keys", "objects", "content_hash_entries", "lru_entries", "total_bytes", "values_verified",
    "dangling_keys", "superseded_objects", "malformed_keys", "missing_values", "missing_metadata",
    "missing_counts", "missing_content_hash_entries", "missing_lru_entries", "count_mismatches",
    "malformed_counts", "malformed_metadata", "dangling_content_hash_entries",
    "mismatched_content_hash_entries", "lru_time_mismatches", "dangling_lru_entries",
    "extra_lru_entries", "malformed_lru_entries", "size_mismatches", "content_mismatches",
]


class TestCheck:
    def test_report_shape(self, store: Store) -> None:
        report = store.check()
        assert list(report) == ["consistent", "faults", *COUNTERS, "problems",
                                "recovery_drops"]
        assert report["consistent"] is True and report["problems"] == []
        assert report["recovery_drops"] == []
        assert all(type(report[name]) is int for name in ["faults", *COUNTERS])

    @pytest.mark.parametrize("enable_gc", [True, False], ids=["gc", "no_gc"])
    @pytest.mark.parametrize("verify_content", [False, True])
    def test_consistent_after_ordinary_use(self, open_store: OpenStore, enable_gc: bool,
                                           verify_content: bool) -> None:
        store = open_store(enable_gc=enable_gc, normalization_mode=NormalizationMode.ASCII)
        store.put_many([("a", "Same text"), ("b", "same  TEXT"), ("c", "x" * 100), ("d", b"")])
        store.put("c", "y")
        store.delete("d")
        store.get_many(["a", "b", "c"])
        objects = 2 if enable_gc else 4  # "x" * 100 and b"" stay orphaned without gc
        report = store.check(verify_content=verify_content)
        assert report["consistent"] and report["faults"] == 0, report["problems"]
        assert report["keys"] == 3 and report["objects"] == objects
        assert report["content_hash_entries"] == report["lru_entries"] == objects
        assert report["values_verified"] == (objects if verify_content else 0)

    def test_dangling_keys_after_eviction_are_not_faults(self, store: Store) -> None:
        store.put_many([("a", "one"), ("b", "one"), ("c", "two")])
        store.recount_total_bytes()
        assert store.evict_lru(0) == 2
        report = store.check(verify_content=True)
        assert report["consistent"] and report["faults"] == 0
        assert report["dangling_keys"] == 3 and report["keys"] == 3
        assert report["objects"] == 0 and report["total_bytes"] == 0

    def test_orphans_and_sweep(self, open_store: OpenStore) -> None:
        store = open_store(enable_gc=False)
        store.put("k", "old")
        store.put("k", "new")
        assert assert_consistent(store)["objects"] == 2
        assert store.sweep() == 1
        assert assert_consistent(store)["objects"] == 1


RAW_KEYS = [b"", b"a", b"a\x00", b"ab", b"b", b"caf\xc3\xa9", b"caf\xe9", b"\xff", b"\xff\xfe"]


class TestListKeysRaw:
    @pytest.fixture
    def keyed(self, store: Store) -> Store:
        store.put_many([(k, "v") for k in reversed(RAW_KEYS)])
        return store

    @pytest.mark.parametrize("kwargs, expected", [
        ({}, RAW_KEYS),
        ({"limit": 0}, RAW_KEYS),
        ({"limit": 2}, [b"", b"a"]),
        ({"limit": 100}, RAW_KEYS),
        ({"prefix": "a"}, [b"a", b"a\x00", b"ab"]),
        ({"prefix": b"a", "limit": 2}, [b"a", b"a\x00"]),
        ({"prefix": b"caf"}, [b"caf\xc3\xa9", b"caf\xe9"]),
        ({"prefix": "café"}, [b"caf\xc3\xa9"]),
        ({"prefix": bytearray(b"\xff")}, [b"\xff", b"\xff\xfe"]),
        ({"prefix": b"\xfe"}, []),
        ({"prefix": b"zz"}, []),
    ])
    def test_listing(self, keyed: Store, kwargs: dict[str, Any], expected: list[bytes]) -> None:
        keys = keyed.list_keys_raw(**kwargs)
        assert keys == expected
        assert all(type(k) is bytes for k in keys)

    def test_lists_what_list_keys_cannot(self, keyed: Store) -> None:
        with pytest.raises(UnicodeDecodeError):
            keyed.list_keys()
        assert keyed.list_keys(prefix="ca", limit=1) == ["café"]
        for key in keyed.list_keys_raw():
            assert keyed.get(key) == b"v"

    @pytest.mark.parametrize("args", [(-1,), (0, None), ("a",)], ids=["negative", "none", "str"])
    def test_refused_arguments(self, keyed: Store, args: tuple[Any, ...]) -> None:
        with pytest.raises(TypeError):
            keyed.list_keys_raw(*args)


class TestRecountTotalBytes:
    @pytest.mark.parametrize("enable_gc, total", [(True, 8), (False, 11)], ids=["gc", "no_gc"])
    def test_after_reopen(self, open_store: OpenStore, enable_gc: bool, total: int) -> None:
        store = open_store(enable_gc=enable_gc)
        store.put_many([("a", "abc"), ("b", "abc"), ("c", "de"), ("d", "old")])
        store.put("d", "new")  # "old" is removed, or stays orphaned without gc
        store.close()

        store = open_store(enable_gc=enable_gc)
        assert store.total_bytes == 0
        assert store.evict_lru(0) == 0  # a total of 0 is already within any target
        assert store.recount_total_bytes() == total
        assert store.total_bytes == total == store.check()["total_bytes"]
        # Now eviction sees the objects stored before the reopen; orphans
        # are not evicted and stay counted.
        assert store.evict_lru(0) == 3
        assert store.total_bytes == total - 8
        assert store.recount_total_bytes() == total - 8

    def test_empty_store(self, store: Store) -> None:
        assert store.recount_total_bytes() == 0
