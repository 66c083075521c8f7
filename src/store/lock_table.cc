// Copyright (c) corvane developers.

#include "store/lock_table.h"

#include <chrono>
#include <cstring>
#include <functional>

namespace corvane::internal {

namespace {

// The wait of a negative timeout, as RocksDB's transaction databases had
// it by default.
constexpr int64_t kDefaultTimeoutMs = 1000;

}  // namespace

// The id fills a fixed four bytes ahead of the key, so different family and key pairs never yield
// equal lock keys: family 1 with "ab" gives six bytes.
std::string LockTable::LockKey(uint32_t family_id, std::string_view key) {
  std::string lock_key(sizeof(family_id) + key.size(), '\0');
  std::memcpy(lock_key.data(), &family_id, sizeof(family_id));
  if (!key.empty()) {
    std::memcpy(lock_key.data() + sizeof(family_id), key.data(), key.size());
  }
  return lock_key;
}

LockTable::Stripe& LockTable::StripeOf(const std::string& lock_key) {
  return stripes_[std::hash<std::string>()(lock_key) % kStripes];
}

rocksdb::Status LockTable::Lock(const std::string& lock_key,
                                const void* holder, int64_t timeout_ms,
                                bool* taken) {
  *taken = false;
  Stripe& stripe = StripeOf(lock_key);
  std::unique_lock<std::mutex> guard(stripe.mutex);
  auto it = stripe.holders.find(lock_key);
  if (it != stripe.holders.end()) {
    // Holds are not counted: however often a holder locks, one Unlock frees the record.
    if (it->second == holder) return rocksdb::Status::OK();
    if (timeout_ms == 0) {
      return rocksdb::Status::TimedOut(rocksdb::Status::kLockTimeout);
    }
    const auto deadline =
        std::chrono::steady_clock::now() +
        std::chrono::milliseconds(timeout_ms < 0 ? kDefaultTimeoutMs
                                                 : timeout_ms);
    // Waiting releases the mutex, so other threads may change the map and invalidate `it`; the
    // predicate therefore looks the key up afresh. The fixed deadline keeps wake-ups for other
    // keys from extending the wait.
    const bool freed = stripe.released.wait_until(guard, deadline, [&] {
      return stripe.holders.find(lock_key) == stripe.holders.end();
    });
    if (!freed) {
      return rocksdb::Status::TimedOut(rocksdb::Status::kLockTimeout);
    }
  }
  // The mutex has been held since the key was last seen absent, so this always inserts.
  stripe.holders.emplace(lock_key, holder);
  *taken = true;
  return rocksdb::Status::OK();
}

void LockTable::Unlock(const std::string& lock_key) {
  Stripe& stripe = StripeOf(lock_key);
  {
    std::lock_guard<std::mutex> guard(stripe.mutex);
    stripe.holders.erase(lock_key);
  }
  // Waiters for different keys can share a stripe; waking just one might pick a thread whose key
  // is still held.
  stripe.released.notify_all();
}

}  // namespace corvane::internal
