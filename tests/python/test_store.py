"""The Store class: lifecycle, conversions, reads and writes, maintenance, errors."""

from __future__ import annotations

import gc
import os
import pathlib
from collections.abc import Callable
from typing import Any

import pytest

import corvane
from corvane import NormalizationMode, NotFoundError, Options, Store
from corvane._docs import DOCS

OpenStore = Callable[..., Store]

# The members documented by the table corvane._docs.DOCS (test_docs.py holds their texts).
METHODS = ["open", "put", "delete", "count_keys", "count_unique_values", "list_keys", "sweep",
           "prune", "evict_lru", "get_health", "flush", "get_object_id", "close"]
PROPERTIES = ["total_bytes", "path", "closed"]


class StrSub(str):
    pass


class BytesSub(bytes):
    pass


class TestLifecycle:
    def test_open_new_directory(self, db_path: str) -> None:
        store = Store.open(db_path)
        assert store.closed is False
        assert store.path == db_path
        assert repr(store) == f"<corvane.Store path='{db_path}' closed=False>"
        assert pathlib.Path(db_path).is_dir()
        store.close()

    def test_close_is_final_and_repeatable(self, store: Store) -> None:
        path = store.path
        assert store.close() is None
        assert store.close() is None
        assert store.closed is True
        assert store.path == path
        assert repr(store) == f"<corvane.Store path='{path}' closed=True>"

    def test_no_constructor(self) -> None:
        with pytest.raises(TypeError):
            Store()

    @pytest.mark.parametrize("name", ["plain", "dé ü", "it's", "a\"b"])
    def test_path_text_is_kept_unescaped(self, tmp_path: pathlib.Path, name: str) -> None:
        path = str(tmp_path / name)
        with Store.open(path.encode()) as store:
            assert store.path == path
            assert repr(store) == f"<corvane.Store path='{path}' closed=False>"

    def test_context_manager(self, db_path: str) -> None:
        store = Store.open(db_path)
        with store as entered:
            assert entered is store
            entered.put("k", "v")
        assert store.closed
        with Store.open(db_path) as again:
            assert again.get("k") == b"v"

    def test_exception_in_with_block_closes_and_propagates(self, db_path: str) -> None:
        with pytest.raises(ZeroDivisionError):
            with Store.open(db_path) as store:
                1 / 0
        assert store.closed

    def test_exit_ignores_its_arguments(self, store: Store) -> None:
        assert store.__exit__(ValueError, ValueError("x"), None) is None
        assert store.closed

    def test_unreferenced_store_is_closed(self, db_path: str) -> None:
        store = Store.open(db_path)
        store.put("k", "v")
        del store
        gc.collect()
        # Reopening needs the database lock, which only closing releases.
        with Store.open(db_path) as again:
            assert again.get("k") == b"v"

    def test_options_are_copied_at_open(self, tmp_path: pathlib.Path) -> None:
        options = Options()
        store = Store.open(str(tmp_path / "a"), options)
        options.max_retries = 0  # makes every write of a store opened with it fail
        store.put("k", "v")
        with Store.open(str(tmp_path / "b"), options) as other:
            with pytest.raises(corvane.TimedOutError):
                other.put("k", "v")
        store.close()

    def test_open_failures_raise_module_ioerror(self, tmp_path: pathlib.Path) -> None:
        a_file = tmp_path / "file"
        a_file.write_text("")
        for path in (a_file, a_file / "db"):
            with pytest.raises(corvane.IOError) as info:
                Store.open(str(path))
            assert not isinstance(info.value, OSError)
            assert info.value.args[0].startswith("IO error: ")

    def test_second_open_of_locked_directory(self, store: Store) -> None:
        lock = os.path.realpath(os.path.join(store.path, "corvane.lock"))
        for spelling in (store.path, store.path + "/"):
            with pytest.raises(corvane.IOError) as info:
                Store.open(spelling)
            assert not isinstance(info.value, corvane.BusyError)
            assert str(info.value) == (
                f"IO error: store is in use by another store of this process: {lock}")
        store.put("k", "v")  # the failed open left the first store alone
        assert store.get("k") == b"v"


