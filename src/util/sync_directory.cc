// Copyright (c) corvane developers.

#include "util/sync_directory.h"

#include <memory>

namespace corvane::internal {

// Each step runs only if the one before it succeeded; after a failed Fsync, Close is skipped and
// the unique_ptr destroys the directory object.
rocksdb::IOStatus SyncDirectory(rocksdb::FileSystem* fs, const std::string& path) {
  const rocksdb::IOOptions io;
  std::unique_ptr<rocksdb::FSDirectory> directory;
  rocksdb::IOStatus s = fs->NewDirectory(path, io, &directory, nullptr);
  if (s.ok()) s = directory->Fsync(io, nullptr);
  if (s.ok()) s = directory->Close(io, nullptr);
  return s;
}

}  // namespace corvane::internal
