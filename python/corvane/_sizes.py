"""Byte sizes and counts as people write them: 1048576, 10MB, 1.5GiB, 512k.

Everything is parsed with integer arithmetic only, so every value up to
2**64 - 1 is exact, and only ASCII digits count as digits (other scripts'
digits, exponents, signs and underscores are refused).
"""

from __future__ import annotations

import argparse
import re

# The largest value the store takes for a size, count or number of seconds.
MAX_VALUE = 2**64 - 1

_UNITS = {
    "": 1,
    "b": 1,
    "k": 1000,
    "kb": 1000,
    "m": 1000**2,
    "mb": 1000**2,
    "g": 1000**3,
    "gb": 1000**3,
    "t": 1000**4,
    "tb": 1000**4,
    "ki": 1024,
    "kib": 1024,
    "mi": 1024**2,
    "mib": 1024**2,
    "gi": 1024**3,
    "gib": 1024**3,
    "ti": 1024**4,
    "tib": 1024**4,
}

# re.ASCII: without it \s and [a-z] with IGNORECASE match beyond ASCII.
_SIZE = re.compile(r"\s*([0-9]+)(?:\.([0-9]+))?\s*([a-z]*)\s*", re.ASCII | re.IGNORECASE)
_COUNT = re.compile(r"[0-9]+", re.ASCII)
# Enough for any exact binary fraction of the largest unit (1024**4 needs
# 40); longer fractions are refused rather than converted slowly.
_FRACTION_DIGITS = 64


def _shown(text: str) -> str:
    return repr(text) if len(text) <= 40 else repr(text[:40]) + "..."


def parse_size(text: str) -> int:
    """Returns the number of bytes `text` names; raises ValueError otherwise.

    Decimal units (kB, MB, GB, TB) are powers of 1000 and binary units
    (KiB, MiB, GiB, TiB) powers of 1024; case does not matter. A decimal
    fraction is allowed ("1.5GiB"); a fraction of a byte left over is
    dropped. Sizes above 2**64 - 1 bytes are refused.
    """
    match = _SIZE.fullmatch(text)
    unit: str | None = match.group(3).lower() if match else None
    if match is None or unit is None or unit not in _UNITS:
        raise ValueError(f"not a byte size: {_shown(text)} (try 1048576, 10MB or 1GiB)")
    whole: str = match.group(1).lstrip("0")
    fraction: str = match.group(2) or ""
    if len(fraction) > _FRACTION_DIGITS:
        raise ValueError(f"not a byte size: {_shown(text)} (too many digits after the point)")
    if len(whole) > len(str(MAX_VALUE)):
        raise ValueError(f"too large: {_shown(text)} (at most {MAX_VALUE} bytes)")
    scale: int = 10 ** len(fraction)
    size = (int(whole or "0") * scale + int(fraction or "0")) * _UNITS[unit] // scale
    if size > MAX_VALUE:
        raise ValueError(f"too large: {_shown(text)} (at most {MAX_VALUE} bytes)")
    return size


def parse_count(text: str) -> int:
    """Returns the whole number `text` spells in ASCII digits, from 0 to
    2**64 - 1; raises ValueError for anything else."""
    if _COUNT.fullmatch(text) is None:
        raise ValueError(f"not a whole number: {_shown(text)}")
    digits = text.lstrip("0")
    if len(digits) > len(str(MAX_VALUE)) or int(digits or "0") > MAX_VALUE:
        raise ValueError(f"too large: {_shown(text)} (at most {MAX_VALUE})")
    return int(digits or "0")


def format_size(size: float) -> str:
    """A short human-readable size with binary units, e.g. '3.2 MiB'."""
    for unit in ("B", "KiB", "MiB", "GiB", "TiB"):
        if abs(size) < 1024 or unit == "TiB":
            return f"{size:.0f} {unit}" if unit == "B" else f"{size:.1f} {unit}"
        size /= 1024
    raise AssertionError("unreachable")


def size_argument(text: str) -> int:
    """parse_size as an argparse type: a bad size is a usage error."""
    try:
        return parse_size(text)
    except ValueError as e:
        raise argparse.ArgumentTypeError(str(e)) from None


def count_argument(text: str) -> int:
    """parse_count as an argparse type: a bad count is a usage error."""
    try:
        return parse_count(text)
    except ValueError as e:
        raise argparse.ArgumentTypeError(str(e)) from None


def seconds_argument(text: str) -> float:
    """A positive, finite number of seconds (int or decimal) as an argparse
    type: anything else is a usage error."""
    try:
        seconds = float(text)
    except ValueError:
        seconds = float("nan")
    if not 0 < seconds < float("inf"):
        raise argparse.ArgumentTypeError(
            f"not a positive number of seconds: {text!r}")
    return seconds
