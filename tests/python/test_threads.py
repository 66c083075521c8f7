"""Threads: the GIL is released around native calls, and close waits for them."""

from __future__ import annotations

import sys
import threading
from collections.abc import Callable, Iterator
from typing import Any

import pytest

from corvane import Store

OpenStore = Callable[..., Store]


@pytest.fixture
def no_forced_switches() -> Iterator[None]:
    """Lets threads switch only where one gives the GIL up by itself.

    With a switch interval far longer than any test, the interpreter does not
    preempt the thread holding the GIL, so another thread runs only while
    that thread blocks or a native call has released the GIL.
    """
    previous = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    try:
        yield
    finally:
        sys.setswitchinterval(previous)


ORPHANS = 3000


def _with_orphans(open_store: OpenStore) -> Store:
    store = open_store(enable_gc=False)
    for i in range(ORPHANS + 1):
        store.put("k", str(i))  # each overwrite leaves the previous object orphaned
    return store


def test_other_threads_run_during_a_native_call(
    open_store: OpenStore, no_forced_switches: None
) -> None:
    store = _with_orphans(open_store)

    go, stop = threading.Event(), threading.Event()
    counter = 0

    def count() -> None:
        nonlocal counter
        go.wait()
        while True:
            counter += 1
            # Gives the GIL up, so that the sweeping thread can take it back.
            if stop.wait(0.001):
                return

    counting = threading.Thread(target=count)
    counting.start()
    go.set()  # the counter can start only once this thread gives up the GIL
    removed = store.sweep()
    progress = counter  # read before this thread gives up the GIL again
    stop.set()
    counting.join()

    assert removed == ORPHANS
    assert progress > 0, "no other thread ran while sweep was running"


def test_concurrent_writers(open_store: OpenStore) -> None:
    store = open_store()
    values = [f"value-{i}" * 50 for i in range(10)]
    errors: list[BaseException] = []

    def write(thread: int) -> None:
        try:
            for j in range(200):
                store.put(f"t{thread}-{j}", values[j % len(values)])
        except BaseException as error:  # pragma: no cover - reported below
            errors.append(error)

    threads = [threading.Thread(target=write, args=(t,)) for t in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()

    assert errors == []
    assert store.count_keys() == 800
    assert store.count_unique_values() == len(values)
    assert store.get("t3-17", decode=True) == values[7]
    assert store.get_object_id("t0-1") == store.get_object_id("t2-11")


OPERATIONS: list[Callable[[Store, int], Any]] = [
    lambda s, i: s.put(f"k{i % 50}", f"v{i}"),
    lambda s, i: s.get(f"k{i % 50}", None),
    lambda s, i: f"k{i % 7}" in s,
    lambda s, i: s.list_keys(limit=10),
    lambda s, i: s.count_keys(),
    lambda s, i: s.sweep(),
    lambda s, i: s.get_health(),
]


def test_close_waits_for_a_running_sweep(
    open_store: OpenStore, no_forced_switches: None
) -> None:
    store = _with_orphans(open_store)
    entered = threading.Event()
    outcome: list[object] = []

    def sweep() -> None:
        entered.set()
        # Without preemption this thread keeps the GIL until the native call
        # gives it up, so the main thread wakes only once the sweep is under way.
        try:
            outcome.append(store.sweep())
        except BaseException as error:
            outcome.append(error)

    sweeping = threading.Thread(target=sweep)
    sweeping.start()
    entered.wait()
    store.close()
    sweeping.join()

    assert store.closed
    # The sweep ran to completion before the database closed (or, had close
    # won the race for the lock, met the closed-state guard).
    [result] = outcome
    if isinstance(result, ValueError):
        assert str(result) == "Store is closed"
    else:
        assert result == ORPHANS
        with Store.open(store.path) as again:
            assert again.get_health()["orphaned_objects"] == 0


def test_close_waits_for_running_operations(open_store: OpenStore) -> None:
    store = open_store()
    started = threading.Barrier(5)
    outcomes: list[BaseException | None] = [None] * 4

    def work(slot: int) -> None:
        started.wait()
        i = 0
        try:
            while True:  # until the store is closed under this thread
                OPERATIONS[(slot + i) % len(OPERATIONS)](store, i)
                i += 1
        except BaseException as error:
            outcomes[slot] = error

    workers = [threading.Thread(target=work, args=(slot,)) for slot in range(4)]
    for w in workers:
        w.start()
    started.wait()
    # Let the workers get going (and stop waiting should they all have failed).
    while store.count_keys() < 10 and any(w.is_alive() for w in workers):
        pass
    store.close()
    for w in workers:
        w.join()

    assert store.closed
    for outcome in outcomes:
        # Never a native "db is closed" status nor a crash: an operation that
        # had started finished first, any later one met the guard.
        assert type(outcome) is ValueError and str(outcome) == "Store is closed", repr(outcome)
    with Store.open(store.path) as again:  # closed cleanly: the lock is free
        assert again.count_keys() >= 10


def test_close_from_several_threads(open_store: OpenStore) -> None:
    store = open_store()
    store.put("k", "v")
    closers = [threading.Thread(target=store.close) for _ in range(3)]
    for c in closers:
        c.start()
    for c in closers:
        c.join()
    assert store.closed
    with Store.open(store.path) as again:
        assert again.get("k") == b"v"
