"""corvane.Cache: dict semantics, the size limit, expiry, serializers, memoize."""

from __future__ import annotations

import json
import os
import pathlib
import struct
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
from typing import Any

import pytest
from hypothesis import HealthCheck, settings
from hypothesis import strategies as st
from hypothesis.stateful import RuleBasedStateMachine, invariant, rule, run_state_machine_as_test

import corvane
from corvane import Cache

# Keys of both types, one of each that looks alike, one not UTF-8, one empty.
KEYS: list[str | bytes] = ["a", b"a", "b", "é", b"\xff\xfe", "", "long/key/" * 4]
VALUES: list[str | bytes] = ["x", b"x", "", b"", "é" * 3, b"\x00\xff", "v" * 300]


class CacheAgainstDict(RuleBasedStateMachine):
    """Every mapping operation on a Cache and a dict, compared after each step,
    with reopens in between (everything must survive them)."""

    def __init__(self) -> None:
        super().__init__()
        self.dir = tempfile.mkdtemp(prefix="corvane-cache-model-")
        self.cache = Cache(self.dir + "/db")
        self.model: dict[str | bytes, str | bytes] = {}

    def teardown(self) -> None:
        self.cache.close()

    @rule(key=st.sampled_from(KEYS), value=st.sampled_from(VALUES), via_set=st.booleans())
    def set(self, key: str | bytes, value: str | bytes, via_set: bool) -> None:
        if via_set:
            self.cache.set(key, value)
        else:
            self.cache[key] = value
        self.model[key] = value

    @rule(key=st.sampled_from(KEYS))
    def getitem(self, key: str | bytes) -> None:
        if key in self.model:
            assert self.cache[key] == self.model[key]
            assert type(self.cache[key]) is type(self.model[key])
        else:
            with pytest.raises(KeyError):
                self.cache[key]

    @rule(key=st.sampled_from(KEYS))
    def get_with_default(self, key: str | bytes) -> None:
        assert self.cache.get(key, "DEFAULT") == self.model.get(key, "DEFAULT")

    @rule(key=st.sampled_from(KEYS))
    def delitem(self, key: str | bytes) -> None:
        if key in self.model:
            del self.cache[key]
            del self.model[key]
        else:
            with pytest.raises(KeyError):
                del self.cache[key]

    @rule(key=st.sampled_from(KEYS))
    def pop(self, key: str | bytes) -> None:
        assert self.cache.pop(key, None) == self.model.pop(key, None)

    @rule(key=st.sampled_from(KEYS), value=st.sampled_from(VALUES))
    def setdefault(self, key: str | bytes, value: str | bytes) -> None:
        assert self.cache.setdefault(key, value) == self.model.setdefault(key, value)

    @rule(items=st.dictionaries(st.sampled_from(KEYS), st.sampled_from(VALUES), max_size=3))
    def update(self, items: dict[str | bytes, str | bytes]) -> None:
        self.cache.update(items)
        self.model.update(items)

    @rule()
    def clear(self) -> None:
        self.cache.clear()
        self.model.clear()

    @rule()
    def reopen(self) -> None:
        self.cache.close()
        self.cache = Cache(self.dir + "/db")

    @invariant()
    def same_contents(self) -> None:
        assert len(self.cache) == len(self.model)
        keys = list(self.cache)
        assert len(keys) == len(set(keys))
        assert set(keys) == set(self.model)
        for key in KEYS:
            assert (key in self.cache) == (key in self.model)


def test_cache_against_dict() -> None:
    run_state_machine_as_test(
        CacheAgainstDict,
        settings=settings(max_examples=40, stateful_step_count=30, deadline=None,
                          derandomize=True, suppress_health_check=list(HealthCheck)),
    )


def test_missing_key_counts_a_miss_and_contains_counts_nothing(tmp_path: pathlib.Path) -> None:
    with Cache(tmp_path / "db") as cache:
        cache["k"] = "v"
        assert cache["k"] == "v"
        with pytest.raises(KeyError):
            cache["nope"]
        assert "k" in cache and "nope" not in cache and 5 not in cache
        assert cache.stats() == corvane.CacheStats(hits=1, misses=1, evictions=0)


@pytest.mark.parametrize("key", [1, None, ("a",), 1.5])
def test_key_types_refused(tmp_path: pathlib.Path, key: Any) -> None:
    with Cache(tmp_path / "db") as cache:
        with pytest.raises(TypeError, match="keys must be str or bytes"):
            cache[key] = "v"
        with pytest.raises(TypeError):
            cache[key]


