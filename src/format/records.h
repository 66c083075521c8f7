// Copyright (c) corvane developers.
//
// The records of a store, each with its encoder and decoder side by side.
// Every reader and writer of these bytes goes through this file; the
// families holding them are named in format/families.h.
//
// Object id (the keys of the value, count and metadata families, the
// values of the key family and of the content-hash index): 16 bytes
// (util/object_id.h draws them).
//
// Reference count: exactly 8 bytes, little-endian.
//
// Metadata (ObjectMeta), integers little-endian, n = content_hash length:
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
// The value is empty.
//
// Key expiry (the value in the key-expiry family, under the user key):
// the wall-clock time in microseconds since the Unix epoch at which the
// key expires, exactly 8 bytes, little-endian. A key without a record
// never expires; the key is expired once the time is not after now.
//
// Expiry key (the expiry index's keys, values empty): the expiry time as
// 8 bytes big-endian, then the user key, so that iteration runs from the
// earliest expiry on. A key with a key-expiry record has exactly one
// expiry key, with the same time; both are written under the user key's
// lock, in the transaction that writes the key.
//
// A new object is five records written together: its value under its id,
// its metadata, its LRU entry, its content-hash entry (the content hash
// mapped to its id) and its count (NewObjectRecords).

#ifndef CORVANE_FORMAT_RECORDS_H_
#define CORVANE_FORMAT_RECORDS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/object_id.h"

namespace corvane::internal {

// ---- Reference count ----

constexpr size_t kRefcountBytes = 8;

std::string EncodeRefcount(uint64_t count);

// Returns false when `value` is not a well-formed count.
bool DecodeRefcount(std::string_view value, uint64_t* count);

// ---- Metadata ----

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

// True when a time to live is set (`ttl_seconds` not 0) and the object
// described by `meta` is older than it at `now_us`: the one expiry rule of
// get, put, Check, GetHealth and Sweep. Objects without timestamps never
// expire; a time to live too large for 64-bit microseconds expires
// nothing; a creation time later than now is age 0.
bool Expired(const ObjectMeta& meta, uint64_t ttl_seconds, uint64_t now_us);

// ---- LRU key ----

constexpr size_t kLRUTimeBytes = 8;
// An LRU key written by the store: a time and an object id.
constexpr size_t kLRUKeyBytes = kLRUTimeBytes + kObjectIdBytes;

std::string MakeLRUKey(uint64_t time_us, std::string_view object_id);

// Splits an LRU key into its time (the first 8 bytes) and the object id
// (the rest). False, leaving the outputs alone, for a key shorter than a
// time. Whether the rest is a well-formed object id is the caller's
// question (Check asks it; an id of another size names no object).
bool DecodeLRUKey(std::string_view key, uint64_t* time_us,
                  std::string_view* object_id);

// ---- Key expiry ----

constexpr size_t kKeyExpiryBytes = 8;

std::string EncodeKeyExpiry(uint64_t expires_at_us);

// Returns false when `value` is not a well-formed key expiry.
bool DecodeKeyExpiry(std::string_view value, uint64_t* expires_at_us);

// True when a key expiring at `expires_at_us` has expired at `now_us`.
inline bool KeyExpired(uint64_t expires_at_us, uint64_t now_us) {
  return expires_at_us <= now_us;
}

std::string MakeExpiryKey(uint64_t expires_at_us, std::string_view user_key);

// Splits an expiry key into its time and user key. False, leaving the
// outputs alone, for a key shorter than a time.
bool DecodeExpiryKey(std::string_view key, uint64_t* expires_at_us,
                     std::string_view* user_key);

// ---- A new object ----

// The records of a new object besides its value and its content-hash
// entry, as a put writes them: the object holds `size_bytes` of content
// `content_hash` and was created at `now_us` by the key that refers to it.
struct NewObjectRecords {
  NewObjectRecords(std::string_view content_hash, std::string_view object_id,
                   uint64_t now_us, uint64_t size_bytes);

  std::string meta;     // ObjectMeta with created and last access at now
  std::string lru_key;  // its LRU key, at now (its value is empty)
  std::string count;    // 1: the key that creates the object
};

}  // namespace corvane::internal

#endif  // CORVANE_FORMAT_RECORDS_H_
