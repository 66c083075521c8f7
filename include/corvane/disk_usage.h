// Copyright (c) corvane developers.
//
// DiskUsage: the bytes a store takes on disk, from Store::GetDiskUsage.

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

  uint64_t total_bytes() const { return table_bytes + wal_bytes; }
};

}  // namespace corvane

#endif  // CORVANE_DISK_USAGE_H_
