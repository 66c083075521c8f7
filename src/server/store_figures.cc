// Copyright (c) corvane developers.

#include "server/store_figures.h"

#include <filesystem>
#include <system_error>

namespace corvane::server {
namespace {

Figure Integer(const char* name, uint64_t value) {
  Figure f;
  f.name = name;
  f.integer = value;
  return f;
}

Figure Real(const char* name, double value) {
  Figure f;
  f.name = name;
  f.real = value;
  f.is_double = true;
  return f;
}

}  // namespace

rocksdb::Status HealthFigures(const Store& store, std::vector<Figure>* out) {
  HealthStats h;
  rocksdb::Status s = store.GetHealth(&h);
  if (!s.ok()) return s;
  *out = {Integer("total_keys", h.total_keys),
          Integer("total_objects", h.total_objects),
          Integer("total_bytes", h.total_bytes),
          Integer("expired_objects", h.expired_objects),
          Integer("orphaned_objects", h.orphaned_objects),
          Integer("oldest_object_age_s", h.oldest_object_age_s),
          Integer("newest_access_age_s", h.newest_access_age_s),
          Real("keys_per_object", h.dedup_ratio)};
  return s;
}

rocksdb::Status SpaceFigures(const Store& store, const std::string& db_path,
                             std::vector<Figure>* out) {
  SpaceUsage usage;
  rocksdb::Status s = store.GetSpaceUsage(&usage);
  if (!s.ok()) return s;
  uint64_t live = 0;
  s = store.GetTotalStoreBytesApprox(&live);
  if (!s.ok()) return s;
  // Files may come and go while RocksDB compacts: skip what vanished.
  uint64_t disk = 0;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator
           it(db_path, std::filesystem::directory_options::skip_permission_denied, ec),
       end;
       !ec && it != end; it.increment(ec)) {
    std::error_code size_ec;
    if (it->is_regular_file(size_ec)) {
      const uintmax_t size = it->file_size(size_ec);
      if (!size_ec) disk += size;
    }
  }
  *out = {Integer("logical_bytes", usage.logical_bytes),
          Integer("stored_bytes", usage.stored_bytes),
          Integer("bytes_saved", usage.bytes_saved),
          Real("dedup_ratio", usage.dedup_ratio),
          Integer("total_keys", usage.total_keys),
          Integer("live_keys", usage.live_keys),
          Integer("dangling_keys", usage.dangling_keys),
          Integer("objects", usage.objects),
          Integer("orphaned_objects", usage.orphaned_objects),
          Integer("table_bytes", usage.table_bytes),
          Integer("wal_bytes", usage.wal_bytes),
          Integer("value_bytes", store.GetTotalStoreBytes()),
          Integer("live_bytes_estimate", live), Integer("disk_bytes", disk)};
  return s;
}

}  // namespace corvane::server
