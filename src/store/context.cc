// Copyright (c) corvane developers.

#include "store/context.h"

#include <memory>

#include "rocksdb/db.h"
#include "rocksdb/iterator.h"
#include "util/clock.h"

namespace corvane::internal {

// Keeps the state that threads share in a store: the clock, the key-expiry flag, the byte total
// and the first write error. The flag and the total are plain atomics, while the error is a status
// guarded by a mutex and announced by an atomic flag.
uint64_t StoreContext::NowMicros() const {
  if (options.wall_clock != nullptr) return options.wall_clock->NowMicros();
  return SystemWallMicros();
}

void StoreContext::NoteKeyExpiriesStored() const {
  if (MayHoldKeyExpiries() || families.key_expiry == nullptr) return;
  std::unique_ptr<rocksdb::Iterator> it(
      db->NewIterator(rocksdb::ReadOptions(), families.key_expiry));
  it->SeekToFirst();
  if (it->Valid() || !it->status().ok()) NoteKeyExpiryWritten();
}

void StoreContext::AddBytes(uint64_t bytes) {
  if (bytes != 0) total_bytes_.fetch_add(bytes, std::memory_order_relaxed);
}

void StoreContext::SubtractBytes(uint64_t bytes) {
  if (bytes == 0) return;
  // Clamped subtraction; the loop keeps concurrent changes from being lost.
  uint64_t total = total_bytes_.load(std::memory_order_relaxed);
  uint64_t lowered;
  do {
    // Lowering a total of 10 by 15 gives 0. A failed exchange reloads `total`, so this is worked
    // out afresh each time.
    lowered = total > bytes ? total - bytes : 0;
  } while (!total_bytes_.compare_exchange_weak(total, lowered,
                                               std::memory_order_relaxed));
}

void StoreContext::NoteWriteError(const rocksdb::Status& s) {
  if (!s.IsIOError() || write_failed_.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(write_error_mutex_);
  // Checked again under the mutex: another thread may have stored its error since the first test.
  if (write_failed_.load(std::memory_order_relaxed)) return;
  first_write_error_ = s;
  // Set after the status is in place, so a reader that sees true finds the error complete.
  write_failed_.store(true, std::memory_order_release);
}

bool StoreContext::FirstWriteError(rocksdb::Status* error) const {
  if (!write_failed_.load(std::memory_order_acquire)) return false;
  std::lock_guard<std::mutex> lock(write_error_mutex_);
  *error = first_write_error_;
  return true;
}

}  // namespace corvane::internal
