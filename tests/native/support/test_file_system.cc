// Copyright (c) corvane developers.

#include "support/test_file_system.h"

#include <unistd.h>

#include <utility>
#include <vector>

#include "store/ingestion_guard.h"

namespace corvane::test {

namespace {


// Wraps the default file system so that a test can make syncs and creations fail, cut the power,
// and then discard what was never synced. NewWritableFile hands out TrackedFile objects, which
// report their appends and syncs to a State shared with the file system; the fault switches,
// renames and deletions work on the same State under its mutex. Nothing here switches a fault off
// again. A simulated crash runs in order: LosePower, close the store, DropUnsyncedData.
rocksdb::IOStatus Injected(const std::string& path) {
  return rocksdb::IOStatus::IOError(path, "Input/output error (injected)");
}

}  // namespace

struct TestFileSystem::State {
  // size counts the bytes appended, and synced is the value size had at the last successful sync.
  struct File {
    uint64_t size = 0;
    uint64_t synced = 0;
  };
  std::mutex mutex;
  bool power_lost = false;
  std::vector<std::string> failing_syncs;
  // A single count shared by the patterns in failing_syncs; a further FailSyncs call replaces it.
  int spared_syncs = 0;
  std::vector<std::string> failing_creates;
  std::map<std::string, File> files;

  // The caller must hold the mutex. A part matches anywhere in the path, and lost power fails
  // every path, whatever the list holds.
  bool Fails(const std::vector<std::string>& parts, const std::string& path) {
    if (power_lost) return true;
    for (const std::string& part : parts) {
      if (path.find(part) != std::string::npos) return true;
    }
    return false;
  }
};

namespace {

// A file that tells the state what it wrote and synced.
class TrackedFile final : public rocksdb::FSWritableFileOwnerWrapper {
 public:
  TrackedFile(std::unique_ptr<rocksdb::FSWritableFile> file, std::string path,
              std::shared_ptr<TestFileSystem::State> state)
      : FSWritableFileOwnerWrapper(std::move(file)),
        path_(std::move(path)),
        state_(std::move(state)) {}

  rocksdb::IOStatus Append(const rocksdb::Slice& data,
                           const rocksdb::IOOptions& options,
                           rocksdb::IODebugContext* dbg) override {
    // Grow refuses once the power is lost, so the data does not reach the underlying file.
    if (!Grow(data.size())) return Injected(path_);
    return target()->Append(data, options, dbg);
  }
  rocksdb::IOStatus Append(const rocksdb::Slice& data,
                           const rocksdb::IOOptions& options,
                           const rocksdb::DataVerificationInfo& info,
                           rocksdb::IODebugContext* dbg) override {
    if (!Grow(data.size())) return Injected(path_);
    return target()->Append(data, options, info, dbg);
  }
  rocksdb::IOStatus Sync(const rocksdb::IOOptions& options,
                         rocksdb::IODebugContext* dbg) override {
    return Synced(target()->Sync(options, dbg));
  }
  rocksdb::IOStatus Fsync(const rocksdb::IOOptions& options,
                          rocksdb::IODebugContext* dbg) override {
    return Synced(target()->Fsync(options, dbg));
  }
  // Reports success but leaves synced alone, so DropUnsyncedData still cuts bytes that were only
  // range-synced.
  rocksdb::IOStatus RangeSync(uint64_t, uint64_t,
                              const rocksdb::IOOptions&,
                              rocksdb::IODebugContext*) override {
    // Writes back part of the file without the promise of a sync.
    return rocksdb::IOStatus::OK();
  }

