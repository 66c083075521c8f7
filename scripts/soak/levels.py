"""Whether a sampled figure levels off over a soak.

A series (the resident memory of one process, its open descriptors, the
disk a store takes) is split by time into thirds; the first holds the
warm-up (caches filling, tables reaching their levels) and is left out.
The series levels off when the median of the last third exceeds the
median of the middle third by no more than `relative` of it plus `slack`
(an absolute allowance, so that a figure of a few units may move by one).
A leak grows the medians of later thirds, whatever noise lies on top.
"""

from __future__ import annotations

import statistics
from collections.abc import Sequence
from dataclasses import dataclass

# Fewer samples than this in a third decide nothing.
MIN_SAMPLES_PER_THIRD = 3


@dataclass(frozen=True)
class Verdict:
    middle: float  # median of the middle third
    last: float  # median of the last third
    growth: float  # last - middle
    level: bool | None  # None: too few samples to tell

    def describe(self) -> str:
        if self.level is None:
            return "too few samples"
        return "level" if self.level else "GROWING"


def level_off(samples: Sequence[tuple[float, float]], relative: float,
              slack: float) -> Verdict:
    """`samples` are (seconds, value) pairs in any order."""
    ordered = sorted(samples)
    if not ordered:
        return Verdict(0.0, 0.0, 0.0, None)
    start, end = ordered[0][0], ordered[-1][0]
    third = (end - start) / 3
    middle = [v for t, v in ordered if start + third <= t < start + 2 * third]
    last = [v for t, v in ordered if t >= start + 2 * third]
    if min(len(middle), len(last)) < MIN_SAMPLES_PER_THIRD:
        return Verdict(0.0, 0.0, 0.0, None)
    middle_median, last_median = statistics.median(middle), statistics.median(last)
    growth = last_median - middle_median
    return Verdict(middle_median, last_median, growth,
                   growth <= relative * middle_median + slack)
