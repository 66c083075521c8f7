// Copyright (c) corvane developers.
//
// SyncDirectory: makes the names created, renamed or removed in a
// directory durable, as a sync of a file makes its bytes durable.

#ifndef CORVANE_UTIL_SYNC_DIRECTORY_H_
#define CORVANE_UTIL_SYNC_DIRECTORY_H_

#include <string>

#include "rocksdb/file_system.h"

namespace corvane::internal {

// Opens the directory `path` through `fs`, syncs it and closes it. Returns
// the IOError of whichever step failed. Costs one open and one fsync. Any
// thread.
rocksdb::IOStatus SyncDirectory(rocksdb::FileSystem* fs, const std::string& path);

}  // namespace corvane::internal

#endif  // CORVANE_UTIL_SYNC_DIRECTORY_H_
