// Copyright (c) corvane developers.
//
// RemoveDanglingKeys: a read-only walk of the keys over one snapshot that
// collects the keys whose object is gone, then one small removal
// transaction per key (removal.cc), which checks again under the key's
// lock.

#include <string>
#include <utility>
#include <vector>

#include "maintenance/removal.h"
#include "rocksdb/db.h"
#include "store/messages.h"
#include "store/read_view.h"
#include "store/store_impl.h"
#include "util/object_id.h"
#include "util/scan.h"

namespace corvane {

namespace {

// Keys whose objects one MultiGet looks up.
constexpr size_t kLookupBatch = 1024;

struct KeyAndId {
  std::string key;
  std::string id;
};

// Appends to *dangling those of `batch` whose object has neither a count
// nor metadata record at the snapshot of `read_options`.
rocksdb::Status KeepDangling(const internal::StoreContext& ctx,
                             const rocksdb::ReadOptions& read_options,
                             std::vector<KeyAndId>* batch,
                             std::vector<KeyAndId>* dangling) {
  const size_t n = batch->size();
  if (n == 0) return rocksdb::Status::OK();
  std::vector<rocksdb::Slice> ids;
  ids.reserve(n);
  for (const KeyAndId& entry : *batch) ids.emplace_back(entry.id);
  std::vector<bool> gone(n, true);
  for (rocksdb::ColumnFamilyHandle* cf :
       {ctx.families.refcount, ctx.families.object_meta}) {
    std::vector<rocksdb::PinnableSlice> records(n);
    std::vector<rocksdb::Status> statuses(n);
    ctx.db->MultiGet(read_options, cf, n, ids.data(), records.data(),
                     statuses.data());
    for (size_t i = 0; i < n; ++i) {
      if (statuses[i].IsNotFound()) continue;
      if (!statuses[i].ok()) return statuses[i];
      gone[i] = false;
    }
  }
  for (size_t i = 0; i < n; ++i) {
    if (gone[i]) dangling->push_back(std::move((*batch)[i]));
  }
  batch->clear();
  return rocksdb::Status::OK();
}

}  // namespace

rocksdb::Status StoreImpl::RemoveDanglingKeys(uint64_t* removed_count) {
  if (rocksdb::Status s = CheckWritable(); !s.ok()) return s;
  if (removed_count == nullptr) {
    return internal::NullArgument("removed_count is null");
  }
  *removed_count = 0;
  std::vector<KeyAndId> dangling;
  {
    internal::ReadView view(ctx_);
    const rocksdb::ReadOptions& read_options = view.read_options();
    std::vector<KeyAndId> batch;
    rocksdb::Status lookup;
    rocksdb::Status s = internal::ScanFamily(
        ctx_.db, read_options, ctx_.families.user_kv,
        [&](const rocksdb::Iterator& it) {
          // A key whose record is no object id is a fault for Check to
          // report, not a dangling key.
          if (it.value().size() != internal::kObjectIdBytes) return true;
          batch.push_back({it.key().ToString(), it.value().ToString()});
          if (batch.size() < kLookupBatch) return true;
          lookup = KeepDangling(ctx_, read_options, &batch, &dangling);
          return lookup.ok();
        });
    if (s.ok()) s = lookup;
    if (s.ok()) s = KeepDangling(ctx_, read_options, &batch, &dangling);
    if (!s.ok()) return s;
  }
  rocksdb::Status first_error;
  for (const KeyAndId& entry : dangling) {
    bool removed = false;
    rocksdb::Status s =
        internal::RemoveKeyIfDangling(ctx_, entry.key, entry.id, &removed);
    if (removed) ++*removed_count;
    if (!s.ok() && first_error.ok()) first_error = s;
  }
  return first_error;
}

}  // namespace corvane
