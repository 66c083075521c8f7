// Copyright (c) corvane developers.

#include "server/key_locks.h"

#include <algorithm>
#include <functional>
#include <utility>

namespace corvane::server {

// Lock and LockAll lock stripe mutexes and return a Held listing them, which unlocks them when
// destroyed or assigned over. A null locks_ marks a Held that owns nothing. Moving sets it in the
// source, so each stripe is unlocked once.
KeyLocks::Held::Held(Held&& other) noexcept
    : locks_(std::exchange(other.locks_, nullptr)),
      stripes_(std::move(other.stripes_)) {}

KeyLocks::Held& KeyLocks::Held::operator=(Held&& other) noexcept {
  if (this != &other) {
    // Stripes already held must be unlocked before their list is overwritten, or they would stay
    // locked.
    Release();
    locks_ = std::exchange(other.locks_, nullptr);
    stripes_ = std::move(other.stripes_);
  }
  return *this;
}

KeyLocks::Held::~Held() { Release(); }

void KeyLocks::Held::Release() {
  if (locks_ == nullptr) return;
  for (size_t stripe : stripes_) locks_->stripes_[stripe].unlock();
  locks_ = nullptr;
  stripes_.clear();
}

KeyLocks::Held KeyLocks::Lock(const std::vector<std::string_view>& keys) {
  Held held;
  held.stripes_.reserve(keys.size());
  for (std::string_view key : keys) {
    held.stripes_.push_back(std::hash<std::string_view>{}(key) % kStripes);
  }
  std::sort(held.stripes_.begin(), held.stripes_.end());
  // A std::mutex must not be locked twice by one thread, so stripes 7, 3, 7 become 3, 7.
  held.stripes_.erase(std::unique(held.stripes_.begin(), held.stripes_.end()),
                      held.stripes_.end());
  for (size_t stripe : held.stripes_) stripes_[stripe].lock();
  held.locks_ = this;
  return held;
}

KeyLocks::Held KeyLocks::LockAll() {
  Held held;
  held.stripes_.resize(kStripes);
  for (size_t stripe = 0; stripe < kStripes; ++stripe) {
    held.stripes_[stripe] = stripe;
    stripes_[stripe].lock();
  }
  held.locks_ = this;
  return held;
}

}  // namespace corvane::server
