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
// once the put has ended durably: the batch committed and the write-ahead
// log holding it was synced (so a large put is durable when it returns),
// or the value record was deleted again (a put that found the content
// stored by another put meanwhile). A crash or power loss in between
// leaves the marker, as does a failed ingestion, whose MANIFEST record may
// reach the disk although the ingestion failed (the database's
// IngestionGuard keeps the file that record names). The next writable open
// (Recover) looks at each marker: when the object has its metadata the put
// committed and only the marker goes; otherwise the value record (if it
// was ingested) is deleted, then the marker. A crash therefore never
// leaves a value that no record names beyond the next open, and never
// takes one that a committed put uses. Check takes a value record named by
// a marker or by a put still running in this process for a put in
// progress, not for a fault.
//
// Thread safety: every call may run on any thread, concurrently.

#ifndef CORVANE_STORE_LARGE_VALUES_H_
#define CORVANE_STORE_LARGE_VALUES_H_

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "rocksdb/env.h"
#include "rocksdb/file_system.h"
#include "rocksdb/status.h"

namespace corvane::internal {

class IngestionGuard;
class StoreContext;

// The directory of the markers and table files, beside RocksDB's files.
inline constexpr const char* kLargeValuesDirectory = "corvane-large-values";

class LargeValues {
 public:
  LargeValues();
  ~LargeValues();

  // `store_path` is the store's directory; set once at open, before any
  // other call.
  void SetStorePath(const std::string& store_path);

  // The environment a writable store opens its database with: the default
  // one with the store's IngestionGuard as its file system. Made at the
  // first call; lives as long as this object.
  rocksdb::Env* DatabaseEnv();

  // True when a put of a value of `value_bytes` takes this path, with
  // Options::large_value_threshold_bytes at `threshold_bytes`.
  static bool Applies(uint64_t threshold_bytes, uint64_t value_bytes);

  // Ingests `value` as the value record of the new object `id`: marker,
  // table file, IngestExternalFile (the file is moved into the database).
  // When writing the table file fails, nothing of it is left: no file, no
  // marker. When the ingestion fails, its marker stays for Recover (the
  // MANIFEST record may have reached the disk). Errors: the IOError of
  // writing the file ("No space left on device" on a full disk), or of the
  // ingestion.
  rocksdb::Status Ingest(const StoreContext& ctx, const std::string& id,
                         std::string_view value);

  // Ends the put that ingested `id`, after its transaction: when the
  // object's metadata exists (the put committed), keeps the value and
  // syncs the write-ahead log (unless Options::sync_writes synced the
  // commit already), so that the commit is durable before the marker goes; otherwise deletes the value record. Then removes the
  // marker. When the sync or the delete fails the marker stays for
  // Recover.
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

  // Writes a marker for every marker on disk into the large-values
  // directory of the store copy in `store_path` (a backup), synced, so
  // that the copy's Recover ends the puts that were in progress. Call with
  // Freeze held, after the copy's database files were taken. IOError naming
  // the file that cannot be written.
  rocksdb::Status CopyMarkers(const std::string& store_path) const;

 private:
  std::string MarkerPath(const std::string& id) const;
  std::string TablePath(const std::string& id) const;
  // Creates the directory (once) and the marker, both synced.
  rocksdb::Status CreateMarker(const std::string& id);
  // Deletes the file `path`; RemoveFile ignores a failure.
  rocksdb::Status DeleteFile(const std::string& path) const;
  void RemoveFile(const std::string& path) const;
  // Names in the directory; empty when it does not exist.
  std::vector<std::string> List() const;
  void End(const std::string& id);
  // Forgets `id` as a put of this process, leaving its marker for Recover.
  void Abandon(const std::string& id);

  // Every file of this directory is made, synced, listed and deleted
  // through fs_, the file system beneath the database.
  const std::shared_ptr<rocksdb::FileSystem> fs_;
  std::string store_path_;
  std::string directory_;
  std::shared_ptr<IngestionGuard> guard_;
  std::unique_ptr<rocksdb::Env> env_;
  mutable std::mutex mutex_;
  std::set<std::string> running_;  // guarded by mutex_
};

}  // namespace corvane::internal

#endif  // CORVANE_STORE_LARGE_VALUES_H_
