// Copyright (c) corvane developers.
//
// EvictLRU: removes referenced objects from the least recently accessed end
// of the LRU index until the running byte total reaches the target.

#include <memory>
#include <string>

#include "corvane/store.h"
#include "internal/coding.h"
#include "internal/messages.h"
#include "internal/object_meta.h"
#include "observability/names.h"
#include "rocksdb/utilities/transaction_db.h"

namespace corvane {

rocksdb::Status Store::EvictLRU(uint64_t target_bytes,
                                uint64_t* evicted_count) {
  if (rocksdb::Status s = CheckUsable(); !s.ok()) return s;
  if (evicted_count == nullptr) {
    return internal::NullArgument("evicted_count is null");
  }
  *evicted_count = 0;
  if (target_bytes >= GetTotalStoreBytes()) return rocksdb::Status::OK();

  const rocksdb::ReadOptions read_options;
  RemovalLimits limits;
  // The iterator is a view from its creation, without a snapshot of the
  // counts: each count is read as last committed, and confirmed again under
  // its lock by the removal.
  std::unique_ptr<rocksdb::Iterator> it(
      db_->NewIterator(read_options, lru_index_cf_));
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    // Read afresh: removals here and other threads' writes move it.
    if (target_bytes >= GetTotalStoreBytes()) break;
    const rocksdb::Slice key = it->key();
    if (key.size() < internal::kLRUTimeBytes) continue;
    const std::string id(key.data() + internal::kLRUTimeBytes,
                         key.size() - internal::kLRUTimeBytes);
    // Orphans and objects without a well-formed count are never evicted.
    rocksdb::PinnableSlice stored_count;
    uint64_t count = 0;
    if (!db_->Get(read_options, refcount_cf_, id, &stored_count).ok() ||
        !internal::DecodeRefcount(stored_count.ToStringView(), &count) ||
        count == 0) {
      continue;
    }
    limits.lru_time_us = internal::DecodeFixed64BE(key.data());
    if (RemoveIfQualifies(id, RemovalRule::kReferenced, limits)) {
      ++*evicted_count;
    }
  }
  if (MetricsSink* sink = options_.metrics_sink.get()) {
    sink->Counter(internal::metric::kEvictCount,
                  static_cast<int64_t>(*evicted_count));
  }
  return rocksdb::Status::OK();
}

}  // namespace corvane
