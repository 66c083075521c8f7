"""The store against a model: random sequences of writes, reads and reopens.

A hypothesis state machine drives one store and a dictionary model of it
with reference counts: which object each key maps to, each object's first
stored bytes, content and count, the content index, and the running byte
total. After every step every observable result is compared with the model:
values, missing keys, object-id sharing, counts, the key listing, the byte
total and the store's own consistency check.

Each test runs one configuration (normalization mode, enable_gc), so every
mode is exercised with and without garbage collection in every run; the
normalization size limit is drawn per example. Runs are derandomized, so CI
sees the same sequences every time.
"""

from __future__ import annotations

import os
import pathlib
import shutil
import tempfile
from collections.abc import Callable, Iterator
from dataclasses import dataclass

import pytest
from hypothesis import HealthCheck, Phase, settings
from hypothesis import strategies as st
from hypothesis.stateful import (RuleBasedStateMachine, initialize, invariant, precondition,
                                 rule, run_state_machine_as_test)

import corvane
from corvane import NormalizationMode, NotFoundError, Store

Key = str | bytes | bytearray
Value = str | bytes

# Spellings of a few keys: str, bytes and bytearray forms of one key name the
# same key; one key is not UTF-8, one is empty.
KEYS: list[Key] = ["a", b"a", "b", bytearray(b"b"), "é", "é".encode(), b"\xff\xfe", "",
                   "long/key/" * 4]

# Values that collide under the normalization modes in different ways.
VALUES: list[Value] = [
    b"",
    " \t ",  # whitespace only: the empty text once normalized
    "Hello World",  # 11 bytes
    "hello  world",  # 12 bytes
    " HELLO\tworld\n",  # 13 bytes
    "Ｈello world",  # full-width H: folded in UNICODE mode only
    "À la carte",
    "à la  carte",
    b"\xff\x00raw",  # not UTF-8
    "other",
]

# A normalization size limit of 12 leaves the longer values above unnormalized.
SIZE_LIMITS = [0, 12]

FOLDS = [("Ｈ".encode(), b"h"), ("À".encode(), "à".encode())]


def key_bytes(key: Key) -> bytes:
    return key.encode() if isinstance(key, str) else bytes(key)


def value_bytes(value: Value) -> bytes:
    return value.encode() if isinstance(value, str) else value


DISTINCT_KEYS = sorted({key_bytes(k) for k in KEYS})


def normalize(text: bytes, mode: NormalizationMode) -> bytes:
    """The canonical text, for the values of VALUES: none of them has a byte
    that the store would swallow into a multi-byte group, and FOLDS holds
    every non-ASCII fold they need."""
    if mode == NormalizationMode.NONE:
        return text
    if mode == NormalizationMode.UNICODE:
        for source, target in FOLDS:
            text = text.replace(source, target)
    text = b" ".join(text.split())  # bytes.split() splits on the six ASCII whitespace bytes
    if mode in (NormalizationMode.ASCII, NormalizationMode.UNICODE):
        text = text.lower()
    return text


def test_normalize_agrees_with_the_store_on_the_pool(tmp_path: pathlib.Path) -> None:
    """The model's normalization is only as good as this agreement: two pool
    values share an object exactly when the model says so."""
    for mode in NormalizationMode.__members__.values():
        with corvane.open(str(tmp_path / mode.name), normalization_mode=mode) as store:
            for i, value in enumerate(VALUES):
                store.put(str(i), value)
            for i, a in enumerate(VALUES):
                for j, b in enumerate(VALUES):
                    same = normalize(value_bytes(a), mode) == normalize(value_bytes(b), mode)
                    shared = store.get_object_id(str(i)) == store.get_object_id(str(j))
                    assert shared == same, (mode, a, b)


@dataclass
class Obj:
    value: bytes  # the bytes of the first put that created the object
    content: bytes  # what its content hash is computed from
    count: int


