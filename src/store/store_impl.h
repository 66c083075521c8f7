// Copyright (c) corvane developers.
//
// StoreImpl: the Store that the open calls return. It owns the database,
// its handles, the block cache and statistics, the directory lock (of a
// writer) or the scratch directory (of a follower), and the StoreContext
// that put, get, delete, Check and maintenance share. The
// calls' contracts are in include/corvane/store.h; the definitions are
// spread by concern over src/store/ and src/maintenance/.

#ifndef CORVANE_STORE_STORE_IMPL_H_
#define CORVANE_STORE_STORE_IMPL_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/store.h"
#include "store/context.h"

namespace rocksdb {
class Cache;
class DB;
struct ColumnFamilyDescriptor;
class ColumnFamilyHandle;
class Statistics;
}  // namespace rocksdb

namespace corvane {

namespace internal {
class CursorRegistry;
class DirectoryLock;
}  // namespace internal

class StoreImpl final : public Store {
 public:
  explicit StoreImpl(const Options& options);
  ~StoreImpl() override;

  void Close() override;
  rocksdb::Status CloseWithStatus() override;
  rocksdb::Status CheckProcess() const override;
  rocksdb::Status CatchUp() override;
  bool IsReadOnly() const override { return mode_ != Mode::kWriter; }
  rocksdb::Status Flush() override;
  rocksdb::Status Compact() override;
  rocksdb::Status GetDiskUsage(DiskUsage* usage) const override;
  rocksdb::Status Put(std::string_view key, std::string_view value) override;
  rocksdb::Status Put(std::string_view key, std::string_view value,
                      const PutOptions& options) override;
  rocksdb::Status PutMany(
      const std::vector<std::pair<std::string_view, std::string_view>>& items)
      override;
  rocksdb::Status PutMany(
      const std::vector<std::pair<std::string_view, std::string_view>>& items,
      const PutOptions& options) override;
  rocksdb::Status SetKeyExpiry(std::string_view key,
                               uint64_t expires_at_us) override;
  rocksdb::Status ClearKeyExpiry(std::string_view key,
                                 bool* had_expiry) override;
  rocksdb::Status GetKeyExpiry(std::string_view key,
                               uint64_t* expires_at_us) const override;
  rocksdb::Status RemoveExpiredKeys(
      uint64_t* removed_count,
      std::vector<std::string>* removed_keys = nullptr) override;
  rocksdb::Status Get(std::string_view key,
                      std::string* value_bytes_out) const override;
  rocksdb::Status GetMany(const std::vector<std::string_view>& keys,
                          std::vector<std::string>* values,
                          std::vector<rocksdb::Status>* statuses)
      const override;
  rocksdb::Status GetObjectId(std::string_view key,
                              std::string* object_id_out) const override;
  rocksdb::Status Delete(std::string_view key) override;
  rocksdb::Status CountKeys(uint64_t* out_key_count) const override;
  rocksdb::Status CountUniqueValues(
      uint64_t* out_unique_value_count) const override;
  rocksdb::Status CountKeysApprox(uint64_t* out_key_count) const override;
  rocksdb::Status CountUniqueValuesApprox(
      uint64_t* out_unique_value_count) const override;
  rocksdb::Status GetTotalStoreBytesApprox(uint64_t* out_bytes) const override;
  rocksdb::Status ListKeys(std::vector<std::string>* out_keys, uint64_t limit,
                           std::string_view prefix) const override;
  rocksdb::Status ListKeysAfter(std::vector<std::string>* out_keys,
                                uint64_t limit, std::string_view prefix,
                                std::string_view start_after) const override;
  rocksdb::Status NewKeyCursor(
      const KeyCursorOptions& options,
      std::unique_ptr<KeyCursor>* cursor) const override;
  uint64_t GetTotalStoreBytes() const override;
  uint64_t GetWallClockMicros() const override;
  rocksdb::Status Sweep(uint64_t* deleted_count) override;
  rocksdb::Status Prune(uint64_t max_age_seconds, uint64_t max_idle_seconds,
                        uint64_t* deleted_count) override;
  rocksdb::Status EvictLRU(uint64_t target_bytes,
                           uint64_t* evicted_count) override;
  rocksdb::Status GetHealth(HealthStats* stats) const override;
  rocksdb::Status GetReport(StoreReport* report) const override;
  rocksdb::Status GetLastReport(StoreReport* report) const override;
  rocksdb::Status RemoveDanglingKeys(uint64_t* removed_count) override;
  rocksdb::Status Check(CheckReport* report,
                        bool verify_content = false) const override;
  rocksdb::Status RecountTotalBytes(uint64_t* total_bytes) override;
  void EmitCacheMetrics() override;
  rocksdb::Status GetReadCacheStats(ReadCacheStats* stats) const override;
  void EmitReadCacheMetrics() override;
  rocksdb::Status Backup(const std::string& dir) override;

