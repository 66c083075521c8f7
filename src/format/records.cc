// Copyright (c) corvane developers.

#include "format/records.h"

#include "util/clock.h"
#include "util/coding.h"

namespace corvane::internal {

namespace {
constexpr size_t kFixedBytes = 28;  // length prefix and three numbers
// Both records share the 8-byte codec below, so changing either size alone must fail to compile.
static_assert(kRefcountBytes == 8 && kKeyExpiryBytes == 8);

// The form of the count and of a key's expiry: exactly 8 bytes, LE.
std::string EncodeUint64Record(uint64_t v) {
  std::string out;
  out.reserve(8);
  PutFixed64LE(&out, v);
  return out;
}

bool DecodeUint64Record(std::string_view value, uint64_t* v) {
  // The exact size is checked before the 8-byte read; shorter and longer values are both refused,
  // with *v left unchanged.
  if (value.size() != 8) return false;
  *v = DecodeFixed64LE(value.data());
  return true;
}

}  // namespace

std::string EncodeRefcount(uint64_t count) { return EncodeUint64Record(count); }

bool DecodeRefcount(std::string_view value, uint64_t* count) {
  return DecodeUint64Record(value, count);
}

std::string EncodeKeyExpiry(uint64_t expires_at_us) {
  return EncodeUint64Record(expires_at_us);
}

bool DecodeKeyExpiry(std::string_view value, uint64_t* expires_at_us) {
  return DecodeUint64Record(value, expires_at_us);
}

// Big-endian makes byte order equal numeric order: 255 ends in 00 ff and sorts before 256, which
// ends in 01 00. Little-endian would put 256 first.
std::string MakeExpiryKey(uint64_t expires_at_us, std::string_view user_key) {
  std::string out;
  out.reserve(8 + user_key.size());
  PutFixed64BE(&out, expires_at_us);
  out.append(user_key);
  return out;
}

bool DecodeExpiryKey(std::string_view key, uint64_t* expires_at_us,
                     std::string_view* user_key) {
  // A key of exactly 8 bytes is accepted and yields an empty user key. The returned user key is a
  // view into `key`, valid only as long as the bytes behind it.
  if (key.size() < 8) return false;
  *expires_at_us = DecodeFixed64BE(key.data());
  *user_key = key.substr(8);
  return true;
}

std::string ObjectMeta::Serialize() const {
  std::string out;
  out.reserve(kFixedBytes + content_hash.size());
  PutFixed32LE(&out, static_cast<uint32_t>(content_hash.size()));
  out.append(content_hash);
  PutFixed64LE(&out, created_at_us);
  PutFixed64LE(&out, last_access_us);
  PutFixed64LE(&out, size_bytes);
  return out;
}

// Tries the current layout first and otherwise falls through to the legacy form, so a short or
// mismatched value is not reported as an error but becomes a content hash.
bool ObjectMeta::Deserialize(std::string_view data, ObjectMeta* out) {
  if (out == nullptr) return false;
  if (data.size() >= kFixedBytes) {
    const uint32_t n = DecodeFixed32LE(data.data());
    // The announced length is compared modulo 2^32, as written.
    if (static_cast<uint32_t>(n + kFixedBytes) == data.size()) {
      const char* p = data.data() + 4;
      out->content_hash.assign(p, n);
      out->created_at_us = DecodeFixed64LE(p + n);
      out->last_access_us = DecodeFixed64LE(p + n + 8);
      out->size_bytes = DecodeFixed64LE(p + n + 16);
      return true;
    }
  }
  out->content_hash.assign(data.data(), data.size());
  // Zeros in all three numbers make HasTimestamps false, and they also clear whatever a reused
  // *out held.
  out->created_at_us = 0;
  out->last_access_us = 0;
  out->size_bytes = 0;
  return true;
}

bool Expired(const ObjectMeta& meta, uint64_t ttl_seconds, uint64_t now_us) {
  // The timestamp test comes before the age because a legacy record has created_at_us 0 and would
  // otherwise be measured from time 0.
  return ttl_seconds != 0 && meta.HasTimestamps() &&
         OlderThan(AgeMicros(now_us, meta.created_at_us), ttl_seconds);
}

std::string MakeLRUKey(uint64_t time_us, std::string_view object_id) {
  std::string key;
  key.reserve(kLRUTimeBytes + object_id.size());
  PutFixed64BE(&key, time_us);
  key.append(object_id);
  return key;
}

// The LRU key and last_access_us must carry the same now_us, since the key is defined by the time
// in the metadata.
NewObjectRecords::NewObjectRecords(std::string_view content_hash,
                                   std::string_view object_id,
                                   uint64_t now_us, uint64_t size_bytes)
    : lru_key(MakeLRUKey(now_us, object_id)), count(EncodeRefcount(1)) {
  ObjectMeta object;
  object.content_hash.assign(content_hash.data(), content_hash.size());
  object.created_at_us = now_us;
  object.last_access_us = now_us;
  object.size_bytes = size_bytes;
  meta = object.Serialize();
}

bool DecodeLRUKey(std::string_view key, uint64_t* time_us,
                  std::string_view* object_id) {
  // Only the time's 8 bytes are required, so the id may come out empty or of any length. It is a
  // view into `key`, not a copy.
  if (key.size() < kLRUTimeBytes) return false;
  *time_us = DecodeFixed64BE(key.data());
  *object_id = key.substr(kLRUTimeBytes);
  return true;
}

}  // namespace corvane::internal