CLOSED_CALLS: list[tuple[str, Callable[[Store], Any]]] = [
    ("put", lambda s: s.put("k", "v")),
    ("get", lambda s: s.get("k")),
    ("get_default", lambda s: s.get("k", None)),
    ("delete", lambda s: s.delete("k")),
    ("count_keys", lambda s: s.count_keys()),
    ("count_keys_approx", lambda s: s.count_keys(approximate=True)),
    ("count_unique_values", lambda s: s.count_unique_values()),
    ("list_keys", lambda s: s.list_keys()),
    ("sweep", lambda s: s.sweep()),
    ("prune", lambda s: s.prune()),
    ("evict_lru", lambda s: s.evict_lru(0)),
    ("get_health", lambda s: s.get_health()),
    ("total_bytes", lambda s: s.total_bytes),
    ("flush", lambda s: s.flush()),
    ("get_object_id", lambda s: s.get_object_id("k")),
    ("recount_total_bytes", lambda s: s.recount_total_bytes()),
    ("put_many", lambda s: s.put_many([("k", "v")])),
    ("put_many_empty", lambda s: s.put_many([])),
    ("get_many", lambda s: s.get_many(["k"])),
    ("list_keys_raw", lambda s: s.list_keys_raw()),
    ("check", lambda s: s.check()),
    ("enter", lambda s: s.__enter__()),
    ("contains", lambda s: "k" in s),
    ("setitem", lambda s: s.__setitem__("k", "v")),
    ("getitem", lambda s: s["k"]),
    ("delitem", lambda s: s.__delitem__("k")),
    ("len", len),
    # The guard comes before the store's own check of the value.
    ("put_bad_value", lambda s: s.put("k", 1)),
]


class TestClosedStore:
    @pytest.mark.parametrize("call", [c for _, c in CLOSED_CALLS], ids=[n for n, _ in CLOSED_CALLS])
    def test_guarded_member(self, closed_store: Store, call: Callable[[Store], Any]) -> None:
        with pytest.raises(ValueError, match="^Store is closed$"):
            call(closed_store)

    def test_with_statement_on_closed_store(self, closed_store: Store) -> None:
        with pytest.raises(ValueError, match="^Store is closed$"):
            with closed_store:
                pass  # pragma: no cover

    @pytest.mark.parametrize(
        "call",
        [lambda s: s.put(None, "v"), lambda s: s.get(1), lambda s: s.list_keys(-1)],
        ids=["put_none_key", "get_int_key", "list_keys_negative"],
    )
    def test_argument_conversion_comes_before_the_guard(
        self, closed_store: Store, call: Callable[[Store], Any]
    ) -> None:
        with pytest.raises(TypeError):
            call(closed_store)


