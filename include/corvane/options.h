// Copyright (c) corvane developers.
//
// Options: the whole configuration of a Store. Store::Open copies them; a
// later change to the caller's Options has no effect on an open store.
// Options is a plain value type: copying it shares the sink and tracer and
// copies the wall_clock pointer.

#ifndef CORVANE_OPTIONS_H_
#define CORVANE_OPTIONS_H_

#include <cstdint>
#include <memory>

#include "corvane/metrics_sink.h"
#include "corvane/normalization_mode.h"
#include "corvane/tracer.h"

namespace corvane {

enum class DedupMode : int {
  // Deduplicate by the SHA-256 digest of the content.
  EXACT = 0,
  // Deduplicate by embedding similarity. Not available: no build of
  // corvane provides it, and no CMake option (the CORVANE_ENABLE_SEMANTIC
  // that Store::Open's refusal names included) turns it on. Open refuses
  // it; the enumerator is kept so that the value stays reserved.
  SEMANTIC = 1,
};

// Source of wall-clock time for stored time stamps (creation, last access,
// LRU order) and every age or expiry test. Install one through
// Options::wall_clock to control time, for example in tests. The store
// never owns or deletes it: keep it alive for the life of every store that
// uses it. NowMicros may be called from many threads at once.
class WallClock {
 public:
  virtual ~WallClock();
  // A name for diagnostics. The store never calls it.
  virtual const char* Name() const { return "WallClock"; }
  // Microseconds since the Unix epoch.
  virtual uint64_t NowMicros() = 0;
};

struct Options {
  // Capacity of the one LRU block cache shared by every column family.
  uint64_t block_cache_bytes = 268435456;
  // Bloom filter bits per key in every table file.
  int bloom_bits_per_key = 10;
  // Lock timeout of every transaction, in milliseconds. 0 fails a busy
  // lock at once; a negative value means 1000 ms.
  int lock_timeout_ms = 2000;
  // Maximum transaction attempts of one Put or Delete; 0 or less makes
  // them fail with TimedOut without trying.
  int max_retries = 16;
  // Backoff before the first retry; doubles per retry up to
  // retry_max_delay_us.
  uint64_t retry_base_delay_us = 1000;
  uint64_t retry_max_delay_us = 100000;
  // Width of the random band around each backoff delay: the delay is
  // multiplied by a factor drawn from [1 - j/2, 1 + j/2). Finite values
  // outside 0 to 1 are clamped into that range; Open refuses NaN and the
  // infinities.
  double retry_jitter_factor = 0.5;
  // Remove an object in the same transaction that drops its last
  // reference. When false, such objects stay as orphans until Sweep.
  bool enable_gc = true;
  // Time to live of every object, counted from its creation, in seconds.
  // 0, or a value too large to express in microseconds, means never.
  uint64_t default_ttl_seconds = 0;
  // Size budget and fill ratio for the application's own eviction policy.
  // No store operation reads them: eviction runs only through EvictLRU.
  // Open refuses a NaN or infinite eviction_target_ratio.
  uint64_t max_store_bytes = 0;
  double eviction_target_ratio = 0.8;
  // Let Get record accesses for LRU eviction and idle pruning, at most
  // once per lru_update_interval_seconds per object.
  bool track_access_time = true;
  uint64_t lru_update_interval_seconds = 3600;
  // Optional hooks; empty means no metrics and no tracing.
  std::shared_ptr<MetricsSink> metrics_sink;
  std::shared_ptr<Tracer> tracer;
  // Open refuses a value that is none of the enumerators.
  DedupMode dedup_mode = DedupMode::EXACT;
  // Normalization applied before hashing. Values longer than
  // normalization_max_bytes are hashed as they are; 0 means no limit.
  NormalizationMode normalization_mode = NormalizationMode::NONE;
  uint64_t normalization_max_bytes = 1048576;
  // A put of a value of at least this many bytes writes the value record
  // into a table file of its own, straight from the caller's buffer, which
  // the store ingests, instead of through the write-ahead log and the
  // memtable: the put then holds no copy of the value beside the caller's
  // (a 1 GiB put from Python peaked at 2.0x the value's size instead of
  // 3.0x, and 4.0x once the memtable was flushed), and the value is on
  // disk and synced when the put returns. Costs a file, a sync of the
  // value and an ingestion per such put, so it suits only large values.
  // Stored records are the same either way. 0 turns it off. Values above
  // 4 GiB less 64 KiB always go the ordinary way.
  uint64_t large_value_threshold_bytes = 67108864;
  // Make every write durable against power loss before it returns: each
  // commit of a put, put_many, delete or maintenance removal waits until
  // the write-ahead log holding it is synced (fdatasync). Writers that
  // commit at the same time share one sync: RocksDB's write group logs
  // their batches together and syncs once for all of them. Costs a sync of
  // the log per commit (or per group of concurrent commits); the updates
  // of last-access times that Get makes are not synced. When false (the
  // default), a commit survives a crash of the process but not of the
  // machine until Flush or Close; see docs/durability.rst.
  bool sync_writes = false;
  // Wall-clock source; null means the system clock. Not owned.
  WallClock* wall_clock = nullptr;
  // Let Store::Open create a store where the path is absent or an empty
  // directory. When false, Open only opens an existing store and creates
  // nothing.
  bool create_if_missing = true;
  // A store opened with Store::OpenFollower catches up with its writer
  // before any call made this many milliseconds or more after its last
  // catch-up. 0: only when Store::CatchUp is called. Other opens ignore
  // it.
  uint64_t follower_catch_up_interval_ms = 0;
  // Capacity in bytes of the store's in-memory cache of what Get and
  // GetMany read (the key's object id, the object's value and metadata),
  // filled by them and kept coherent by every write of the store, so a
  // repeated Get of a hot key reads no record. Once full, it takes a new
  // entry only in place of one looked up less often lately, so reads of a
  // working set larger than it do not churn it; an eighth of it remembers,
  // in fixed slots, the object ids (of keys up to 31 bytes) and metadata of
  // what it did not take, so a Get of such a key reads only the value.
  // Values larger than 1/128 of it are not cached. 0 turns it off. Only Store::Open uses it:
  // read-only and follower stores read their database every time.
  uint64_t read_cache_bytes = 33554432;
};

}  // namespace corvane

#endif  // CORVANE_OPTIONS_H_