  // How the store was opened: Store::Open, OpenReadOnly, OpenFollower.
  enum class Mode { kWriter, kReadOnly, kFollower };

  // Opens the database of `path` into this (new) store; the steps of
  // Store::Open after the directory has been inspected and locked.
  rocksdb::Status OpenDatabase(const std::string& path, bool create,
                               std::unique_ptr<internal::DirectoryLock> lock);
  // Opens the database of the store in `path` for reading into this (new)
  // store, as `mode` (kReadOnly or kFollower); the steps of OpenReadOnly
  // and OpenFollower after the directory has been inspected.
  // `key_expiry` tells whether the store has its key-expiry families.
  rocksdb::Status OpenReaderDatabase(const std::string& path, Mode mode,
                                     bool key_expiry);

  // What the parts of the store share. Tests reach the database and its
  // families through it.
  internal::StoreContext& context() { return ctx_; }
  const internal::StoreContext& context() const { return ctx_; }
  // The store's directory, as the open was given it.
  const std::string& path() const { return path_; }

 private:
  // The first check of every operation: InvalidArgument "db is closed"
  // when closed, then CheckProcess; then, for a follower whose view is
  // older than Options::follower_catch_up_interval_ms, the catch-up's
  // status.
  rocksdb::Status CheckUsable() const;
  // The first check of every write and maintenance call: CheckUsable,
  // then InvalidArgument "store is open read-only" for a reader.
  rocksdb::Status CheckWritable() const;
  // The block cache, statistics and column-family descriptors every open
  // uses (the key-expiry families' last, with `key_expiry`); sets
  // block_cache_ and statistics_.
  std::vector<rocksdb::ColumnFamilyDescriptor> PrepareFamilies(
      bool key_expiry);
  // Takes the opened database and its handles (the default family's
  // first, then kStoreFamilies and, when opened, kKeyExpiryFamilies in
  // order) into the store.
  void Adopt(rocksdb::DB* db, std::vector<rocksdb::ColumnFamilyHandle*> handles);
  // Catches a follower up with its writer, one thread at a time and while
  // no scan reads it (StoreContext::follower_view).
  rocksdb::Status CatchUpWithWriter() const;
  // GetReport after its argument checks: walks the store into *report
  // (partly filled when a read error ended the walk, whose status it
  // returns), then reads the files and estimates, and keeps the report as
  // the last one when all of it was read.
  rocksdb::Status MakeReport(StoreReport* report) const;
  // Backup after its checks, inside its operation (store/backup.cc).
  rocksdb::Status MakeBackup(const std::string& dir) const;

  internal::StoreContext ctx_;
  // The directory the store was opened in, and corvane's lock on it.
  std::string path_;
  std::unique_ptr<internal::DirectoryLock> directory_lock_;
  // Every handle RocksDB returned, the default family's first.
  std::vector<rocksdb::ColumnFamilyHandle*> handles_;
  std::shared_ptr<rocksdb::Cache> block_cache_;
  std::shared_ptr<rocksdb::Statistics> statistics_;
  uint64_t last_cache_hit_ = 0;
  uint64_t last_cache_miss_ = 0;
  // internal::ForkGeneration() when the store was opened.
  uint64_t fork_generation_ = 0;
  Mode mode_ = Mode::kWriter;
  // A follower's scratch directory, removed at Close.
  std::string scratch_path_;
  // The monotonic time in microseconds of a follower's last catch-up (or
  // of its open).
  mutable std::atomic<int64_t> last_catch_up_us_{0};
  // The live cursors of NewKeyCursor, which Close detaches first.
  std::shared_ptr<internal::CursorRegistry> cursors_;
  // The last report MakeReport completed; null before the first.
  mutable std::mutex last_report_mutex_;
  mutable std::unique_ptr<StoreReport> last_report_;
};

}  // namespace corvane

#endif  // CORVANE_STORE_STORE_IMPL_H_