class TestPutAndGet:
    @pytest.mark.parametrize(
        "value, stored",
        [
            ("é", b"\xc3\xa9"),
            ("plain", b"plain"),
            ("", b""),
            (b"\x00\xff", b"\x00\xff"),
            (StrSub("sub"), b"sub"),
            (BytesSub(b"sub"), b"sub"),
        ],
    )
    def test_round_trip(self, store: Store, value: str | bytes, stored: bytes) -> None:
        store.put("k", value)
        got = store.get("k")
        assert type(got) is bytes and got == stored
        assert type(store["k"]) is bytes and store["k"] == stored
        store["m"] = value
        assert store.get("m") == stored

    def test_decode(self, store: Store) -> None:
        store.put("k", "é")
        assert store.get("k", decode=True) == "é"
        store.put("bin", b"\xff\xfe")
        assert store.get("bin") == b"\xff\xfe"
        with pytest.raises(UnicodeDecodeError):
            store.get("bin", decode=True)
        with pytest.raises(UnicodeDecodeError):
            store.get("bin", None, True)

    def test_key_forms_name_the_same_key(self, store: Store) -> None:
        store.put("ké", "v")
        for key in ("ké", "ké".encode(), bytearray("ké".encode())):
            assert store.get(key) == b"v"
            assert key in store
        store.put("ké".encode(), "w")
        assert store.count_keys() == 1

    def test_overwrite(self, store: Store) -> None:
        store.put("k", "one")
        store.put("k", "two")
        assert store.get("k") == b"two"
        assert store.count_keys() == 1

    @pytest.mark.parametrize(
        "value", [bytearray(b"v"), memoryview(b"v"), None, 1, 1.5, ["v"]],
        ids=lambda v: type(v).__name__,
    )
    @pytest.mark.parametrize("method", ["put", "__setitem__"])
    def test_refused_value(self, store: Store, method: str, value: object) -> None:
        with pytest.raises(TypeError, match="^value must be bytes or str$"):
            getattr(store, method)("k", value)
        assert "k" not in store

    def test_value_not_encodable_as_utf8(self, store: Store) -> None:
        with pytest.raises(RuntimeError):
            store.put("k", "\ud800")
        assert "k" not in store

    @pytest.mark.parametrize(
        "key", [None, 1, 1.5, object(), "\ud800"], ids=["None", "int", "float", "object", "surrogate"]
    )
    @pytest.mark.parametrize(
        "call",
        [
            lambda s, k: s.put(k, "v"),
            lambda s, k: s.get(k),
            lambda s, k: s.get(k, None),
            lambda s, k: s.delete(k),
            lambda s, k: s.get_object_id(k),
            lambda s, k: k in s,
            lambda s, k: s[k],
        ],
        ids=["put", "get", "get_default", "delete", "get_object_id", "contains", "getitem"],
    )
    def test_refused_key(self, store: Store, call: Callable[[Store, Any], Any], key: Any) -> None:
        with pytest.raises(TypeError):
            call(store, key)


SENTINEL = object()

MISSING_KEY_CALLS: list[tuple[str, Callable[[Store], Any], Any]] = [
    # Raising: the first get form, indexing and the object-id lookup.
    ("get", lambda s: s.get("missing"), NotFoundError),
    ("get_true", lambda s: s.get("missing", True), NotFoundError),
    ("get_false", lambda s: s.get("missing", False), NotFoundError),
    ("get_decode_kw", lambda s: s.get("missing", decode=True), NotFoundError),
    ("getitem", lambda s: s["missing"], NotFoundError),
    ("get_object_id", lambda s: s.get_object_id("missing"), NotFoundError),
    # Returning the default: the second form.
    ("get_none", lambda s: s.get("missing", None), None),
    ("get_zero", lambda s: s.get("missing", 0), 0),
    ("get_empty_bytes", lambda s: s.get("missing", b""), b""),
    ("get_str_decode", lambda s: s.get("missing", "x", True), "x"),
    ("get_default_kw_true", lambda s: s.get("missing", default=True), True),
    ("get_default_kw_none", lambda s: s.get("missing", default=None, decode=True), None),
    ("get_object", lambda s: s.get("missing", SENTINEL), SENTINEL),
    ("get_object_kw", lambda s: s.get("missing", default=SENTINEL, decode=True), SENTINEL),
]

PRESENT_KEY_CALLS: list[tuple[str, Callable[[Store], Any], Any]] = [
    ("get", lambda s: s.get("k"), b"v\xc3\xa9"),
    ("get_true", lambda s: s.get("k", True), "vé"),
    ("get_decode_false", lambda s: s.get("k", decode=False), b"v\xc3\xa9"),
    ("get_none", lambda s: s.get("k", None), b"v\xc3\xa9"),
    ("get_zero_decode", lambda s: s.get("k", 0, True), "vé"),
    ("get_default_kw", lambda s: s.get("k", default=1), b"v\xc3\xa9"),
    ("get_default_kw_decode", lambda s: s.get("k", default=1, decode=True), "vé"),
]


