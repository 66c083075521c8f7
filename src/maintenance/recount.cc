// Copyright (c) corvane developers.
//
// RecountTotalBytes: rebuilds the running byte total, which starts at 0 on
// every open, from the metadata of the stored objects.

#include <limits>
#include <memory>

#include "corvane/store.h"
#include "internal/messages.h"
#include "internal/object_meta.h"
#include "internal/snapshot.h"
#include "rocksdb/utilities/transaction_db.h"

namespace corvane {

rocksdb::Status Store::RecountTotalBytes(uint64_t* total_bytes) {
  if (rocksdb::Status s = CheckUsable(); !s.ok()) return s;
  if (total_bytes == nullptr) {
    return internal::NullArgument("total_bytes is null");
  }
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  uint64_t sum = 0;
  rocksdb::Status s;
  {
    internal::ScopedSnapshot snapshot(db_);
    std::unique_ptr<rocksdb::Iterator> it(
        db_->NewIterator(snapshot.read_options(), object_meta_cf_));
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      internal::ObjectMeta meta;
      internal::ObjectMeta::Deserialize(it->value().ToStringView(), &meta);
      // Saturates rather than wraps on damaged sizes.
      sum = meta.size_bytes > kMax - sum ? kMax : sum + meta.size_bytes;
    }
    s = it->status();
  }
  // A partial sum would understate the store: keep the old total instead.
  if (!s.ok()) return s;
  stored_bytes_.store(sum, std::memory_order_relaxed);
  *total_bytes = sum;
  return rocksdb::Status::OK();
}

}  // namespace corvane
