// Copyright (c) corvane developers.

#include "store/large_values.h"

#include <vector>

#include "format/value_table.h"
#include "rocksdb/db.h"
#include "store/context.h"
#include "store/ingestion_guard.h"
#include "util/hex.h"
#include "util/object_id.h"
#include "util/sync_directory.h"

namespace corvane::internal {

namespace {

// Stores large values through table files that the database ingests, with a marker file recording
// each put until its outcome is settled. Ingest makes the marker, writes the table and ingests it;
// the put then runs its transaction, and Finish looks for the object's metadata to decide whether
// the value stays. End deletes the marker and forgets the id, while Abandon only forgets the id.
// Recover applies the same metadata test to markers left by an earlier run. SetStorePath must come
// first, since the paths used here build on its directory.
constexpr std::string_view kMarkerSuffix = ".pending";
constexpr std::string_view kTableSuffix = ".sst";

// The id that a file name's hex stem spells, or "" when it spells none.
std::string IdOf(std::string_view stem) {
  // Two hex digits spell one byte. Checking the length first also keeps stem[i + 1] in range
  // below.
  if (stem.size() != 2 * kObjectIdBytes) return "";
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    // Only lowercase letters count as digits; a name with uppercase ones spells no id and is
    // passed over by the callers.
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string id;
  for (size_t i = 0; i < stem.size(); i += 2) {
    const int high = nibble(stem[i]);
    const int low = nibble(stem[i + 1]);
    if (high < 0 || low < 0) return "";
    // For "4f" the nibbles are 4 and 15, and 4 << 4 | 15 gives 79, the byte 0x4f.
    id.push_back(static_cast<char>(high << 4 | low));
  }
  return id;
}

bool EndsWith(std::string_view name, std::string_view suffix) {
  // The length test has to come first: for a shorter name the subtraction would wrap around and
  // substr would throw.
  return name.size() >= suffix.size() &&
         name.substr(name.size() - suffix.size()) == suffix;
}

}  // namespace

LargeValues::LargeValues() : fs_(BaseFileSystem()) {}
LargeValues::~LargeValues() = default;

void LargeValues::SetStorePath(const std::string& store_path) {
  store_path_ = store_path;
  directory_ = store_path + "/" + kLargeValuesDirectory;
}

rocksdb::Env* LargeValues::DatabaseEnv() {
  if (env_ == nullptr) {
    // The guard is built over directory_, so the store path must be set by now. Ingest later
    // releases its table through this same guard.
    guard_ = std::make_shared<IngestionGuard>(fs_, directory_);
    env_ = rocksdb::NewCompositeEnv(guard_);
  }
  return env_.get();
}

bool LargeValues::Applies(uint64_t threshold_bytes, uint64_t value_bytes) {
  // A threshold of 0 turns this path off. With a threshold of 1000, a value of 999 bytes takes the
  // ordinary path and one of 1000 bytes this one.
  return threshold_bytes != 0 && value_bytes >= threshold_bytes &&
         value_bytes <= kMaxValueTableValueBytes;
}

std::string LargeValues::MarkerPath(const std::string& id) const {
  return directory_ + "/" + HexOf(id) + std::string(kMarkerSuffix);
}

std::string LargeValues::TablePath(const std::string& id) const {
  return directory_ + "/" + HexOf(id) + std::string(kTableSuffix);
}

rocksdb::Status LargeValues::CreateMarker(const std::string& id) {
  const rocksdb::IOOptions io;
  rocksdb::IOStatus s = fs_->FileExists(directory_, io, nullptr);
  if (s.IsNotFound()) {
    // The directory's own name must be on disk before a marker in it.
    s = fs_->CreateDirIfMissing(directory_, io, nullptr);
    if (s.ok()) s = SyncDirectory(fs_.get(), store_path_);
  }
  if (!s.ok()) return s;
  const std::string marker = MarkerPath(id);
  // Refusing an existing marker also protects it from the cleanup below, which deletes the marker
  // of this id when a step fails.
  if (fs_->FileExists(marker, io, nullptr).ok()) {
    return rocksdb::Status::IOError(marker, "marker exists");
  }
  std::unique_ptr<rocksdb::FSWritableFile> file;
  s = fs_->NewWritableFile(marker, rocksdb::FileOptions(), &file, nullptr);
  if (!s.ok()) return s;
  // The file stays empty, as its name alone carries the id. It is closed even when the sync fails,
  // and the earlier error is the one reported.
  s = file->Fsync(io, nullptr);
  rocksdb::IOStatus closed = file->Close(io, nullptr);
  if (s.ok()) s = closed;
  // The marker's name must be on disk before the value can be.
  if (s.ok()) s = SyncDirectory(fs_.get(), directory_);
  if (!s.ok()) fs_->DeleteFile(marker, io, nullptr).PermitUncheckedError();
  return s;
}

rocksdb::Status LargeValues::Ingest(const StoreContext& ctx,
                                    const std::string& id,
                                    std::string_view value) {
  {
    // The lock covers both the marker and the entry in running_, so a holder of Freeze does not
    // find one without the other. It is released before the table is written, so a long write does
    // not hold up other puts.
    std::lock_guard<std::mutex> lock(mutex_);
    rocksdb::Status s = CreateMarker(id);
    if (!s.ok()) return s;
    running_.insert(id);
  }
  const std::string table = TablePath(id);
  rocksdb::Status s = WriteValueTable(fs_.get(), table, id, value);
  if (!s.ok()) {
    RemoveFile(table);
    // No ingestion was tried, so the database cannot name this file and the marker can go too.
    // After a failed ingestion that is not certain, hence Abandon there.
    End(id);
    return s;
  }
  rocksdb::IngestExternalFileOptions ingest;
  ingest.move_files = true;
  s = ctx.db->IngestExternalFile(ctx.families.object_store, {table}, ingest);
  if (guard_ != nullptr) guard_->Release(table);
  // A moved file is linked into the database and its name here removed;
  // after a failure, or a copy, it may remain.
  RemoveFile(table);
  // On success the marker and the running id both stay: the caller must still run its transaction
  // and then call Finish.
  if (!s.ok()) Abandon(id);
  return s;
}

void LargeValues::Finish(const StoreContext& ctx, const std::string& id) {
  rocksdb::PinnableSlice meta;
  // The metadata commits in the put's batch, so its absence shows that the put did not commit. Any
  // other read error matches neither branch and leads to Abandon, which keeps the value, since a
  // committed put may be using it.
  rocksdb::Status s =
      ctx.db->Get(rocksdb::ReadOptions(), ctx.families.object_meta, id, &meta);
  if (s.IsNotFound()) {
    rocksdb::WriteOptions sync;
    // The delete must be on disk before the marker goes; otherwise a power loss could bring the
    // value back with no marker to point at it.
    sync.sync = true;
    s = ctx.db->Delete(sync, ctx.families.object_store, id);
  } else if (s.ok() && !ctx.options.sync_writes) {
    // The commit is in the log, maybe only in memory: the marker goes
    // once a power loss can no longer take the commit from the value.
    // With sync_writes the commit returned only once the log was synced.
    s = ctx.db->SyncWAL();
  }
  if (s.ok()) {
    End(id);
  } else {
    Abandon(id);
  }
}

void LargeValues::End(const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A failure to delete the marker is ignored: the next Recover meets it and settles it by the
  // same metadata test.
  RemoveFile(MarkerPath(id));
  running_.erase(id);
}

void LargeValues::Abandon(const std::string& id) {
  // Recover ends it at the next open.
  std::lock_guard<std::mutex> lock(mutex_);
  running_.erase(id);
}

rocksdb::Status LargeValues::DeleteFile(const std::string& path) const {
  return fs_->DeleteFile(path, rocksdb::IOOptions(), nullptr);
}

void LargeValues::RemoveFile(const std::string& path) const {
  DeleteFile(path).PermitUncheckedError();
}

std::vector<std::string> LargeValues::List() const {
  std::vector<std::string> names;
  fs_->GetChildren(directory_, rocksdb::IOOptions(), &names, nullptr)
      .PermitUncheckedError();
  return names;
}

rocksdb::Status LargeValues::Recover(const StoreContext& ctx) {
  for (const std::string& name : List()) {
    const std::string path = directory_ + "/" + name;
    if (EndsWith(name, kTableSuffix)) {
      // Written before its ingestion ended: never part of the database.
      rocksdb::Status s = DeleteFile(path);
      if (!s.ok()) return s;
      continue;
    }
    if (!EndsWith(name, kMarkerSuffix)) continue;
    const std::string id =
        IdOf(std::string_view(name).substr(0, name.size() - kMarkerSuffix.size()));
    if (id.empty()) continue;
    rocksdb::PinnableSlice meta;
    rocksdb::Status s = ctx.db->Get(rocksdb::ReadOptions(),
                                    ctx.families.object_meta, id, &meta);
    // The value may never have been ingested; deleting an absent key is no error in RocksDB, so
    // both cases are handled alike.
    if (s.IsNotFound()) {
      rocksdb::WriteOptions sync;
      sync.sync = true;
      s = ctx.db->Delete(sync, ctx.families.object_store, id);
    }
    // Returning here leaves the marker in place, so the next open tries this id again.
    if (!s.ok()) return s;
    s = DeleteFile(path);
    if (!s.ok()) return s;
  }
  return rocksdb::Status::OK();
}

// Also finds abandoned puts, whose ids have left running_ while their markers remain.
void LargeValues::AddMarkedIds(std::set<std::string>* ids) const {
  for (const std::string& name : List()) {
    if (!EndsWith(name, kMarkerSuffix)) continue;
    const std::string id =
        IdOf(std::string_view(name).substr(0, name.size() - kMarkerSuffix.size()));
    if (!id.empty()) ids->insert(id);
  }
}

rocksdb::Status LargeValues::CopyMarkers(const std::string& store_path) const {
  const std::string copy = store_path + "/" + kLargeValuesDirectory;
  const rocksdb::IOOptions io;
  bool made = false;
  for (const std::string& name : List()) {
    if (!EndsWith(name, kMarkerSuffix)) continue;
    rocksdb::IOStatus s;
    // The directory is made at the first marker, so a copy taken with no puts in progress gets
    // none.
    if (!made) s = fs_->CreateDirIfMissing(copy, io, nullptr);
    made = true;
    if (s.ok()) {
      s = rocksdb::WriteStringToFile(fs_.get(), "", copy + "/" + name,
                                     /*should_sync=*/true);
    }
    if (!s.ok()) return s;
  }
  if (!made) return rocksdb::Status::OK();
  // The markers' names are synced first, then the store directory that names the new directory;
  // both are needed for the markers to survive a power loss.
  rocksdb::IOStatus s = SyncDirectory(fs_.get(), copy);
  if (s.ok()) s = SyncDirectory(fs_.get(), store_path);
  return s;
}

}  // namespace corvane::internal
