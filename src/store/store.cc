// Copyright (c) corvane developers.
//
// Store lifecycle: open, close, flush, the running byte total, the wall
// clock and the cache report.

#include "store/store_impl.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "format/families.h"
#include "observability/names.h"
#include "rocksdb/cache.h"
#include "rocksdb/db.h"
#include "rocksdb/env.h"
#include "rocksdb/statistics.h"
#include "store/cursor_registry.h"
#include "store/messages.h"
#include "store/reader_open.h"
#include "store/rocksdb_options.h"
#include "store/settings_record.h"
#include "store/store_directory.h"
#include "store/wal_recovery.h"
#include "util/clock.h"
#include "util/fork_watch.h"

namespace corvane {

MetricsSink::~MetricsSink() = default;
Span::~Span() = default;
Tracer::~Tracer() = default;
WallClock::~WallClock() = default;

namespace {

// The process whose RocksDB background threads serve the databases of
// this process: the first one to open a database. A child made by fork()
// inherits RocksDB's thread pools without their threads, so a call that
// waits for background work (a memtable flush, a manual compaction) would
// wait there forever.
std::atomic<pid_t> background_threads_pid{0};

bool HasBackgroundThreads() {
  return background_threads_pid.load(std::memory_order_relaxed) == getpid();
}

// The status of a call that needs background threads in such a child.
rocksdb::Status NoBackgroundThreads() {
  return rocksdb::Status::NotSupported(
      "compaction needs RocksDB's background threads, which a process made "
      "by fork() from one that opened a store does not have");
}

// How long Close waits for compactions that are due.
constexpr std::chrono::seconds kCompactionWaitAtClose{60};

// Waits, at most kCompactionWaitAtClose, until no family of `db` has a
// compaction due or running, or a background error stops them. Closing
// cancels compactions, and opening starts the due ones again; a store
// closed with compactions due made every later short-lived process (a
// command-line call) start one at open and throw it away at close.
void WaitForDueCompactions(
    rocksdb::DB* db, const std::vector<rocksdb::ColumnFamilyHandle*>& handles) {
  const auto deadline = std::chrono::steady_clock::now() + kCompactionWaitAtClose;
  auto busy = [&] {
    uint64_t value = 0;
    if (db->GetIntProperty(rocksdb::DB::Properties::kBackgroundErrors, &value) &&
        value > 0) {
      return false;
    }
    if (db->GetIntProperty(rocksdb::DB::Properties::kNumRunningCompactions,
                           &value) &&
        value > 0) {
      return true;
    }
    for (rocksdb::ColumnFamilyHandle* handle : handles) {
      if (db->GetIntProperty(handle, rocksdb::DB::Properties::kCompactionPending,
                             &value) &&
          value > 0) {
        return true;
      }
    }
    return false;
  };
  while (busy() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// RocksDB's open reads the database's CURRENT file once more to find out
// whether the file system takes direct I/O, and reports any failure of
// that open as InvalidArgument: "Direct I/O is not supported by the
// specified DB." when a second open without direct I/O succeeded, "Found
// options incompatible with filesystem: <error>" when it failed too. The
// store never asks for direct I/O, so either means the file could not be
// opened (out of descriptors, a failing disk): an I/O error, returned as
// one. Any other status is returned as it is.
rocksdb::Status CurrentFileUnopened(const rocksdb::Status& s,
                                    const std::string& path) {
  if (!s.IsInvalidArgument() || s.getState() == nullptr) return s;
  const std::string_view state = s.getState();
  if (state != "Direct I/O is not supported by the specified DB." &&
      state.rfind("Found options incompatible with filesystem", 0) != 0) {
    return s;
  }
  return internal::CurrentFileNotOpened(path, state);
}

// Opens the database in `path` once, on `env`, reading the write-ahead log
// back in `recovery_mode`. On failure no handle or database is left behind.
//
// A plain RocksDB database: the store's writes take their record locks in
// its own lock table and apply one WriteBatch each (store_transaction.h),
// so no transaction layer sits between them and the database. Stores
// written through RocksDB's transaction layer (which committed in one
// phase only) hold the same records and logs and open the same way.
rocksdb::Status OpenOnce(
    const std::string& path, bool create, rocksdb::WALRecoveryMode recovery_mode,
    rocksdb::Env* env, const std::shared_ptr<rocksdb::Statistics>& statistics,
    const std::vector<rocksdb::ColumnFamilyDescriptor>& descriptors,
    rocksdb::DB** db, std::vector<rocksdb::ColumnFamilyHandle*>* handles) {
  rocksdb::DBOptions db_options =
      internal::DatabaseOptions(create, statistics, recovery_mode);
  // CheckFamilies has found the six store families (or `create` allows
  // making them): what else is missing is a key-expiry family, which a
  // store written before they existed lacks and this open adds.
  db_options.create_missing_column_families = true;
  db_options.env = env;
  rocksdb::Status s =
      rocksdb::DB::Open(db_options, path, descriptors, handles, db);
  if (!s.ok()) {
    for (rocksdb::ColumnFamilyHandle* handle : *handles) delete handle;
    handles->clear();
  }
  return CurrentFileUnopened(s, path);
}

// True when `name` is one of `families`.
template <size_t N>
bool Among(const std::string& name,
           const std::array<std::string_view, N>& families) {
  return std::find(families.begin(), families.end(), name) != families.end();
}

// Refuses a database whose families are not a store's: one with a family
// this build does not know, or (when creating is not allowed) one lacking
// a family of the store. *complete tells whether every family of a store
// is there: a store whose creation was cut short (a crash between the
// database and its families) lacks some, which an open allowed to create
// adds. *key_expiry tells whether both key-expiry families are there
// (format/families.h): a store written before they existed lacks them.
rocksdb::Status CheckFamilies(const std::string& path, bool create,
                              bool* complete, bool* key_expiry = nullptr) {
  std::vector<std::string> names;
  rocksdb::Status s =
      rocksdb::DB::ListColumnFamilies(rocksdb::DBOptions(), path, &names);
  if (!s.ok()) return s;
  size_t known = 0;
  size_t expiry = 0;
  for (const std::string& name : names) {
    if (Among(name, internal::kKeyExpiryFamilies)) {
      ++expiry;
      continue;
    }
    if (name != rocksdb::kDefaultColumnFamilyName &&
        !Among(name, internal::kStoreFamilies)) {
      return rocksdb::Status::InvalidArgument(
          path, "not a store: the database has a column family named " + name);
    }
    ++known;
  }
  if (key_expiry != nullptr) {
    *key_expiry = expiry == internal::kKeyExpiryFamilies.size();
  }
  *complete = known == internal::kStoreFamilies.size() + 1;
  if (!create && !*complete) {
    return rocksdb::Status::InvalidArgument(
        path, "not a store: the database lacks column families of a store");
  }
  return rocksdb::Status::OK();
}

// The status of an open refused for damage in the middle of a write-ahead
// log: RocksDB's names neither file nor place; the recorded line does.
rocksdb::Status DamagedLog(const rocksdb::Status& s,
                           const std::vector<std::string>& drops) {
  if (drops.empty()) return s;
  return rocksdb::Status::Corruption(
      "write-ahead log damaged before its end, the store was not opened and "
      "nothing was deleted",
      drops.front());
}

// InvalidArgument naming the first option value no store can use: NaN
// and infinities in the floating-point fields (a NaN jitter would turn a
// backoff into an endless sleep), enumerations outside their members.
// Finite values out of their useful range are accepted as documented in
// options.h (the jitter factor is clamped where it is used).
rocksdb::Status ValidateOptions(const Options& options) {
  if (!std::isfinite(options.retry_jitter_factor)) {
    return internal::InvalidOption("retry_jitter_factor is not a finite number");
  }
  if (!std::isfinite(options.eviction_target_ratio)) {
    return internal::InvalidOption(
        "eviction_target_ratio is not a finite number");
  }
  switch (options.dedup_mode) {
    case DedupMode::EXACT:
    case DedupMode::SEMANTIC:
      break;
    default:
      return internal::InvalidOption(
          "dedup_mode " +
          std::to_string(static_cast<int>(options.dedup_mode)) +
          " is not a DedupMode");
  }
  switch (options.normalization_mode) {
    case NormalizationMode::NONE:
    case NormalizationMode::WHITESPACE:
    case NormalizationMode::ASCII:
    case NormalizationMode::UNICODE:
      break;
    default:
      return internal::InvalidOption(
          "normalization_mode " +
          std::to_string(static_cast<int>(options.normalization_mode)) +
          " is not a NormalizationMode");
  }
  return rocksdb::Status::OK();
}

// The checks of every open before it looks at the directory.
rocksdb::Status CheckOpenArguments(const std::unique_ptr<Store>* out,
                                   const Options& options) {
  if (out == nullptr) return internal::NullArgument("out is null");
  if (options.dedup_mode == DedupMode::SEMANTIC) {
    return internal::SemanticDedupUnavailable();
  }
  return ValidateOptions(options);
}

// Store::OpenReadOnly and Store::OpenFollower: `mode` says which.
rocksdb::Status OpenReader(const std::string& path, std::unique_ptr<Store>* out,
                           const Options& options, StoreImpl::Mode mode) {
  if (rocksdb::Status s = CheckOpenArguments(out, options); !s.ok()) return s;
  internal::DirectoryKind kind;
  rocksdb::Status s = internal::InspectDirectory(path, &kind);
  if (!s.ok()) return s;
  if (kind != internal::DirectoryKind::kStore) {
    return internal::RefusedDirectory(path, kind);
  }
  bool complete = false;
  bool key_expiry = false;
  s = CheckFamilies(path, /*create=*/false, &complete, &key_expiry);
  if (!s.ok()) return s;
  s = internal::CheckSettingsForReader(path, options);
  if (!s.ok()) return s;

  // A reader creates nothing and records no access.
  Options reader_options = options;
  reader_options.create_if_missing = false;
  reader_options.track_access_time = false;
  internal::NoteDatabaseOpened();
  // An open the writer's flushes and compactions raced is made again
  // (store/reader_open.h).
  for (int attempt = 1;; ++attempt) {
    const std::string manifest = internal::ManifestPosition(path);
    const std::vector<std::string> logs = internal::LogFiles(path);
    auto store = std::make_unique<StoreImpl>(reader_options);
    s = store->OpenReaderDatabase(path, mode, key_expiry);
    std::string raced;
    if (s.ok()) {
      raced = internal::RemovedLog(logs);
      if (raced.empty()) {
        *out = std::move(store);
        return s;
      }
    } else {
      raced = internal::MissingDatabaseFile(s, path);
      if (raced.empty() || internal::ManifestPosition(path) == manifest) {
        return s;
      }
    }
    if (attempt == internal::kReaderOpenAttempts) {
      return internal::RacedWriter(raced);
    }
  }
}

}  // namespace

Store::~Store() = default;

StoreImpl::StoreImpl(const Options& options)
    : ctx_(options),
      cursors_(std::make_shared<internal::CursorRegistry>()) {}

StoreImpl::~StoreImpl() { Close(); }

rocksdb::Status Store::Open(const std::string& path,
                            std::unique_ptr<Store>* out,
                            const Options& options) {
  if (rocksdb::Status s = CheckOpenArguments(out, options); !s.ok()) return s;

  // Look before touching anything: a directory that is not a store, or a
  // missing store that is not to be created, is refused unchanged.
  internal::DirectoryKind kind;
  rocksdb::Status s = internal::InspectDirectory(path, &kind);
  if (!s.ok()) return s;
  const bool may_create = options.create_if_missing;
  auto refused = [&](internal::DirectoryKind k) {
    return k == internal::DirectoryKind::kDamaged ||
           k == internal::DirectoryKind::kForeign ||
           (!may_create && k != internal::DirectoryKind::kStore);
  };
  if (refused(kind)) return internal::RefusedDirectory(path, kind);
  if (kind == internal::DirectoryKind::kAbsent) {
    s = internal::CreateStoreDirectory(path);
    if (!s.ok()) return s;
  }
  std::unique_ptr<internal::DirectoryLock> lock;
  s = internal::DirectoryLock::Acquire(path, &lock);
  if (!s.ok()) return s;
  // Another process may have created or changed the store meanwhile.
  s = internal::InspectDirectory(path, &kind);
  if (!s.ok()) return s;
  if (refused(kind)) return internal::RefusedDirectory(path, kind);
  bool create = kind != internal::DirectoryKind::kStore;
  if (!create) {
    bool complete = false;
    s = CheckFamilies(path, may_create, &complete);
    if (!s.ok()) return s;
    create = !complete;
  }
  // The store keeps the settings its content hashes depend on: other
  // settings would hash new values differently from the stored ones.
  StoredSettings settings;
  bool settings_file_current = false;
  s = internal::SettingsToKeep(path, options, create, &settings,
                               &settings_file_current);
  if (!s.ok()) return s;

  internal::NoteDatabaseOpened();
  auto store = std::make_unique<StoreImpl>(options);
  s = store->OpenDatabase(path, create, std::move(lock));
  if (!s.ok()) return s;
  // Puts of large values that a crash cut short end before any call.
  s = store->context().large_values.Recover(store->context());
  if (!s.ok()) return s;  // the store closes as it goes
  s = internal::KeepSettingsRecord(store->context().db, path, settings,
                                   settings_file_current);
  if (!s.ok()) return s;  // the store closes as it goes
  *out = std::move(store);
  return rocksdb::Status::OK();
}

rocksdb::Status Store::OpenReadOnly(const std::string& path,
                                    std::unique_ptr<Store>* out,
                                    const Options& options) {
  return OpenReader(path, out, options, StoreImpl::Mode::kReadOnly);
}

rocksdb::Status Store::OpenFollower(const std::string& path,
                                    std::unique_ptr<Store>* out,
                                    const Options& options) {
  return OpenReader(path, out, options, StoreImpl::Mode::kFollower);
}

std::vector<rocksdb::ColumnFamilyDescriptor> StoreImpl::PrepareFamilies(
    bool key_expiry) {
  const Options& options = ctx_.options;
  statistics_ = rocksdb::CreateDBStatistics();
  // The store reads tickers only (EmitCacheMetrics): histograms and their
  // timers would cost two clock reads in every read and write.
  statistics_->set_stats_level(rocksdb::StatsLevel::kExceptHistogramOrTimers);

  rocksdb::LRUCacheOptions cache_options;
  cache_options.capacity = options.block_cache_bytes;
  cache_options.num_shard_bits = -1;
  cache_options.strict_capacity_limit = false;
  cache_options.high_pri_pool_ratio = 0.5;
  cache_options.memory_allocator = nullptr;
  cache_options.metadata_charge_policy = rocksdb::kFullChargeCacheMetadata;
  block_cache_ = rocksdb::NewLRUCache(cache_options);

  std::vector<rocksdb::ColumnFamilyDescriptor> descriptors;
  descriptors.emplace_back(
      rocksdb::kDefaultColumnFamilyName,
      internal::FamilyOptions(rocksdb::kDefaultColumnFamilyName, options,
                              block_cache_));
  for (std::string_view name : internal::kStoreFamilies) {
    descriptors.emplace_back(
        std::string(name), internal::FamilyOptions(name, options, block_cache_));
  }
  if (!key_expiry) return descriptors;
  for (std::string_view name : internal::kKeyExpiryFamilies) {
    descriptors.emplace_back(
        std::string(name), internal::FamilyOptions(name, options, block_cache_));
  }
  return descriptors;
}

rocksdb::Status StoreImpl::OpenDatabase(
    const std::string& path, bool create,
    std::unique_ptr<internal::DirectoryLock> lock) {
  fork_generation_ = internal::ForkGeneration();
  path_ = path;
  ctx_.large_values.SetStorePath(path);
  const std::vector<rocksdb::ColumnFamilyDescriptor> descriptors =
      PrepareFamilies(/*key_expiry=*/true);

  // The log is first read strictly: any damage fails the open. Damage
  // only at the very end of the last log is what a crash in the middle of
  // a write leaves; the store then opens without that torn tail, and what
  // was dropped is recorded for Check. Damage anywhere else refuses the
  // open and names the file: silently dropping the rest of the log would
  // lose acknowledged writes.
  rocksdb::Env* env = ctx_.large_values.DatabaseEnv();
  rocksdb::DB* db = nullptr;
  std::vector<rocksdb::ColumnFamilyHandle*> handles;
  rocksdb::Status s =
      OpenOnce(path, create, rocksdb::WALRecoveryMode::kAbsoluteConsistency,
               env, statistics_, descriptors, &db, &handles);
  if (s.IsCorruption()) {
    const std::vector<std::string> strict_drops = internal::ReadLogDrops(path);
    if (!strict_drops.empty()) {
      s = OpenOnce(path, create,
                   rocksdb::WALRecoveryMode::kTolerateCorruptedTailRecords,
                   env, statistics_, descriptors, &db, &handles);
      if (s.IsCorruption()) return DamagedLog(s, internal::ReadLogDrops(path));
      if (s.ok()) {
        s = internal::RecordRecoveryDrops(path, strict_drops);
        if (!s.ok()) {
          for (rocksdb::ColumnFamilyHandle* handle : handles) delete handle;
          delete db;
          return s;
        }
      }
    }
  }
  if (!s.ok()) return s;
  pid_t none = 0;
  background_threads_pid.compare_exchange_strong(none, getpid());
  directory_lock_ = std::move(lock);
  Adopt(db, std::move(handles));
  if (ctx_.options.read_cache_bytes != 0) {
    const internal::Families& families = ctx_.families;
    ctx_.read_cache = std::make_unique<internal::ReadCache>(
        ctx_.options.read_cache_bytes, families.user_kv->GetID(),
        families.object_meta->GetID(), families.object_store->GetID());
  }
  return rocksdb::Status::OK();
}

rocksdb::Status StoreImpl::OpenReaderDatabase(const std::string& path,
                                              Mode mode, bool key_expiry) {
  fork_generation_ = internal::ForkGeneration();
  path_ = path;
  ctx_.large_values.SetStorePath(path);
  mode_ = mode;
  ctx_.follower = mode == Mode::kFollower;
  const std::vector<rocksdb::ColumnFamilyDescriptor> descriptors =
      PrepareFamilies(key_expiry);
  rocksdb::DBOptions db_options = internal::ReaderDatabaseOptions(statistics_);
  rocksdb::DB* db = nullptr;
  std::vector<rocksdb::ColumnFamilyHandle*> handles;
  rocksdb::Status s;
  if (mode == Mode::kFollower) {
    s = internal::MakeScratchDirectory(&scratch_path_);
    if (!s.ok()) return s;
    // Every table file stays open: the writer's compactions delete files,
    // and a follower that opened them only when first read would find
    // some gone.
    db_options.max_open_files = -1;
    s = rocksdb::DB::OpenAsSecondary(db_options, path, scratch_path_,
                                     descriptors, &handles, &db);
  } else {
    s = rocksdb::DB::OpenForReadOnly(db_options, path, descriptors, &handles,
                                     &db);
  }
  if (!s.ok()) {
    for (rocksdb::ColumnFamilyHandle* handle : handles) delete handle;
    delete db;
    if (!scratch_path_.empty()) internal::RemoveScratchDirectory(scratch_path_);
    scratch_path_.clear();
    return s;
  }
  last_catch_up_us_.store(internal::MonotonicMicros(),
                          std::memory_order_relaxed);
  Adopt(db, std::move(handles));
  return rocksdb::Status::OK();
}

void StoreImpl::Adopt(rocksdb::DB* db,
                      std::vector<rocksdb::ColumnFamilyHandle*> handles) {
  ctx_.db = db;
  handles_ = std::move(handles);
  internal::Families& families = ctx_.families;
  families.user_kv = handles_[1];
  families.object_store = handles_[2];
  families.content_hash_index = handles_[3];
  families.refcount = handles_[4];
  families.object_meta = handles_[5];
  families.lru_index = handles_[6];
  if (handles_.size() > 8) {
    families.key_expiry = handles_[7];
    families.expiry_index = handles_[8];
  }
  ctx_.NoteKeyExpiriesStored();
}

rocksdb::Status StoreImpl::CheckProcess() const {
  if (fork_generation_ != internal::ForkGeneration()) {
    return internal::OpenedInAnotherProcess();
  }
  return rocksdb::Status::OK();
}

rocksdb::Status StoreImpl::CheckUsable() const {
  if (ctx_.db == nullptr) return internal::DbIsClosed();
  if (rocksdb::Status s = CheckProcess(); !s.ok()) return s;
  if (mode_ != Mode::kFollower) return rocksdb::Status::OK();
  const uint64_t interval_ms = ctx_.options.follower_catch_up_interval_ms;
  if (interval_ms == 0) return rocksdb::Status::OK();
  const int64_t age_us = internal::MonotonicMicros() -
                         last_catch_up_us_.load(std::memory_order_relaxed);
  if (age_us >= 0 && static_cast<uint64_t>(age_us) / 1000 < interval_ms) {
    return rocksdb::Status::OK();
  }
  return CatchUpWithWriter();
}

rocksdb::Status StoreImpl::CheckWritable() const {
  if (rocksdb::Status s = CheckUsable(); !s.ok()) return s;
  if (mode_ != Mode::kWriter) return internal::StoreIsReadOnly();
  return rocksdb::Status::OK();
}

rocksdb::Status StoreImpl::CatchUp() {
  if (rocksdb::Status s = CheckUsable(); !s.ok()) return s;
  switch (mode_) {
    case Mode::kWriter:
      return rocksdb::Status::OK();
    case Mode::kReadOnly:
      return internal::NotAFollower();
    case Mode::kFollower:
      break;
  }
  return CatchUpWithWriter();
}

rocksdb::Status StoreImpl::CatchUpWithWriter() const {
  std::unique_lock<std::shared_mutex> lock(ctx_.follower_view);
  const int64_t started_us = internal::MonotonicMicros();
  rocksdb::Status s = ctx_.db->TryCatchUpWithPrimary();
  if (s.ok()) last_catch_up_us_.store(started_us, std::memory_order_relaxed);
  // The writer may have given a key its first expiry since.
  if (s.ok()) ctx_.NoteKeyExpiriesStored();
  return s;
}

void StoreImpl::Close() { CloseWithStatus().PermitUncheckedError(); }

rocksdb::Status StoreImpl::CloseWithStatus() {
  if (ctx_.db == nullptr) return rocksdb::Status::OK();
  // Cursors let go of their iterators and snapshots before the database
  // goes (in a forked child they leave them, as the store does).
  cursors_->DetachAll(/*leak=*/!CheckProcess().ok());
  if (!CheckProcess().ok()) {
    // The database, its handles and its threads belong to the parent:
    // deleting them here would flush and close the parent's files, and
    // wait for threads this process does not have. Leak them, and the
    // directory lock, which is the parent's too.
    handles_.clear();
    (void)directory_lock_.release();
    ctx_.db = nullptr;
    ctx_.families = internal::Families();
    return rocksdb::Status::OK();
  }
  if (mode_ != Mode::kWriter) {
    // A reader has nothing to write out.
    for (rocksdb::ColumnFamilyHandle* handle : handles_) delete handle;
    handles_.clear();
    delete ctx_.db;
    ctx_.db = nullptr;
    ctx_.families = internal::Families();
    if (!scratch_path_.empty()) internal::RemoveScratchDirectory(scratch_path_);
    return rocksdb::Status::OK();
  }
  MetricsSink* sink = ctx_.options.metrics_sink.get();
  const rocksdb::Status synced = Flush();
  if (!synced.ok() && sink != nullptr) {
    sink->Counter(internal::metric::kCloseFlushErrorTotal, 1);
  }
  // Write every memtable to table files, so that the closed store holds
  // nothing only in its write-ahead log: RocksDB then deletes the log
  // files, and the next open has nothing to replay. A failure here (a full
  // disk) after a good sync loses nothing: the synced log holds every
  // write, as it does in a forked child, which cannot run the flush.
  bool all_in_tables = false;
  if (HasBackgroundThreads()) {
    rocksdb::FlushOptions flush_options;
    flush_options.wait = true;
    flush_options.allow_write_stall = true;
    all_in_tables = ctx_.db->Flush(flush_options, handles_).ok();
    if (all_in_tables) WaitForDueCompactions(ctx_.db, handles_);
  }
  for (rocksdb::ColumnFamilyHandle* handle : handles_) delete handle;
  handles_.clear();
  delete ctx_.db;
  ctx_.db = nullptr;
  // RocksDB 7 deletes a log file only once a flush has moved its oldest
  // needed log on, so a session that wrote nothing would leave its empty
  // log behind for every later open to replay. With every memtable in
  // tables, no log holds anything the tables lack: remove them all, still
  // under the directory lock.
  if (all_in_tables) internal::RemoveLogFiles(path_);
  directory_lock_.reset();
  ctx_.families = internal::Families();
  ctx_.read_cache.reset();
  if (sink != nullptr) sink->Counter(internal::metric::kCloseOkTotal, 1);
  // Every write is durable in the synced log or in the tables; when
  // neither holds, the sync's error says why.
  return all_in_tables ? rocksdb::Status::OK() : synced;
}

rocksdb::Status StoreImpl::Compact() {
  if (rocksdb::Status s = CheckWritable(); !s.ok()) return s;
  if (!HasBackgroundThreads()) return NoBackgroundThreads();
  rocksdb::CompactRangeOptions compact_options;
  // Rewrite the last level too: that is where the tombstones of removed
  // records meet the records they delete.
  compact_options.bottommost_level_compaction =
      rocksdb::BottommostLevelCompaction::kForce;
  for (rocksdb::ColumnFamilyHandle* handle : handles_) {
    rocksdb::Status s =
        ctx_.db->CompactRange(compact_options, handle, nullptr, nullptr);
    if (!s.ok()) return s;
  }
  return rocksdb::Status::OK();
}

rocksdb::Status StoreImpl::Flush() {
  if (rocksdb::Status s = CheckUsable(); !s.ok()) return s;
  // A reader wrote nothing that could need syncing.
  if (mode_ != Mode::kWriter) return rocksdb::Status::OK();
  MetricsSink* sink = ctx_.options.metrics_sink.get();
  if (sink != nullptr) sink->Counter(internal::metric::kFlushCalls, 1);
  const int64_t start_us = internal::MonotonicMicros();
  rocksdb::Status s = ctx_.db->SyncWAL();
  if (!s.ok()) {
    if (sink != nullptr) {
      sink->Counter(internal::metric::kFlushSyncErrorTotal, 1);
    }
    // After a failed write RocksDB only says "Writer has previous error";
    // the write's own error names the cause.
    rocksdb::Status write_error;
    if (ctx_.FirstWriteError(&write_error)) return write_error;
    return s;
  }
  if (sink != nullptr) {
    sink->Histogram(internal::metric::kFlushLatencyUs,
                    internal::MonotonicMicros() - start_us);
    sink->Counter(internal::metric::kFlushOkTotal, 1);
  }
  return rocksdb::Status::OK();
}

void StoreImpl::EmitCacheMetrics() {
  MetricsSink* sink = ctx_.options.metrics_sink.get();
  if (sink == nullptr || statistics_ == nullptr) return;
  const uint64_t hit = statistics_->getTickerCount(rocksdb::BLOCK_CACHE_HIT);
  const uint64_t miss = statistics_->getTickerCount(rocksdb::BLOCK_CACHE_MISS);
  // A ticker that went backwards (statistics reset) reports nothing this
  // time; later reports count from its new value.
  if (hit >= last_cache_hit_) {
    sink->Counter(internal::metric::kCacheHitTotal,
                  static_cast<int64_t>(hit - last_cache_hit_));
  }
  if (miss >= last_cache_miss_) {
    sink->Counter(internal::metric::kCacheMissTotal,
                  static_cast<int64_t>(miss - last_cache_miss_));
  }
  last_cache_hit_ = hit;
  last_cache_miss_ = miss;
  sink->Gauge(internal::metric::kBloomUsefulTotal,
              static_cast<double>(
                  statistics_->getTickerCount(rocksdb::BLOOM_FILTER_USEFUL)));
  sink->Gauge(internal::metric::kBloomCheckedTotal,
              static_cast<double>(statistics_->getTickerCount(
                  rocksdb::BLOOM_FILTER_PREFIX_CHECKED)));
}

uint64_t StoreImpl::GetTotalStoreBytes() const { return ctx_.TotalBytes(); }

uint64_t StoreImpl::GetWallClockMicros() const { return ctx_.NowMicros(); }

}  // namespace corvane
