// Copyright (c) corvane developers.
//
// IngestionGuard: the file system beneath a writable store's database. It
// forwards every call to the default file system, except that it keeps
// the table file of an ingestion that failed.
//
// IngestExternalFile (store/large_values.h) links the value's table file
// into the database directory, appends the edit naming it to the MANIFEST
// and, on any failure, deletes the linked file. When the failure is the
// MANIFEST's sync, the edit may be on disk all the same: the next open then
// reads a MANIFEST naming a file that is gone, and the store never opens
// again. The guard refuses that delete and leaves the file to RocksDB's
// own purge of unreferenced files, which keeps a file the MANIFEST may name
// (RocksDB quarantines the files of an edit whose write failed) and
// deletes it once none does: at the next open, or once a new MANIFEST is
// written.
//
// Thread safety: every call may run on any thread, concurrently.

#ifndef CORVANE_STORE_INGESTION_GUARD_H_
#define CORVANE_STORE_INGESTION_GUARD_H_

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "rocksdb/file_system.h"

namespace corvane::internal {

class IngestionGuard final : public rocksdb::FileSystemWrapper {
 public:
  // Files linked from a path under `guarded_directory` are kept.
  IngestionGuard(std::shared_ptr<rocksdb::FileSystem> base,
                 std::string guarded_directory);

  static const char* kClassName() { return "CorvaneIngestionGuard"; }
  const char* Name() const override { return kClassName(); }

  // Links as the base does; a link from the guarded directory makes its
  // target kept until Release(src).
  rocksdb::IOStatus LinkFile(const std::string& src, const std::string& target,
                             const rocksdb::IOOptions& options,
                             rocksdb::IODebugContext* dbg) override;

  // Deletes as the base does, except a kept file: IOError, and the file
  // stays.
  rocksdb::IOStatus DeleteFile(const std::string& path,
                               const rocksdb::IOOptions& options,
                               rocksdb::IODebugContext* dbg) override;

  // Ends the keeping of the file linked from `src`: call once the
  // ingestion of `src` has returned, so that later compactions can delete
  // the file.
  void Release(const std::string& src);

 private:
  const std::string guarded_prefix_;
  std::mutex mutex_;
  std::map<std::string, std::string> kept_;  // src -> target; mutex_
};

// The file system a writable store's database is opened on beneath its
// IngestionGuard: the default one, or the one a test set with
// SetBaseFileSystemForTesting.
std::shared_ptr<rocksdb::FileSystem> BaseFileSystem();

// Tests only: makes later writable opens use `fs` (the default one again
// when null). Call while no store of the process is being opened.
void SetBaseFileSystemForTesting(std::shared_ptr<rocksdb::FileSystem> fs);

}  // namespace corvane::internal

#endif  // CORVANE_STORE_INGESTION_GUARD_H_
