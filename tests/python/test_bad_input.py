"""Bad input to the Python face: clear errors, raised before anything is
created or stored, and paths that round-trip through os.fsdecode."""

from __future__ import annotations

import os
import pathlib
from collections.abc import Callable
from typing import Any

import pytest

import corvane
from corvane import Store


class TestNulInPath:
    @pytest.mark.parametrize("opener", [corvane.Store.open, corvane.open], ids=["Store.open", "open"])
    @pytest.mark.parametrize("path", ["a\x00b", b"a\x00b", bytearray(b"a\x00b"), "\x00"])
    def test_refused_before_anything_is_created(self, tmp_path: pathlib.Path,
                                                monkeypatch: pytest.MonkeyPatch,
                                                opener: Callable[[Any], Store], path: Any) -> None:
        monkeypatch.chdir(tmp_path)
        with pytest.raises(ValueError, match="^embedded null byte in path$"):
            opener(path)
        assert list(tmp_path.iterdir()) == []


SURROGATE = "bad-\udcff"

# Each call gets a str that has no UTF-8 encoding in one key, prefix or value.
SURROGATE_CALLS: list[tuple[str, Callable[[Store], Any]]] = [
    ("put key", lambda s: s.put(SURROGATE, "v")),
    ("put value", lambda s: s.put("k", SURROGATE)),
    ("setitem key", lambda s: s.__setitem__(SURROGATE, "v")),
    ("setitem value", lambda s: s.__setitem__("k", SURROGATE)),
    ("put_many key", lambda s: s.put_many([("a", "v"), (SURROGATE, "v")])),
    ("put_many value", lambda s: s.put_many([("a", "v"), ("b", SURROGATE)])),
    ("put_many mapping value", lambda s: s.put_many({"a": "v", "b": SURROGATE})),
    ("get", lambda s: s.get(SURROGATE)),
    ("get with default", lambda s: s.get(SURROGATE, None)),
    ("get_many", lambda s: s.get_many(["a", SURROGATE])),
    ("delete", lambda s: s.delete(SURROGATE)),
    ("contains", lambda s: SURROGATE in s),
    ("get_object_id", lambda s: s.get_object_id(SURROGATE)),
    ("list_keys prefix", lambda s: s.list_keys(prefix=SURROGATE)),
]


class TestStrWithoutUtf8:
    @pytest.mark.parametrize("call", [c for _, c in SURROGATE_CALLS],
                             ids=[name for name, _ in SURROGATE_CALLS])
    def test_one_error_for_keys_and_values(self, store: Store, call: Callable[[Store], Any]) -> None:
        with pytest.raises(corvane.EncodingError) as info:
            call(store)
        # Caught by the handlers written for either former error.
        assert isinstance(info.value, TypeError) and isinstance(info.value, RuntimeError)
        assert isinstance(info.value.__cause__, UnicodeEncodeError)
        assert "UTF-8" in str(info.value)
        assert store.count_keys() == 0 and store.total_bytes == 0

    def test_order_with_the_closed_state_guard(self, closed_store: Store) -> None:
        # Key arguments are converted before the guard, the value after it.
        with pytest.raises(corvane.EncodingError):
            closed_store.put(SURROGATE, "v")
        with pytest.raises(ValueError, match="^Store is closed$"):
            closed_store.put("k", SURROGATE)

    @pytest.mark.parametrize("path", [SURROGATE, "\ud800"])
    def test_open(self, tmp_path: pathlib.Path, monkeypatch: pytest.MonkeyPatch,
                  path: str) -> None:
        monkeypatch.chdir(tmp_path)
        with pytest.raises(corvane.EncodingError):
            Store.open(path)
        if path == "\ud800":  # not an escaped byte: no file system name either
            with pytest.raises(corvane.EncodingError):
                corvane.open(path)
        assert list(tmp_path.iterdir()) == []


class TestPaths:
    @pytest.fixture
    def raw_path(self, tmp_path: pathlib.Path) -> bytes:
        return os.fsencode(tmp_path) + b"/store-\xff\xfe"

    def test_non_utf8_path(self, raw_path: bytes) -> None:
        with Store.open(raw_path) as store:
            store.put("k", "v")
            with pytest.raises(UnicodeDecodeError):
                store.path
            with pytest.raises(UnicodeDecodeError):
                repr(store)
            assert store.path_bytes == raw_path
            as_text = os.fsdecode(store.path_bytes)
        assert os.path.isdir(as_text)  # the name os functions use
        with corvane.open(as_text) as again:
            assert again.get("k") == b"v"
            assert again.path_bytes == raw_path
        with corvane.open(pathlib.Path(as_text)) as again:
            assert again.get("k") == b"v"

    @pytest.mark.parametrize("make", [pathlib.Path, str, os.fsencode, lambda p: bytearray(os.fsencode(p))],
                             ids=["Path", "str", "bytes", "bytearray"])
    def test_open_takes_path_like(self, tmp_path: pathlib.Path, make: Callable[[pathlib.Path], Any]) -> None:
        with corvane.open(make(tmp_path / "db")) as store:
            store.put("k", "v")
            assert store.path == str(tmp_path / "db")
            assert store.path_bytes == os.fsencode(tmp_path / "db")

    def test_path_bytes_after_close(self, closed_store: Store) -> None:
        assert os.fsdecode(closed_store.path_bytes) == closed_store.path


class TestGetManyKeys:
    @pytest.mark.parametrize("keys", ["abc", b"abc", bytearray(b"abc"), "", b""])
    def test_one_key_is_not_a_key_list(self, store: Store, keys: Any) -> None:
        store.put_many([("a", "1"), ("b", "2"), ("c", "3")])
        with pytest.raises(TypeError, match="not a single str, bytes or bytearray"):
            store.get_many(keys)

    @pytest.mark.parametrize("keys", [("a", b"b"), iter(["a", "b"]), {"a": 0, "b": 0}],
                             ids=["tuple", "iterator", "dict"])
    def test_iterables_of_keys(self, store: Store, keys: Any) -> None:
        store.put_many([("a", "1"), ("b", "2")])
        assert store.get_many(keys) == [b"1", b"2"]


class TestEnableGc:
    def test_none_is_refused(self) -> None:
        options = corvane.Options()
        options.enable_gc = False
        with pytest.raises(TypeError, match="enable_gc must be True or False"):
            options.enable_gc = None  # type: ignore[assignment]
        assert options.enable_gc is False

    @pytest.mark.parametrize("value, stored", [(True, True), (False, False), (0, False), (1, True),
                                               (2.5, True)])
    def test_bools_and_numbers_still_taken(self, value: Any, stored: bool) -> None:
        options = corvane.Options()
        options.enable_gc = value
        assert options.enable_gc is stored

    def test_str_still_refused(self) -> None:
        options = corvane.Options()
        with pytest.raises(TypeError):
            options.enable_gc = "no"  # type: ignore[assignment]
        assert options.enable_gc is True
