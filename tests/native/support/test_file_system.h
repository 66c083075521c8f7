// Copyright (c) corvane developers.
//
// TestFileSystem: the default file system, with faults a test switches on
// (store/ingestion_guard.h puts it beneath a writable store's database):
// syncs or file creations that fail with EIO by file name, and a power
// loss. After LosePower every write, sync, creation, rename and deletion
// fails; DropUnsyncedData then cuts each file written through it back to
// the bytes that were synced, as the disk holds them after the power comes
// back. corvane's own files (markers, value tables, the settings record)
// are written through it too.

#ifndef CORVANE_TESTS_SUPPORT_TEST_FILE_SYSTEM_H_
#define CORVANE_TESTS_SUPPORT_TEST_FILE_SYSTEM_H_

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "rocksdb/file_system.h"

namespace corvane::test {

class TestFileSystem final : public rocksdb::FileSystemWrapper {
 public:
  TestFileSystem();

  static const char* kClassName() { return "CorvaneTestFileSystem"; }
  const char* Name() const override { return kClassName(); }

  // From now on, syncs of files whose path contains `part` (".log",
  // "MANIFEST-") fail, but for the first `spared` of them, after the data
  // reached the disk: the worst case for the caller, which cannot tell.
  void FailSyncs(const std::string& part, int spared = 0);
  // From now on, creating files whose path contains `part` fails.
  void FailCreates(const std::string& part);
  // From now on, nothing reaches the disk.
  void LosePower();
  // Cuts every file written through this file system to its synced bytes.
  // Call after LosePower, once the store is closed.
  void DropUnsyncedData();

  rocksdb::IOStatus NewWritableFile(
      const std::string& path, const rocksdb::FileOptions& options,
      std::unique_ptr<rocksdb::FSWritableFile>* result,
      rocksdb::IODebugContext* dbg) override;
  rocksdb::IOStatus RenameFile(const std::string& src,
                               const std::string& target,
                               const rocksdb::IOOptions& options,
                               rocksdb::IODebugContext* dbg) override;
  rocksdb::IOStatus DeleteFile(const std::string& path,
                               const rocksdb::IOOptions& options,
                               rocksdb::IODebugContext* dbg) override;
  rocksdb::IOStatus LinkFile(const std::string& src, const std::string& target,
                             const rocksdb::IOOptions& options,
                             rocksdb::IODebugContext* dbg) override;

  // Shared with the files it made.
  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Makes the writable stores opened during its life use a TestFileSystem.
class ScopedTestFileSystem {
 public:
  ScopedTestFileSystem();
  ~ScopedTestFileSystem();
  TestFileSystem& operator*() const { return *fs_; }
  TestFileSystem* operator->() const { return fs_.get(); }

 private:
  std::shared_ptr<TestFileSystem> fs_;
};

}  // namespace corvane::test

#endif  // CORVANE_TESTS_SUPPORT_TEST_FILE_SYSTEM_H_
