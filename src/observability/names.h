// Copyright (c) corvane developers.
//
// The whole reporting vocabulary: metric names, span names, attribute keys
// and event names. Every emission names its item through these constants,
// so that a rename touches one line.

#ifndef CORVANE_OBSERVABILITY_NAMES_H_
#define CORVANE_OBSERVABILITY_NAMES_H_

#include <string_view>

namespace corvane::internal {

// The names that the shared operation machinery (span, finishing step,
// retry loop) reports for one operation. An empty name is never emitted.
struct OperationNames {
  std::string_view span;
  std::string_view calls;
  std::string_view latency_us;
  std::string_view attempts;
  std::string_view batch_writes;
  std::string_view commit_us;
  std::string_view retry_total;
  std::string_view ok_total;
  std::string_view not_found_total;
  std::string_view timed_out_total;
  std::string_view error_total;
  // True for operations that run transactions (attempts and batch writes
  // are reported, and the transaction attributes are set on the span).
  bool transactional;
  // True for put (the dedup attributes are set on the span).
  bool reports_dedup;
};

extern const OperationNames kPutNames;
extern const OperationNames kGetNames;
extern const OperationNames kDeleteNames;
// SetKeyExpiry, ClearKeyExpiry, and each key RemoveExpiredKeys removes.
extern const OperationNames kExpireNames;
// Store::Backup: its span, calls, latency and outcome.
extern const OperationNames kBackupNames;

namespace metric {
inline constexpr std::string_view kPutValueBytes = "corvane.put.value_bytes";
inline constexpr std::string_view kPutNormalizeUs = "corvane.put.normalize_us";
inline constexpr std::string_view kPutSha256Us = "corvane.put.sha256_us";
inline constexpr std::string_view kPutDedupMissTotal =
    "corvane.put.dedup_miss_total";
inline constexpr std::string_view kPutObjectCreatedTotal =
    "corvane.put.object_created_total";
inline constexpr std::string_view kPutDedupHitTotal =
    "corvane.put.dedup_hit_total";
inline constexpr std::string_view kPutNoopOverwriteTotal =
    "corvane.put.noop_overwrite_total";

inline constexpr std::string_view kGetUserLookupUs =
    "corvane.get.user_lookup_us";
inline constexpr std::string_view kGetExpiredTotal =
    "corvane.get.expired_total";
inline constexpr std::string_view kGetObjectLookupUs =
    "corvane.get.object_lookup_us";
inline constexpr std::string_view kGetValueBytes = "corvane.get.value_bytes";
inline constexpr std::string_view kLruUpdateTotal = "corvane.lru.update_total";
inline constexpr std::string_view kLruSkipTotal = "corvane.lru.skip_total";

inline constexpr std::string_view kTxnWaitUs = "corvane.txn.wait_us";
inline constexpr std::string_view kTxnBackoffUs = "corvane.txn.backoff_us";
inline constexpr std::string_view kGcDeletedObjectsTotal =
    "corvane.gc.deleted_objects_total";

inline constexpr std::string_view kCacheHitTotal = "corvane.cache.hit_total";
inline constexpr std::string_view kCacheMissTotal = "corvane.cache.miss_total";
inline constexpr std::string_view kBloomUsefulTotal =
    "corvane.bloom.useful_total";
inline constexpr std::string_view kBloomCheckedTotal =
    "corvane.bloom.checked_total";
// The store's own read cache (Store::EmitReadCacheMetrics), beside the
// block cache above.
inline constexpr std::string_view kReadCacheHits = "corvane.read_cache.hits";
inline constexpr std::string_view kReadCacheMisses =
    "corvane.read_cache.misses";
inline constexpr std::string_view kReadCacheBytesHeld =
    "corvane.read_cache.bytes_held";
inline constexpr std::string_view kReadCacheCapacityBytes =
    "corvane.read_cache.capacity_bytes";

inline constexpr std::string_view kFlushCalls = "corvane.flush.calls";
inline constexpr std::string_view kFlushLatencyUs = "corvane.flush.latency_us";
inline constexpr std::string_view kFlushOkTotal = "corvane.flush.ok_total";
inline constexpr std::string_view kFlushSyncErrorTotal =
    "corvane.flush.sync_error_total";
inline constexpr std::string_view kCloseOkTotal = "corvane.close.ok_total";
inline constexpr std::string_view kCloseFlushErrorTotal =
    "corvane.close.flush_error_total";

inline constexpr std::string_view kEvictCount = "corvane.evict.count";
inline constexpr std::string_view kSweepDeletedTotal =
    "corvane.sweep.deleted_total";
inline constexpr std::string_view kPruneDeletedTotal =
    "corvane.prune.deleted_total";
}  // namespace metric

namespace attr {
inline constexpr std::string_view kKeyBytes = "key_bytes";
inline constexpr std::string_view kValueBytes = "value_bytes";
inline constexpr std::string_view kNormalizedBytes = "normalized_bytes";
inline constexpr std::string_view kBackoffUs = "backoff_us";
inline constexpr std::string_view kLatencyUs = "latency_us";
inline constexpr std::string_view kAttempts = "attempts";
inline constexpr std::string_view kDedupHit = "dedup_hit";
inline constexpr std::string_view kHadOld = "had_old";
inline constexpr std::string_view kNoopOverwrite = "noop_overwrite";
inline constexpr std::string_view kStatus = "status";
// PutMany and GetMany: the number of items of the call.
inline constexpr std::string_view kBatchSize = "batch_size";
}  // namespace attr

namespace event {
inline constexpr std::string_view kRetryUserKeyLock = "retry.user_key_lock";
inline constexpr std::string_view kRetryDedupLock = "retry.dedup_lock";
inline constexpr std::string_view kRetryCommit = "retry.commit";
// Retry points beside the three above: any other step of an attempt that
// fails with a retryable status is retried too. The count of the object a
// put points its key at:
inline constexpr std::string_view kRetryRefcountLock = "retry.refcount_lock";
// The release of a key's previous object: its content-hash entry (locked
// ahead of the counts), its count, and its removal:
inline constexpr std::string_view kRetryReleaseLock = "retry.release_lock";
// A staged write or delete whose key lock could not be taken:
inline constexpr std::string_view kRetryWriteLock = "retry.write_lock";
inline constexpr std::string_view kGcDeleteObject = "gc.delete_object";
}  // namespace event

}  // namespace corvane::internal

#endif  // CORVANE_OBSERVABILITY_NAMES_H_
