// Copyright (c) corvane developers.
//
// LockTable: the exclusive record locks of one open store, held by its
// write transactions (store/store_transaction.h). One process owns a store
// (the directory lock), so every writer of it meets the others here.
//
// A lock names one record: a column family and a key. It has at most one
// holder at a time; a holder taking a lock it already holds does not wait.
// Waiting is bounded by the caller's timeout. Nothing here detects cycles:
// the store's transactions take their locks in one order
// (store/locked_read.h), and a cycle that still forms ends in timeouts.
//
// Thread safety: any thread. Cost: one mutex of one of a fixed number of
// stripes per Lock and per Unlock, plus the key's copy while held.

#ifndef CORVANE_STORE_LOCK_TABLE_H_
#define CORVANE_STORE_LOCK_TABLE_H_

#include <array>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "rocksdb/status.h"

namespace corvane::internal {

class LockTable {
 public:
  LockTable() = default;
  LockTable(const LockTable&) = delete;
  LockTable& operator=(const LockTable&) = delete;

  // The lock key of record `key` in the family with id `family_id`.
  static std::string LockKey(uint32_t family_id, std::string_view key);

  // Takes the lock `lock_key` for `holder` (any non-null tag that stays
  // unique while it holds locks). Returns OK once taken, also when
  // `holder` held it already; TimedOut "Timeout waiting to lock key" when
  // another holder kept it for `timeout_ms` milliseconds (0: not free at
  // once; negative: 1000 ms). *taken tells whether this call took it (false
  // when it was held already or on timeout).
  rocksdb::Status Lock(const std::string& lock_key, const void* holder,
                       int64_t timeout_ms, bool* taken);

  // Releases the lock `lock_key`, which the caller holds, and wakes its
  // waiters.
  void Unlock(const std::string& lock_key);

 private:
  struct Stripe {
    std::mutex mutex;
    std::condition_variable released;
    std::unordered_map<std::string, const void*> holders;
  };
  static constexpr size_t kStripes = 64;

  Stripe& StripeOf(const std::string& lock_key);

  std::array<Stripe, kStripes> stripes_;
};

}  // namespace corvane::internal

#endif  // CORVANE_STORE_LOCK_TABLE_H_
