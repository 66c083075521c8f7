// Copyright (c) corvane developers.
//
// BackupStaging: where Store::Backup builds a backup before it is given
// its name. The backup is made in a new hidden directory beside the
// destination (so on the same file system) and renamed to the
// destination only once it is complete and synced, so that the
// destination either does not change or holds a whole backup; a failed
// backup leaves nothing behind.

#ifndef CORVANE_STORE_BACKUP_STAGING_H_
#define CORVANE_STORE_BACKUP_STAGING_H_

#include <string>

#include "rocksdb/status.h"

namespace corvane::internal {

class BackupStaging {
 public:
  BackupStaging() = default;
  // Removes the staging directory and what is left in it (nothing once
  // Publish succeeded).
  ~BackupStaging();
  BackupStaging(const BackupStaging&) = delete;
  BackupStaging& operator=(const BackupStaging&) = delete;

  // Checks the destination `destination` of a backup of the store in
  // `store_path` and makes the staging directory beside it (creating the
  // destination's missing parents). Returns InvalidArgument naming the
  // destination when it is empty text, holds a NUL byte, exists and is
  // not a directory (a symbolic link included), is a directory that is not
  // empty, or lies in the store's directory; IOError when a directory
  // cannot be made.
  rocksdb::Status Begin(const std::string& store_path,
                        const std::string& destination);

  // The directory the backup's files go into; absent until a checkpoint
  // creates it.
  const std::string& store_path() const { return store_path_; }

  // Syncs the backup's directory, renames it to the destination (which
  // may be an empty directory, replaced) and syncs the destination's
  // parent. IOError naming the destination when the rename fails (a file
  // was put into the destination meanwhile).
  rocksdb::Status Publish();

 private:
  std::string destination_;
  std::string staging_;
  std::string store_path_;
};

}  // namespace corvane::internal

#endif  // CORVANE_STORE_BACKUP_STAGING_H_
