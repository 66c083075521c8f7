// Copyright (c) corvane developers.
//
// The access-time update of Get and GetMany (Options::track_access_time).

#ifndef CORVANE_STORE_ACCESS_TIME_H_
#define CORVANE_STORE_ACCESS_TIME_H_

#include <string_view>

#include "format/records.h"
#include "observability/operation.h"
#include "store/context.h"

namespace corvane::internal {

// Rewrites the access time of object `id`, whose metadata the caller read
// as *meta (with timestamps), when the recorded one is at least
// lru_update_interval_seconds old: the metadata and the LRU entry move to
// now in one transaction that waits for no lock (when the metadata lock is
// busy the rewrite is skipped). Counts "corvane.lru.update_total" or
// "corvane.lru.skip_total" on `op`. Returns true when it read the record
// again under its lock, leaving in *meta what it read, with the new access
// time when it rewrote it. Any thread.
bool RecordAccess(const StoreContext& ctx, Operation* op, std::string_view id,
                  ObjectMeta* meta);

}  // namespace corvane::internal

#endif  // CORVANE_STORE_ACCESS_TIME_H_
