// Copyright (c) corvane developers.
//
// StoreContext: what the parts of an open store share. Put, get, delete,
// the retry loop, the access-time update, Check and maintenance each take
// the context rather than the store: the database and its families, the
// options, the wall clock, the running byte total and the first write
// error. StoreImpl owns one; it lives from Open to the store's
// destruction, and its database pointers are null once the store is
// closed.

#ifndef CORVANE_STORE_CONTEXT_H_
#define CORVANE_STORE_CONTEXT_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "corvane/options.h"
#include "format/families.h"
#include "store/large_values.h"
#include "store/lock_table.h"
#include "store/read_cache.h"
#include "rocksdb/status.h"

namespace rocksdb {
class DB;
}  // namespace rocksdb

namespace corvane::internal {

class StoreContext {
 public:
  explicit StoreContext(const Options& options) : options(options) {}
  StoreContext(const StoreContext&) = delete;
  StoreContext& operator=(const StoreContext&) = delete;

  const Options options;
  // The database: reads use it and writes apply their batches to it. For
  // a store opened read-only or as a follower it is RocksDB's read-only or
  // secondary instance, on which no write call runs (they are refused
  // first). Set by the open calls, reset to null by Close; owned by
  // StoreImpl.
  rocksdb::DB* db = nullptr;
  Families families;
  // The record locks of the store's write transactions
  // (store/store_transaction.h); any thread, also through a const context
  // (a read's access-time update takes one).
  mutable LockTable locks;
  // The puts of large values in progress and their markers
  // (store/large_values.h); any thread.
  mutable LargeValues large_values;
  // Get's cache of object ids, values and metadata (store/read_cache.h);
  // null when Options::read_cache_bytes is 0 and for read-only and
  // follower stores. Set by Store::Open; thread-safe.
  std::unique_ptr<ReadCache> read_cache;
  // A follower (Store::OpenFollower) has no snapshots; its state changes
  // only when it catches up, which holds follower_view exclusively, while
  // every scan holds it shared (ReadView).
  bool follower = false;
  mutable std::shared_mutex follower_view;

  // Microseconds since the Unix epoch from Options::wall_clock, or from
  // the system clock when none is set.
  uint64_t NowMicros() const;

  // Whether a key of the store may have an expiry: false only while the
  // key-expiry family is known to hold no record, so that the reads and
  // writes of a store where no key expires skip that family. Any thread.
  bool MayHoldKeyExpiries() const {
    return key_expiries_.load(std::memory_order_acquire);
  }
  // Called by a write that stages a key expiry, before it commits: every
  // read that can see the commit then looks for expiries.
  void NoteKeyExpiryWritten() const {
    key_expiries_.store(true, std::memory_order_release);
  }
  // Unless expiries may be held already, learns from the key-expiry
  // family whether it holds a record (or cannot be read): at open, and
  // after a follower's catch-up. Cost: one seek to the family's start.
  void NoteKeyExpiriesStored() const;

  // The running total of value bytes of the objects created through this
  // handle, less those removed (Store::GetTotalStoreBytes). Any thread.
  uint64_t TotalBytes() const {
    return total_bytes_.load(std::memory_order_relaxed);
  }
  void AddBytes(uint64_t bytes);
  // Lowers the total by `bytes`, never below zero.
  void SubtractBytes(uint64_t bytes);
  void SetTotalBytes(uint64_t bytes) {
    total_bytes_.store(bytes, std::memory_order_relaxed);
  }

  // Remembers `s` when it is the first IOError a write of this handle met.
  // Called on failed commits only.
  void NoteWriteError(const rocksdb::Status& s);
  // True, with the remembered error in *error, once a write has failed
  // with an IOError.
  bool FirstWriteError(rocksdb::Status* error) const;

 private:
  std::atomic<uint64_t> total_bytes_{0};
  mutable std::atomic<bool> key_expiries_{false};
  // The first IOError of a write, set once under the mutex; write_failed_
  // tells readers to look.
  std::atomic<bool> write_failed_{false};
  mutable std::mutex write_error_mutex_;
  rocksdb::Status first_write_error_;
};

}  // namespace corvane::internal

#endif  // CORVANE_STORE_CONTEXT_H_
