// Copyright (c) corvane developers.
//
// GetDiskUsage: the bytes of the store's table and log files, as RocksDB
// counts them, and of every file in its directory.

#include <filesystem>
#include <system_error>

#include "corvane/disk_usage.h"
#include "rocksdb/db.h"
#include "rocksdb/transaction_log.h"
#include "store/messages.h"
#include "store/store_impl.h"

namespace corvane {
namespace {

// The bytes of the regular files under `directory`. RocksDB deletes
// obsolete files at any time: a file that vanishes while it is listed is
// left out, and so is whatever cannot be read.
uint64_t DirectoryBytes(const std::string& directory) {
  namespace fs = std::filesystem;
  uint64_t bytes = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(
      directory, fs::directory_options::skip_permission_denied, ec);
  for (const fs::recursive_directory_iterator end; !ec && it != end;
       it.increment(ec)) {
    std::error_code file_ec;
    if (!it->is_regular_file(file_ec)) continue;
    const uintmax_t size = it->file_size(file_ec);
    if (!file_ec) bytes += size;
  }
  return bytes;
}

}  // namespace

rocksdb::Status StoreImpl::GetDiskUsage(DiskUsage* usage) const {
  if (rocksdb::Status s = CheckUsable(); !s.ok()) return s;
  if (usage == nullptr) return internal::NullArgument("usage is null");
  DiskUsage found;
  for (rocksdb::ColumnFamilyHandle* handle : handles_) {
    uint64_t bytes = 0;
    if (ctx_.db->GetIntProperty(
            handle, rocksdb::DB::Properties::kLiveSstFilesSize, &bytes)) {
      found.table_bytes += bytes;
    }
  }
  rocksdb::VectorLogPtr logs;
  rocksdb::Status s = ctx_.db->GetSortedWalFiles(logs);
  if (!s.ok()) return s;
  for (const auto& log : logs) found.wal_bytes += log->SizeFileBytes();
  found.disk_bytes = DirectoryBytes(path_);
  *usage = found;
  return rocksdb::Status::OK();
}

}  // namespace corvane