class TestGetForms:
    @pytest.mark.parametrize(
        "call, expected", [c[1:] for c in MISSING_KEY_CALLS], ids=[c[0] for c in MISSING_KEY_CALLS]
    )
    def test_missing_key(self, store: Store, call: Callable[[Store], Any], expected: Any) -> None:
        if expected is NotFoundError:
            with pytest.raises(NotFoundError) as info:
                call(store)
            assert info.value.args == ("Key not found: missing",)
        else:
            assert call(store) is expected

    @pytest.mark.parametrize(
        "call, expected", [c[1:] for c in PRESENT_KEY_CALLS], ids=[c[0] for c in PRESENT_KEY_CALLS]
    )
    def test_present_key(self, store: Store, call: Callable[[Store], Any], expected: Any) -> None:
        store.put("k", "vé")
        got = call(store)
        assert type(got) is type(expected) and got == expected

    @pytest.mark.parametrize(
        "key, message",
        [("clé".encode(), "Key not found: clé"), (b"\xffk", "Key not found: \\xffk")],
        ids=["utf8", "not_utf8"],
    )
    def test_not_found_message_names_the_key(self, store: Store, key: bytes, message: str) -> None:
        # Key bytes that are not UTF-8 still give the exception, escaped.
        for call in (store.get, store.get_object_id, store.__getitem__):
            with pytest.raises(NotFoundError) as info:
                call(key)
            assert info.value.args == (message,)

    def test_not_found_is_not_a_key_error(self, store: Store) -> None:
        with pytest.raises(NotFoundError):
            try:
                store["missing"]
            except KeyError:  # pragma: no cover - reached only on a fault
                pytest.fail("NotFoundError was caught as KeyError")

    @pytest.mark.parametrize(
        "call", [lambda s: s.delete("missing"), lambda s: s.__delitem__("missing")],
        ids=["delete", "delitem"],
    )
    def test_delete_missing_key(self, store: Store, call: Callable[[Store], Any]) -> None:
        with pytest.raises(NotFoundError) as info:
            call(store)
        # The status text, not the "Key not found" form of the reads.
        assert info.value.args[0].startswith("NotFound: ")

    def test_delete_and_membership(self, store: Store) -> None:
        store["k"] = "v"
        assert "k" in store and "other" not in store
        del store["k"]
        assert "k" not in store
        store.put("k", "v")
        assert store.delete("k") is None
        assert store.get("k", None) is None


# Calls that the fast forms of get, put and __contains__ hand to the
# registered functions, beside ones they take themselves: both kinds answer
# as the registration says.
HANDED_OVER_CALLS: list[tuple[str, Callable[[Store], Any], Any]] = [
    ("get_bytearray_key", lambda s: s.get(bytearray(b"k")), b"v\xc3\xa9"),
    ("get_str_subclass_key", lambda s: s.get(StrSub("k"), True), "vé"),
    ("get_bytes_subclass_key", lambda s: s.get(BytesSub(b"k")), b"v\xc3\xa9"),
    ("get_key_keyword", lambda s: s.get(key="k"), b"v\xc3\xa9"),
    ("get_decode_converted", lambda s: s.get("k", decode=1), "vé"),
    ("get_flag_and_decode_keyword", lambda s: s.get("missing", True, decode=True), True),
    ("get_none_and_decode_keyword", lambda s: s.get("k", None, decode=True), "vé"),
    ("get_keywords_in_any_order", lambda s: s.get("k", decode=True, default=0), "vé"),
    ("get_through_the_class", lambda s: Store.get(s, "k"), b"v\xc3\xa9"),
    ("get_non_ascii_key", lambda s: s.get("ké", None), None),
    ("contains_bytearray", lambda s: bytearray(b"k") in s, True),
    ("contains_called", lambda s: s.__contains__("missing"), False),
    ("put_keywords", lambda s: (s.put(key="k2", value=b"w"), s.get("k2")), (None, b"w")),
    ("put_bytearray_key", lambda s: (s.put(bytearray(b"k3"), "x"), s.get("k3")), (None, b"x")),
]


