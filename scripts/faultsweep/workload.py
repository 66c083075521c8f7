"""One workload of the fault sweep, run in a process of its own.

    python workload.py NAME DB ACK_FD

Imports everything first, prints "ready" and waits for a line on standard
input, so that the sweep attaches strace to a process whose start-up is
over: the Nth call of a system call is then the workload's own. Every
operation is logged to the acknowledgement log at ACK_FD (see ack_log)
before and after it. Exits 0 once every operation, close included,
returned; on the first error reported by the store (or by `corvane
ingest`) logs it and exits 1.
"""

from __future__ import annotations

import ctypes
import os
import sys
from collections.abc import Callable

import corvane
import corvane.cli

from ack_log import AckWriter, digest, value_for

# Values of at least this size take the large-value path; lowered from the
# default so that large puts are cheap.
LARGE_THRESHOLD = 16 << 10


def open_store(db: str) -> corvane.Store:
    return corvane.open(db, large_value_threshold_bytes=LARGE_THRESHOLD)


class Workload:
    def __init__(self, db: str, log: AckWriter) -> None:
        self.db = db
        self.log = log
        self.versions: dict[str, int] = {}

    def _value(self, key: str, size: int) -> bytes:
        self.versions[key] = self.versions.get(key, 0) + 1
        return value_for(key, self.versions[key], size)

    def put(self, store: corvane.Store, key: str, size: int = 100) -> None:
        value = self._value(key, size)
        self.log.attempt({key: digest(value)})
        store.put(key, value)
        self.log.acknowledged()

    def put_many(self, store: corvane.Store, keys: list[str], size: int = 100) -> None:
        items = {key: self._value(key, size) for key in keys}
        self.log.attempt({key: digest(value) for key, value in items.items()})
        store.put_many(items)
        self.log.acknowledged()

    def delete(self, store: corvane.Store, key: str) -> None:
        self.log.attempt({key: None})
        store.delete(key)
        self.log.acknowledged()

    def close(self, store: corvane.Store) -> None:
        self.log.attempt({})
        store.close_checked()
        self.log.acknowledged()

    def step(self, store: corvane.Store, call: Callable[[], object]) -> None:
        """A call that changes no key's state (sweep, compact)."""
        self.log.attempt({})
        call()
        self.log.acknowledged()


def put_loop(w: Workload) -> None:
    store = open_store(w.db)
    for i in range(40):
        w.put(store, f"put-{i % 30}")  # the last 10 overwrite
        if i % 7 == 6:
            w.delete(store, f"put-{(i - 3) % 30}")
    w.put(store, "before-small")  # overwrites a key the store held before
    w.close(store)


def put_many(w: Workload) -> None:
    store = open_store(w.db)
    for batch in range(6):
        w.put_many(store, [f"many-{(batch * 6 + i) % 24}" for i in range(8)])
    w.close(store)


def close(w: Workload) -> None:
    for cycle in range(3):
        store = open_store(w.db)
        for i in range(3):
            w.put(store, f"close-{cycle}-{i}")
        w.close(store)


def compact(w: Workload) -> None:
    store = open_store(w.db)
    for i in range(30):
        w.put(store, f"compact-{i}", size=2000)
    for i in range(0, 30, 2):
        w.delete(store, f"compact-{i}")
    w.delete(store, "before-large")
    w.step(store, store.compact)
    w.step(store, store.sweep)
    w.close(store)


def large_puts(w: Workload) -> None:
    store = open_store(w.db)
    for i, size in enumerate((20 << 10, 40 << 10, 80 << 10, LARGE_THRESHOLD)):
        w.put(store, f"large-{i}", size=size)
    w.put(store, "large-0", size=30 << 10)  # a large value over a large one
    w.put(store, "large-1", size=100)  # a small value over a large one
    w.put(store, "before-small", size=24 << 10)  # a large one over a small one
    w.delete(store, "large-2")
    w.put_many(store, ["large-4", "large-5"], size=20 << 10)
    w.step(store, store.sweep)
    w.close(store)


def ingest(w: Workload) -> None:
    """`corvane ingest` of the tree beside the store: its exit status is
    the acknowledgement of every file (the sweep logged what it stores)."""
    tree = os.path.join(os.path.dirname(w.db), "tree")
    status = corvane.cli.main(["--db", w.db, "ingest", "--quiet", tree])
    if status != 0:
        raise SystemExit(status)
    w.log.acknowledged()


WORKLOADS: dict[str, Callable[[Workload], None]] = {
    "put": put_loop, "put_many": put_many, "close": close, "compact": compact,
    "large": large_puts, "ingest": ingest,
}


def allow_any_tracer() -> None:
    """Lets strace attach where Yama allows only ancestors to trace."""
    pr_set_ptracer, pr_set_ptracer_any = 0x59616D61, ctypes.c_ulong(-1)
    try:
        ctypes.CDLL(None, use_errno=True).prctl(pr_set_ptracer, pr_set_ptracer_any, 0, 0, 0)
    except (OSError, AttributeError):
        pass  # no prctl: nothing restricts tracing


def main() -> int:
    name, db, ack_fd = sys.argv[1], sys.argv[2], int(sys.argv[3])
    workload = Workload(db, AckWriter(ack_fd))
    allow_any_tracer()
    print("ready", flush=True)
    sys.stdin.readline()
    try:
        WORKLOADS[name](workload)
    except SystemExit as exit_:
        workload.log.error("ExitStatus", str(exit_.code))
        return 1
    except Exception as error:  # noqa: BLE001 - every error is reported to the sweep
        workload.log.error(type(error).__qualname__, str(error))
        return 1
    workload.log.done()
    return 0


if __name__ == "__main__":
    sys.exit(main())
