// Copyright (c) corvane developers.
//
// Store lifecycle: open, close, flush, the running byte total, the wall
// clock and the cache report.

#include "corvane/store.h"

#include <cmath>
#include <string>
#include <utility>

#include "internal/clock.h"
#include "internal/column_families.h"
#include "internal/fork_watch.h"
#include "internal/messages.h"
#include "internal/refcount.h"
#include "observability/names.h"
#include "rocksdb/cache.h"
#include "rocksdb/filter_policy.h"
#include "rocksdb/statistics.h"
#include "rocksdb/table.h"
#include "rocksdb/utilities/transaction_db.h"
#include "store/attempt.h"

namespace corvane {

MetricsSink::~MetricsSink() = default;
Span::~Span() = default;
Tracer::~Tracer() = default;
WallClock::~WallClock() = default;

namespace {

rocksdb::ColumnFamilyOptions FamilyOptions(
    const Options& options, const std::shared_ptr<rocksdb::Cache>& cache) {
  rocksdb::BlockBasedTableOptions table_options;
  table_options.block_cache = cache;
  table_options.filter_policy.reset(rocksdb::NewBloomFilterPolicy(
      static_cast<double>(options.bloom_bits_per_key),
      /*use_block_based_builder=*/false));
  rocksdb::ColumnFamilyOptions cf_options;
  cf_options.table_factory.reset(
      rocksdb::NewBlockBasedTableFactory(table_options));
  return cf_options;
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

}  // namespace

Store::Store(const Options& options) : options_(options) {}

Store::~Store() { Close(); }

rocksdb::Status Store::Open(const std::string& path,
                            std::unique_ptr<Store>* out,
                            const Options& options) {
  if (out == nullptr) return internal::NullArgument("out is null");
  if (options.dedup_mode == DedupMode::SEMANTIC) {
    return internal::SemanticDedupUnavailable();
  }
  if (rocksdb::Status s = ValidateOptions(options); !s.ok()) return s;
  internal::NoteDatabaseOpened();
  std::unique_ptr<Store> store(new Store(options));
  store->fork_generation_ = internal::ForkGeneration();

  rocksdb::DBOptions db_options;
  db_options.create_if_missing = true;
  db_options.create_missing_column_families = true;
  store->statistics_ = rocksdb::CreateDBStatistics();
  db_options.statistics = store->statistics_;

  rocksdb::LRUCacheOptions cache_options;
  cache_options.capacity = options.block_cache_bytes;
  cache_options.num_shard_bits = -1;
  cache_options.strict_capacity_limit = false;
  cache_options.high_pri_pool_ratio = 0.5;
  cache_options.memory_allocator = nullptr;
  cache_options.metadata_charge_policy = rocksdb::kFullChargeCacheMetadata;
  store->block_cache_ = rocksdb::NewLRUCache(cache_options);

  std::vector<rocksdb::ColumnFamilyDescriptor> descriptors;
  descriptors.emplace_back(rocksdb::kDefaultColumnFamilyName,
                           FamilyOptions(options, store->block_cache_));
  for (std::string_view name : internal::kStoreFamilies) {
    descriptors.emplace_back(std::string(name),
                             FamilyOptions(options, store->block_cache_));
  }

  rocksdb::TransactionDB* db = nullptr;
  std::vector<rocksdb::ColumnFamilyHandle*> handles;
  rocksdb::Status s = rocksdb::TransactionDB::Open(
      db_options, rocksdb::TransactionDBOptions(), path, descriptors, &handles,
      &db);
  if (!s.ok()) {
    for (rocksdb::ColumnFamilyHandle* handle : handles) delete handle;
    return s;
  }
  store->db_ = db;
  store->handles_ = std::move(handles);
  store->user_kv_cf_ = store->handles_[1];
  store->object_store_cf_ = store->handles_[2];
  store->dedup_index_cf_ = store->handles_[3];
  store->refcount_cf_ = store->handles_[4];
  store->object_meta_cf_ = store->handles_[5];
  store->lru_index_cf_ = store->handles_[6];
  *out = std::move(store);
  return rocksdb::Status::OK();
}

rocksdb::Status Store::CheckProcess() const {
  if (fork_generation_ != internal::ForkGeneration()) {
    return internal::OpenedInAnotherProcess();
  }
  return rocksdb::Status::OK();
}

rocksdb::Status Store::CheckUsable() const {
  if (db_ == nullptr) return internal::DbIsClosed();
  return CheckProcess();
}

void Store::Close() {
  if (db_ == nullptr) return;
  if (!CheckProcess().ok()) {
    // The database, its handles and its threads belong to the parent:
    // deleting them here would flush and close the parent's files, and
    // wait for threads this process does not have. Leak them.
    handles_.clear();
    db_ = nullptr;
    user_kv_cf_ = object_store_cf_ = dedup_index_cf_ = nullptr;
    refcount_cf_ = object_meta_cf_ = lru_index_cf_ = nullptr;
    return;
  }
  MetricsSink* sink = options_.metrics_sink.get();
  if (!Flush().ok() && sink != nullptr) {
    sink->Counter(internal::metric::kCloseFlushErrorTotal, 1);
  }
  for (rocksdb::ColumnFamilyHandle* handle : handles_) delete handle;
  handles_.clear();
  delete db_;
  db_ = nullptr;
  user_kv_cf_ = object_store_cf_ = dedup_index_cf_ = nullptr;
  refcount_cf_ = object_meta_cf_ = lru_index_cf_ = nullptr;
  if (sink != nullptr) sink->Counter(internal::metric::kCloseOkTotal, 1);
}

rocksdb::Status Store::Flush() {
  if (rocksdb::Status s = CheckUsable(); !s.ok()) return s;
  MetricsSink* sink = options_.metrics_sink.get();
  if (sink != nullptr) sink->Counter(internal::metric::kFlushCalls, 1);
  const int64_t start_us = internal::MonotonicMicros();
  rocksdb::Status s = db_->SyncWAL();
  if (!s.ok()) {
    if (sink != nullptr) {
      sink->Counter(internal::metric::kFlushSyncErrorTotal, 1);
    }
    // After a failed write RocksDB only says "Writer has previous error";
    // the write's own error names the cause.
    if (write_failed_.load(std::memory_order_acquire)) {
      std::lock_guard<std::mutex> lock(write_error_mutex_);
      return first_write_error_;
    }
    return s;
  }
  if (sink != nullptr) {
    sink->Histogram(internal::metric::kFlushLatencyUs,
                    internal::MonotonicMicros() - start_us);
    sink->Counter(internal::metric::kFlushOkTotal, 1);
  }
  return rocksdb::Status::OK();
}

void Store::NoteWriteError(const rocksdb::Status& s) {
  if (!s.IsIOError() || write_failed_.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(write_error_mutex_);
  if (write_failed_.load(std::memory_order_relaxed)) return;
  first_write_error_ = s;
  write_failed_.store(true, std::memory_order_release);
}

void Store::EmitCacheMetrics() {
  MetricsSink* sink = options_.metrics_sink.get();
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

uint64_t Store::GetTotalStoreBytes() const {
  return stored_bytes_.load(std::memory_order_relaxed);
}

uint64_t Store::GetWallClockMicros() const {
  if (options_.wall_clock != nullptr) return options_.wall_clock->NowMicros();
  return internal::SystemWallMicros();
}

internal::ObjectFamilies Store::Families() const {
  internal::ObjectFamilies families;
  families.object_store = object_store_cf_;
  families.dedup_index = dedup_index_cf_;
  families.refcount = refcount_cf_;
  families.object_meta = object_meta_cf_;
  families.lru_index = lru_index_cf_;
  return families;
}

void Store::AddStoredBytes(uint64_t bytes) {
  if (bytes != 0) stored_bytes_.fetch_add(bytes, std::memory_order_relaxed);
}

void Store::SubtractStoredBytes(uint64_t bytes) {
  if (bytes == 0) return;
  // Clamped subtraction; the loop keeps concurrent changes from being lost.
  uint64_t total = stored_bytes_.load(std::memory_order_relaxed);
  uint64_t lowered;
  do {
    lowered = total > bytes ? total - bytes : 0;
  } while (!stored_bytes_.compare_exchange_weak(total, lowered,
                                                std::memory_order_relaxed));
}

}  // namespace corvane