class TestFastForms:
    @pytest.mark.parametrize(
        "call, expected", [c[1:] for c in HANDED_OVER_CALLS], ids=[c[0] for c in HANDED_OVER_CALLS]
    )
    def test_calls_either_form_takes(
        self, store: Store, call: Callable[[Store], Any], expected: Any
    ) -> None:
        store.put("k", "vé")
        got = call(store)
        assert type(got) is type(expected) and got == expected

    @pytest.mark.parametrize(
        "call",
        [
            lambda s: s.get(),
            lambda s: s.get("k", 1, 2, 3),
            lambda s: s.get("k", True, default=1),
            lambda s: s.get("k", nope=1),
            lambda s: s.put("k"),
            lambda s: s.put("k", "v", "w"),
            lambda s: s.__contains__(),
            lambda s: Store.get(object(), "k"),
            lambda s: Store.put(object(), "k", "v"),
            lambda s: Store.__contains__(object(), "k"),
        ],
        ids=["get_none", "get_four", "get_default_twice", "get_unknown_keyword", "put_one",
             "put_three", "contains_none", "get_not_a_store", "put_not_a_store",
             "contains_not_a_store"],
    )
    def test_refused_calls_name_the_forms(self, store: Store, call: Callable[[Store], Any]) -> None:
        with pytest.raises(TypeError, match="incompatible function arguments"):
            call(store)

    def test_keys_viewed_in_place_keep_their_bytes(self, store: Store) -> None:
        # Embedded NUL bytes, and a str whose UTF-8 CPython makes on demand.
        for key in (b"a\x00b", "a\x00b", "clé" * 40, "\U0001f600"):
            store.put(key, b"v")
            assert store.get(key) == b"v" and key in store
        assert store.count_keys() == 3
        assert sorted(store.list_keys_raw()) == sorted(
            [b"a\x00b", ("clé" * 40).encode(), "\U0001f600".encode()])

    def test_methods_keep_the_registered_kind(self) -> None:
        # pybind11 registers methods as instancemethod objects; the fast
        # forms are installed the same way, under the same names.
        kinds = {type(vars(Store)[name]).__name__ for name in ("get", "put", "__contains__",
                                                                "delete")}
        assert kinds == {"instancemethod"}
        for name in ("get", "put", "__contains__"):
            assert getattr(Store, name).__name__ == name
            assert getattr(Store, name).__module__ == Store.delete.__module__


@pytest.fixture
def populated(store: Store) -> Store:
    store.put("a1", "x")
    store.put("a2", "x")
    store.put("b1", "y")
    return store


class TestCountsAndListing:
    def test_counts(self, populated: Store) -> None:
        assert populated.count_keys() == 3
        assert populated.count_keys(approximate=False) == 3
        assert populated.count_unique_values() == 2
        assert isinstance(populated.count_unique_values(approximate=True), int)
        assert len(populated) == populated.count_keys(approximate=True)

    @pytest.mark.parametrize(
        "kwargs, expected",
        [
            ({}, ["a1", "a2", "b1"]),
            ({"limit": 0}, ["a1", "a2", "b1"]),
            ({"limit": 2}, ["a1", "a2"]),
            ({"prefix": "a"}, ["a1", "a2"]),
            ({"prefix": b"b", "limit": 5}, ["b1"]),
            ({"prefix": "z"}, []),
        ],
    )
    def test_list_keys(self, populated: Store, kwargs: dict[str, Any], expected: list[str]) -> None:
        assert populated.list_keys(**kwargs) == expected

    @pytest.mark.parametrize(
        "args", [(-1,), (1.5,), (None,), (2**64,), (0, 1)], ids=["negative", "float", "None", "2**64", "int_prefix"]
    )
    def test_list_keys_refused_arguments(self, populated: Store, args: tuple[Any, ...]) -> None:
        with pytest.raises(TypeError):
            populated.list_keys(*args)

    def test_list_keys_with_undecodable_key(self, store: Store) -> None:
        store.put(b"\xff", "v")
        with pytest.raises(UnicodeDecodeError):
            store.list_keys()

    def test_object_ids(self, populated: Store) -> None:
        first, second = populated.get_object_id("a1"), populated.get_object_id("a2")
        assert type(first) is bytes and len(first) == 16
        assert first == second != populated.get_object_id("b1")
        populated.put("a2", "z")
        assert populated.get_object_id("a2") != first

    def test_health(self, populated: Store) -> None:
        health = populated.get_health()
        assert list(health) == [
            "total_keys", "total_objects", "total_bytes", "expired_objects",
            "orphaned_objects", "oldest_object_age_s", "newest_access_age_s", "dedup_ratio",
        ]
        assert type(health.pop("dedup_ratio")) is float
        assert all(type(v) is int for v in health.values())
        assert populated.get_health() | {"oldest_object_age_s": 0, "newest_access_age_s": 0} == {
            "total_keys": 3, "total_objects": 2, "total_bytes": 2, "expired_objects": 0,
            "orphaned_objects": 0, "oldest_object_age_s": 0, "newest_access_age_s": 0,
            "dedup_ratio": 1.5,
        }

    @pytest.mark.parametrize(
        "mode, first, second, shared",
        [
            (NormalizationMode.NONE, "a  b", "a b", False),
            (NormalizationMode.WHITESPACE, " a  b ", "a b", True),
            (NormalizationMode.WHITESPACE, "A b", "a b", False),
            (NormalizationMode.ASCII, "Hello  World", "hello world", True),
            (NormalizationMode.UNICODE, "Hello  World", "hello world", True),
        ],
    )
    def test_normalization_mode_reaches_the_store(
        self, open_store: OpenStore, mode: NormalizationMode, first: str, second: str, shared: bool
    ) -> None:
        store = open_store(normalization_mode=mode)
        store.put("first", first)
        store.put("second", second)
        assert (store.get_object_id("first") == store.get_object_id("second")) is shared
        # Normalization only decides sharing: the object keeps the bytes put first.
        assert store.get("second", decode=True) == (first if shared else second)


