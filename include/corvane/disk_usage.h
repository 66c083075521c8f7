// Copyright (c) corvane developers.
//
// DiskUsage: the bytes a store takes on disk, from Store::GetDiskUsage.
// The names are those of StoreReport's table (corvane/store_report.h).

#ifndef CORVANE_DISK_USAGE_H_
#define CORVANE_DISK_USAGE_H_

#include <cstdint>

namespace corvane {

struct DiskUsage {
  // Live table files of every column family.
  uint64_t table_bytes = 0;
  // Write-ahead log files, including those kept until their data is in
  // table files.
  uint64_t wal_bytes = 0;
  // Every file in the store's directory: the table and log files, and
  // also RocksDB's manifests, options files and info logs, table files
  // that await deletion, and corvane.lock.
  uint64_t disk_bytes = 0;
};

}  // namespace corvane

#endif  // CORVANE_DISK_USAGE_H_
