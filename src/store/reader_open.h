// Copyright (c) corvane developers.
//
// A reader's open beside a live writer.
//
// A read-only or follower open reads the MANIFEST, then opens every table
// file it names and replays the write-ahead logs it finds. The writer's
// flushes and compactions append their edit to the MANIFEST first and
// delete the files it replaces after, so an open that read the MANIFEST
// before such an edit can find a table file gone: RocksDB reports it as
// Corruption ("Can't access <file>.sst ...") or as an IOError naming the
// file, although the store is whole. A log deleted after a flush is worse:
// the open succeeds without the writes of the families whose MANIFEST state
// it read from before the flush, a view in which the families disagree. An
// open that finds a file missing while the MANIFEST changed under it, or
// during which a log it may have needed was deleted, raced the writer and
// is made again; a file missing from a MANIFEST that did not change is
// missing for good, and its status is returned as it is.

#ifndef CORVANE_STORE_READER_OPEN_H_
#define CORVANE_STORE_READER_OPEN_H_

#include <string>
#include <vector>

#include "rocksdb/status.h"

namespace corvane::internal {

// How many times a reader's open is tried while each attempt races the
// writer: one lost race in ten is what a writer compacting without pause
// gives, so the last attempt fails about once in 10^10 opens.
inline constexpr int kReaderOpenAttempts = 10;

// Where the MANIFEST of the store in `path` stands: the name CURRENT
// gives and that file's size. Any edit the writer makes changes it. Empty
// when CURRENT or the MANIFEST cannot be read.
std::string ManifestPosition(const std::string& path);

// The paths of the write-ahead logs of the store in `path`, sorted.
std::vector<std::string> LogFiles(const std::string& path);

// The first of `logs` (a LogFiles result) that no longer exists; empty
// when all do.
std::string RemovedLog(const std::vector<std::string>& logs);

// The path of the table file or log of the store in `path` whose absence
// `s` reports ("No such file or directory"); empty when `s` reports none.
std::string MissingDatabaseFile(const rocksdb::Status& s,
                                const std::string& path);

// IOError naming `file` (a table file or log), which the writer removed
// during the last attempt of a reader's open: the store is whole, and a
// later open succeeds.
rocksdb::Status RacedWriter(const std::string& file);

}  // namespace corvane::internal

#endif  // CORVANE_STORE_READER_OPEN_H_
