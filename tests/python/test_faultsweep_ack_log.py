"""What the fault sweep's acknowledgement log says a store must hold
(scripts/faultsweep/ack_log.py): a checker too lenient here would pass
runs that lost acknowledged writes."""

from __future__ import annotations

import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "faultsweep"))

from ack_log import AckWriter, expected_state  # noqa: E402

BEFORE = {"kept": "d0", "changed": "d1", "deleted": "d2"}


def log_lines(tmp_path: object, steps: list[tuple[str, dict[str, str | None]]]) -> list[str]:
    path = os.path.join(str(tmp_path), "ack.log")
    fd = os.open(path, os.O_WRONLY | os.O_CREAT, 0o600)
    writer = AckWriter(fd)
    for step, changes in steps:
        {"try": lambda: writer.attempt(changes), "ok": writer.acknowledged,
         "error": lambda: writer.error("IOError", "IO error: injected"),
         "done": writer.done}[step]()
    os.close(fd)
    with open(path) as log:
        return log.readlines()


@pytest.mark.parametrize("steps, certain, either", [
    # Acknowledged changes are certain, on top of what the store held.
    ([("try", {"changed": "n1"}), ("ok", {}), ("try", {"deleted": None}), ("ok", {}),
      ("done", {})],
     {"kept": "d0", "changed": "n1", "deleted": None}, {}),
    # The operation that raised may or may not have happened, key by key.
    ([("try", {"new": "n1"}), ("ok", {}), ("try", {"changed": "n2", "other": "n3"}),
      ("error", {})],
     {"kept": "d0", "deleted": "d2", "new": "n1"},
     {"changed": ("d1", "n2"), "other": (None, "n3")}),
    # A change of a key made uncertain later is still the earlier state.
    ([("try", {"changed": "n1"}), ("ok", {}), ("try", {"changed": None})],
     {"kept": "d0", "deleted": "d2"}, {"changed": ("n1", None)}),
], ids=["acknowledged", "failed-operation", "failed-after-acknowledged"])
def test_expected_state(tmp_path: object, steps: list[tuple[str, dict[str, str | None]]],
                        certain: dict[str, str | None],
                        either: dict[str, tuple[str | None, str | None]]) -> None:
    outcome = expected_state(BEFORE, log_lines(tmp_path, steps))
    assert outcome.certain == certain
    assert outcome.either == either
    assert outcome.done == (steps[-1][0] == "done")


def test_a_line_cut_short_was_never_acknowledged(tmp_path: object) -> None:
    lines = log_lines(tmp_path, [("try", {"changed": "n1"}), ("ok", {})])
    outcome = expected_state(BEFORE, [lines[0], lines[1].rstrip("\n")])
    assert outcome.either == {"changed": ("d1", "n1")} and "changed" not in outcome.certain
