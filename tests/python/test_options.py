"""Options and HealthStats: properties, defaults, conversions, reprs."""

from __future__ import annotations

import math
from typing import Any

import pytest

from corvane import DedupMode, HealthStats, NormalizationMode, Options
from corvane._docs import DOCS

# name and default, in binding order; the docstrings are the table's (corvane._docs.DOCS,
# whose documented texts test_docs.py holds).
OPTION_FIELDS: list[tuple[str, Any]] = [
    ("block_cache_bytes", 268435456),
    ("bloom_bits_per_key", 10),
    ("lock_timeout_ms", 2000),
    ("max_retries", 16),
    ("retry_base_delay_us", 1000),
    ("retry_max_delay_us", 100000),
    ("retry_jitter_factor", 0.5),
    ("enable_gc", True),
    ("default_ttl_seconds", 0),
    ("max_store_bytes", 0),
    ("eviction_target_ratio", 0.8),
    ("track_access_time", True),
    ("lru_update_interval_seconds", 3600),
    ("normalization_mode", NormalizationMode.NONE),
    ("normalization_max_bytes", 1048576),
    ("large_value_threshold_bytes", 67108864),
    ("create_if_missing", True),
    ("follower_catch_up_interval_ms", 0),
    ("read_cache_bytes", 33554432),
    ("sync_writes", False),
]

HEALTH_FIELDS = [
    "total_keys",
    "total_objects",
    "total_bytes",
    "expired_objects",
    "orphaned_objects",
    "oldest_object_age_s",
    "newest_access_age_s",
    "dedup_ratio",
]

U64_MAX = 2**64 - 1
I32_MIN, I32_MAX = -(2**31), 2**31 - 1


def _properties(cls: type) -> list[str]:
    return [name for name, attr in vars(cls).items() if isinstance(attr, property)]


class Index:
    """An object that converts to an integer, but is not one."""

    def __init__(self, value: int) -> None:
        self.value = value

    def __index__(self) -> int:
        return self.value