 private:
  bool Grow(size_t bytes) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->power_lost) return false;
    state_->files[path_].size += bytes;
    return true;
  }
  // `s` is the status of the real sync.
  rocksdb::IOStatus Synced(rocksdb::IOStatus s) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->power_lost) return Injected(path_);
    // Recorded before the injected failure is considered: the real sync has already happened, so
    // the bytes survive DropUnsyncedData even when the caller is told that the sync failed.
    if (s.ok()) state_->files[path_].synced = state_->files[path_].size;
    if (state_->Fails(state_->failing_syncs, path_)) {
      // With spared at 1, the first matching sync passes and lowers the count to 0, and the second
      // fails. Syncs of other files do not use up the count.
      if (state_->spared_syncs == 0) return Injected(path_);
      --state_->spared_syncs;
    }
    return s;
  }

  const std::string path_;
  // Shared ownership keeps the mutex and the counts alive for a file that outlives its file
  // system.
  const std::shared_ptr<TestFileSystem::State> state_;
};

}  // namespace

TestFileSystem::TestFileSystem()
    : FileSystemWrapper(rocksdb::FileSystem::Default()),
      state_(std::make_shared<State>()) {}

void TestFileSystem::FailSyncs(const std::string& part, int spared) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->failing_syncs.push_back(part);
  state_->spared_syncs = spared;
}

void TestFileSystem::FailCreates(const std::string& part) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->failing_creates.push_back(part);
}

void TestFileSystem::LosePower() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->power_lost = true;
}

void TestFileSystem::DropUnsyncedData() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  for (const auto& [path, file] : state_->files) {
    // A file with 100 bytes appended and 60 synced is cut to 60. The system's truncate is called
    // directly, so the lost power does not block it.
    if (file.synced < file.size) {
      (void)truncate(path.c_str(), static_cast<off_t>(file.synced));
    }
  }
}

rocksdb::IOStatus TestFileSystem::NewWritableFile(
    const std::string& path, const rocksdb::FileOptions& options,
    std::unique_ptr<rocksdb::FSWritableFile>* result,
    rocksdb::IODebugContext* dbg) {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Fails also covers lost power, so creation needs no separate test for it.
    if (state_->Fails(state_->failing_creates, path)) return Injected(path);
    // Starts again at 0 and 0, since creating a writable file discards what an earlier file of
    // that name held. If the creation below fails, the equal counts mean nothing is cut.
    state_->files[path] = State::File();
  }
  std::unique_ptr<rocksdb::FSWritableFile> file;
  rocksdb::IOStatus s = target()->NewWritableFile(path, options, &file, dbg);
  if (s.ok()) *result = std::make_unique<TrackedFile>(std::move(file), path, state_);
  return s;
}

rocksdb::IOStatus TestFileSystem::RenameFile(const std::string& src,
                                             const std::string& target,
                                             const rocksdb::IOOptions& options,
                                             rocksdb::IODebugContext* dbg) {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->power_lost) return Injected(target);
    // The counts move with the file, because DropUnsyncedData truncates by path and must find it
    // under its new name. A file that was not written through this object has no record and is
    // simply renamed.
    auto it = state_->files.find(src);
    if (it != state_->files.end()) {
      state_->files[target] = it->second;
      state_->files.erase(src);
    }
  }
  // The parameter target hides the accessor target() here, so the member is used instead.
  return target_->RenameFile(src, target, options, dbg);
}

rocksdb::IOStatus TestFileSystem::DeleteFile(const std::string& path,
                                             const rocksdb::IOOptions& options,
                                             rocksdb::IODebugContext* dbg) {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->power_lost) return Injected(path);
    state_->files.erase(path);
  }
  return target_->DeleteFile(path, options, dbg);
}

rocksdb::IOStatus TestFileSystem::LinkFile(const std::string& src,
                                           const std::string& target,
                                           const rocksdb::IOOptions& options,
                                           rocksdb::IODebugContext* dbg) {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->power_lost) return Injected(target);
  }
  return target_->LinkFile(src, target, options, dbg);
}

ScopedTestFileSystem::ScopedTestFileSystem()
    : fs_(std::make_shared<TestFileSystem>()) {
  // The same object is installed and kept in fs_, so faults switched on through this guard act on
  // the installed file system.
  internal::SetBaseFileSystemForTesting(fs_);
}

ScopedTestFileSystem::~ScopedTestFileSystem() {
  internal::SetBaseFileSystemForTesting(nullptr);
}

}  // namespace corvane::test
