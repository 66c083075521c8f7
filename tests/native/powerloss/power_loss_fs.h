// Copyright (c) corvane developers.
//
// PowerLossFileSystem: the default file system, keeping track of what a
// power loss would take. Every write goes to the disk at once, as the
// operating system's cache holds it; the file system remembers, per file,
// how many bytes were synced, and which names made in a directory (new
// files and directories, renames, links) have not been made durable by a
// sync of that directory yet.
//
// LosePower (or the kill point LosePowerAfter sets) stops the machine:
// from then on every write, sync, creation, rename, link and deletion
// fails with IOError and changes nothing, as it would in a process whose
// disk is gone; reads go on. Once the stores using it are closed,
// RestorePower turns the disk into what a power loss leaves behind: each
// file cut back to its synced bytes, renames, links and creations that no
// directory sync made durable undone (a file renamed over another brings
// that one back when it held at most kRestoredBytes), and power back on.
// Deletions are taken as durable at once: a file deleted but come back
// after a power loss is one RocksDB and corvane already ignore.
//
// Thread safety: every call may run on any thread, concurrently.

#ifndef CORVANE_TESTS_POWERLOSS_POWER_LOSS_FS_H_
#define CORVANE_TESTS_POWERLOSS_POWER_LOSS_FS_H_

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rocksdb/file_system.h"

namespace corvane::powerloss {

class PowerLossFileSystem final : public rocksdb::FileSystemWrapper {
 public:
  // Largest file whose content a rename over it saves for RestorePower.
  static constexpr uint64_t kRestoredBytes = 1 << 20;

  PowerLossFileSystem();

  static const char* kClassName() { return "CorvanePowerLossFileSystem"; }
  const char* Name() const override { return kClassName(); }

  // Loses power just before the `operations`-th write operation from now
  // (appends, syncs, creations, renames, links, deletions, directory
  // syncs, closes of written files each count one): that operation and
  // every later one fail. 0 disarms.
  void LosePowerAfter(uint64_t operations);
  // Loses power now.
  void LosePower();
  bool power_lost() const;
  // Write operations made since the last RestorePower.
  uint64_t operations() const;
  // Makes the disk what the power loss left (see above) and turns the
  // power back on. Call with no store open on this file system. Returns
  // IOError when a file cannot be cut back or a name undone.
  rocksdb::IOStatus RestorePower();

  rocksdb::IOStatus NewWritableFile(
      const std::string& path, const rocksdb::FileOptions& options,
      std::unique_ptr<rocksdb::FSWritableFile>* result,
      rocksdb::IODebugContext* dbg) override;
  rocksdb::IOStatus ReopenWritableFile(
      const std::string& path, const rocksdb::FileOptions& options,
      std::unique_ptr<rocksdb::FSWritableFile>* result,
      rocksdb::IODebugContext* dbg) override;
  rocksdb::IOStatus ReuseWritableFile(
      const std::string& path, const std::string& old_path,
      const rocksdb::FileOptions& options,
      std::unique_ptr<rocksdb::FSWritableFile>* result,
      rocksdb::IODebugContext* dbg) override;
  rocksdb::IOStatus NewDirectory(const std::string& path,
                                 const rocksdb::IOOptions& options,
                                 std::unique_ptr<rocksdb::FSDirectory>* result,
                                 rocksdb::IODebugContext* dbg) override;
  rocksdb::IOStatus CreateDir(const std::string& path,
                              const rocksdb::IOOptions& options,
                              rocksdb::IODebugContext* dbg) override;
  rocksdb::IOStatus CreateDirIfMissing(const std::string& path,
                                       const rocksdb::IOOptions& options,
                                       rocksdb::IODebugContext* dbg) override;
  rocksdb::IOStatus DeleteDir(const std::string& path,
                              const rocksdb::IOOptions& options,
                              rocksdb::IODebugContext* dbg) override;
  rocksdb::IOStatus DeleteFile(const std::string& path,
                               const rocksdb::IOOptions& options,
                               rocksdb::IODebugContext* dbg) override;
  rocksdb::IOStatus RenameFile(const std::string& src,
                               const std::string& target,
                               const rocksdb::IOOptions& options,
                               rocksdb::IODebugContext* dbg) override;
  rocksdb::IOStatus LinkFile(const std::string& src, const std::string& target,
                             const rocksdb::IOOptions& options,
                             rocksdb::IODebugContext* dbg) override;
  rocksdb::IOStatus Truncate(const std::string& path, size_t size,
                             const rocksdb::IOOptions& options,
                             rocksdb::IODebugContext* dbg) override;

  // Shared with the files and directories it opened.
  struct State;

 private:
  // Opens `path` through `open`, tracking it from `size` bytes written, of
  // which `synced` are durable.
  template <typename Open>
  rocksdb::IOStatus OpenTracked(const std::string& path, Open open,
                                std::unique_ptr<rocksdb::FSWritableFile>* result);

  std::shared_ptr<State> state_;
};

}  // namespace corvane::powerloss

#endif  // CORVANE_TESTS_POWERLOSS_POWER_LOSS_FS_H_
