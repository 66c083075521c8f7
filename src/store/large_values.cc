// Copyright (c) corvane developers.

#include "store/large_values.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "format/value_table.h"
#include "rocksdb/db.h"
#include "store/context.h"
#include "store/ingestion_guard.h"
#include "util/hex.h"
#include "util/object_id.h"

namespace corvane::internal {

namespace {

constexpr std::string_view kMarkerSuffix = ".pending";
constexpr std::string_view kTableSuffix = ".sst";

// The id that a file name's hex stem spells, or "" when it spells none.
std::string IdOf(std::string_view stem) {
  if (stem.size() != 2 * kObjectIdBytes) return "";
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string id;
  for (size_t i = 0; i < stem.size(); i += 2) {
    const int high = nibble(stem[i]);
    const int low = nibble(stem[i + 1]);
    if (high < 0 || low < 0) return "";
    id.push_back(static_cast<char>(high << 4 | low));
  }
  return id;
}

rocksdb::Status Errno(const std::string& path) {
  return rocksdb::Status::IOError(path, std::strerror(errno));
}

rocksdb::Status SyncPath(const std::string& path, int flags) {
  const int fd = open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return Errno(path);
  const bool synced = fsync(fd) == 0;
  rocksdb::Status s = synced ? rocksdb::Status::OK() : Errno(path);
  close(fd);
  return s;
}

bool EndsWith(std::string_view name, std::string_view suffix) {
  return name.size() >= suffix.size() &&
         name.substr(name.size() - suffix.size()) == suffix;
}

// Names in `directory`; empty when it does not exist.
std::vector<std::string> List(const std::string& directory) {
  std::vector<std::string> names;
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) return names;
  while (dirent* entry = readdir(dir)) names.emplace_back(entry->d_name);
  closedir(dir);
  return names;
}

}  // namespace

LargeValues::LargeValues() = default;
LargeValues::~LargeValues() = default;

void LargeValues::SetStorePath(const std::string& store_path) {
  directory_ = store_path + "/" + kLargeValuesDirectory;
}

rocksdb::Env* LargeValues::DatabaseEnv() {
  if (env_ == nullptr) {
    guard_ = std::make_shared<IngestionGuard>(BaseFileSystem(), directory_);
    env_ = rocksdb::NewCompositeEnv(guard_);
  }
  return env_.get();
}

bool LargeValues::Applies(uint64_t threshold_bytes, uint64_t value_bytes) {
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
  if (mkdir(directory_.c_str(), 0755) != 0 && errno != EEXIST) {
    return Errno(directory_);
  }
  const std::string marker = MarkerPath(id);
  const int fd =
      open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return Errno(marker);
  const bool synced = fsync(fd) == 0;
  rocksdb::Status s = synced ? rocksdb::Status::OK() : Errno(marker);
  close(fd);
  // The marker's name must be on disk before the value can be.
  if (s.ok()) s = SyncPath(directory_, O_RDONLY | O_DIRECTORY);
  if (!s.ok()) unlink(marker.c_str());
  return s;
}

rocksdb::Status LargeValues::Ingest(const StoreContext& ctx,
                                    const std::string& id,
                                    std::string_view value) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    rocksdb::Status s = CreateMarker(id);
    if (!s.ok()) return s;
    running_.insert(id);
  }
  const std::string table = TablePath(id);
  rocksdb::Status s = WriteValueTable(table, id, value);
  if (!s.ok()) {
    unlink(table.c_str());
    End(id);
    return s;
  }
  rocksdb::IngestExternalFileOptions ingest;
  ingest.move_files = true;
  s = ctx.db->IngestExternalFile(ctx.families.object_store, {table}, ingest);
  if (guard_ != nullptr) guard_->Release(table);
  // A moved file is linked into the database and its name here removed;
  // after a failure, or a copy, it may remain.
  unlink(table.c_str());
  if (!s.ok()) Abandon(id);
  return s;
}

void LargeValues::Finish(const StoreContext& ctx, const std::string& id) {
  rocksdb::PinnableSlice meta;
  rocksdb::Status s =
      ctx.db->Get(rocksdb::ReadOptions(), ctx.families.object_meta, id, &meta);
  if (s.IsNotFound()) {
    rocksdb::WriteOptions sync;
    sync.sync = true;
    s = ctx.db->Delete(sync, ctx.families.object_store, id);
  } else if (s.ok()) {
    // The commit is in the log, maybe only in memory: the marker goes
    // once a power loss can no longer take the commit from the value.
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
  unlink(MarkerPath(id).c_str());
  running_.erase(id);
}

void LargeValues::Abandon(const std::string& id) {
  // Recover ends it at the next open.
  std::lock_guard<std::mutex> lock(mutex_);
  running_.erase(id);
}

rocksdb::Status LargeValues::Recover(const StoreContext& ctx) {
  for (const std::string& name : List(directory_)) {
    const std::string path = directory_ + "/" + name;
    if (EndsWith(name, kTableSuffix)) {
      // Written before its ingestion ended: never part of the database.
      if (unlink(path.c_str()) != 0) return Errno(path);
      continue;
    }
    if (!EndsWith(name, kMarkerSuffix)) continue;
    const std::string id =
        IdOf(std::string_view(name).substr(0, name.size() - kMarkerSuffix.size()));
    if (id.empty()) continue;
    rocksdb::PinnableSlice meta;
    rocksdb::Status s = ctx.db->Get(rocksdb::ReadOptions(),
                                    ctx.families.object_meta, id, &meta);
    if (s.IsNotFound()) {
      rocksdb::WriteOptions sync;
      sync.sync = true;
      s = ctx.db->Delete(sync, ctx.families.object_store, id);
    }
    if (!s.ok()) return s;
    if (unlink(path.c_str()) != 0) return Errno(path);
  }
  return rocksdb::Status::OK();
}

void LargeValues::AddMarkedIds(std::set<std::string>* ids) const {
  for (const std::string& name : List(directory_)) {
    if (!EndsWith(name, kMarkerSuffix)) continue;
    const std::string id =
        IdOf(std::string_view(name).substr(0, name.size() - kMarkerSuffix.size()));
    if (!id.empty()) ids->insert(id);
  }
}

}  // namespace corvane::internal
