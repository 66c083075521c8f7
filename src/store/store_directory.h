// Copyright (c) corvane developers.
//
// The directory of a store: what it holds, looked at before RocksDB may
// touch it, and corvane's own lock on it.

#ifndef CORVANE_STORE_STORE_DIRECTORY_H_
#define CORVANE_STORE_STORE_DIRECTORY_H_

#include <memory>
#include <string>

#include "rocksdb/status.h"

namespace rocksdb {
class FileLock;
}  // namespace rocksdb

namespace corvane::internal {

// Files corvane keeps beside RocksDB's in a store directory. RocksDB
// leaves files it does not recognise alone.
inline constexpr const char* kLockFileName = "corvane.lock";
inline constexpr const char* kRecoveryRecordName = "corvane-recovery.txt";
inline constexpr const char* kSettingsRecordName = "corvane-settings.txt";

enum class DirectoryKind {
  kAbsent,  // nothing at the path
  kEmpty,   // nothing but lock and info-log files, or what a creation cut
            // short before CURRENT leaves (IDENTITY, the first MANIFEST)
  kStore,   // a directory with RocksDB's CURRENT file
  kDamaged, // database files (tables, logs, MANIFEST, ...) but no CURRENT
  kForeign, // a directory holding other files
};

// Classifies `path` by listing it; changes nothing. Returns IOError when
// the path cannot be listed (for example a plain file, or no permission).
rocksdb::Status InspectDirectory(const std::string& path, DirectoryKind* kind);

// Creates the directory `path` and any of its parents that are missing,
// as `mkdir -p` does; an existing directory is left as it is. Returns
// IOError naming the path and the reason when one cannot be made (a parent
// that is a file, no permission).
rocksdb::Status CreateStoreDirectory(const std::string& path);

// The status Open returns for a directory it will not open: `kind` is
// kDamaged or kForeign, or kAbsent/kEmpty when creating is not allowed.
rocksdb::Status RefusedDirectory(const std::string& path, DirectoryKind kind);

// Removes RocksDB's write-ahead log files from the directory `path` of a
// closed store. Only for a store whose every write is in table files:
// they hold nothing else then. Files that cannot be removed stay.
void RemoveLogFiles(const std::string& path);

// Creates a new empty directory for a follower's own files under the
// system's temporary directory ($TMPDIR, else /tmp) and puts its path in
// *path. IOError when it cannot be made.
rocksdb::Status MakeScratchDirectory(std::string* path);

// Removes the directory `path` and everything in it; errors are ignored.
void RemoveScratchDirectory(const std::string& path);

// An exclusive lock on the store directory, held from before RocksDB opens
// the database until after it is closed, so that an open refused because
// the store is in use changes no file of the store (RocksDB renames its
// info LOG before it takes its own lock). Taken through RocksDB's Env:
// an fcntl lock on kLockFileName plus a registry of the files this
// process holds, so a second open in the same process is refused too.
class DirectoryLock {
 public:
  // Creates kLockFileName in the existing directory `path` if missing and
  // locks it, without waiting. Returns IOError "store is in use by another
  // process" (or "... by another store of this process") naming the lock
  // file when it is held, IOError naming it when it cannot be created.
  static rocksdb::Status Acquire(const std::string& path,
                                 std::unique_ptr<DirectoryLock>* out);
  ~DirectoryLock();
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;

 private:
  explicit DirectoryLock(rocksdb::FileLock* lock) : lock_(lock) {}
  rocksdb::FileLock* lock_;
};

}  // namespace corvane::internal

#endif  // CORVANE_STORE_STORE_DIRECTORY_H_
