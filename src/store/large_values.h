// Copyright (c) corvane developers.
//
// LargeValues: how a put stores a value of at least
// Options::large_value_threshold_bytes without passing it through a
// WriteBatch and the memtable (each a full copy of the value): the value
// record goes into its own table file (format/value_table.h), which the
// values family ingests, under the new object's id; the object's small
// records (key, content-hash entry, count, metadata, LRU entry) then
// commit in the put's one WriteBatch as for any value.
//
// Crash safety. Until that batch commits, no record names the ingested
// value. Before the table file is written, a marker naming the object id is
// created (and synced) in <store>/corvane-large-values/; it is removed
// once the put has ended: the batch committed, or the value record was
// deleted again (a failed put, or one that found the content stored by
// another put meanwhile). A crash in between leaves the marker. The next
// writable open (Recover) looks at each marker: when the object has its
// metadata the put committed and only the marker goes; otherwise the
// value record (if it was ingested) is deleted, then the marker. A crash
// therefore never leaves a value that no record names beyond the next
// open, and never takes one that a committed put uses. Check takes a value
// record named by a marker or by a put still running in this process for
// a put in progress, not for a fault.
//
// Thread safety: every call may run on any thread, concurrently.

#ifndef CORVANE_STORE_LARGE_VALUES_H_
#define CORVANE_STORE_LARGE_VALUES_H_

#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "rocksdb/status.h"

namespace corvane::internal {

class StoreContext;

// The directory of the markers and table files, beside RocksDB's files.
inline constexpr const char* kLargeValuesDirectory = "corvane-large-values";

class LargeValues {
 public:
  // `store_path` is the store's directory; set once at open, before any
  // other call.
  void SetStorePath(const std::string& store_path);

  // True when a put of a value of `value_bytes` takes this path, with
  // Options::large_value_threshold_bytes at `threshold_bytes`.
  static bool Applies(uint64_t threshold_bytes, uint64_t value_bytes);

  // Ingests `value` as the value record of the new object `id`: marker,
  // table file, IngestExternalFile (the file is moved into the database).
  // On failure nothing of it is left: no record, no file, no marker
  // (unless removing them failed too, which Recover mends). Errors: the
  // IOError of writing the file ("No space left on device" on a full
  // disk), or of the ingestion.
  rocksdb::Status Ingest(const StoreContext& ctx, const std::string& id,
                         std::string_view value);

  // Ends the put that ingested `id`, after its transaction: keeps the
  // value when the object's metadata exists (the put committed),
  // otherwise deletes the value record; then removes the marker. When the
  // delete fails the marker stays for Recover.
  void Finish(const StoreContext& ctx, const std::string& id);

  // Ends the puts that a crash cut short (see above); a writable open
  // calls it before the store is used. Errors: those of reading the
  // metadata, of the deletes, of removing the files.
  rocksdb::Status Recover(const StoreContext& ctx);

  // Holds off the start and end of every put in progress while held: a
  // scan takes its snapshot and PendingIds under it, so that each value
  // record it sees without its object's other records belongs to a put
  // PendingIds names.
  std::unique_lock<std::mutex> Freeze() const {
    return std::unique_lock<std::mutex>(mutex_);
  }
  // The ids of the puts in progress: those of this process (call with
  // Freeze held), then with the markers on disk added (AddMarkedIds).
  std::set<std::string> RunningIds() const { return running_; }
  void AddMarkedIds(std::set<std::string>* ids) const;

 private:
  std::string MarkerPath(const std::string& id) const;
  std::string TablePath(const std::string& id) const;
  // Creates the directory (once) and the marker, both synced.
  rocksdb::Status CreateMarker(const std::string& id);
  void End(const std::string& id);

  std::string directory_;
  mutable std::mutex mutex_;
  std::set<std::string> running_;  // guarded by mutex_
};

}  // namespace corvane::internal

#endif  // CORVANE_STORE_LARGE_VALUES_H_