class TestSizeLimit:
    LIMIT = 20_000

    def fill(self, cache: Cache, count: int, hot: str | None = None) -> None:
        for i in range(count):
            # Distinct values: no two keys share an object.
            cache[f"key{i}"] = f"{i:06d}".encode() * 170
            assert cache.volume <= self.LIMIT, i
            if hot is not None:
                assert cache[hot]  # read after every write: never least recent

    def test_overflowed_many_times_stays_bounded_and_consistent(
        self, tmp_path: pathlib.Path
    ) -> None:
        with Cache(tmp_path / "db", size_limit=self.LIMIT, eviction_ratio=0.5) as cache:
            cache["hot"] = b"h" * 1000
            self.fill(cache, 200, hot="hot")  # about ten times the limit
            evictions = cache.stats().evictions
            assert evictions > 150
            assert "hot" in cache  # the recently read entry survived
            assert "key199" in cache  # the latest write survived
            assert "key0" not in cache  # the oldest went first
            present = list(cache)
            assert len(cache) == len(present) == 201 - evictions
            for key in present:
                if key != "hot":
                    assert cache[key] == f"{int(str(key)[3:]):06d}".encode() * 170
            assert cache.store.recount_total_bytes() == cache.volume
            volume = cache.volume
        # The running total is recounted at open: the limit still holds
        # after a reopen, when the store's own total starts from zero.
        with Cache(tmp_path / "db", size_limit=self.LIMIT) as cache:
            assert cache.volume == volume
            self.fill(cache, 50)
            assert len(cache) <= len(present) + 50

    def test_reads_before_close_order_eviction_after_reopen(self, tmp_path: pathlib.Path) -> None:
        with Cache(tmp_path / "db") as cache:
            for i in range(10):
                cache[f"key{i}"] = f"{i:06d}".encode() * 170
            assert cache["key0"]  # the oldest write, now the most recent read
        with Cache(tmp_path / "db", size_limit=self.LIMIT // 2) as cache:
            cache["new"] = b"n" * 1000
            assert cache.stats().evictions > 0
            assert "key0" in cache and "new" in cache and "key1" not in cache

    def test_shared_values_count_once(self, tmp_path: pathlib.Path) -> None:
        with Cache(tmp_path / "db", size_limit=self.LIMIT) as cache:
            for i in range(100):
                cache[f"k{i}"] = b"same" * 1000  # 4000 bytes, stored once
            assert len(cache) == 100
            assert cache.stats().evictions == 0

    @pytest.mark.parametrize(
        "kwargs", [{"size_limit": -1}, {"size_limit": 1.5}, {"eviction_ratio": 1.5},
                   {"ttl": 0}, {"ttl": -3}, {"serializer": "yaml"},
                   # Expiry times that the entry record's 64 bits cannot hold.
                   {"ttl": float("inf")}, {"ttl": 1e300}, {"ttl": float("nan")},
                   {"ttl": 2.0**64}]
    )
    def test_bad_settings(self, tmp_path: pathlib.Path, kwargs: dict[str, Any]) -> None:
        with pytest.raises(ValueError):
            Cache(tmp_path / "db", **kwargs)
        assert not (tmp_path / "db").exists()


def test_threads_share_one_cache(tmp_path: pathlib.Path) -> None:
    errors: list[BaseException] = []
    with Cache(tmp_path / "db", size_limit=30_000) as cache:

        def work(n: int) -> None:
            try:
                for i in range(150):
                    cache[f"{n}-{i}"] = f"{n}-{i}-".encode() * 40
                    cache.get(f"{n}-{i // 2}")
            except BaseException as e:  # reported below
                errors.append(e)

        threads = [threading.Thread(target=work, args=(n,)) for n in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=120)
        assert not any(t.is_alive() for t in threads)
        assert not errors
        assert cache.volume <= 30_000
        for key in cache:
            assert cache[key] == f"{key}-".encode() * 40
        assert cache.store.check()["consistent"] is True


class TestExpiry:
    def test_entry_ttl_and_default_ttl(self, tmp_path: pathlib.Path) -> None:
        with Cache(tmp_path / "db", ttl=1) as cache:
            cache["short"] = "a"
            cache.set("long", "b", ttl=3600)
            cache.set("also-short", "c", ttl=1)
            assert len(cache) == 3
            time.sleep(1.5)
            assert "short" not in cache
            assert len(cache) == 1 and list(cache) == ["long"]
            with pytest.raises(KeyError):
                cache["also-short"]
            assert cache["long"] == "b"
        # Only the live entry's records are left on disk.
        with corvane.open(tmp_path / "db") as store:
            assert all(b"short" not in key for key in store.list_keys_raw())

    def test_expire_removes_due_entries_only(self, tmp_path: pathlib.Path) -> None:
        with Cache(tmp_path / "db") as cache:
            for i in range(300):
                cache.set(f"t{i}", "v", ttl=0.1)
            cache["forever"] = "v"
            time.sleep(0.3)
            assert cache.expire() == 300
            assert list(cache) == ["forever"]


def _write_earlier_entry(store: corvane.Store, key: str, value: str, stamp: int,
                         expires: int) -> None:
    """One str entry as the previous release wrote it: its expiry (0: none)
    in its own record, with an expiry index key."""
    entry = b"s" + key.encode()
    records = [
        (b"v" + entry, b"s" + value.encode()),
        (b"m" + entry, struct.pack(">QQ", stamp, expires)),
        (b"a" + struct.pack(">Q", stamp) + entry, b""),
    ]
    if expires:
        records.append((b"x" + struct.pack(">Q", expires) + entry, b""))
    store.put_many(records)


class TestEarlierFormat:
    def test_entries_keeping_their_own_expiry_read_and_expire_the_same(
            self, tmp_path: pathlib.Path) -> None:
        path = tmp_path / "db"
        now = time.time_ns() // 1000
        soon = now + 5 * 10**6  # long enough for the opens on a loaded machine
        with corvane.open(path) as store:
            _write_earlier_entry(store, "soon", "v1", now, soon)
            _write_earlier_entry(store, "later", "v2", now + 1, now + 3600 * 10**6)
            _write_earlier_entry(store, "never", "v3", now + 2, 0)
        with Cache(path) as cache:
            assert cache["soon"] == "v1" and cache["later"] == "v2" and cache["never"] == "v3"
            assert len(cache) == 3
            cache.set("new", "v4", ttl=0.3)
            time.sleep(max(0.0, soon / 1e6 - time.time()) + 0.4)
            assert cache.expire() == 2  # one of each format
            assert sorted(cache) == ["later", "never"]
            assert "soon" not in cache and cache.get("new") is None
            cache["later"] = "v5"  # rewritten: its earlier expiry index key goes
            assert cache["later"] == "v5"
            assert not cache.store.list_keys_raw(prefix=b"x")
            assert cache.store.check()["consistent"] is True

    def test_earlier_expired_entry_is_removed_when_read(self, tmp_path: pathlib.Path) -> None:
        path = tmp_path / "db"
        now = time.time_ns() // 1000
        with corvane.open(path) as store:
            _write_earlier_entry(store, "old", "v", now - 2, now - 1)
        with Cache(path) as cache:
            with pytest.raises(KeyError):
                cache["old"]
            assert cache.store.list_keys_raw() == []
            assert len(cache) == 0


class TestSerializers:
    VALUE = {"a": [1, 2.5, None, "é"], "b": True}

    @pytest.mark.parametrize(
        "serializer", ["json", "pickle", (lambda v: json.dumps(v), json.loads)],
        ids=["json", "pickle", "pair"],
    )
    def test_round_trip_across_reopen(self, tmp_path: pathlib.Path, serializer: Any) -> None:
        with Cache(tmp_path / "db", serializer=serializer) as cache:
            cache["k"] = self.VALUE
            cache["n"] = 7
        with Cache(tmp_path / "db", serializer=serializer) as cache:
            assert cache["k"] == self.VALUE and cache["n"] == 7

    def test_default_takes_bytes_and_str_only(self, tmp_path: pathlib.Path) -> None:
        with Cache(tmp_path / "db") as cache:
            with pytest.raises(TypeError, match="value must be bytes or str"):
                cache["k"] = 7
            assert "k" not in cache

    def test_serialized_entry_not_read_without_serializer(self, tmp_path: pathlib.Path) -> None:
        with Cache(tmp_path / "db", serializer="json") as cache:
            cache["k"] = [1]
        with Cache(tmp_path / "db") as cache:
            with pytest.raises(ValueError, match="serializer"):
                cache["k"]

    def test_pickle_docstring_warns(self) -> None:
        assert "run code" in (Cache.__doc__ or "")


MEMO_SCRIPT = textwrap.dedent(
    """
    import sys, corvane
    cache = corvane.Cache(sys.argv[1], serializer="json")
    calls = open(sys.argv[2], "a")

    @cache.memoize(typed=True)
    def slow(x, y=1):
        calls.write(f"{x!r},{y!r}\\n")
        calls.flush()
        return {"sum": x + y}

    print(slow(2), slow(2, y=1), slow(2.0), slow(3), sep="|")
    print(cache.stats().hits, cache.stats().misses)
    cache.close()
    """
)


def test_memoize_across_processes(tmp_path: pathlib.Path) -> None:
    script = tmp_path / "memo.py"
    script.write_text(MEMO_SCRIPT)
    calls = tmp_path / "calls.txt"

    def run() -> list[str]:
        done = subprocess.run([sys.executable, str(script), str(tmp_path / "db"), str(calls)],
                              capture_output=True, text=True, timeout=120, cwd=tmp_path)
        assert done.returncode == 0, done.stderr
        return done.stdout.splitlines()

    first = run()
    # typed=True: 2 and 2.0 are cached apart; y=1 given or defaulted is a
    # different call spelling, so it is a different key.
    assert first[0] == "{'sum': 3}|{'sum': 3}|{'sum': 3.0}|{'sum': 4}"
    assert len(calls.read_text().splitlines()) == 4
    second = run()
    assert second[0] == first[0]
    assert second[1] == "4 0"  # every call answered from the directory
    assert len(calls.read_text().splitlines()) == 4


def test_memoize_ttl_and_key(tmp_path: pathlib.Path) -> None:
    calls: list[int] = []
    with Cache(tmp_path / "db") as cache:

        @cache.memoize(ttl=1)
        def f(x: int) -> str:
            calls.append(x)
            return str(x)

        assert f(1) == f(1) == "1" and calls == [1]
        assert f.cache_key(1) in cache  # type: ignore[attr-defined]
        assert f.cache_key(1) != f.cache_key(2)  # type: ignore[attr-defined]
        time.sleep(1.5)
        assert f(1) == "1" and calls == [1, 1]


class _FailingWrites:
    """A store whose next put_many fails, as a full disk would fail it."""

    def __init__(self, store: corvane.Store) -> None:
        self._store = store

    def __getattr__(self, name: str) -> Any:
        return getattr(self._store, name)

    def put_many(self, items: Any, **expiry: Any) -> None:
        raise corvane.IOError("injected write failure")


def _fail_next_write(cache: Cache) -> None:
    cache._store = _FailingWrites(cache._store)  # type: ignore[assignment]


class TestFailedSet:
    LIMIT = 20_000

    @pytest.mark.parametrize("failing_set", [
        pytest.param(lambda cache: cache.set("old", b"new", ttl=1e300), id="ttl-1e300"),
        pytest.param(lambda cache: cache.set("old", b"new", ttl=float("inf")), id="ttl-inf"),
        pytest.param(lambda cache: cache.set("old", b"new", ttl=-1), id="ttl-negative"),
        pytest.param(lambda cache: (_fail_next_write(cache), cache.set("old", b"new")),
                     id="store-write-fails"),
    ])
    def test_leaves_the_entry_as_it_was_and_evictable(
        self, tmp_path: pathlib.Path, failing_set: Any
    ) -> None:
        with Cache(tmp_path / "db", size_limit=self.LIMIT, ttl=3600) as cache:
            cache["old"] = b"o" * 1000
            store = cache.store
            with pytest.raises((ValueError, corvane.IOError)):
                failing_set(cache)
            cache._store = store  # type: ignore[assignment]
            # The old value stands (read from the store: a read through the
            # cache would make the entry the most recent).
            assert "old" in cache and store.get(b"vsold") == b"b" + b"o" * 1000
            # Never read again: the oldest entry, evicted first.
            for i in range(40):
                cache[f"key{i}"] = f"{i:06d}".encode() * 170
            assert "old" not in cache
            assert cache.stats().evictions > 0
            # Every entry has its record and its index key, none stale, and
            # expires in the store (no expiry index keys of its own).
            records = store.list_keys_raw(prefix=b"m")
            assert len(records) == len(store.list_keys_raw(prefix=b"a")) == len(cache)
            assert store.list_keys_raw(prefix=b"x") == []
            assert all(store.ttl(record) is not None for record in records)

    def test_replacing_keeps_one_index_key_per_entry(self, tmp_path: pathlib.Path) -> None:
        with Cache(tmp_path / "db") as cache:
            for ttl in (None, 10.0, 10.0, None, 99.0):
                cache.set("k", b"v", ttl=ttl)
            assert cache["k"] == b"v"
            assert [len(cache.store.list_keys_raw(prefix=p)) for p in (b"m", b"a", b"x")] == [
                1, 1, 0]
            # The last set's ttl, kept by the store.
            assert 0 < cache.store.ttl(b"msk") <= 99.0


# Argument spellings that compare equal, which memoize must answer with one
# stored result; the set and the dict of strings order themselves by the
# process's hash seed.
EQUAL_ARGUMENTS = [
    ("1", "1.0"),
    ("(True, 7)", "(1, 7.0)"),
    ("0.0", "-0.0"),
    ("2**80", "float(2**80)"),
    ("{'a': 1, 'b': [2, 3]}", "{'b': [2.0, 3], 'a': 1}"),
    ("{'alpha', 'beta', 'gamma', 'delta', 'epsilon'}",
     "frozenset(['epsilon', 'delta', 'gamma', 'beta', 'alpha'])"),
    ("{'k%d' % i: i for i in range(20)}", "{'k%d' % i: i for i in reversed(range(20))}"),
    ("(b'ab', [None, 'x'])", "(bytearray(b'ab'), [None, 'x'])"),
    ("{frozenset({'x', 'y'}): {'z'}}", "{frozenset({'y', 'x'}): {'z'}}"),
]

# Arguments that differ, which must never share a key.
UNEQUAL_ARGUMENTS = [
    (1, "1"), ("a", b"a"), ([1], (1,)), ({1: 2}, {2: 1}), (0.5, 0.25), ((1, 2), (2, 1)),
    ({1, 2}, [1, 2]), (None, "None"), ("", b""), (("a", "b"), ("ab",)),
    (["a", ["b"]], [["a"], "b"]), (2**70, 2**70 + 1), (float("inf"), float("-inf")),
    (1.5, "1.5"), ({"a": 1}, [("a", 1)]), (10**5000, 10**5000 + 1),
]


@pytest.mark.parametrize("first, second", UNEQUAL_ARGUMENTS,
                         ids=[f"{type(a).__name__}-{type(b).__name__}-{i}"
                              for i, (a, b) in enumerate(UNEQUAL_ARGUMENTS)])
def test_memoize_keys_unequal_arguments_apart(tmp_path: pathlib.Path, first: Any,
                                              second: Any) -> None:
    with Cache(tmp_path / "db") as cache:

        @cache.memoize()
        def f(x: Any) -> str:
            return "r"

        assert f.cache_key(first) != f.cache_key(second)  # type: ignore[attr-defined]


def test_memoize_typed_keeps_equal_numbers_apart(tmp_path: pathlib.Path) -> None:
    with Cache(tmp_path / "db") as cache:

        @cache.memoize(typed=True)
        def f(x: Any) -> str:
            return "r"

        keys = {f.cache_key(x) for x in (1, 1.0, True)}  # type: ignore[attr-defined]
        assert len(keys) == 3


MEMO_EQUAL_SCRIPT = textwrap.dedent(
    """
    import sys, corvane
    cache = corvane.Cache(sys.argv[1])
    computed = []

    @cache.memoize()
    def f(x):
        computed.append(1)
        return "result"

    for expression in sys.argv[2:]:
        computed.clear()
        f(eval(expression))
        print("computed" if computed else "reused")
    cache.close()
    """
)


def test_memoize_reuses_results_of_equal_arguments_across_processes(
    tmp_path: pathlib.Path,
) -> None:
    """The first process stores a result per case; the second, under
    another hash seed, calls with the other spelling and computes nothing."""
    script = tmp_path / "memo_equal.py"
    script.write_text(MEMO_EQUAL_SCRIPT)

    def run(seed: str, expressions: list[str]) -> list[str]:
        done = subprocess.run(
            [sys.executable, str(script), str(tmp_path / "db"), *expressions],
            capture_output=True, text=True, timeout=120, cwd=tmp_path,
            env={**os.environ, "PYTHONHASHSEED": seed})
        assert done.returncode == 0, done.stderr
        return done.stdout.split()

    firsts = [first for first, _ in EQUAL_ARGUMENTS]
    seconds = [second for _, second in EQUAL_ARGUMENTS]
    assert run("1", firsts) == ["computed"] * len(firsts)
    assert dict(zip(seconds, run("2", seconds))) == {e: "reused" for e in seconds}
