// Copyright (c) corvane developers.
//
// corvane_bench: throughput of corvane against plain RocksDB configured
// with the same table options (bloom bits per key, one LRU block cache of
// the same size and settings).
//
// Every row runs one workload on corvane and on its RocksDB peer in
// alternating rounds, each side on a database of its own, so that drift
// of a shared machine hits both sides alike. A row reports the median
// ops/s and MB/s of each side over its rounds and the median over rounds
// of the ratio corvane / RocksDB. Set-up (loading, reopening) is not
// timed.
//
// Output: a table on stdout, and build/bench/native.csv and
// build/bench/native.json (directory set by --out) for reports.
//
// Usage: corvane_bench [--quick] [--rounds N] [--filter TEXT]
//                      [--sizes N,N,...] [--out DIR] [--dir DIR]
//   --quick    every workload 10x smaller and maintenance sizes 10^4 and
//              10^5 only: a smoke run of a few seconds
//   --rounds   rounds per side for the repeatable rows (default 5)
//   --filter   run only the rows whose name contains TEXT
//   --sizes    object counts of the maintenance rows (default
//              10000,100000,1000000)
//   --out      where the CSV and JSON files go (default build/bench)
//   --dir      where the scratch databases live (default: a fresh
//              directory under $TMPDIR or /tmp, removed at the end)
//   --corpus   the files of the put files row (default /usr/share/doc;
//              the first 64 MiB, in the order the Python benchmark takes)
//   --breakdown  give corvane a metrics sink and print, after each row,
//              the mean of every duration it reported (where the time of
//              an operation goes); the sink's own cost lowers the figures

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "corvane/corvane.h"
#include "rocksdb/cache.h"
#include "rocksdb/db.h"
#include "rocksdb/filter_policy.h"
#include "rocksdb/table.h"
#include "rocksdb/utilities/transaction.h"
#include "rocksdb/write_batch.h"
#include "rocksdb/utilities/transaction_db.h"
#include "rocksdb/statistics.h"
// The format floor peer writes the store's own records with the store's
// own RocksDB options.
#include "format/families.h"
#include "format/records.h"
#include "store/rocksdb_options.h"
#include "util/object_id.h"
#include "util/sha256.h"

namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

// ---------------------------------------------------------------------
// Configuration and results.

struct Config {
  bool quick = false;
  int rounds = 5;
  std::string filter;
  std::vector<uint64_t> maintenance_sizes = {10000, 100000, 1000000};
  std::string out_dir = "build/bench";
  std::string work_dir;
  std::string corpus = "/usr/share/doc";
  bool breakdown = false;
};

Config g_config;

// CPU time (user and system) and voluntary context switches (waits: for
// a lock, a condition, the disk) of the process or of the calling thread.
struct CpuUse {
  double seconds = 0;
  int64_t waits = 0;
  static CpuUse Of(int who) {
    rusage usage;
    getrusage(who, &usage);
    return CpuUse{usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
                      (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6,
                  usage.ru_nvcsw};
  }
  CpuUse operator-(const CpuUse& before) const {
    return CpuUse{seconds - before.seconds, waits - before.waits};
  }
  CpuUse& operator+=(const CpuUse& other) {
    seconds += other.seconds;
    waits += other.waits;
    return *this;
  }
};

// One timed run of one side.
struct Sample {
  uint64_t ops = 0;
  uint64_t bytes = 0;
  double seconds = 0;
  // The whole process over the run: the threads making the operations and
  // RocksDB's own (flush, compaction), which share the cores with them.
  CpuUse process;
  // The threads making the operations only.
  CpuUse writers;
  double OpsPerSecond() const { return seconds > 0 ? ops / seconds : 0; }
  double MegabytesPerSecond() const {
    return seconds > 0 ? bytes / seconds / 1e6 : 0;
  }
};

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Row {
  Row(std::string name_in, std::string peer_in, uint64_t n_in,
      double target_in)
      : name(std::move(name_in)),
        peer(std::move(peer_in)),
        n(n_in),
        target(target_in) {}

  std::string name;      // the workload
  std::string peer;      // what RocksDB does for it
  uint64_t n = 0;        // operations (or objects) per round
  double target = 0;     // minimum ratio aimed at; 0: none
  std::vector<Sample> corvane;
  std::vector<Sample> rocksdb;
  std::string note;

  double CorvaneOps() const { return MedianOf(corvane, &Sample::OpsPerSecond); }
  // Medians over corvane's rounds, per operation: CPU microseconds of the
  // process and of the threads making the operations, and those threads'
  // waits.
  double CorvaneCpuUs() const {
    return MedianOf(corvane, [](const Sample& s) {
      return s.ops > 0 ? s.process.seconds * 1e6 / s.ops : 0;
    });
  }
  double CorvaneWriterCpuUs() const {
    return MedianOf(corvane, [](const Sample& s) {
      return s.ops > 0 ? s.writers.seconds * 1e6 / s.ops : 0;
    });
  }
  double CorvaneWriterWaits() const {
    return MedianOf(corvane, [](const Sample& s) {
      return s.ops > 0 ? static_cast<double>(s.writers.waits) / s.ops : 0;
    });
  }
  double CorvaneMb() const {
    return MedianOf(corvane, &Sample::MegabytesPerSecond);
  }
  double PeerOps() const { return MedianOf(rocksdb, &Sample::OpsPerSecond); }
  double PeerMb() const {
    return MedianOf(rocksdb, &Sample::MegabytesPerSecond);
  }
  // The median over rounds of corvane / RocksDB, each round's two runs
  // taken back to back: drift that spans a round cancels out.
  double Ratio() const {
    std::vector<double> ratios;
    for (size_t r = 0; r < corvane.size() && r < rocksdb.size(); ++r) {
      const double peer = rocksdb[r].OpsPerSecond();
      if (peer > 0) ratios.push_back(corvane[r].OpsPerSecond() / peer);
    }
    return Median(ratios);
  }
  const char* Verdict() const {
    if (target == 0) return "";
    return Ratio() >= target ? "met" : "MISSED";
  }

 private:
  static double MedianOf(const std::vector<Sample>& samples,
                         const std::function<double(const Sample&)>& f) {
    std::vector<double> v;
    for (const Sample& s : samples) v.push_back(f(s));
    return Median(v);
  }
};

std::vector<Row> g_rows;

[[noreturn]] void Fail(const std::string& what, const rocksdb::Status& s) {
  std::fprintf(stderr, "corvane_bench: %s: %s\n", what.c_str(),
               s.ToString().c_str());
  std::exit(1);
}

void Check(const rocksdb::Status& s, const char* what) {
  if (!s.ok()) Fail(what, s);
}

bool Selected(const std::string& name) {
  return g_config.filter.empty() ||
         name.find(g_config.filter) != std::string::npos;
}

// A sink that sums every histogram ("_us" durations are what --breakdown
// prints), for the corvane side of a row.
class SummingSink : public corvane::MetricsSink {
 public:
  void Counter(std::string_view, int64_t) override {}
  void Histogram(std::string_view name, int64_t value) override {
    std::lock_guard<std::mutex> lock(mu_);
    Total& t = totals_[std::string(name)];
    t.sum += value;
    ++t.count;
  }
  // Prints and forgets the mean of each duration.
  void Report() {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [name, t] : totals_) {
      if (name.size() < 3 || name.compare(name.size() - 3, 3, "_us") != 0) {
        continue;
      }
      std::fprintf(stderr, "      %-32s mean %9.1f us over %" PRIu64 "\n",
                   name.c_str(), static_cast<double>(t.sum) / t.count,
                   t.count);
    }
    totals_.clear();
  }

