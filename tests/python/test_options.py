"""Options and HealthStats: properties, defaults, conversions, reprs."""

from __future__ import annotations

import math
from typing import Any

import pytest

from corvane import DedupMode, HealthStats, NormalizationMode, Options

# name, default, docstring, in binding order.
OPTION_FIELDS: list[tuple[str, Any, str]] = [
    ("block_cache_bytes", 268435456, "Block cache size in bytes (default: 256MB)"),
    ("bloom_bits_per_key", 10, "Bloom filter bits per key (default: 10)"),
    ("lock_timeout_ms", 2000, "Transaction lock timeout (default: 2000ms)"),
    ("max_retries", 16, "Maximum transaction retries (default: 16)"),
    ("retry_base_delay_us", 1000, "Retry base delay in microseconds (default: 1000)"),
    ("retry_max_delay_us", 100000, "Maximum retry delay (default: 100000)"),
    ("retry_jitter_factor", 0.5, "Retry jitter factor 0-1 (default: 0.5)"),
    ("enable_gc", True, "Enable garbage collection (default: True)"),
    ("default_ttl_seconds", 0, "Default TTL in seconds, 0=no expiration (default: 0)"),
    ("max_store_bytes", 0, "Maximum store size, 0=unlimited (default: 0)"),
    ("eviction_target_ratio", 0.8, "Target fill ratio for eviction (default: 0.8)"),
    ("track_access_time", True, "Enable LRU tracking (default: True)"),
    ("lru_update_interval_seconds", 3600, "Minimum seconds between LRU updates (default: 3600)"),
    ("normalization_mode", NormalizationMode.NONE, "Text normalization mode (default: NONE)"),
    ("normalization_max_bytes", 1048576, "Max bytes to normalize (default: 1MB)"),
    ("large_value_threshold_bytes", 67108864,
     "A put of a value of at least this many bytes writes it into a table file of its own, "
     "which the store ingests, instead of through the log and the memtable: the put holds "
     "no copy of the value beside the caller's; 0: never (default: 64MiB)"),
    ("create_if_missing", True,
     "Create the store where the path is absent or an empty directory (default: True)"),
    ("follower_catch_up_interval_ms", 0,
     "A follower (Store.open_follower) catches up with the writer before any call made this "
     "many milliseconds after its last catch-up; 0: only on catch_up() (default: 0)"),
    ("read_cache_bytes", 33554432,
     "Bytes of the in-memory cache of what get() read (object ids, values up to 1/128 of it, "
     "their metadata), kept coherent by every write of the store; 0=off; a store opened "
     "read-only or as a follower has none (default: 32MB)"),
]

HEALTH_FIELDS = [
    ("total_keys", "Total number of keys"),
    ("total_objects", "Total number of unique objects"),
    ("total_bytes", "Total storage size in bytes"),
    ("expired_objects", "Number of expired objects"),
    ("orphaned_objects", "Number of orphaned objects (refcount=0)"),
    ("oldest_object_age_s", "Age of oldest object in seconds"),
    ("newest_access_age_s", "Time since most recent access in seconds"),
    ("dedup_ratio", "Deduplication ratio (keys / objects)"),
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
        assert Options.__doc__ == "Store configuration options"
        assert _properties(Options) == [name for name, _, _ in OPTION_FIELDS]
        with pytest.raises(TypeError):
            Options(block_cache_bytes=1)  # type: ignore[call-arg]

    @pytest.mark.parametrize("name, default, doc", OPTION_FIELDS)
    def test_default_and_docstring(self, name: str, default: Any, doc: str) -> None:
        value = getattr(Options(), name)
        assert type(value) is type(default)
        assert value == default
        assert getattr(Options, name).__doc__ == doc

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
        assert HealthStats.__doc__ == "Store health statistics"
        assert _properties(HealthStats) == [name for name, _ in HEALTH_FIELDS]
        with pytest.raises(TypeError):
            HealthStats()

    @pytest.mark.parametrize("name, doc", HEALTH_FIELDS)
    def test_read_only_property(self, name: str, doc: str) -> None:
        prop = getattr(HealthStats, name)
        assert prop.__doc__ == doc
        # No instance can be made from Python, so set on an uninitialised
        # one: the refusal comes from the missing setter before any read.
        blank = HealthStats.__new__(HealthStats)
        with pytest.raises(AttributeError):
            setattr(blank, name, 1)
