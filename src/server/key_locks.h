// Copyright (c) corvane developers.
//
// KeyLocks: the server's locks over keys, so that a command that reads
// keys and then writes them (INCR, SET NX, GETDEL, EXEC, ...) runs as if
// alone. Every command that writes keys holds their locks from before it
// reads them until its store call has committed, plain writes (SET, MSET,
// DEL) included, so that no write lands between another command's read
// and its write. The server is the store's only writer (the store's
// directory lock keeps other processes out), so these locks order every
// change of a key. Reads that write nothing (GET, MGET, SCAN) take none.
//
// Keys map to a fixed set of stripes by hash; a command locks the stripes
// of all its keys at once, in stripe order, so commands never wait for
// each other in a cycle. Two keys sharing a stripe only wait for each
// other. Any thread.

#ifndef CORVANE_SERVER_KEY_LOCKS_H_
#define CORVANE_SERVER_KEY_LOCKS_H_

#include <array>
#include <cstddef>
#include <mutex>
#include <string_view>
#include <vector>

namespace corvane::server {

class KeyLocks {
 public:
  static constexpr size_t kStripes = 1024;

  // The locks of a set of keys, held until destroyed.
  class Held {
   public:
    Held() = default;
    Held(Held&& other) noexcept;
    Held& operator=(Held&& other) noexcept;
    ~Held();
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

   private:
    friend class KeyLocks;
    void Release();
    KeyLocks* locks_ = nullptr;
    std::vector<size_t> stripes_;  // ascending, each once
  };

  // Locks every key of `keys` (a key may repeat), waiting as long as
  // another command holds one of them.
  Held Lock(const std::vector<std::string_view>& keys);
  // Locks every stripe: no other command writes until it is released.
  Held LockAll();

 private:
  std::array<std::mutex, kStripes> stripes_;
};

}  // namespace corvane::server

#endif  // CORVANE_SERVER_KEY_LOCKS_H_