 private:
  struct Total {
    int64_t sum = 0;
    uint64_t count = 0;
  };
  std::mutex mu_;
  std::map<std::string, Total> totals_;
};

std::shared_ptr<SummingSink> g_sink = std::make_shared<SummingSink>();

// Scales a workload size down for --quick runs.
uint64_t Scaled(uint64_t n) {
  return g_config.quick ? std::max<uint64_t>(n / 10, 100) : n;
}

// Times `body` and returns its sample, with the CPU use of the process
// and of the calling thread (as the writers: a body that runs its
// operations on other threads adds theirs).
Sample Time(uint64_t ops, uint64_t bytes, const std::function<void()>& body) {
  const CpuUse process = CpuUse::Of(RUSAGE_SELF);
  const CpuUse thread = CpuUse::Of(RUSAGE_THREAD);
  const auto start = SteadyClock::now();
  body();
  const std::chrono::duration<double> elapsed = SteadyClock::now() - start;
  Sample sample;
  sample.ops = ops;
  sample.bytes = bytes;
  sample.seconds = elapsed.count();
  sample.process = CpuUse::Of(RUSAGE_SELF) - process;
  sample.writers = CpuUse::Of(RUSAGE_THREAD) - thread;
  return sample;
}

// Runs `rounds` rounds of each side, alternating and swapping which side
// goes first every round, and records the row.
void RunRow(Row row, int rounds, const std::function<Sample(int)>& corvane,
            const std::function<Sample(int)>& rocksdb) {
  std::fprintf(stderr, "  %-40s", row.name.c_str());
  for (int r = 0; r < rounds; ++r) {
    if (r % 2 == 0) {
      row.corvane.push_back(corvane(r));
      row.rocksdb.push_back(rocksdb(r));
    } else {
      row.rocksdb.push_back(rocksdb(r));
      row.corvane.push_back(corvane(r));
    }
    std::fprintf(stderr, ".");
  }
  std::fprintf(stderr,
               " %.0f / %.0f ops/s = %.2f; corvane CPU %.1f us/op "
               "(its writers %.1f, %.2f waits/op)\n",
               row.CorvaneOps(), row.PeerOps(), row.Ratio(),
               row.CorvaneCpuUs(), row.CorvaneWriterCpuUs(),
               row.CorvaneWriterWaits());
  if (g_config.breakdown) g_sink->Report();
  g_rows.push_back(std::move(row));
}

// ---------------------------------------------------------------------
// Data: keys and values shared by both sides.

// A fresh scratch path for one database.
std::string ScratchPath(const std::string& name) {
  static int counter = 0;
  std::string path = g_config.work_dir + "/" + name + "-" +
                     std::to_string(counter++);
  fs::remove_all(path);
  return path;
}

// `count` keys of 16 bytes, "k" and 15 digits, in a shuffled order.
std::vector<std::string> MakeKeys(uint64_t count, uint64_t seed) {
  std::vector<std::string> keys;
  keys.reserve(count);
  char buf[32];
  for (uint64_t i = 0; i < count; ++i) {
    std::snprintf(buf, sizeof(buf), "k%015" PRIu64, i);
    keys.emplace_back(buf);
  }
  std::shuffle(keys.begin(), keys.end(), std::mt19937_64(seed));
  return keys;
}

// `count` distinct random values of `size` bytes each, in one buffer.
class Values {
 public:
  Values(uint64_t count, size_t size, uint64_t seed)
      : size_(size), buffer_(count * size, '\0') {
    std::mt19937_64 gen(seed);
    for (size_t i = 0; i + 8 <= buffer_.size(); i += 8) {
      const uint64_t word = gen();
      std::memcpy(&buffer_[i], &word, 8);
    }
    // Random bytes make equal values practically impossible; stamp the
    // index anyway so that every value is distinct.
    for (uint64_t i = 0; i < count && size >= 8; ++i) {
      std::memcpy(&buffer_[i * size], &i, 8);
    }
  }
  std::string_view operator[](uint64_t i) const {
    return std::string_view(buffer_).substr(i * size_, size_);
  }
  size_t size() const { return size_; }

 private:
  size_t size_;
  std::string buffer_;
};

std::string SizeName(size_t size) {
  if (size >= 1024 && size % 1024 == 0) {
    return std::to_string(size / 1024) + " KiB";
  }
  return std::to_string(size) + " B";
}

// ---------------------------------------------------------------------
// The two engines.

corvane::Options CorvaneOptions() {
  corvane::Options options;
  if (g_config.breakdown) options.metrics_sink = g_sink;
  return options;
}

std::unique_ptr<corvane::Store> OpenCorvane(const std::string& path,
                                            const corvane::Options& options) {
  std::unique_ptr<corvane::Store> store;
  Check(corvane::Store::Open(path, &store, options), "open corvane");
  return store;
}

// RocksDB options with the table options corvane gives each family: the
// same bloom filter and an LRU block cache of the same size and settings.
rocksdb::Options PeerOptions() {
  const corvane::Options defaults;
  rocksdb::LRUCacheOptions cache_options;
  cache_options.capacity = defaults.block_cache_bytes;
  cache_options.num_shard_bits = -1;
  cache_options.strict_capacity_limit = false;
  cache_options.high_pri_pool_ratio = 0.5;
  cache_options.metadata_charge_policy = rocksdb::kFullChargeCacheMetadata;
  rocksdb::BlockBasedTableOptions table_options;
  table_options.block_cache = rocksdb::NewLRUCache(cache_options);
  table_options.filter_policy.reset(rocksdb::NewBloomFilterPolicy(
      static_cast<double>(defaults.bloom_bits_per_key), false));
  rocksdb::Options options;
  options.create_if_missing = true;
  options.table_factory.reset(
      rocksdb::NewBlockBasedTableFactory(table_options));
  return options;
}

std::unique_ptr<rocksdb::DB> OpenPlain(const std::string& path) {
  rocksdb::DB* db = nullptr;
  Check(rocksdb::DB::Open(PeerOptions(), path, &db), "open rocksdb");
  return std::unique_ptr<rocksdb::DB>(db);
}

std::unique_ptr<rocksdb::TransactionDB> OpenTxn(const std::string& path) {
  rocksdb::TransactionDB* db = nullptr;
  Check(rocksdb::TransactionDB::Open(PeerOptions(),
                                     rocksdb::TransactionDBOptions(), path,
                                     &db),
        "open transactiondb");
  return std::unique_ptr<rocksdb::TransactionDB>(db);
}

