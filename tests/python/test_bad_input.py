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


# ----- the common mistakes --------------------------------------------------------------------

def _set_mode_text(_: Store) -> None:
    corvane.Options().normalization_mode = "whitespace"  # type: ignore[assignment]


def _open_unknown_mode(store: Store) -> None:
    corvane.open(store.path + "-other", normalization_mode="tabs")


# What a newcomer tries, what it raises, and a fragment its message must hold.
MISTAKES: list[tuple[str, Callable[[Store], Any], type[BaseException], str]] = [
    ("put int key", lambda s: s.put(1, "v"), TypeError, "key must be str, bytes or bytearray, not int"),
    ("get None", lambda s: s.get(None), TypeError, "key must be str, bytes or bytearray, not None"),
    ("get None with default", lambda s: s.get(None, "d"), TypeError, "key must be str, bytes or bytearray, not None"),
    ("getitem float", lambda s: s[1.5], TypeError, "key must be str, bytes or bytearray, not float"),
    ("setitem int", lambda s: s.__setitem__(1, "v"), TypeError, "key must be str, bytes or bytearray, not int"),
    ("contains int", lambda s: 1 in s, TypeError, "key must be str, bytes or bytearray, not int"),
    ("delete None", lambda s: s.delete(None), TypeError, "key must be str, bytes or bytearray, not None"),
    ("get_object_id list", lambda s: s.get_object_id(["k"]), TypeError, "key must be str, bytes or bytearray, not list"),
    ("list_keys int prefix", lambda s: s.list_keys(prefix=1), TypeError, "prefix must be str, bytes or bytearray, not int"),
    ("put int value", lambda s: s.put("k", 1), TypeError, "value must be bytes or str"),
    ("Store.open int", lambda s: Store.open(1), TypeError, "path must be str, bytes, bytearray or os.PathLike, not int"),
    ("Store.open None", lambda s: Store.open(None), TypeError, "path must be str, bytes, bytearray or os.PathLike, not None"),
    ("mode as text on Options", _set_mode_text, TypeError, "normalization_mode='whitespace') takes the name as text"),
    ("mode as int on Options", lambda s: setattr(corvane.Options(), "normalization_mode", 1), TypeError, "must be a NormalizationMode member"),
    ("unknown mode name", _open_unknown_mode, ValueError, "one of 'none', 'whitespace', 'ascii', 'unicode', not 'tabs'"),
    ("delete missing", lambda s: s.delete("missing"), corvane.NotFoundError, "NotFound: "),
]


class TestCommonMistakes:
    @pytest.mark.parametrize("call, error, fragment", [m[1:] for m in MISTAKES],
                             ids=[m[0] for m in MISTAKES])
    def test_plain_message(self, store: Store, call: Callable[[Store], Any],
                           error: type[BaseException], fragment: str) -> None:
        store.put("k", "v")
        with pytest.raises(error) as info:
            call(store)
        assert fragment in str(info.value)
        assert "incompatible function arguments" not in str(info.value)
        assert store.get("k") == b"v" and store.count_keys() == 1

    def test_missing_key_of_delete_is_named_in_a_note(self, store: Store) -> None:
        # The message stays the status's text; the note beside it names the key.
        for call in (lambda: store.delete("missing é"), lambda: store.__delitem__("missing é")):
            with pytest.raises(corvane.NotFoundError) as info:
                call()
            assert str(info.value) == "NotFound: "
            assert info.value.__notes__ == ["no key 'missing é' in the store"]

    def test_bad_key_is_reported_on_a_closed_store(self, closed_store: Store) -> None:
        with pytest.raises(TypeError, match="^key must be str, bytes or bytearray, not int$"):
            closed_store.get(1)

    def test_signature_names_the_accepted_types(self) -> None:
        assert "key: str | bytes | bytearray" in Store.put.__doc__.split("\n", 1)[0]
        assert "path: str | os.PathLike | bytes | bytearray" in Store.open.__doc__.split("\n", 1)[0]


class TestWhatNowWorks:
    @pytest.mark.parametrize("opener", [Store.open, Store.open_read_only, Store.open_follower])
    def test_store_open_takes_a_path_object(self, tmp_path: pathlib.Path,
                                            opener: Callable[[Any], Store]) -> None:
        Store.open(str(tmp_path / "db")).close()
        store = opener(tmp_path / "db")
        assert store.path == str(tmp_path / "db")
        store.close()

    @pytest.mark.parametrize("text, mode", [("whitespace", "WHITESPACE"), ("ASCII", "ASCII"),
                                            ("Unicode", "UNICODE"), ("none", "NONE")])
    def test_open_takes_the_mode_by_name(self, tmp_path: pathlib.Path, text: str, mode: str) -> None:
        options = corvane.Options()
        with corvane.open(tmp_path / "db", options, normalization_mode=text) as store:
            assert options.normalization_mode == getattr(corvane.NormalizationMode, mode)
            store.put("a", "x  y")
            store.put("b", "x y")
            shared = store.get_object_id("a") == store.get_object_id("b")
            assert shared == (mode != "NONE")

    def test_missing_parent_directories_are_created(self, tmp_path: pathlib.Path) -> None:
        with Store.open(str(tmp_path / "a" / "b" / "db")) as store:
            store.put("k", "v")
        with corvane.open(tmp_path / "a" / "b" / "db") as store:
            assert store.get("k") == b"v"

    def test_memoize_without_parentheses(self, tmp_path: pathlib.Path) -> None:
        calls = []
        with corvane.Cache(tmp_path / "cache") as cache:
            @cache.memoize
            def square(n: int) -> str:
                calls.append(n)
                return str(n * n)

            assert (square(3), square(3)) == ("9", "9")
            assert calls == [3]
            assert square.__name__ == "square" and callable(square.cache_key)


class TestUnenforcedLimit:
    LIMIT = "max_store_bytes=100000 is not enforced"

    @pytest.mark.parametrize("opener", [
        lambda path, o: Store.open(path, o),
        lambda path, o: corvane.open(path, o),
        lambda path, o: corvane.open(path, o, metrics=True),
    ], ids=["Store.open", "open", "open with metrics"])
    def test_warned_once_per_open(self, tmp_path: pathlib.Path,
                                  opener: Callable[[str, corvane.Options], Store]) -> None:
        options = corvane.Options()
        options.max_store_bytes = 100_000
        for _ in range(2):
            with pytest.warns(UserWarning) as record:
                store = opener(str(tmp_path / "db"), options)
            assert len(record) == 1 and self.LIMIT in str(record[0].message)
            store.close()

    def test_none_without_a_limit_or_for_a_cache(self, tmp_path: pathlib.Path) -> None:
        import warnings

        with warnings.catch_warnings():
            warnings.simplefilter("error")
            Store.open(str(tmp_path / "db")).close()
            corvane.Cache(tmp_path / "cache", size_limit=100_000).close()

    def test_a_warning_made_an_error_leaves_no_store_open(self, tmp_path: pathlib.Path) -> None:
        import warnings

        options = corvane.Options()
        options.max_store_bytes = 100_000
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            with pytest.raises(UserWarning, match=self.LIMIT):
                Store.open(str(tmp_path / "db"), options)
        with Store.open(str(tmp_path / "db")) as store:  # not held by the refused open
            store.put("k", "v")
