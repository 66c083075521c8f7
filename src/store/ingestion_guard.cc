// Copyright (c) corvane developers.

#include "store/ingestion_guard.h"

#include <utility>

namespace corvane::internal {

namespace {

// Null until a test sets it. Being a function-local static, it is built on first use, and the
// returned reference lets the setter assign to it.
std::shared_ptr<rocksdb::FileSystem>& TestFileSystem() {
  static std::shared_ptr<rocksdb::FileSystem> fs;
  return fs;
}

}  // namespace

// The appended slash stops sibling matches: with "/db/in" guarded, "/db/in/a" matches but
// "/db/in2/a" does not. Pass the directory without a trailing slash, or the prefix ends in two.
IngestionGuard::IngestionGuard(std::shared_ptr<rocksdb::FileSystem> base,
                               std::string guarded_directory)
    : rocksdb::FileSystemWrapper(std::move(base)),
      guarded_prefix_(std::move(guarded_directory) + "/") {}

rocksdb::IOStatus IngestionGuard::LinkFile(const std::string& src,
                                           const std::string& target,
                                           const rocksdb::IOOptions& options,
                                           rocksdb::IODebugContext* dbg) {
  rocksdb::IOStatus s = target_->LinkFile(src, target, options, dbg);
  if (s.ok() && src.compare(0, guarded_prefix_.size(), guarded_prefix_) == 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    // One target per source: linking the same `src` again replaces the earlier target, which
    // DeleteFile then no longer refuses.
    kept_[src] = target;
  }
  return s;
}

rocksdb::IOStatus IngestionGuard::DeleteFile(const std::string& path,
                                             const rocksdb::IOOptions& options,
                                             rocksdb::IODebugContext* dbg) {
  {
    // This scope ends before the base delete, so file I/O never runs under the mutex.
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [src, target] : kept_) {
      // Paths match as exact strings, without normalization.
      if (target == path) {
        return rocksdb::IOStatus::IOError(
            path, "kept: a MANIFEST record may name this ingested file");
      }
    }
  }
  return target_->DeleteFile(path, options, dbg);
}

void IngestionGuard::Release(const std::string& src) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Erasing an unknown `src` does nothing, so links that failed need no special case.
  kept_.erase(src);
}

std::shared_ptr<rocksdb::FileSystem> BaseFileSystem() {
  const std::shared_ptr<rocksdb::FileSystem>& fs = TestFileSystem();
  return fs != nullptr ? fs : rocksdb::FileSystem::Default();
}

void SetBaseFileSystemForTesting(std::shared_ptr<rocksdb::FileSystem> fs) {
  TestFileSystem() = std::move(fs);
}

}  // namespace corvane::internal