// What a careful user writes without corvane: read the key under its lock,
// write, commit; one transaction per key.
void TxnPut(rocksdb::TransactionDB* db, std::string_view key,
            std::string_view value) {
  std::unique_ptr<rocksdb::Transaction> txn(
      db->BeginTransaction(rocksdb::WriteOptions()));
  rocksdb::PinnableSlice old;
  rocksdb::Status s = txn->GetForUpdate(rocksdb::ReadOptions(),
                                        db->DefaultColumnFamily(), key, &old);
  if (!s.ok() && !s.IsNotFound()) Fail("GetForUpdate", s);
  Check(txn->Put(key, value), "txn put");
  Check(txn->Commit(), "commit");
}

void TxnDelete(rocksdb::TransactionDB* db, std::string_view key) {
  std::unique_ptr<rocksdb::Transaction> txn(
      db->BeginTransaction(rocksdb::WriteOptions()));
  rocksdb::PinnableSlice old;
  Check(txn->GetForUpdate(rocksdb::ReadOptions(), db->DefaultColumnFamily(),
                          key, &old),
        "GetForUpdate");
  Check(txn->Delete(key), "txn delete");
  Check(txn->Commit(), "commit");
}

// The format floor: the records a put of new content writes (the key,
// the value, the content-hash entry, the count, the metadata and the LRU
// entry, each in its family), as one WriteBatch after the same point
// reads a put makes (the key, the content hash), with the same SHA-256
// and the same RocksDB options and families as a store, but no locks,
// transactions, retries or metrics. What a unique put costs at the least.
// A put of content stored already reads the object's count too, and
// writes the raised count and the key. Every key is new.
class FormatFloor {
 public:
  explicit FormatFloor(const std::string& path) {
    const corvane::Options options;
    rocksdb::LRUCacheOptions cache_options;
    cache_options.capacity = options.block_cache_bytes;
    cache_options.num_shard_bits = -1;
    cache_options.high_pri_pool_ratio = 0.5;
    cache_options.metadata_charge_policy = rocksdb::kFullChargeCacheMetadata;
    cache_ = rocksdb::NewLRUCache(cache_options);
    statistics_ = rocksdb::CreateDBStatistics();
    statistics_->set_stats_level(rocksdb::StatsLevel::kExceptHistogramOrTimers);
    std::vector<rocksdb::ColumnFamilyDescriptor> descriptors;
    descriptors.emplace_back(
        rocksdb::kDefaultColumnFamilyName,
        corvane::internal::FamilyOptions(rocksdb::kDefaultColumnFamilyName,
                                         options, cache_));
    for (std::string_view name : corvane::internal::kStoreFamilies) {
      descriptors.emplace_back(
          std::string(name),
          corvane::internal::FamilyOptions(name, options, cache_));
    }
    rocksdb::DB* db = nullptr;
    Check(rocksdb::DB::Open(
              corvane::internal::DatabaseOptions(
                  true, statistics_,
                  rocksdb::WALRecoveryMode::kAbsoluteConsistency),
              path, descriptors, &handles_, &db),
          "open format floor");
    db_.reset(db);
  }
  ~FormatFloor() {
    for (rocksdb::ColumnFamilyHandle* h : handles_) {
      db_->DestroyColumnFamilyHandle(h);
    }
  }

  void Put(std::string_view key, std::string_view value) {
    unsigned char digest[32];
    if (!corvane::internal::Sha256(value, digest)) {
      Fail("sha256", rocksdb::Status::Aborted());
    }
    const rocksdb::Slice hash(reinterpret_cast<const char*>(digest), 32);
    rocksdb::PinnableSlice found;
    rocksdb::Status s =
        db_->Get(rocksdb::ReadOptions(), handles_[1], key, &found);
    if (!s.IsNotFound()) Fail("floor key read", s);
    found.Reset();
    s = db_->Get(rocksdb::ReadOptions(), handles_[3], hash, &found);
    if (s.ok()) {
      PutStored(key, found.ToString());
      return;
    }
    if (!s.IsNotFound()) Fail("floor hash read", s);
    const std::string id = corvane::internal::NewObjectId128();
    const uint64_t now = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::system_clock::now().time_since_epoch())
            .count());
    corvane::internal::ObjectMeta meta;
    meta.content_hash.assign(hash.data(), hash.size());
    meta.created_at_us = now;
    meta.last_access_us = now;
    meta.size_bytes = value.size();
    rocksdb::WriteBatch batch;
    Check(batch.Put(handles_[2], id, value), "floor value");
    Check(batch.Put(handles_[5], id, meta.Serialize()), "floor meta");
    Check(batch.Put(handles_[6], corvane::internal::MakeLRUKey(now, id),
                    rocksdb::Slice()),
          "floor lru");
    Check(batch.Put(handles_[3], hash, id), "floor hash");
    Check(batch.Put(handles_[4], id, corvane::internal::EncodeRefcount(1)),
          "floor count");
    Check(batch.Put(handles_[1], key, id), "floor key");
    Check(db_->Write(rocksdb::WriteOptions(), &batch), "floor write");
  }

 private:
  // A put of content stored already, under object `id`: the object's
  // count read and raised, and the key, as one WriteBatch.
  void PutStored(std::string_view key, const std::string& id) {
    rocksdb::PinnableSlice stored;
    Check(db_->Get(rocksdb::ReadOptions(), handles_[4], id, &stored),
          "floor count read");
    uint64_t count = 0;
    if (!corvane::internal::DecodeRefcount(stored.ToStringView(), &count)) {
      Fail("floor count", rocksdb::Status::Corruption());
    }
    rocksdb::WriteBatch batch;
    Check(batch.Put(handles_[4], id,
                    corvane::internal::EncodeRefcount(count + 1)),
          "floor count");
    Check(batch.Put(handles_[1], key, id), "floor key");
    Check(db_->Write(rocksdb::WriteOptions(), &batch), "floor write");
  }

  std::shared_ptr<rocksdb::Cache> cache_;
  std::shared_ptr<rocksdb::Statistics> statistics_;
  // The default family's first, then kStoreFamilies in order.
  std::vector<rocksdb::ColumnFamilyHandle*> handles_;
  std::unique_ptr<rocksdb::DB> db_;
};

// Index of the value put under key i: distinct values, or draws from a
// pool 1% as large as the key count.
std::vector<uint64_t> ValueChoice(uint64_t count, bool duplicates,
                                  uint64_t seed) {
  std::vector<uint64_t> choice(count);
  if (!duplicates) {
    std::iota(choice.begin(), choice.end(), 0);
    return choice;
  }
  const uint64_t pool = std::max<uint64_t>(count / 100, 1);
  std::mt19937_64 gen(seed);
  for (uint64_t& c : choice) c = gen() % pool;
  return choice;
}

// Puts keys[i] -> values[i] for i < count, in batches (set-up, not timed).
void LoadCorvane(corvane::Store* store, const std::vector<std::string>& keys,
                 const Values& values, uint64_t count) {
  constexpr uint64_t kBatch = 1000;
  std::vector<std::pair<std::string_view, std::string_view>> items;
  for (uint64_t i = 0; i < count; i += kBatch) {
    items.clear();
    for (uint64_t k = i; k < std::min(count, i + kBatch); ++k) {
      items.emplace_back(keys[k], values[k]);
    }
    Check(store->PutMany(items), "corvane load");
  }
}

