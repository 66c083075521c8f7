// Copyright (c) corvane developers.
//
// The per-object metadata record and the LRU-index key.
//
// Serialized ObjectMeta, integers little-endian, n = content_hash length:
//   [0, 4)            n (uint32)
//   [4, 4+n)          content_hash
//   [4+n, 12+n)       created_at_us
//   [12+n, 20+n)      last_access_us
//   [20+n, 28+n)      size_bytes
// A value whose first four bytes do not announce its exact length is the
// legacy form: the whole value is the content hash and the numbers are 0.
//
// LRU key: last_access_us as 8 bytes big-endian, then the object id, so
// that iteration runs from least to most recently accessed, ties by id.

#ifndef CORVANE_INTERNAL_OBJECT_META_H_
#define CORVANE_INTERNAL_OBJECT_META_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::internal {

struct ObjectMeta {
  std::string content_hash;
  uint64_t created_at_us = 0;
  uint64_t last_access_us = 0;
  uint64_t size_bytes = 0;

  // True when the record carries times and a size (not all three zero).
  // Records without them never expire, are not access-tracked and have no
  // LRU entry.
  bool HasTimestamps() const {
    return created_at_us != 0 || last_access_us != 0 || size_bytes != 0;
  }

  std::string Serialize() const;

  // Overwrites every field of *out from `data`. Every input parses; returns
  // false only when out is null.
  static bool Deserialize(std::string_view data, ObjectMeta* out);
};

std::string MakeLRUKey(uint64_t time_us, std::string_view object_id);

constexpr size_t kLRUTimeBytes = 8;

}  // namespace corvane::internal

#endif  // CORVANE_INTERNAL_OBJECT_META_H_
