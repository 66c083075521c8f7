// Copyright (c) corvane developers.
//
// The one way the store scans a family: over a snapshot held for the
// whole scan, in key order, ending with the iterator's status. Counting,
// listing, GetHealth, RecountTotalBytes, Check and the scans of Sweep and
// Prune all go through it, so that every one of them reports a read error
// instead of taking the records read before it for the whole family.

#ifndef CORVANE_UTIL_SCAN_H_
#define CORVANE_UTIL_SCAN_H_

#include <memory>
#include <utility>

#include "rocksdb/db.h"

namespace corvane::internal {

// A snapshot held for the life of one scan and released on every path,
// with read options that carry it.
class ScopedSnapshot {
 public:
  explicit ScopedSnapshot(rocksdb::DB* db)
      : db_(db), snapshot_(db->GetSnapshot()) {
    read_options_.snapshot = snapshot_;
  }
  ~ScopedSnapshot() { db_->ReleaseSnapshot(snapshot_); }
  ScopedSnapshot(const ScopedSnapshot&) = delete;
  ScopedSnapshot& operator=(const ScopedSnapshot&) = delete;

  const rocksdb::ReadOptions& read_options() const { return read_options_; }

 private:
  rocksdb::DB* const db_;
  const rocksdb::Snapshot* const snapshot_;
  rocksdb::ReadOptions read_options_;
};

// Calls visit(iterator) for each record of `family` read with
// `read_options`, in key order, from `start` (the first record when
// empty), while visit returns true. Returns the iterator's status: OK
// when the family was read to its end or visit stopped the scan, else the
// read error that ended it (the records visited before it stay visited).
template <typename Visit>
rocksdb::Status ScanFamily(rocksdb::DB* db,
                           const rocksdb::ReadOptions& read_options,
                           rocksdb::ColumnFamilyHandle* family,
                           const rocksdb::Slice& start, Visit&& visit) {
  std::unique_ptr<rocksdb::Iterator> it(db->NewIterator(read_options, family));
  if (start.empty()) {
    it->SeekToFirst();
  } else {
    it->Seek(start);
  }
  for (; it->Valid(); it->Next()) {
    if (!visit(*it)) break;
  }
  return it->status();
}

template <typename Visit>
rocksdb::Status ScanFamily(rocksdb::DB* db,
                           const rocksdb::ReadOptions& read_options,
                           rocksdb::ColumnFamilyHandle* family,
                           Visit&& visit) {
  return ScanFamily(db, read_options, family, rocksdb::Slice(),
                    std::forward<Visit>(visit));
}

}  // namespace corvane::internal

#endif  // CORVANE_UTIL_SCAN_H_