void LoadPlain(rocksdb::DB* db, const std::vector<std::string>& keys,
               const Values& values, uint64_t count) {
  constexpr uint64_t kBatch = 1000;
  for (uint64_t i = 0; i < count; i += kBatch) {
    rocksdb::WriteBatch batch;
    for (uint64_t k = i; k < std::min(count, i + kBatch); ++k) {
      Check(batch.Put(keys[k], values[k]), "batch put");
    }
    Check(db->Write(rocksdb::WriteOptions(), &batch), "load");
  }
}

// ---------------------------------------------------------------------
// Workloads.

void PutRows(size_t size, uint64_t count, bool duplicates, double target,
             double floor_target = 0) {
  const std::string kind = duplicates ? "duplicate put " : "unique put ";
  const std::string name = kind + SizeName(size);
  const bool vs_txn = Selected(name + " vs TransactionDB");
  const bool vs_plain = !duplicates && Selected(name + " vs DB::Put");
  const bool vs_floor = !duplicates && Selected(name + " vs format floor");
  if (!vs_txn && !vs_plain && !vs_floor) return;
  const std::vector<std::string> keys = MakeKeys(count, 1);
  const std::vector<uint64_t> choice = ValueChoice(count, duplicates, 2);
  const uint64_t distinct =
      duplicates ? std::max<uint64_t>(count / 100, 1) : count;
  const Values values(distinct, size, 3);
  const uint64_t bytes = count * size;
  const int rounds = size >= 65536 ? std::max(3, g_config.rounds - 2)
                                   : g_config.rounds;

  auto corvane_round = [&](int) {
    auto store = OpenCorvane(ScratchPath("put"), CorvaneOptions());
    Sample sample = Time(count, bytes, [&] {
      for (uint64_t i = 0; i < count; ++i) {
        Check(store->Put(keys[i], values[choice[i]]), "corvane put");
      }
    });
    return sample;
  };
  if (vs_txn) {
    Row row(name + " vs TransactionDB", "Begin, GetForUpdate, Put, Commit",
            count, target);
    if (duplicates) row.note = "pool of " + std::to_string(distinct) +
                               " contents";
    RunRow(row, rounds, corvane_round, [&](int) {
      auto db = OpenTxn(ScratchPath("txn"));
      return Time(count, bytes, [&] {
        for (uint64_t i = 0; i < count; ++i) {
          TxnPut(db.get(), keys[i], values[choice[i]]);
        }
      });
    });
  }
  if (vs_floor) {
    Row row(name + " vs format floor",
            "the same records as one WriteBatch, the same reads", count,
            floor_target);
    RunRow(row, rounds, corvane_round, [&](int) {
      FormatFloor floor(ScratchPath("floor"));
      return Time(count, bytes, [&] {
        for (uint64_t i = 0; i < count; ++i) {
          floor.Put(keys[i], values[choice[i]]);
        }
      });
    });
  }
  if (vs_plain) {
    Row row(name + " vs DB::Put", "DB::Put", count, 0);
    RunRow(row, rounds, corvane_round, [&](int) {
      auto db = OpenPlain(ScratchPath("plain"));
      return Time(count, bytes, [&] {
        for (uint64_t i = 0; i < count; ++i) {
          Check(db->Put(rocksdb::WriteOptions(), keys[i], values[choice[i]]),
                "put");
        }
      });
    });
  }
}

// The regular files under `root` (symbolic links and what they point to
// left out), keyed by their path relative to `root`, in the order of
// corpora.load_corpus (bench/python): a directory's files by name, then its
// subdirectories by name, until `limit_bytes` are read.
using Corpus = std::vector<std::pair<std::string, std::string>>;

bool LoadDirectory(const fs::path& root, const fs::path& dir,
                   uint64_t limit_bytes, uint64_t* total, Corpus* corpus) {
  std::vector<fs::path> files;
  std::vector<fs::path> subdirs;
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir, error)) {
    std::error_code ignored;
    (entry.is_directory(ignored) ? subdirs : files).push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  std::sort(subdirs.begin(), subdirs.end());
  for (const fs::path& path : files) {
    std::error_code ignored;
    if (fs::is_symlink(path, ignored) || !fs::is_regular_file(path, ignored)) {
      continue;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    std::string data((std::istreambuf_iterator<char>(in)),
                     std::istreambuf_iterator<char>());
    *total += data.size();
    corpus->emplace_back(fs::relative(path, root).string(), std::move(data));
    if (*total >= limit_bytes) return true;
  }
  for (const fs::path& subdir : subdirs) {
    std::error_code ignored;
    if (fs::is_symlink(subdir, ignored)) continue;
    if (LoadDirectory(root, subdir, limit_bytes, total, corpus)) return true;
  }
  return false;
}

Corpus LoadCorpus(const std::string& root, uint64_t limit_bytes) {
  Corpus corpus;
  uint64_t total = 0;
  LoadDirectory(root, root, limit_bytes, &total, &corpus);
  return corpus;
}

// Puts every file of the corpus under its path, on corvane and on the
// format floor: new contents and contents a file before stored, as users'
// documents repeat.
void PutFilesRow() {
  const std::string name = "put files vs format floor";
  if (!Selected(name)) return;
  const Corpus corpus = LoadCorpus(g_config.corpus, Scaled(64ull << 20));
  if (corpus.empty()) return;
  uint64_t bytes = 0;
  for (const auto& [key, value] : corpus) bytes += value.size();
  Row row(name, "the same records as one WriteBatch, the same reads",
          corpus.size(), 0);
  row.note = std::to_string(corpus.size()) + " files of " + g_config.corpus;
  RunRow(
      row, g_config.rounds,
      [&](int) {
        auto store = OpenCorvane(ScratchPath("files"), CorvaneOptions());
        return Time(corpus.size(), bytes, [&] {
          for (const auto& [key, value] : corpus) {
            Check(store->Put(key, value), "corvane put");
          }
        });
      },
      [&](int) {
        FormatFloor floor(ScratchPath("files-floor"));
        return Time(corpus.size(), bytes, [&] {
          for (const auto& [key, value] : corpus) floor.Put(key, value);
        });
      });
}

// Puts from `threads` threads at once, each on its own keys.
// Runs put_one(i) for i in [0, count) on `threads` threads, each taking
// every threads-th i; adds their CPU use to *writers.
void RunOnThreads(uint64_t count, int threads,
                  const std::function<void(uint64_t)>& put_one,
                  CpuUse* writers) {
  std::vector<std::thread> workers;
  std::vector<CpuUse> used(threads);
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      const CpuUse before = CpuUse::Of(RUSAGE_THREAD);
      for (uint64_t i = t; i < count; i += threads) put_one(i);
      used[t] = CpuUse::Of(RUSAGE_THREAD) - before;
    });
  }
  for (std::thread& w : workers) w.join();
  for (const CpuUse& u : used) *writers += u;
}

