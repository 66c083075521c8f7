// Copyright (c) corvane developers.
//
// GetSpaceUsage: the logical and stored bytes of the values and the keys
// that map to them, read over one snapshot, with the bytes on disk.

#include "corvane/space_usage.h"

#include "format/records.h"
#include "maintenance/count_scan.h"
#include "rocksdb/db.h"
#include "store/messages.h"
#include "store/read_view.h"
#include "store/store_impl.h"
#include "util/scan.h"

namespace corvane {

rocksdb::Status StoreImpl::GetSpaceUsage(SpaceUsage* usage) const {
  if (rocksdb::Status s = CheckUsable(); !s.ok()) return s;
  if (usage == nullptr) return internal::NullArgument("usage is null");
  SpaceUsage found;
  {
    internal::ReadView view(ctx_);
    const rocksdb::ReadOptions& read_options = view.read_options();
    rocksdb::Status s = internal::ScanFamily(
        ctx_.db, read_options, ctx_.families.user_kv,
        [&](const rocksdb::Iterator&) {
          ++found.total_keys;
          return true;
        });
    if (!s.ok()) return s;
    s = internal::ScanCountsWithMeta(
        ctx_, read_options,
        [&](const rocksdb::Iterator& it, internal::OrderedMetaReader& metas) {
          uint64_t count = 0;
          if (!internal::DecodeRefcount(it.value().ToStringView(), &count)) {
            return true;
          }
          ++found.objects;
          if (count == 0) ++found.orphaned_objects;
          found.live_keys += count;
          internal::ObjectMeta meta;
          if (!metas.Find(it.key(), &meta)) return true;
          found.stored_bytes += meta.size_bytes;
          found.logical_bytes += count * meta.size_bytes;
          return true;
        });
    if (!s.ok()) return s;
  }
  // Keys that no count accounts for name objects that are gone. (On a
  // store whose counts disagree with its keys, a fault Check reports, the
  // difference may be negative: no key is called dangling then.)
  found.dangling_keys =
      found.total_keys > found.live_keys ? found.total_keys - found.live_keys
                                         : 0;
  found.live_keys = found.total_keys - found.dangling_keys;
  found.bytes_saved = found.logical_bytes > found.stored_bytes
                          ? found.logical_bytes - found.stored_bytes
                          : 0;
  if (found.stored_bytes != 0) {
    found.dedup_ratio = static_cast<double>(found.logical_bytes) /
                        static_cast<double>(found.stored_bytes);
  }
  DiskUsage disk;
  if (rocksdb::Status s = GetDiskUsage(&disk); !s.ok()) return s;
  found.table_bytes = disk.table_bytes;
  found.wal_bytes = disk.wal_bytes;
  *usage = found;
  return rocksdb::Status::OK();
}

}  // namespace corvane