class TestMaintenance:
    def test_sweep_removes_orphans(self, open_store: OpenStore) -> None:
        store = open_store(enable_gc=False)
        store.put("k", "old")
        store.put("k", "new")
        assert store.get_health()["orphaned_objects"] == 1
        assert store.sweep() == 1
        assert store.sweep() == 0
        assert store.get("k") == b"new"
        assert store.get_health()["orphaned_objects"] == 0

    def test_prune_without_limits_removes_nothing(self, populated: Store) -> None:
        assert populated.prune() == 0
        assert populated.prune(max_age_seconds=0, max_idle_seconds=0) == 0
        assert populated.count_unique_values() == 2

    def test_prune_limits_far_away_remove_nothing(self, populated: Store) -> None:
        assert populated.prune(max_age_seconds=10**9, max_idle_seconds=10**9) == 0
        assert populated.count_unique_values() == 2

    def test_evict_lru(self, store: Store) -> None:
        store.put("a", "aaaa")
        store.put("b", "bbbbbb")
        store.put("c", "aaaa")
        assert store.total_bytes == 10
        assert store.evict_lru(100) == 0
        assert store.evict_lru(0) == 2
        assert store.total_bytes == 0
        with pytest.raises(NotFoundError):
            store.get("a")

    @pytest.mark.parametrize(
        "call",
        [lambda s: s.evict_lru(), lambda s: s.evict_lru(-1), lambda s: s.evict_lru(1.0),
         lambda s: s.prune(-1), lambda s: s.prune(0, None), lambda s: s.prune(1.5)],
        ids=["evict_no_target", "evict_negative", "evict_float", "prune_negative",
             "prune_none", "prune_float"],
    )
    def test_refused_counts(self, store: Store, call: Callable[[Store], Any]) -> None:
        with pytest.raises(TypeError):
            call(store)

    def test_total_bytes_counts_each_object_once(self, store: Store) -> None:
        assert store.total_bytes == 0
        store.put("a", "abc")
        store.put("b", "abc")
        store.put("c", "de")
        assert store.total_bytes == 5
        store.delete("a")
        assert store.total_bytes == 5
        store.delete("b")
        assert store.total_bytes == 2

    def test_recount_after_reopen(self, db_path: str) -> None:
        with Store.open(db_path) as store:
            store.put("a", "abc")
            store.put("b", "de")
        with Store.open(db_path) as store:
            assert store.total_bytes == 0  # the running total starts afresh
            assert store.recount_total_bytes() == 5
            assert store.total_bytes == 5

    def test_flush(self, populated: Store) -> None:
        assert populated.flush() is None