void ThreadedPutRow(size_t size, uint64_t count, int threads) {
  const std::string name = "unique put " + SizeName(size) + ", " +
                           std::to_string(threads) + " threads";
  if (!Selected(name)) return;
  const std::vector<std::string> keys = MakeKeys(count, 4);
  const Values values(count, size, 5);
  const uint64_t bytes = count * size;
  auto run_threads = [&](const std::function<void(uint64_t)>& put_one,
                         CpuUse* writers) {
    RunOnThreads(count, threads, put_one, writers);
  };
  Row row(name, "TransactionDB put, same threads", count, 0);
  // The 1-thread figures of the same size, for the scaling note.
  for (const Row& r : g_rows) {
    if (r.name == "unique put " + SizeName(size) + " vs TransactionDB") {
      row.note = "1 thread: " + std::to_string(int64_t(r.CorvaneOps())) +
                 " / " + std::to_string(int64_t(r.PeerOps())) + " ops/s";
    }
  }
  RunRow(
      row, g_config.rounds,
      [&](int) {
        auto store = OpenCorvane(ScratchPath("put2"), CorvaneOptions());
        CpuUse writers;
        Sample sample = Time(count, bytes, [&] {
          run_threads(
              [&](uint64_t i) {
                Check(store->Put(keys[i], values[i]), "corvane put");
              },
              &writers);
        });
        sample.writers += writers;
        return sample;
      },
      [&](int) {
        auto db = OpenTxn(ScratchPath("txn2"));
        CpuUse writers;
        Sample sample = Time(count, bytes, [&] {
          run_threads([&](uint64_t i) { TxnPut(db.get(), keys[i], values[i]); },
                      &writers);
        });
        sample.writers += writers;
        return sample;
      });
}

// Puts with Options::sync_writes, each durable when it returns: a synced
// put against RocksDB's own synced Put (WriteOptions::sync) on the same
// disk, one write and one sync of the log each; and `threads` writers
// against one, where concurrent commits share the log's syncs (group
// commit). Both sides of the second row are corvane's.
void SyncedPutRows(size_t size, uint64_t count, int threads) {
  const std::string base = "synced put " + SizeName(size);
  const std::string vs_plain = base + " vs DB::Put, sync = true";
  const std::string vs_one = base + ", " + std::to_string(threads) +
                             " threads vs 1 thread";
  if (!Selected(vs_plain) && !Selected(vs_one)) return;
  const std::vector<std::string> keys = MakeKeys(count, 6);
  const Values values(count, size, 7);
  const uint64_t bytes = count * size;
  corvane::Options options = CorvaneOptions();
  options.sync_writes = true;
  auto corvane_round = [&](int writers_count) {
    auto store = OpenCorvane(ScratchPath("sync"), options);
    CpuUse writers;
    Sample sample = Time(count, bytes, [&] {
      RunOnThreads(
          count, writers_count,
          [&](uint64_t i) {
            Check(store->Put(keys[i], values[i]), "corvane synced put");
          },
          &writers);
    });
    sample.writers += writers;
    return sample;
  };
  if (Selected(vs_plain)) {
    rocksdb::WriteOptions sync;
    sync.sync = true;
    RunRow(Row(vs_plain, "DB::Put, WriteOptions::sync = true", count, 0.8),
           g_config.rounds, [&](int) { return corvane_round(1); },
           [&](int) {
             auto db = OpenPlain(ScratchPath("plainsync"));
             return Time(count, bytes, [&] {
               for (uint64_t i = 0; i < count; ++i) {
                 Check(db->Put(sync, keys[i], values[i]), "synced put");
               }
             });
           });
  }
  if (Selected(vs_one)) {
    RunRow(Row(vs_one, "corvane, 1 thread, sync_writes", count, 2.0),
           g_config.rounds, [&](int) { return corvane_round(threads); },
           [&](int) { return corvane_round(1); });
  }
}

// A get row in three passes, each a row of its own: every stored key read
// once in a shuffled order right after the load (the database still open
// from its writes), every key read once again after a close and reopen
// (reads go through table files and the block cache, read cache empty),
// then `reads` gets of keys drawn uniformly over the same open database
// (the caches warm). Each round loads both sides afresh, so every first
// pass of every round is a first read. The passes of one round run
// back to back on one side, then on the other; which side goes first
// swaps every round.
const char* const kPassNames[] = {": first read after the puts",
                                  ": first read after a reopen", ": warm"};

// One side of a get row: opens, loads and reads its database, one key a
// call or `batch` keys a call (GetMany, or DB::MultiGet on the peer).
class GetSide {
 public:
  explicit GetSide(uint64_t batch) : batch_(std::max<uint64_t>(batch, 1)) {}
  virtual ~GetSide() = default;
  virtual void Open(const std::string& path) = 0;
  virtual void Close() = 0;
  virtual void Load(const std::vector<std::string>& keys, const Values& values,
                    uint64_t count) = 0;
  // Reads keys[i] for every i of `order`; returns the bytes read.
  uint64_t Read(const std::vector<std::string>& keys,
                const std::vector<uint64_t>& order) {
    uint64_t bytes = 0;
    for (uint64_t i = 0; i < order.size(); i += batch_) {
      if (batch_ == 1) {
        bytes += GetOne(keys[order[i]]);
        continue;
      }
      batch_keys_.clear();
      for (uint64_t k = i; k < std::min<uint64_t>(order.size(), i + batch_);
           ++k) {
        batch_keys_.push_back(keys[order[k]]);
      }
      bytes += GetBatch(batch_keys_);
    }
    return bytes;
  }

 protected:
  // Each returns the bytes of the value(s) read.
  virtual uint64_t GetOne(std::string_view key) = 0;
  virtual uint64_t GetBatch(const std::vector<std::string_view>& keys) = 0;

 private:
  uint64_t batch_;
  std::vector<std::string_view> batch_keys_;
};

class CorvaneGetSide : public GetSide {
 public:
  CorvaneGetSide(corvane::Options options, uint64_t batch)
      : GetSide(batch), options_(std::move(options)) {}
  void Open(const std::string& path) override {
    store_ = OpenCorvane(path, options_);
  }
  void Close() override { store_.reset(); }
  void Load(const std::vector<std::string>& keys, const Values& values,
            uint64_t count) override {
    LoadCorvane(store_.get(), keys, values, count);
  }

 protected:
  uint64_t GetOne(std::string_view key) override {
    Check(store_->Get(key, &value_), "corvane get");
    return value_.size();
  }
  uint64_t GetBatch(const std::vector<std::string_view>& keys) override {
    Check(store_->GetMany(keys, &found_, &statuses_), "getmany");
    uint64_t bytes = 0;
    for (size_t k = 0; k < found_.size(); ++k) {
      Check(statuses_[k], "getmany key");
      bytes += found_[k].size();
    }
    return bytes;
  }

 private:
  corvane::Options options_;
  std::unique_ptr<corvane::Store> store_;
  std::string value_;
  std::vector<std::string> found_;
  std::vector<rocksdb::Status> statuses_;
};

