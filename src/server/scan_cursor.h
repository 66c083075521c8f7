// Copyright (c) corvane developers.
//
// SCAN's cursors. A cursor is an unsigned 64-bit number, as Redis's, that
// stands for the key a page of a scan ended at: the next page starts after
// it, so a scan never lists the store at once, every key present from the
// first page to the last is listed exactly once, and a key written
// meanwhile is listed when it sorts after the cursor. "0" starts a scan
// and ends it.
//
// Keys are longer than 64 bits, so the server keeps a table from cursor
// numbers to keys, shared by every connection (a client may continue a
// scan on another connection of its pool). The table is bounded: past
// kMaxCursors cursors or kMaxKeyBytes of keys, the oldest are forgotten,
// and continuing a forgotten cursor is an error, never another scan's
// keys. Numbers are drawn at random, so one client cannot guess another's.

#ifndef CORVANE_SERVER_SCAN_CURSOR_H_
#define CORVANE_SERVER_SCAN_CURSOR_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>

namespace corvane::server {

class ScanCursors {
 public:
  static constexpr size_t kMaxCursors = 16384;
  static constexpr size_t kMaxKeyBytes = size_t{64} << 20;

  ScanCursors();

  // A new cursor (never 0) that resumes after `last_key`.
  uint64_t Save(std::string_view last_key);

  // Sets *last_key to the key cursor `id` resumes after (empty for 0).
  // False when the table holds no such cursor (never made, or forgotten).
  bool Find(uint64_t id, std::string* last_key) const;

 private:
  void ForgetOldest();

  mutable std::mutex mu_;
  std::mt19937_64 random_;
  std::unordered_map<uint64_t, std::string> keys_;
  std::deque<uint64_t> order_;  // oldest first
  size_t key_bytes_ = 0;
};

}  // namespace corvane::server

#endif  // CORVANE_SERVER_SCAN_CURSOR_H_