class Model:
    def __init__(self, mode: NormalizationMode, enable_gc: bool, size_limit: int) -> None:
        self.mode = mode
        self.enable_gc = enable_gc
        self.size_limit = size_limit
        self.keys: dict[bytes, int] = {}
        self.objects: dict[int, Obj] = {}
        self.index: dict[bytes, int] = {}  # content -> object
        self.total_bytes = 0
        self._next = 0

    def content(self, value: bytes) -> bytes:
        if self.size_limit and len(value) > self.size_limit:
            return value
        return normalize(value, self.mode)

    def _release(self, oid: int) -> int:
        """Drops one reference to `oid`; returns the bytes freed."""
        obj = self.objects[oid]
        obj.count -= 1
        if obj.count or not self.enable_gc:
            return 0
        del self.objects[oid]
        del self.index[obj.content]
        return len(obj.value)

    def _stage_put(self, key: bytes, value: bytes) -> tuple[int, int]:
        """One put inside a transaction; returns (bytes added, bytes freed)."""
        content = self.content(value)
        added = 0
        oid = self.index.get(content)
        if oid is None:
            oid = self._next
            self._next += 1
            self.objects[oid] = Obj(value, content, 0)
            self.index[content] = oid
            added = len(value)
        old = self.keys.get(key)
        if old == oid:
            return 0, 0
        self.keys[key] = oid
        self.objects[oid].count += 1
        freed = self._release(old) if old is not None else 0
        return added, freed

    def _commit(self, added: int, freed: int) -> None:
        # The running total takes a transaction's bytes when it commits,
        # clamped at 0 (it starts at 0 on every open).
        self.total_bytes = max(0, self.total_bytes + added - freed)

    def put_many(self, items: list[tuple[bytes, bytes]]) -> None:
        added = freed = 0
        for key, value in items:
            a, f = self._stage_put(key, value)
            added += a
            freed += f
        self._commit(added, freed)

    def delete(self, key: bytes) -> bool:
        oid = self.keys.pop(key, None)
        if oid is None:
            return False
        self._commit(0, self._release(oid))
        return True

    def value(self, key: bytes) -> bytes | None:
        oid = self.keys.get(key)
        return None if oid is None else self.objects[oid].value


MISSING = object()


class StoreMachine(RuleBasedStateMachine):
    mode: NormalizationMode = NormalizationMode.NONE
    enable_gc: bool = True
    root: str = ""

    def __init__(self) -> None:
        super().__init__()
        self.path = tempfile.mkdtemp(dir=self.root)
        self.store: Store | None = None
        self.model = Model(self.mode, self.enable_gc, 0)
        # The object id seen for each model object, once seen.
        self.ids: dict[int, bytes] = {}

    # --- Setup and teardown.

    @initialize(size_limit=st.sampled_from(SIZE_LIMITS))
    def open(self, size_limit: int) -> None:
        self.model.size_limit = size_limit
        self._open()

    def _open(self) -> None:
        self.store = corvane.open(self.path, normalization_mode=self.mode,
                                  enable_gc=self.enable_gc,
                                  normalization_max_bytes=self.model.size_limit)

    @property
    def s(self) -> Store:
        assert self.store is not None
        return self.store

    def teardown(self) -> None:
        if self.store is not None:
            self.store.close()
        shutil.rmtree(self.path, ignore_errors=True)

    # --- Writes.

    @rule(key=st.sampled_from(KEYS), value=st.sampled_from(VALUES), setitem=st.booleans())
    def put(self, key: Key, value: Value, setitem: bool) -> None:
        if setitem:
            self.s[key] = value
        else:
            assert self.s.put(key, value) is None
        self.model.put_many([(key_bytes(key), value_bytes(value))])

    @precondition(lambda self: self.model.keys)
    @rule(data=st.data(), value=st.sampled_from(VALUES))
    def overwrite(self, data: st.DataObject, value: Value) -> None:
        key = data.draw(st.sampled_from(sorted(self.model.keys)), label="key")
        self.s.put(key, value)
        self.model.put_many([(key, value_bytes(value))])

    @rule(items=st.lists(st.tuples(st.sampled_from(KEYS), st.sampled_from(VALUES)), max_size=5),
          form=st.sampled_from(["list", "dict", "generator"]))
    def put_many(self, items: list[tuple[Key, Value]], form: str) -> None:
        if form == "dict":
            # A dict keeps one entry per key, at the place of its first
            # occurrence, with its last value; bytearray is not hashable.
            mapping = {key_bytes(k): v for k, v in items}
            self.s.put_many(mapping)
            pairs = list(mapping.items())
        else:
            self.s.put_many(iter(items) if form == "generator" else items)
            pairs = [(key_bytes(k), v) for k, v in items]
        self.model.put_many([(k, value_bytes(v)) for k, v in pairs])

    @rule(items=st.lists(st.tuples(st.sampled_from(KEYS), st.sampled_from(VALUES)), max_size=3),
          bad_at=st.integers(0, 3), bad=st.sampled_from([None, 1, bytearray(b"v")]))
    def put_many_refused(self, items: list[tuple[Key, Value]], bad_at: int, bad: object) -> None:
        batch: list[tuple[Key, object]] = list(items)
        batch.insert(min(bad_at, len(batch)), ("a", bad))
        with pytest.raises(TypeError, match="^value must be bytes or str$"):
            self.s.put_many(batch)  # type: ignore[arg-type]
        # Nothing changed: the invariants compare the whole store with the model.

    @rule(key=st.sampled_from(KEYS), delitem=st.booleans())
    def delete(self, key: Key, delitem: bool) -> None:
        present = self.model.delete(key_bytes(key))
        if present:
            if delitem:
                del self.s[key]
            else:
                self.s.delete(key)
        else:
            with pytest.raises(NotFoundError):
                if delitem:
                    del self.s[key]
                else:
                    self.s.delete(key)

    # --- Reads.

    @rule(key=st.sampled_from(KEYS))
    def get(self, key: Key) -> None:
        expected = self.model.value(key_bytes(key))
        if expected is None:
            assert self.s.get(key, MISSING) is MISSING
            for call in (self.s.get, self.s.__getitem__, self.s.get_object_id):
                with pytest.raises(NotFoundError):
                    call(key)
            assert key not in self.s
            return
        assert self.s.get(key) == expected
        assert self.s[key] == expected
        assert self.s.get(key, None) == expected
        assert key in self.s
        try:
            text = expected.decode()
        except UnicodeDecodeError:
            with pytest.raises(UnicodeDecodeError):
                self.s.get(key, decode=True)
        else:
            assert self.s.get(key, decode=True) == text

    @rule(keys=st.lists(st.sampled_from(KEYS), max_size=6), decode=st.booleans())
    def get_many(self, keys: list[Key], decode: bool) -> None:
        expected: list[object] = []
        for key in keys:
            value = self.model.value(key_bytes(key))
            if value is None:
                expected.append(MISSING)
            elif decode:
                try:
                    expected.append(value.decode())
                except UnicodeDecodeError:
                    with pytest.raises(UnicodeDecodeError):
                        self.s.get_many(keys, MISSING, decode)
                    return
            else:
                expected.append(value)
        got = self.s.get_many(iter(keys), MISSING, decode=decode)
        assert got == expected
        assert [g is MISSING for g in got] == [e is MISSING for e in expected]

    # --- Lifecycle and byte total.

    @rule()
    def reopen(self) -> None:
        self.s.close()
        self._open()
        self.model.total_bytes = 0  # the running total is not persisted

    @rule()
    def recount(self) -> None:
        total = sum(len(obj.value) for obj in self.model.objects.values())
        assert self.s.recount_total_bytes() == total
        self.model.total_bytes = total

    # --- What must hold after every step.

    @invariant()
    def values_and_object_ids(self) -> None:
        if self.store is None:
            return
        values = self.s.get_many(DISTINCT_KEYS, MISSING)
        for key, got in zip(DISTINCT_KEYS, values):
            oid = self.model.keys.get(key)
            if oid is None:
                assert got is MISSING, key
                continue
            assert got == self.model.objects[oid].value, key
            object_id = self.s.get_object_id(key)
            assert len(object_id) == 16
            if oid in self.ids:
                assert self.ids[oid] == object_id, key
            else:
                # A new model object must be a new store object.
                assert object_id not in self.ids.values(), key
                self.ids[oid] = object_id

    @invariant()
    def counts_and_listing(self) -> None:
        if self.store is None:
            return
        live = sum(1 for obj in self.model.objects.values() if obj.count > 0)
        assert self.s.count_keys() == len(self.model.keys)
        assert self.s.count_unique_values() == live
        assert self.s.list_keys_raw() == sorted(self.model.keys)
        assert self.s.total_bytes == self.model.total_bytes

    @invariant()
    def consistent(self) -> None:
        if self.store is None:
            return
        report = self.s.check(verify_content=True)
        assert report["consistent"], report["problems"]
        assert report["keys"] == len(self.model.keys)
        assert report["objects"] == len(self.model.objects)
        assert report["content_hash_entries"] == len(self.model.index)
        assert report["total_bytes"] == sum(len(o.value) for o in self.model.objects.values())
        assert report["dangling_keys"] == 0


