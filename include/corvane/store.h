// Copyright (c) corvane developers.
//
// Store: a key-value store that keeps each distinct value once.
//
// A key maps to an object id; an object holds one stored value. Put finds
// an existing object with the same content through the SHA-256 digest of
// the value (or of its normalized text, see NormalizationMode) and shares
// it, counting references; an object whose last key goes is removed in the
// same transaction (with Options::enable_gc) or left as an orphan for
// Sweep. Objects may also expire after Options::default_ttl_seconds, be
// pruned by age or idle time, or be evicted least-recently-used first.
//
// Every operation returns a rocksdb::Status and writes results through
// caller-owned pointers; nothing throws. Each operation first checks that
// the store is open (InvalidArgument "db is closed"), then that each
// required output pointer is set (InvalidArgument "<name> is null"); these
// checks emit no metric and open no span. Failures from RocksDB are
// returned unchanged.
//
// Thread safety: any number of threads may call any operation at once,
// except that Close, destruction and EmitCacheMetrics must not overlap any
// other call on the same store. The store holds no mutex: writers are
// serialised by RocksDB transaction locks bounded by
// Options::lock_timeout_ms; exact counts, listings, health figures and the
// scans of maintenance read one snapshot.
//
// Durability: writes commit without a synchronous WAL write. Flush (and
// Close) sync the WAL.

#ifndef CORVANE_STORE_H_
#define CORVANE_STORE_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/health_stats.h"
#include "corvane/options.h"
#include "rocksdb/status.h"

namespace rocksdb {
class Cache;
class ColumnFamilyHandle;
class Statistics;
class Transaction;
class TransactionDB;
}  // namespace rocksdb

namespace corvane {

namespace internal {
class AttemptFn;
class Operation;
struct ByteChange;
struct ObjectFamilies;
struct ObjectMeta;
}  // namespace internal

class Store {
 public:
  // Opens the store in directory `path`, creating it and its column
  // families when missing, and places it in *out (destroying, and so
  // closing, any store *out held). Returns InvalidArgument "out is null",
  // InvalidArgument "Semantic dedup not enabled. Rebuild with
  // CORVANE_ENABLE_SEMANTIC=ON" for DedupMode::SEMANTIC, or RocksDB's
  // status when the database cannot be opened (for example IOError when
  // another process holds its lock); *out is then untouched.
  static rocksdb::Status Open(const std::string& path,
                              std::unique_ptr<Store>* out,
                              const Options& options);

  // Closes the store if it is open.
  ~Store();

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Syncs the WAL and closes the database. Idempotent; a failed sync is
  // counted ("corvane.close.flush_error_total") and closing goes on.
  void Close();

  // Makes every committed write durable by syncing the write-ahead log.
  rocksdb::Status Flush();

  // Maps `key` to an object holding `value`, sharing an existing object
  // with the same content hash and releasing the key's previous object.
  // Re-putting the same content under the same key writes nothing. The
  // whole change is one transaction, retried with jittered exponential
  // backoff on lock timeouts and conflicts up to Options::max_retries
  // attempts (then TimedOut "Put exceeded max_retries"). Returns IOError
  // when the content digest cannot be computed (nothing is written), and
  // Corruption "refcount underflow" when the key's previous object exists
  // but has lost its reference count. Cost: one SHA-256 over the value
  // (after normalization), two locked reads, up to 13 staged writes and
  // one commit.
  rocksdb::Status Put(std::string_view key, std::string_view value);

  // Reads the value stored under `key` into *value_bytes_out. Returns
  // NotFound for a missing key, NotFound "Object expired" when the time
  // to live has passed, or NotFound when maintenance removed the key's
  // object. *value_bytes_out is defined only on OK. With
  // Options::track_access_time the read records the access at most once
  // per lru_update_interval_seconds. Reads take no lock and no snapshot.
  rocksdb::Status Get(std::string_view key, std::string* value_bytes_out) const;

  // Reads the 16-byte object id `key` maps to, with no expiry check and no
  // access tracking. InvalidArgument "object_id_out is null" when
  // object_id_out is null; NotFound for a missing key, leaving
  // *object_id_out unchanged.
  rocksdb::Status GetObjectId(std::string_view key,
                              std::string* object_id_out) const;

  // Removes `key`, lowering its object's count and removing the object
  // when that was its last key (with enable_gc). NotFound for a missing
  // key; retried like Put (TimedOut "Delete exceeded max_retries").
  rocksdb::Status Delete(std::string_view key);

  // Exact counts over one snapshot: every key; every object with a
  // non-zero reference count (Corruption "refcount value is not
  // uint64_le" on a malformed count). Linear in the family's size.
  rocksdb::Status CountKeys(uint64_t* out_key_count) const;
  rocksdb::Status CountUniqueValues(uint64_t* out_unique_value_count) const;

  // Constant-time estimates from RocksDB's statistics, which may lag
  // recent writes; the value estimate includes orphans. NotSupported
  // "estimate-num-keys not available" when RocksDB has no estimate.
  rocksdb::Status CountKeysApprox(uint64_t* out_key_count) const;
  rocksdb::Status CountUniqueValuesApprox(
      uint64_t* out_unique_value_count) const;

  // RocksDB's estimate of the live bytes of values, metadata and keys.
  rocksdb::Status GetTotalStoreBytesApprox(uint64_t* out_bytes) const;

