// Copyright (c) corvane developers.

#ifndef CORVANE_INTERNAL_SNAPSHOT_H_
#define CORVANE_INTERNAL_SNAPSHOT_H_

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

}  // namespace corvane::internal

#endif  // CORVANE_INTERNAL_SNAPSHOT_H_