@pytest.fixture(scope="module")
def store_root() -> Iterator[str]:
    """Where the machines' stores live: in memory when the machine has
    /dev/shm, since every example opens and reopens stores."""
    shm = "/dev/shm"
    base = shm if os.path.isdir(shm) and os.access(shm, os.W_OK) else None
    root = tempfile.mkdtemp(prefix="corvane-model-", dir=base)
    yield root
    shutil.rmtree(root, ignore_errors=True)


# Shrinking a failure reruns the machine many hundreds of times; CI reports
# the failing sequence as found, and the same sequence (derandomized) shrinks
# locally.
PHASES = [p for p in Phase if not (os.environ.get("CI") and p in (Phase.shrink, Phase.explain))]

MODEL_SETTINGS = settings(
    max_examples=10,
    stateful_step_count=40,
    deadline=None,
    derandomize=True,
    database=None,
    phases=PHASES,
    suppress_health_check=[HealthCheck.too_slow],
)


def machine_for(mode: NormalizationMode, enable_gc: bool,
                root: str) -> Callable[[], StoreMachine]:
    return type(f"StoreMachine_{mode.name}_{'gc' if enable_gc else 'nogc'}", (StoreMachine,),
                {"mode": mode, "enable_gc": enable_gc, "root": root})


@pytest.mark.parametrize("enable_gc", [True, False], ids=["gc", "no_gc"])
@pytest.mark.parametrize("mode", list(NormalizationMode.__members__.values()),
                         ids=lambda m: m.name)
def test_store_follows_the_model(mode: NormalizationMode, enable_gc: bool,
                                 store_root: str) -> None:
    run_state_machine_as_test(machine_for(mode, enable_gc, store_root), settings=MODEL_SETTINGS)
