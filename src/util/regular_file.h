// Copyright (c) corvane developers.
//
// ReadRegularFile: the whole of a small file that corvane keeps beside
// RocksDB's, read only when it is what corvane writes there, a regular
// file. Anything else placed under the name (a symbolic link, a FIFO, a
// device, a directory) is refused without being read, so it can neither
// block the caller nor flood its memory. Any thread.

#ifndef CORVANE_UTIL_REGULAR_FILE_H_
#define CORVANE_UTIL_REGULAR_FILE_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "rocksdb/status.h"

namespace corvane::internal {

// Reads `file` into *text when it is a regular file of at most `limit`
// bytes; `what` names it in errors ("settings record"). A link is not
// followed, and a FIFO or device is never opened for reading. Costs one
// lstat, one open and fstat, and reads of up to `limit` + 1 bytes.
//
// Returns OK; NotFound when nothing has the name; Corruption "<what> is a
// FIFO, not a regular file ..." (or a symbolic link, a directory, a
// socket, a device) and "<what> is damaged: longer than <limit> bytes";
// IOError with the system's words for any other failure.
rocksdb::Status ReadRegularFile(const std::string& file, std::string_view what,
                                size_t limit, std::string* text);

}  // namespace corvane::internal

#endif  // CORVANE_UTIL_REGULAR_FILE_H_
