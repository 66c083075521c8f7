// Copyright (c) corvane developers.
//
// SpaceUsage: what the store's values take, logically and once stored,
// and on disk, from Store::GetSpaceUsage.

#ifndef CORVANE_SPACE_USAGE_H_
#define CORVANE_SPACE_USAGE_H_

#include <cstdint>

namespace corvane {

struct SpaceUsage {
  // The bytes the keys' values would take if every key held its own copy:
  // the sum over objects of reference count times size_bytes. This is the
  // sum over live keys of their object's size, since an object's count is
  // the number of keys that map to it (every change of a key changes the
  // count in the same transaction; Check reports any difference).
  uint64_t logical_bytes = 0;
  // The value bytes stored, each distinct value once: the sum of
  // size_bytes over every object, orphans and expired objects included
  // (before compression).
  uint64_t stored_bytes = 0;
  // logical_bytes - stored_bytes, or 0 when orphans make the stored bytes
  // the larger.
  uint64_t bytes_saved = 0;
  // logical_bytes / stored_bytes: the byte deduplication ratio; 0.0 when
  // nothing is stored.
  double dedup_ratio = 0.0;
  // Entries in the key family; of them, keys whose object exists (the sum
  // of the reference counts) and dangling keys, whose object maintenance
  // removed (Sweep, Prune, EvictLRU; RemoveDanglingKeys removes them).
  uint64_t total_keys = 0;
  uint64_t live_keys = 0;
  uint64_t dangling_keys = 0;
  // Objects with a well-formed reference count; of them, orphaned objects
  // (count 0, left for Sweep).
  uint64_t objects = 0;
  uint64_t orphaned_objects = 0;
  // Bytes on disk, as Store::GetDiskUsage gives them: live table files
  // (compressed) and write-ahead log files.
  uint64_t table_bytes = 0;
  uint64_t wal_bytes = 0;

  uint64_t disk_bytes() const { return table_bytes + wal_bytes; }
};

}  // namespace corvane

#endif  // CORVANE_SPACE_USAGE_H_