  // Replaces *out_keys with the keys that start with `prefix` (all keys
  // when empty), in ascending byte order, at most `limit` of them (0: no
  // limit), read over one snapshot. Cost follows the keys returned. On an
  // iterator error the keys gathered so far stay in *out_keys.
  rocksdb::Status ListKeys(std::vector<std::string>* out_keys, uint64_t limit,
                           std::string_view prefix) const;

  // The running total of value bytes of objects created through this
  // handle since it was opened, less those removed. It is 0 after every
  // open; RecountTotalBytes sets it from the stored objects. It changes
  // only when a transaction that creates or removes an object commits.
  uint64_t GetTotalStoreBytes() const;

  // Microseconds since the Unix epoch from Options::wall_clock, or from
  // the system clock when none is set.
  uint64_t GetWallClockMicros() const;

  // Removes orphaned objects (count 0) and, with a time to live, expired
  // objects; keys are never removed. Scans the counts over one snapshot,
  // then removes each object in a transaction of its own after checking
  // again, under its locks, that it still qualifies. An object that cannot
  // be removed is skipped. *deleted_count receives the number removed.
  // Memory follows the objects removed, not the store's size.
  rocksdb::Status Sweep(uint64_t* deleted_count);

  // Removes objects created more than max_age_seconds ago or not accessed
  // for more than max_idle_seconds (0 ignores a limit; both 0 does
  // nothing), whatever their reference count. Works like Sweep.
  rocksdb::Status Prune(uint64_t max_age_seconds, uint64_t max_idle_seconds,
                        uint64_t* deleted_count);

  // Removes referenced objects least recently accessed first until the
  // running total (GetTotalStoreBytes) is at most target_bytes or the LRU
  // index ends. Orphans are never evicted. Cost follows the entries
  // visited. The running total is 0 after open: call RecountTotalBytes
  // first to evict objects stored before this open.
  rocksdb::Status EvictLRU(uint64_t target_bytes, uint64_t* evicted_count);

  // Fills *stats over one snapshot. Linear in the size of the store: a
  // diagnostic, not for hot paths.
  rocksdb::Status GetHealth(HealthStats* stats) const;

  // Sets the running total to the sum of size_bytes of the stored objects,
  // scanning the metadata over one snapshot, and returns it in
  // *total_bytes. The total is not persisted, so after a reopen it counts
  // only objects created since; this restores it so that EvictLRU and
  // GetTotalStoreBytes see the whole store. Linear in the number of
  // objects. Writes that commit during the scan may be missed or counted
  // twice; call it when the store is quiet.
  rocksdb::Status RecountTotalBytes(uint64_t* total_bytes);

  // Reports block-cache hits and misses since the previous call, and the
  // bloom filter tickers, to the metrics sink. No-op without a sink.
  void EmitCacheMetrics();

 private:
  friend class StoreTestAccess;

  explicit Store(const Options& options);

  rocksdb::Status PutImpl(std::string_view key, std::string_view value);
  rocksdb::Status DeleteImpl(std::string_view key);

  // The shared retry loop of Put and Delete: runs `attempt` in a fresh
  // transaction, commits what it staged, and retries retryable failures
  // with backoff up to max_retries attempts (then `exhausted()`). Applies
  // the attempt's byte change to the running total after a successful
  // commit, and leaves through op->Finish.
  rocksdb::Status RunTransaction(internal::Operation* op,
                                 rocksdb::Status (*exhausted)(),
                                 const internal::AttemptFn& attempt);

  // Sleeps before the retry that follows failed attempt `attempt`.
  void SleepWithBackoff(unsigned attempt, Span* span) const;

  // True when a time to live is set and the object described by `meta`
  // is older than it at `now_us`. Objects without timestamps never expire.
  bool Expired(const internal::ObjectMeta& meta, uint64_t now_us) const;

  // Rewrites the access time of object `id` when it is due (Get).
  void RecordAccess(internal::Operation* op, std::string_view id) const;

  // Removes each object of `ids`, in a transaction of its own, when it
  // still qualifies under `rule` once its locks are held. Returns how many
  // removals committed.
  enum class RemovalRule { kOrphanOrExpired, kOldOrIdle, kReferenced };
  struct RemovalLimits {
    uint64_t now_us = 0;
    uint64_t ttl_seconds = 0;
    uint64_t max_age_seconds = 0;
    uint64_t max_idle_seconds = 0;
  };
  uint64_t RemoveObjects(const std::vector<std::string>& ids,
                         RemovalRule rule, const RemovalLimits& limits);

  internal::ObjectFamilies Families() const;
  void ApplyByteChange(const internal::ByteChange& change);

  Options options_;
  rocksdb::TransactionDB* db_ = nullptr;
  std::vector<rocksdb::ColumnFamilyHandle*> handles_;
  std::shared_ptr<rocksdb::Cache> block_cache_;
  std::shared_ptr<rocksdb::Statistics> statistics_;
  uint64_t last_cache_hit_ = 0;
  uint64_t last_cache_miss_ = 0;
  rocksdb::ColumnFamilyHandle* user_kv_cf_ = nullptr;
  rocksdb::ColumnFamilyHandle* object_store_cf_ = nullptr;
  rocksdb::ColumnFamilyHandle* dedup_index_cf_ = nullptr;
  rocksdb::ColumnFamilyHandle* refcount_cf_ = nullptr;
  rocksdb::ColumnFamilyHandle* object_meta_cf_ = nullptr;
  rocksdb::ColumnFamilyHandle* lru_index_cf_ = nullptr;
  std::atomic<uint64_t> stored_bytes_{0};
};

}  // namespace corvane

#endif  // CORVANE_STORE_H_
