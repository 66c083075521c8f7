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

}  // namespace

rocksdb::Status HealthFigures(const Store& store, std::vector<Figure>* out) {
  HealthStats h;
  rocksdb::Status s = store.GetHealth(&h);
  if (!s.ok()) return s;
  Figure ratio;
  ratio.name = "dedup_ratio";
  ratio.real = h.dedup_ratio;
  ratio.is_double = true;
  *out = {Integer("total_keys", h.total_keys),
          Integer("total_objects", h.total_objects),
          Integer("total_bytes", h.total_bytes),
          Integer("expired_objects", h.expired_objects),
          Integer("orphaned_objects", h.orphaned_objects),
          Integer("oldest_object_age_s", h.oldest_object_age_s),
          Integer("newest_access_age_s", h.newest_access_age_s),
          ratio};
  return s;
}

rocksdb::Status SpaceFigures(const Store& store, const std::string& db_path,
                             std::vector<Figure>* out) {
  uint64_t live = 0;
  rocksdb::Status s = store.GetTotalStoreBytesApprox(&live);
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
  *out = {Integer("value_bytes", store.GetTotalStoreBytes()),
          Integer("live_bytes_estimate", live), Integer("disk_bytes", disk)};
  return s;
}

}  // namespace corvane::server
