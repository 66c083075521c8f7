// Copyright (c) corvane developers.
//
// RecountTotalBytes: rebuilds the running byte total, which starts at 0 on
// every open, from the metadata of the stored objects.

#include <limits>

#include "format/records.h"
#include "rocksdb/db.h"
#include "store/messages.h"
#include "store/read_view.h"
#include "store/store_impl.h"
#include "util/scan.h"

namespace corvane {

rocksdb::Status StoreImpl::RecountTotalBytes(uint64_t* total_bytes) {
  if (rocksdb::Status s = CheckUsable(); !s.ok()) return s;
  if (total_bytes == nullptr) {
    return internal::NullArgument("total_bytes is null");
  }
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  uint64_t sum = 0;
  internal::ReadView snapshot(ctx_);
  rocksdb::Status s = internal::ScanFamily(
      ctx_.db, snapshot.read_options(), ctx_.families.object_meta,
      [&](const rocksdb::Iterator& it) {
        internal::ObjectMeta meta;
        internal::ObjectMeta::Deserialize(it.value().ToStringView(), &meta);
        // Saturates rather than wraps on damaged sizes.
        sum = meta.size_bytes > kMax - sum ? kMax : sum + meta.size_bytes;
        return true;
      });
  // A partial sum would understate the store: keep the old total instead.
  if (!s.ok()) return s;
  ctx_.SetTotalBytes(sum);
  *total_bytes = sum;
  return rocksdb::Status::OK();
}

}  // namespace corvane