class PlainGetSide : public GetSide {
 public:
  explicit PlainGetSide(uint64_t batch) : GetSide(batch) {}
  void Open(const std::string& path) override { db_ = OpenPlain(path); }
  void Close() override { db_.reset(); }
  void Load(const std::vector<std::string>& keys, const Values& values,
            uint64_t count) override {
    LoadPlain(db_.get(), keys, values, count);
  }

 protected:
  uint64_t GetOne(std::string_view key) override {
    Check(db_->Get(rocksdb::ReadOptions(), rocksdb::Slice(key), &value_),
          "get");
    return value_.size();
  }
  uint64_t GetBatch(const std::vector<std::string_view>& keys) override {
    slices_.assign(keys.begin(), keys.end());
    found_.resize(keys.size());
    statuses_.resize(keys.size());
    db_->MultiGet(rocksdb::ReadOptions(), db_->DefaultColumnFamily(),
                  slices_.size(), slices_.data(), found_.data(),
                  statuses_.data());
    uint64_t bytes = 0;
    for (size_t k = 0; k < slices_.size(); ++k) {
      Check(statuses_[k], "multiget");
      bytes += found_[k].size();
      found_[k].Reset();
    }
    return bytes;
  }

 private:
  std::unique_ptr<rocksdb::DB> db_;
  std::string value_;
  std::vector<rocksdb::Slice> slices_;
  std::vector<rocksdb::PinnableSlice> found_;
  std::vector<rocksdb::Status> statuses_;
};

// One round of one side: its three passes, in the order of kPassNames.
std::vector<Sample> GetRound(GetSide* side, const std::string& path,
                             const std::vector<std::string>& keys,
                             const Values& values,
                             const std::vector<uint64_t>& once,
                             const std::vector<uint64_t>& uniform) {
  std::vector<Sample> samples;
  auto pass = [&](const std::vector<uint64_t>& order) {
    uint64_t bytes = 0;
    Sample s = Time(order.size(), 0, [&] { bytes = side->Read(keys, order); });
    s.bytes = bytes;
    samples.push_back(s);
  };
  side->Open(path);
  side->Load(keys, values, keys.size());
  pass(once);
  side->Close();
  side->Open(path);
  pass(once);
  pass(uniform);
  side->Close();
  return samples;
}

// The three rows of `base`, corvane (`corvane`) against `peer`.
void GetPassRows(const std::string& base, const std::string& peer_name,
                 size_t size, uint64_t stored, uint64_t reads, double target,
                 GetSide* corvane, GetSide* peer) {
  if (std::none_of(std::begin(kPassNames), std::end(kPassNames),
                   [&](const char* pass) { return Selected(base + pass); })) {
    return;
  }
  const std::vector<std::string> keys = MakeKeys(stored, 6);
  const Values values(stored, size, 7);
  std::vector<uint64_t> once(stored);
  std::iota(once.begin(), once.end(), 0);
  std::shuffle(once.begin(), once.end(), std::mt19937_64(8));
  std::vector<uint64_t> uniform(reads);
  std::mt19937_64 gen(9);
  for (uint64_t& i : uniform) i = gen() % stored;

  std::vector<Row> rows;
  for (const char* pass : kPassNames) {
    rows.emplace_back(base + pass, peer_name,
                      std::string(pass) == ": warm" ? reads : stored, target);
    rows.back().note = std::to_string(stored) + " keys stored";
  }
  std::fprintf(stderr, "  %-40s", base.c_str());
  for (int r = 0; r < g_config.rounds; ++r) {
    auto run = [&](GetSide* side, bool is_corvane) {
      const std::vector<Sample> samples =
          GetRound(side, ScratchPath(is_corvane ? "get" : "plainget"), keys,
                   values, once, uniform);
      for (size_t p = 0; p < rows.size(); ++p) {
        (is_corvane ? rows[p].corvane : rows[p].rocksdb).push_back(samples[p]);
      }
    };
    run(r % 2 == 0 ? corvane : peer, r % 2 == 0);
    run(r % 2 == 0 ? peer : corvane, r % 2 != 0);
    std::fprintf(stderr, ".");
  }
  std::fprintf(stderr, "\n");
  for (Row& row : rows) {
    std::fprintf(stderr, "    %-60s %.0f / %.0f ops/s = %.2f\n",
                 row.name.c_str(), row.CorvaneOps(), row.PeerOps(),
                 row.Ratio());
    g_rows.push_back(std::move(row));
  }
}

void GetRows(size_t size, uint64_t stored, uint64_t reads, double target,
             bool track_access_time = true) {
  // Only the rows with the default options start with "get <size>".
  const std::string base =
      std::string(track_access_time ? "get " : "get, tracking off, ") +
      SizeName(size) + " vs DB::Get";
  corvane::Options options = CorvaneOptions();
  options.track_access_time = track_access_time;
  CorvaneGetSide corvane(options, 1);
  PlainGetSide peer(1);
  GetPassRows(base, "DB::Get", size, stored, reads, target, &corvane, &peer);
}

void GetManyRows(size_t size, uint64_t stored, uint64_t reads,
                 uint64_t batch) {
  const std::string base = "GetMany " + SizeName(size) + ", batches of " +
                           std::to_string(batch);
  CorvaneGetSide corvane(CorvaneOptions(), batch);
  PlainGetSide peer(batch);
  GetPassRows(base, "DB::MultiGet, same batches", size, stored, reads, 0,
              &corvane, &peer);
}

// Deletes of every stored key, in an order other than the load order.
void DeleteRow(size_t size, uint64_t count) {
  const std::string name = "delete " + SizeName(size) + " vs TransactionDB";
  if (!Selected(name)) return;
  const std::vector<std::string> keys = MakeKeys(count, 9);
  std::vector<std::string> order = keys;
  std::shuffle(order.begin(), order.end(), std::mt19937_64(10));
  const Values values(count, size, 11);
  const uint64_t bytes = count * size;
  Row row(name, "Begin, GetForUpdate, Delete, Commit", count, 0);
  RunRow(
      row, g_config.rounds,
      [&](int) {
        auto store = OpenCorvane(ScratchPath("del"), CorvaneOptions());
        LoadCorvane(store.get(), keys, values, count);
        return Time(count, bytes, [&] {
          for (const std::string& key : order) {
            Check(store->Delete(key), "corvane delete");
          }
        });
      },
      [&](int) {
        auto db = OpenTxn(ScratchPath("txndel"));
        LoadPlain(db.get(), keys, values, count);
        return Time(count, bytes, [&] {
          for (const std::string& key : order) TxnDelete(db.get(), key);
        });
      });
}

// One round of PutMany: every item of `keys` and `values` (of `size`
// bytes), in batches of `batch`, into a fresh store.
Sample PutManyRound(const std::vector<std::string>& keys, const Values& values,
                    size_t size, uint64_t batch) {
  const uint64_t count = keys.size();
  auto store = OpenCorvane(ScratchPath("putmany"), CorvaneOptions());
  std::vector<std::pair<std::string_view, std::string_view>> items;
  return Time(count, count * size, [&] {
    for (uint64_t i = 0; i < count; i += batch) {
      items.clear();
      for (uint64_t k = i; k < std::min(count, i + batch); ++k) {
        items.emplace_back(keys[k], values[k]);
      }
      Check(store->PutMany(items), "corvane putmany");
    }
  });
}

