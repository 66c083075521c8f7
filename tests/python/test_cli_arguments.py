"""Sizes, counts and seconds on the command line: parsed exactly as integers
up to 2**64 - 1, ASCII digits only; anything else is a usage error (exit 2,
no traceback)."""

from __future__ import annotations

import pytest

from conftest import CliRun
from corvane._sizes import parse_count, parse_size

U64_MAX = 2**64 - 1
TOO_LARGE = "100000000000000000000000"  # 1e23 spelled out


@pytest.mark.parametrize("text, size", [
    ("0", 0), ("512", 512), ("18446744073709551615", U64_MAX), ("10MB", 10_000_000),
    ("0.5KiB", 512), ("1.5GiB", 3 * 2**29), (" 2 tib ", 2 * 2**40), ("1.1KiB", 1126),
    ("0.0000000000009094947017729282379150390625TiB", 1), ("18446744073709551615b", U64_MAX),
])
def test_sizes_are_exact(text: str, size: int) -> None:
    assert parse_size(text) == size


@pytest.mark.parametrize("text", [
    "18446744073709551616", "16777216TiB", "1e23", "1E3", "١٢", "١٢MB", "１２", "-1", "+5", "1_000",
    "0x10", "inf", "nan", "", "MB", "1.", ".5", "5 parsecs", "9" * 5000,
])
def test_sizes_refused(text: str) -> None:
    with pytest.raises(ValueError):
        parse_size(text)


@pytest.mark.parametrize("text", ["1e23", TOO_LARGE, "18446744073709551616", "١٢", "-0", "+1",
                                  "1_0", " 1", "1.0", "", "9" * 5000])
def test_counts_refused(text: str) -> None:
    with pytest.raises(ValueError):
        parse_count(text)


@pytest.mark.parametrize("args, message", [
    (["evict", "--target-bytes", "18446744073709551616"], "too large"),
    (["evict", "--target-bytes", "1e23"], "not a byte size"),
    (["evict", "--target-bytes", "١٢MB"], "not a byte size"),
    (["prune", "--max-age", "1e23"], "not a whole number"),
    (["prune", "--max-age", TOO_LARGE], "too large"),
    (["prune", "--max-idle", "+5"], "not a whole number"),
    (["--ttl", "1e23", "count"], "not a whole number"),
    (["--ttl", TOO_LARGE, "count"], "too large"),
    (["sweep", "--ttl", "٣"], "not a whole number"),
    (["ls", "--limit", "1e23"], "not a whole number"),
    (["ls", "--limit", TOO_LARGE], "too large"),
    (["ls", "--limit", "١٢"], "not a whole number"),
    (["ingest", "--max-value-size", "lots", "."], "not a byte size"),
])
def test_bad_numbers_are_usage_errors(cli: CliRun, args: list[str], message: str) -> None:
    result = cli(*args)
    assert result.returncode == 2
    err = result.stderr.decode()
    assert "Traceback" not in err
    last = err.splitlines()[-1]
    assert last.startswith("corvane") and ": error: argument " in last and message in last


@pytest.mark.parametrize("args, out", [
    (["evict", "--target-bytes", "18446744073709551615"], b"evicted 0 objects"),
    (["prune", "--max-age", "18446744073709551615", "--max-idle", U64_MAX], b"removed 0 objects"),
    (["set-ttl", "18446744073709551615"],
     b"a time to live of 18446744073709551615 s (was no time to live); 0 objects are older"),
    (["--ttl", "18446744073709551615", "--change-ttl", "sweep"], b"removed 0 objects"),
    (["ls", "--limit", "18446744073709551615"], b"k\n"),
    (["ls", "--limit", "0001"], b"k\n"),
])
def test_largest_values_are_taken(cli: CliRun, args: list[str | int], out: bytes) -> None:
    assert cli("put", "k", "v").returncode == 0
    result = cli(*map(str, args))
    assert result.returncode == 0, result.stderr
    assert out in result.stdout
