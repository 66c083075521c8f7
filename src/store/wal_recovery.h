// Copyright (c) corvane developers.
//
// What the write-ahead log recovery at open drops, seen and kept.
//
// RocksDB reports a damaged log record only as a line in its info LOG
// ("<file>: dropping <n> bytes; <reason>"), and its open status names
// neither the file nor the bytes. After a failed open, Open reads those
// lines back from the LOG, so that it can name the damaged file and
// record what a later recovery dropped in kRecoveryRecordName beside the
// store, where Check reads it back.

#ifndef CORVANE_STORE_WAL_RECOVERY_H_
#define CORVANE_STORE_WAL_RECOVERY_H_

#include <cstddef>
#include <string>
#include <vector>

#include "rocksdb/status.h"

namespace corvane::internal {

// The lines in which the last open of the store in `path` reported
// dropping bytes of a log, as "<file>: dropping <n> bytes; <reason>", in
// order; empty when there are none or the info LOG cannot be read.
std::vector<std::string> ReadLogDrops(const std::string& path);

// Appends `drops`, each line stamped with the time, to the recovery record
// of the store in `path`, and syncs it and the directory that names it.
rocksdb::Status RecordRecoveryDrops(const std::string& path,
                                    const std::vector<std::string>& drops);

// The recovery record holds a line for each stretch of log a recovery
// dropped: a few per crash. A longer record is refused as damaged.
inline constexpr size_t kMaxRecoveryRecordBytes = 1 << 20;

// Reads the recovery record of the store in `path` into *lines (empty
// when there is none). Only a regular file is read (util/regular_file.h):
// anything else under its name, or a record over kMaxRecoveryRecordBytes,
// is Corruption; a failed read is IOError.
rocksdb::Status ReadRecoveryDrops(const std::string& path,
                                  std::vector<std::string>* lines);

}  // namespace corvane::internal

#endif  // CORVANE_STORE_WAL_RECOVERY_H_