// PutMany of unique values in batches of `batch`, against one
// TransactionDB transaction per batch (GetForUpdate and Put per key, one
// Commit).
void PutManyRow(size_t size, uint64_t count, uint64_t batch) {
  const std::string name = "PutMany " + SizeName(size) + ", batches of " +
                           std::to_string(batch);
  if (!Selected(name)) return;
  const std::vector<std::string> keys = MakeKeys(count, 14);
  const Values values(count, size, 15);
  const uint64_t bytes = count * size;
  Row row(name, "one transaction per batch", count, 0);
  for (const Row& r : g_rows) {
    if (r.name == "unique put " + SizeName(size) + " vs TransactionDB") {
      row.note = "single puts: " + std::to_string(int64_t(r.CorvaneOps())) +
                 " / " + std::to_string(int64_t(r.PeerOps())) + " ops/s";
    }
  }
  RunRow(
      row, g_config.rounds,
      [&](int) { return PutManyRound(keys, values, size, batch); },
      [&](int) {
        auto db = OpenTxn(ScratchPath("txnmany"));
        return Time(count, bytes, [&] {
          for (uint64_t i = 0; i < count; i += batch) {
            std::unique_ptr<rocksdb::Transaction> txn(
                db->BeginTransaction(rocksdb::WriteOptions()));
            for (uint64_t k = i; k < std::min(count, i + batch); ++k) {
              rocksdb::PinnableSlice old;
              rocksdb::Status s =
                  txn->GetForUpdate(rocksdb::ReadOptions(),
                                    db->DefaultColumnFamily(), keys[k], &old);
              if (!s.ok() && !s.IsNotFound()) Fail("GetForUpdate", s);
              Check(txn->Put(keys[k], values[k]), "txn put");
            }
            Check(txn->Commit(), "commit");
          }
        });
      });
}

// PutMany in batches of `batch` against single Puts of the same items, both
// on corvane, in alternating rounds: what batching saves per item, free of
// the drift between rows run minutes apart.
void PutManyVsPutRow(size_t size, uint64_t count, uint64_t batch) {
  const std::string name = "PutMany " + SizeName(size) + ", batches of " +
                           std::to_string(batch) + " vs single puts";
  if (!Selected(name)) return;
  const std::vector<std::string> keys = MakeKeys(count, 14);
  const Values values(count, size, 15);
  const uint64_t bytes = count * size;
  Row row(name, "corvane Put per item", count, 0);
  RunRow(
      row, g_config.rounds,
      [&](int) { return PutManyRound(keys, values, size, batch); },
      [&](int) {
        auto store = OpenCorvane(ScratchPath("putsingle"), CorvaneOptions());
        return Time(count, bytes, [&] {
          for (uint64_t k = 0; k < count; ++k) {
            Check(store->Put(keys[k], values[k]), "corvane put");
          }
        });
      });
}

// Maintenance on stores of `count` objects of 100 bytes, one key each,
// with enable_gc off, so that deleting a key leaves an orphan. Each round
// removes 1% of the objects (Sweep: orphans made before the round;
// EvictLRU: the least recently used), or only reads (GetHealth). Ops/s
// counts the objects in the store, so that the figures show how a pass
// grows with the store. The peer is a plain scan of a RocksDB holding as
// many records: the least any pass over the objects costs.
void MaintenanceRows(uint64_t count) {
  const std::string suffix = ", " + std::to_string(count) + " objects";
  const bool sweep = Selected("Sweep" + suffix);
  const bool evict = Selected("EvictLRU" + suffix);
  const bool health = Selected("GetHealth" + suffix);
  if (!sweep && !evict && !health) return;
  const size_t size = 100;
  const uint64_t bytes = count * size;
  const std::vector<std::string> keys = MakeKeys(count, 12);
  const Values values(count, size, 13);
  const uint64_t removed = std::max<uint64_t>(count / 100, 1);

  corvane::Options options = CorvaneOptions();
  options.enable_gc = false;
  std::fprintf(stderr, "  loading %" PRIu64 " objects\n", count);
  const std::string corvane_path = ScratchPath("maint");
  {
    auto store = OpenCorvane(corvane_path, options);
    LoadCorvane(store.get(), keys, values, count);
  }
  auto store = OpenCorvane(corvane_path, options);
  uint64_t total = 0;
  Check(store->RecountTotalBytes(&total), "recount");
  const std::string plain_path = ScratchPath("scan");
  {
    auto db = OpenPlain(plain_path);
    LoadPlain(db.get(), keys, values, count);
  }
  auto db = OpenPlain(plain_path);
  auto scan = [&](int) {
    uint64_t seen = 0;
    return Time(count, bytes, [&] {
      std::unique_ptr<rocksdb::Iterator> it(
          db->NewIterator(rocksdb::ReadOptions()));
      for (it->SeekToFirst(); it->Valid(); it->Next()) {
        seen += it->value().size() > 0 ? 1 : 0;
      }
      Check(it->status(), "scan");
    });
  };
  const int rounds = count >= 1000000 ? 1 : 3;

  if (sweep) {
    // Each round first deletes 1% more keys (not timed), so that every
    // timed Sweep scans the store and removes as many orphans.
    uint64_t next = 0;
    Row row("Sweep" + suffix, "iterator scan of as many records", count, 0);
    row.note = std::to_string(removed) + " orphans removed per round";
    RunRow(
        row, rounds,
        [&](int) {
          for (uint64_t i = 0; i < removed && next < count; ++i, ++next) {
            Check(store->Delete(keys[next]), "corvane delete");
          }
          uint64_t deleted = 0;
          return Time(count, bytes, [&] {
            Check(store->Sweep(&deleted), "sweep");
          });
        },
        scan);
  }
  if (evict) {
    Row row("EvictLRU" + suffix, "iterator scan of as many records", count,
            0);
    row.note = std::to_string(removed) + " objects evicted per round";
    RunRow(
        row, rounds,
        [&](int) {
          uint64_t evicted = 0;
          const uint64_t target = store->GetTotalStoreBytes() - removed * size;
          return Time(count, bytes, [&] {
            Check(store->EvictLRU(target, &evicted), "evict");
          });
        },
        scan);
  }
  if (health) {
    Row row("GetHealth" + suffix, "iterator scan of as many records", count,
            0);
    RunRow(
        row, rounds + 2,
        [&](int) {
          corvane::HealthStats stats;
          return Time(count, bytes, [&] {
            Check(store->GetHealth(&stats), "health");
          });
        },
        scan);
  }
}

// ---------------------------------------------------------------------
// Report.

std::string Format(const char* fmt, double v) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), fmt, v);
  return buf;
}

