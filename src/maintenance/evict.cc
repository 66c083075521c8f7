// Copyright (c) corvane developers.
//
// EvictLRU: removes referenced objects from the least recently accessed end
// of the LRU index until the running byte total reaches the target.

#include <string>

#include "format/records.h"
#include "maintenance/removal.h"
#include "observability/names.h"
#include "rocksdb/db.h"
#include "store/messages.h"
#include "store/store_impl.h"
#include "util/coding.h"
#include "util/scan.h"

namespace corvane {

rocksdb::Status StoreImpl::EvictLRU(uint64_t target_bytes,
                                    uint64_t* evicted_count) {
  if (rocksdb::Status s = CheckWritable(); !s.ok()) return s;
  if (evicted_count == nullptr) {
    return internal::NullArgument("evicted_count is null");
  }
  *evicted_count = 0;
  if (target_bytes >= ctx_.TotalBytes()) return rocksdb::Status::OK();

  const rocksdb::ReadOptions read_options;
  internal::RemovalLimits limits;
  // The iterator is a view from its creation, without a snapshot of the
  // counts: each count is read as last committed, and confirmed again under
  // its lock by the removal.
  internal::ScanFamily(
      ctx_.db, read_options, ctx_.families.lru_index,
      [&](const rocksdb::Iterator& it) {
        // Read afresh: removals here and other threads' writes move it.
        if (target_bytes >= ctx_.TotalBytes()) return false;
        std::string_view id_view;
        if (!internal::DecodeLRUKey(it.key().ToStringView(),
                                    &limits.lru_time_us, &id_view)) {
          return true;
        }
        const std::string id(id_view);
        // Orphans and objects without a well-formed count are never
        // evicted.
        rocksdb::PinnableSlice stored_count;
        rocksdb::Status s = ctx_.db->Get(read_options, ctx_.families.refcount,
                                         id, &stored_count);
        uint64_t count = 0;
        if (!s.ok()) return true;
        if (!internal::DecodeRefcount(stored_count.ToStringView(), &count) ||
            count == 0) {
          return true;
        }
        bool removed = false;
        internal::RemoveIfQualifies(ctx_, id,
                                    internal::RemovalRule::kReferenced, limits,
                                    &removed)
            .PermitUncheckedError();
        if (removed) ++*evicted_count;
        return true;
      })
      .PermitUncheckedError();
  if (MetricsSink* sink = ctx_.options.metrics_sink.get()) {
    sink->Counter(internal::metric::kEvictCount,
                  static_cast<int64_t>(*evicted_count));
  }
  // OK after the argument checks whatever the pass met: an object that
  // could not be removed is skipped, and the count says what was done.
  return rocksdb::Status::OK();
}

}  // namespace corvane
