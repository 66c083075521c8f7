// Copyright (c) corvane developers.
//
// Backup: a copy of a live store made from RocksDB's checkpoint (its table
// files hard-linked where the file system allows, copied otherwise, and
// its live write-ahead logs copied) plus the files corvane keeps beside
// RocksDB's: the settings record, the recovery record and the markers of
// the large-value puts in progress.

#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>

#include "observability/names.h"
#include "observability/operation.h"
#include "rocksdb/env.h"
#include "rocksdb/utilities/checkpoint.h"
#include "store/backup_staging.h"
#include "store/store_directory.h"
#include "store/store_impl.h"
#include "util/regular_file.h"

namespace corvane {

namespace {

// Far above what a settings or recovery record holds.
constexpr size_t kRecordLimitBytes = 1 << 20;

// Copies the small file `name` of the store in `from` into `to`, synced;
// a file that is not there is left out.
rocksdb::Status CopyRecord(const std::string& from, const std::string& to,
                           const char* name) {
  std::string text;
  rocksdb::Status s = internal::ReadRegularFile(from + "/" + name, name,
                                                kRecordLimitBytes, &text);
  if (s.IsNotFound()) return rocksdb::Status::OK();
  if (!s.ok()) return s;
  return rocksdb::WriteStringToFile(rocksdb::Env::Default(), text,
                                    to + "/" + name, /*should_sync=*/true);
}

}  // namespace

rocksdb::Status StoreImpl::Backup(const std::string& dir) {
  if (rocksdb::Status s = CheckWritable(); !s.ok()) return s;
  internal::Operation op(internal::kBackupNames, ctx_.options);
  op.Start();
  return op.Finish(MakeBackup(dir));
}

rocksdb::Status StoreImpl::MakeBackup(const std::string& dir) const {
  internal::BackupStaging staging;
  rocksdb::Status s = staging.Begin(path_, dir);
  if (!s.ok()) return s;
  rocksdb::Checkpoint* made = nullptr;
  s = rocksdb::Checkpoint::Create(ctx_.db, &made);
  if (!s.ok()) return s;
  std::unique_ptr<rocksdb::Checkpoint> checkpoint(made);
  {
    // No large-value put starts or ends while the database's files and the
    // markers are taken: each value record the copy holds without its
    // object's other records is named by a marker it holds too.
    std::unique_lock<std::mutex> frozen = ctx_.large_values.Freeze();
    // The live logs are copied rather than the memtables flushed: the
    // store's own files stay as they are, and the copy replays the logs.
    s = checkpoint->CreateCheckpoint(
        staging.store_path(),
        /*log_size_for_flush=*/std::numeric_limits<uint64_t>::max());
    if (s.ok()) s = ctx_.large_values.CopyMarkers(staging.store_path());
  }
  if (s.ok()) {
    s = CopyRecord(path_, staging.store_path(),
                   internal::kSettingsRecordName);
  }
  if (s.ok()) {
    s = CopyRecord(path_, staging.store_path(),
                   internal::kRecoveryRecordName);
  }
  if (s.ok()) s = staging.Publish();
  return s;
}

}  // namespace corvane