void PrintTable() {
  std::printf("\n%-44s %12s %9s %12s %9s %7s %7s  %s\n", "workload",
              "corvane/s", "MB/s", "rocksdb/s", "MB/s", "ratio", "target",
              "peer; note");
  for (const Row& r : g_rows) {
    std::string target =
        r.target > 0 ? Format("%.2f", r.target) + " " + r.Verdict() : "";
    std::printf("%-44s %12.0f %9.1f %12.0f %9.1f %7.2f %7s  %s%s%s\n",
                r.name.c_str(), r.CorvaneOps(), r.CorvaneMb(), r.PeerOps(),
                r.PeerMb(), r.Ratio(), target.c_str(), r.peer.c_str(),
                r.note.empty() ? "" : "; ", r.note.c_str());
  }
}

std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

void WriteFiles() {
  fs::create_directories(g_config.out_dir);
  const std::string csv_path = g_config.out_dir + "/native.csv";
  const std::string json_path = g_config.out_dir + "/native.json";
  std::ofstream csv(csv_path);
  csv << "workload,peer,n,rounds,corvane_ops_s,corvane_mb_s,rocksdb_ops_s,"
         "rocksdb_mb_s,ratio,target,verdict,note\n";
  std::ofstream json(json_path);
  json << "{\n  \"quick\": " << (g_config.quick ? "true" : "false")
       << ",\n  \"rows\": [\n";
  for (size_t i = 0; i < g_rows.size(); ++i) {
    const Row& r = g_rows[i];
    csv << '"' << r.name << "\",\"" << r.peer << "\"," << r.n << ','
        << r.corvane.size() << ',' << Format("%.1f", r.CorvaneOps()) << ','
        << Format("%.2f", r.CorvaneMb()) << ',' << Format("%.1f", r.PeerOps())
        << ',' << Format("%.2f", r.PeerMb()) << ','
        << Format("%.3f", r.Ratio()) << ','
        << (r.target > 0 ? Format("%.2f", r.target) : "") << ','
        << r.Verdict() << ",\"" << r.note << "\"\n";
    json << "    {\"workload\": " << JsonString(r.name)
         << ", \"peer\": " << JsonString(r.peer) << ", \"n\": " << r.n
         << ", \"corvane_ops_s\": " << Format("%.1f", r.CorvaneOps())
         << ", \"corvane_mb_s\": " << Format("%.2f", r.CorvaneMb())
         << ", \"rocksdb_ops_s\": " << Format("%.1f", r.PeerOps())
         << ", \"rocksdb_mb_s\": " << Format("%.2f", r.PeerMb())
         << ", \"ratio\": " << Format("%.3f", r.Ratio())
         << ", \"target\": " << Format("%.2f", r.target)
         << ", \"verdict\": " << JsonString(r.Verdict())
         << ", \"note\": " << JsonString(r.note)
         << ", \"corvane_cpu_us_per_op\": " << Format("%.2f", r.CorvaneCpuUs())
         << ", \"corvane_writer_cpu_us_per_op\": "
         << Format("%.2f", r.CorvaneWriterCpuUs())
         << ", \"corvane_writer_waits_per_op\": "
         << Format("%.3f", r.CorvaneWriterWaits())
         << ", \"corvane_rounds_ops_s\": [";
    for (size_t k = 0; k < r.corvane.size(); ++k) {
      json << (k ? ", " : "") << Format("%.1f", r.corvane[k].OpsPerSecond());
    }
    json << "], \"rocksdb_rounds_ops_s\": [";
    for (size_t k = 0; k < r.rocksdb.size(); ++k) {
      json << (k ? ", " : "") << Format("%.1f", r.rocksdb[k].OpsPerSecond());
    }
    json << "]}" << (i + 1 < g_rows.size() ? "," : "") << "\n";
  }
  json << "  ]\n}\n";
  std::fprintf(stderr, "wrote %s and %s\n", csv_path.c_str(),
               json_path.c_str());
}

void ParseArgs(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "corvane_bench: %s needs a value\n", arg.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--quick") {
      g_config.quick = true;
      g_config.maintenance_sizes = {10000, 100000};
    } else if (arg == "--breakdown") {
      g_config.breakdown = true;
    } else if (arg == "--rounds") {
      g_config.rounds = std::max(1, std::atoi(next().c_str()));
    } else if (arg == "--filter") {
      g_config.filter = next();
    } else if (arg == "--out") {
      g_config.out_dir = next();
    } else if (arg == "--dir") {
      g_config.work_dir = next();
    } else if (arg == "--corpus") {
      g_config.corpus = next();
    } else if (arg == "--sizes") {
      g_config.maintenance_sizes.clear();
      std::string list = next();
      for (size_t pos = 0; pos < list.size();) {
        size_t comma = list.find(',', pos);
        if (comma == std::string::npos) comma = list.size();
        g_config.maintenance_sizes.push_back(
            std::strtoull(list.substr(pos, comma - pos).c_str(), nullptr, 10));
        pos = comma + 1;
      }
    } else {
      std::fprintf(stderr,
                   "usage: corvane_bench [--quick] [--rounds N] [--filter "
                   "TEXT] [--sizes N,...] [--out DIR] [--dir DIR] "
                   "[--corpus DIR] [--breakdown]\n");
      std::exit(2);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  ParseArgs(argc, argv);
  bool own_work_dir = false;
  if (g_config.work_dir.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr ? tmp : "/tmp") + "/corvane-bench-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      return 1;
    }
    g_config.work_dir = pattern;
    own_work_dir = true;
  }
  fs::create_directories(g_config.work_dir);
  std::fprintf(stderr, "corvane_bench: databases in %s\n",
               g_config.work_dir.c_str());

  const auto start = SteadyClock::now();
  PutRows(100, Scaled(20000), false, 0.5, 0.8);
  PutRows(4096, Scaled(10000), false, 0.7, 0.8);
  PutRows(65536, Scaled(2000), false, 0.85, 0.8);
  PutRows(100, Scaled(20000), true, 0);
  PutRows(4096, Scaled(10000), true, 1.0);
  PutRows(65536, Scaled(2000), true, 3.0);
  PutFilesRow();
  GetRows(100, Scaled(50000), Scaled(100000), 0.5);
  GetRows(4096, Scaled(20000), Scaled(100000), 0.5);
  GetRows(100, Scaled(50000), Scaled(100000), 0,
          /*track_access_time=*/false);
  DeleteRow(100, Scaled(10000));
  ThreadedPutRow(100, Scaled(20000), 2);
  ThreadedPutRow(4096, Scaled(10000), 2);
  SyncedPutRows(1024, Scaled(2000), 4);
  PutManyRow(100, Scaled(20000), 10);
  PutManyRow(100, Scaled(20000), 100);
  PutManyVsPutRow(100, Scaled(20000), 100);
  PutManyRow(4096, Scaled(10000), 100);
  GetManyRows(100, Scaled(50000), Scaled(100000), 100);
  for (uint64_t count : g_config.maintenance_sizes) MaintenanceRows(count);
  const std::chrono::duration<double> elapsed = SteadyClock::now() - start;

  PrintTable();
  std::printf("\n%zu rows in %.0f s%s\n", g_rows.size(), elapsed.count(),
              g_config.quick ? " (quick run)" : "");
  WriteFiles();
  if (own_work_dir) fs::remove_all(g_config.work_dir);
  return 0;
}