class TestOptions:
    def test_class(self) -> None:
        assert Options.__doc__ == DOCS["Options"]
        assert _properties(Options) == [name for name, _ in OPTION_FIELDS]
        with pytest.raises(TypeError):
            Options(block_cache_bytes=1)  # type: ignore[call-arg]

    @pytest.mark.parametrize("name, default", OPTION_FIELDS)
    def test_default_and_docstring(self, name: str, default: Any) -> None:
        value = getattr(Options(), name)
        assert type(value) is type(default)
        assert value == default
        assert getattr(Options, name).__doc__ == DOCS[f"Options.{name}"]

    def test_repr(self) -> None:
        options = Options()
        assert repr(options) == "<corvane.Options block_cache_bytes=268435456 default_ttl_seconds=0>"
        options.default_ttl_seconds = 60
        options.block_cache_bytes = U64_MAX
        assert repr(options) == (
            f"<corvane.Options block_cache_bytes={U64_MAX} default_ttl_seconds=60>"
        )

    @pytest.mark.parametrize(
        "name, value",
        [("bloom_bits_per_key", 20), ("max_retries", 3), ("enable_gc", False),
         ("retry_jitter_factor", 0.25), ("normalization_mode", NormalizationMode.ASCII),
         ("max_store_bytes", 5), ("normalization_max_bytes", 7)],
    )
    def test_repr_shows_only_two_fields(self, name: str, value: Any) -> None:
        options = Options()
        setattr(options, name, value)
        assert repr(options) == repr(Options())

    @pytest.mark.parametrize(
        "name, assigned, expected",
        [
            ("block_cache_bytes", U64_MAX, U64_MAX),
            ("block_cache_bytes", 0, 0),
            ("read_cache_bytes", 0, 0),
            ("default_ttl_seconds", Index(60), 60),
            ("max_retries", I32_MIN, I32_MIN),
            ("max_retries", 0, 0),
            ("lock_timeout_ms", I32_MAX, I32_MAX),
            ("retry_jitter_factor", 1, 1.0),
            ("retry_jitter_factor", 5.0, 5.0),
            ("eviction_target_ratio", Index(2), 2.0),
            ("enable_gc", 0, False),
            ("enable_gc", 2.5, True),
            ("sync_writes", 1, True),
            ("track_access_time", None, False),
            ("normalization_mode", NormalizationMode.UNICODE, NormalizationMode.UNICODE),
        ],
    )
    def test_accepted_assignment(self, name: str, assigned: Any, expected: Any) -> None:
        options = Options()
        setattr(options, name, assigned)
        value = getattr(options, name)
        assert type(value) is type(expected)
        assert value == expected

    @pytest.mark.parametrize(
        "name, refused",
        [
            ("block_cache_bytes", -1),
            ("block_cache_bytes", 2**64),
            ("retry_base_delay_us", 1.0),
            ("default_ttl_seconds", "60"),
            ("lru_update_interval_seconds", None),
            ("max_retries", I32_MAX + 1),
            ("lock_timeout_ms", I32_MIN - 1),
            ("bloom_bits_per_key", 1.5),
            ("bloom_bits_per_key", None),
            ("retry_jitter_factor", "0.5"),
            ("eviction_target_ratio", None),
            ("enable_gc", "yes"),
            ("sync_writes", None),
            ("sync_writes", "yes"),
            ("track_access_time", object()),
            ("normalization_mode", 1),
            ("normalization_mode", None),
            ("normalization_mode", DedupMode.SEMANTIC),
        ],
    )
    def test_refused_assignment_keeps_old_value(self, name: str, refused: Any) -> None:
        options = Options()
        before = getattr(options, name)
        with pytest.raises(TypeError):
            setattr(options, name, refused)
        assert getattr(options, name) == before

    @pytest.mark.parametrize("name", ["retry_jitter_factor", "eviction_target_ratio"])
    @pytest.mark.parametrize("refused", [math.nan, math.inf, -math.inf])
    def test_non_finite_float_is_refused(self, name: str, refused: float) -> None:
        # A NaN jitter once passed the clamp and made a backoff sleep for
        # ages; no store can use either value.
        options = Options()
        before = getattr(options, name)
        with pytest.raises(ValueError, match=f"^{name} must be a finite number, not "):
            setattr(options, name, refused)
        assert getattr(options, name) == before

    @pytest.mark.parametrize(
        "enum, value",
        [(NormalizationMode, 7), (NormalizationMode, -1), (NormalizationMode, 4),
         (DedupMode, 9), (DedupMode, 2), (DedupMode, -1)],
    )
    def test_enum_value_outside_the_members_is_refused(self, enum: type, value: int) -> None:
        with pytest.raises(ValueError, match=f"^{value} is not a valid {enum.__name__}$"):
            enum(value)

    def test_mode_read_back_is_not_aliased_to_the_field(self) -> None:
        options = Options()
        mode = options.normalization_mode
        options.normalization_mode = NormalizationMode.UNICODE
        assert mode == NormalizationMode.NONE

    def test_instances_are_independent(self) -> None:
        first, second = Options(), Options()
        first.max_retries = 1
        assert second.max_retries == 16


class TestHealthStats:
    def test_class(self) -> None:
        assert HealthStats.__doc__ == DOCS["HealthStats"]
        assert _properties(HealthStats) == HEALTH_FIELDS
        with pytest.raises(TypeError):
            HealthStats()

    @pytest.mark.parametrize("name", HEALTH_FIELDS)
    def test_read_only_property(self, name: str) -> None:
        prop = getattr(HealthStats, name)
        assert prop.__doc__ == DOCS[f"HealthStats.{name}"]
        # No instance can be made from Python, so set on an uninitialised
        # one: the refusal comes from the missing setter before any read.
        blank = HealthStats.__new__(HealthStats)
        with pytest.raises(AttributeError):
            setattr(blank, name, 1)
