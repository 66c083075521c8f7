"""The soak's verdict on whether a sampled figure levels off (scripts/soak)."""

from __future__ import annotations

import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "soak"))

from levels import level_off  # noqa: E402

MIB = 1 << 20


def series(values: list[float], interval: float = 5.0) -> list[tuple[float, float]]:
    return [(i * interval, v) for i, v in enumerate(values)]


@pytest.mark.parametrize("values, level", [
    # Warm-up growth in the first third only: level.
    ([10 * MIB + i * MIB for i in range(10)] + [20 * MIB] * 20, True),
    # Noise around a level, spikes included.
    ([100 * MIB + (7 * MIB if i % 5 == 0 else (i % 3) * MIB) for i in range(30)], True),
    # A steady leak of 3 MiB a sample on top of a 200 MiB level.
    ([200 * MIB + 3 * i * MIB for i in range(60)], False),
    # Descriptors: one more now and then is within the slack, a leak is not.
    ([12 + (i % 2) for i in range(30)], True),
    ([12 + i // 3 for i in range(60)], False),
], ids=["warm-up", "noise", "leak", "fds-level", "fds-leak"])
def test_level_off_tells_a_leak_from_warm_up_and_noise(values: list[float],
                                                      level: bool) -> None:
    slack = 4 if values[0] < 1000 else 16 * MIB
    assert level_off(series(values), 0.10, slack).level is level


def test_thirds_are_by_time_not_by_sample_count() -> None:
    """Samples taken unevenly (a loaded machine): a value that doubled in
    the last third of the time is growth however many samples came first."""
    early = [(t / 10, 50.0) for t in range(600)]  # 60 samples a second, 60 s
    late = [(60.0 + 5 * i, 50.0) for i in range(6)] + [(90.0 + 5 * i, 100.0) for i in range(6)]
    verdict = level_off(early + late, 0.10, 0)
    assert verdict.level is False and verdict.middle == 50.0 and verdict.last == 100.0


@pytest.mark.parametrize("samples", [[], series([1.0] * 5)])
def test_too_few_samples_decide_nothing(samples: list[tuple[float, float]]) -> None:
    assert level_off(samples, 0.10, 0).level is None
