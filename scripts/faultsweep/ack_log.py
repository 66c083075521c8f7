"""The acknowledgement log of a fault-sweep run, and what it promises.

The workload writes, before each operation, the keys it is about to change
("try") and, once the operation returned, that it did ("ok"). The log is
a file outside the store, opened by the sweep with O_DSYNC and written by
the workload with pwritev, neither of which the sweep's faults touch, so
it holds every acknowledgement the workload received.

`expected_state` replays a log over the state the store held before the
run: a key changed by an acknowledged operation must hold its last value
(a digest of it) or be absent when deleted; a key of the one operation
that did not return may hold either its earlier or its new state.
"""

from __future__ import annotations

import hashlib
import json
import os
from dataclasses import dataclass, field

# A key's state: the digest of its value, or None when it is absent.
State = str | None


def digest(value: bytes) -> str:
    return hashlib.sha256(value).hexdigest()[:32]


def value_for(key: str, version: int, size: int) -> bytes:
    """A value, distinct per key and version, of `size` bytes."""
    seed = hashlib.sha256(f"{key}/{version}".encode()).digest()
    return (seed * (size // len(seed) + 1))[:size]


class AckWriter:
    """Appends lines to the log at `fd` with pwritev, a call the sweep's
    write faults leave alone (no write(2), pwrite64 or fsync)."""

    def __init__(self, fd: int) -> None:
        self._fd = fd
        self._offset = os.fstat(fd).st_size

    def _line(self, record: dict[str, object]) -> None:
        data = (json.dumps(record, separators=(",", ":")) + "\n").encode()
        while data:
            written = os.pwritev(self._fd, [data], self._offset)
            self._offset += written
            data = data[written:]

    def attempt(self, changes: dict[str, State]) -> None:
        self._line({"try": changes})

    def acknowledged(self) -> None:
        self._line({"ok": True})

    def error(self, kind: str, message: str) -> None:
        self._line({"error": kind, "message": message[:2000]})

    def done(self) -> None:
        self._line({"done": True})


@dataclass
class Outcome:
    """What a log says the store must hold."""

    certain: dict[str, State] = field(default_factory=dict)
    # Keys of an operation that did not return: either state is right.
    either: dict[str, tuple[State, State]] = field(default_factory=dict)
    done: bool = False
    error: str | None = None  # "Kind: message" the workload reported


def expected_state(before: dict[str, State], lines: list[str]) -> Outcome:
    outcome = Outcome(certain=dict(before))
    open_try: dict[str, State] | None = None
    for line in lines:
        if not line.endswith("\n"):
            break  # cut short: never acknowledged
        record = json.loads(line)
        if "try" in record:
            open_try = record["try"]
        elif "ok" in record:
            if open_try is None:
                raise ValueError("an acknowledgement without its operation")
            outcome.certain.update(open_try)
            open_try = None
        elif "error" in record:
            outcome.error = f"{record['error']}: {record['message']}"
        elif "done" in record:
            outcome.done = True
    for key, new in (open_try or {}).items():
        outcome.either[key] = (outcome.certain.pop(key, None), new)
    return outcome
