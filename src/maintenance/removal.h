// Copyright (c) corvane developers.
//
// The object removals of maintenance. Sweep and Prune collect the objects
// to remove from a scan over one snapshot; every removal, theirs and
// EvictLRU's, then runs in a transaction of its own and checks again,
// under the object's locks, that the object still qualifies: between the
// scan and the removal other threads may have given it a new reference or
// read it.
//
// Errors: a removal that meets a busy lock or a conflict (TimedOut, Busy,
// Aborted, TryAgain) skips its object, which another pass may remove. Any
// other failure is a hard error: the pass still goes on with the next
// object, and returns the first hard error with the removals that
// committed counted.

#ifndef CORVANE_MAINTENANCE_REMOVAL_H_
#define CORVANE_MAINTENANCE_REMOVAL_H_

#include <cstdint>
#include <string>
#include <vector>

#include "format/records.h"
#include "rocksdb/status.h"
#include "store/context.h"

namespace corvane::internal {

enum class RemovalRule {
  kOrphanOrExpired,  // Sweep: count 0, or older than the time to live.
  kOldOrIdle,        // Prune: older than max_age or idle beyond max_idle,
                     // whatever its count.
  kReferenced,       // EvictLRU: count not 0, and not read since the LRU
                     // entry it was found by was written.
};

struct RemovalLimits {
  uint64_t now_us = 0;
  uint64_t max_age_seconds = 0;   // 0: no age limit.
  uint64_t max_idle_seconds = 0;  // 0: no idle limit.
  uint64_t lru_time_us = 0;       // kReferenced: the LRU entry's time.
};

// True when `meta` makes its object removable by time under `rule`: the
// test both the scans and the removals apply. Objects without timestamps
// never qualify, a stored time later than now has age 0, and a limit too
// large for 64-bit microseconds is no limit.
bool QualifiesByTime(const StoreContext& ctx, RemovalRule rule,
                     const RemovalLimits& limits, const ObjectMeta& meta);

// The scans of Sweep and Prune: appends to *ids the ids of qualifying
// objects in ascending order, read over one snapshot. On a read error
// *ids keeps what was collected before it and the error is returned.
rocksdb::Status CollectSweepCandidates(const StoreContext& ctx,
                                       uint64_t now_us,
                                       std::vector<std::string>* ids);
rocksdb::Status CollectPruneCandidates(const StoreContext& ctx,
                                       const RemovalLimits& limits,
                                       std::vector<std::string>* ids);

// Removes object `id` in a transaction of its own, waiting at most
// lock_timeout_ms for each lock, when it still qualifies under `rule`.
// Locks the content-hash entry, then the count, then the metadata: the
// store's lock order (src/store/refcount.h). The freed bytes leave the
// running total only after the commit succeeds. *removed tells whether
// the removal committed. Returns OK when it did, when the object no longer
// qualifies and when a lock or a conflict stood in the way (the object is
// skipped); otherwise the hard error, the object and the total left as
// they were.
rocksdb::Status RemoveIfQualifies(StoreContext& ctx, const std::string& id,
                                  RemovalRule rule,
                                  const RemovalLimits& limits, bool* removed);

// RemoveIfQualifies for each of `ids`, in order, whatever fails: *removed
// receives how many removals committed. Returns the first hard error, or
// OK.
rocksdb::Status RemoveObjects(StoreContext& ctx,
                              const std::vector<std::string>& ids,
                              RemovalRule rule, const RemovalLimits& limits,
                              uint64_t* removed);

// Removes `key` in a transaction of its own when, under the key's lock, it
// still maps to object `id` and that object is still gone (it has neither
// a count nor metadata record): the key is dangling. A put that gave the
// key a new object meanwhile keeps it; one that comes after waits for the
// lock and then finds no key. *removed tells whether the removal
// committed. Errors as RemoveIfQualifies: OK when it committed, when the
// key no longer qualifies and when a lock or a conflict stood in the way;
// otherwise the hard error.
rocksdb::Status RemoveKeyIfDangling(StoreContext& ctx, const std::string& key,
                                    const std::string& id, bool* removed);

}  // namespace corvane::internal

#endif  // CORVANE_MAINTENANCE_REMOVAL_H_