class TestStatusTranslation:
    @pytest.mark.parametrize(
        "call", [lambda s: s.put("k", "v"), lambda s: s.delete("k"), lambda s: s.__setitem__("k", "v")],
        ids=["put", "delete", "setitem"],
    )
    def test_timed_out(self, open_store: OpenStore, call: Callable[[Store], Any]) -> None:
        # max_retries 0 fails every write with TimedOut before trying.
        store = open_store(max_retries=0)
        with pytest.raises(corvane.TimedOutError) as info:
            call(store)
        assert info.value.args[0].startswith("Operation timed out: ")
        assert "k" not in store

    def test_failed_call_leaves_store_open(self, store: Store) -> None:
        with pytest.raises(NotFoundError):
            store.delete("missing")
        assert not store.closed
        store.put("k", "v")


class TestInterface:
    def test_class_docstring(self) -> None:
        assert Store.__doc__ == DOCS["Store"]

    @pytest.mark.parametrize("name", METHODS)
    def test_method_docstring(self, name: str) -> None:
        signature, doc = getattr(Store, name).__doc__.split("\n\n", 1)
        assert signature.startswith(f"{name}(")
        assert doc == DOCS[f"Store.{name}"] + "\n"

    @pytest.mark.parametrize("name", PROPERTIES)
    def test_property_docstring(self, name: str) -> None:
        prop = vars(Store)[name]
        assert prop.__doc__ == DOCS[f"Store.{name}"]
        assert prop.fset is None

    def test_get_lists_both_forms(self) -> None:
        doc = Store.get.__doc__
        first, second = doc.index(DOCS["Store.get"]), doc.index(DOCS["Store.get#default"])
        assert first < second

    def test_open_signature_shows_default_options(self) -> None:
        signature = Store.open.__doc__.split("\n", 1)[0]
        assert "options: " in signature
        assert signature.endswith(
            " = <corvane.Options block_cache_bytes=268435456 default_ttl_seconds=0>)"
            " -> corvane._corvane.Store"
        )

    @pytest.mark.parametrize(
        "name", ["__enter__", "__exit__", "__contains__", "__setitem__", "__getitem__",
                 "__delitem__", "__len__", "__repr__"]
    )
    def test_dunder_methods_have_no_docstring_text(self, name: str) -> None:
        assert "\n\n" not in getattr(Store, name).__doc__.strip()

    def test_binding_order(self) -> None:
        names = list(vars(Store))
        expected = [
            "open", "put", "get", "delete", "count_keys", "count_unique_values", "list_keys",
            "sweep", "prune", "evict_lru", "get_health", "total_bytes", "path", "closed",
            "flush", "get_object_id", "close", "__enter__", "__exit__", "__contains__",
            "__setitem__", "__getitem__", "__delitem__", "__len__", "__repr__",
        ]
        assert [n for n in names if n in expected] == expected

    def test_keyword_arguments(self, db_path: str) -> None:
        with Store.open(path=db_path, options=Options()) as store:
            store.put(key="k", value="v")
            assert store.get(key="k", decode=True) == "v"
            assert store.get(key="x", default=1, decode=True) == 1
            assert store.count_keys(approximate=False) == 1
            assert store.count_unique_values(approximate=False) == 1
            assert store.list_keys(limit=1, prefix="k") == ["k"]
            assert store.prune(max_age_seconds=0, max_idle_seconds=0) == 0
            assert store.evict_lru(target_bytes=10) == 0
            assert len(store.get_object_id(key="k")) == 16
            store.delete(key="k")

    @pytest.mark.parametrize(
        "call",
        [lambda s: s.__contains__(key="k"), lambda s: s.__getitem__(key="k"),
         lambda s: s.__setitem__(key="k", value="v")],
        ids=["contains", "getitem", "setitem"],
    )
    def test_dunder_arguments_are_positional(self, store: Store, call: Callable[[Store], Any]) -> None:
        with pytest.raises(TypeError):
            call(store)
