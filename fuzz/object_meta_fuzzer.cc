// Copyright (c) corvane developers.
//
// Fuzzes the decoding of stored metadata records (ObjectMeta::Deserialize)
// and the LRU key, with arbitrary bytes as a damaged or foreign store could
// hold them. Checked for every input:
//  - Deserialize accepts every input and overwrites every field, whatever
//    the record held before;
//  - a well-formed record (its first four bytes, little-endian, announce
//    the length of the content hash that fills it up to 28 bytes of
//    numbers) decodes to its parts, and Serialize gives back exactly its
//    bytes;
//  - any other input is the legacy form: the whole input is the content
//    hash and the numbers are 0;
//  - whatever was decoded survives Serialize and Deserialize unchanged;
//  - a null output is refused;
//  - the LRU key of a time and an id is the time big-endian and the id,
//    and keys of different times order as the times do.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "format/records.h"
#include "fuzz_check.h"
#include "util/coding.h"

namespace {

using corvane::fuzz::Hex;
using corvane::internal::DecodeFixed32LE;
using corvane::internal::DecodeFixed64BE;
using corvane::internal::DecodeFixed64LE;
using corvane::internal::MakeLRUKey;
using corvane::internal::ObjectMeta;

constexpr size_t kFixedBytes = 28;

bool SameMeta(const ObjectMeta& a, const ObjectMeta& b) {
  return a.content_hash == b.content_hash &&
         a.created_at_us == b.created_at_us &&
         a.last_access_us == b.last_access_us && a.size_bytes == b.size_bytes;
}

std::string Describe(const ObjectMeta& meta) {
  return "{hash " + Hex(meta.content_hash) + ", created " +
         std::to_string(meta.created_at_us) + ", accessed " +
         std::to_string(meta.last_access_us) + ", size " +
         std::to_string(meta.size_bytes) + "}";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // Fields left from an earlier record must all be overwritten.
  ObjectMeta meta;
  meta.content_hash = "left over from an earlier record";
  meta.created_at_us = meta.last_access_us = meta.size_bytes = 0xDEADBEEF;
  FUZZ_CHECK(ObjectMeta::Deserialize(input, &meta),
             "refused " + Hex(input));
  FUZZ_CHECK(!ObjectMeta::Deserialize(input, nullptr),
             "accepted a null output");

  const bool well_formed =
      size >= kFixedBytes &&
      static_cast<uint64_t>(DecodeFixed32LE(input.data())) + kFixedBytes ==
          size;
  if (well_formed) {
    const size_t n = size - kFixedBytes;
    const char* numbers = input.data() + 4 + n;
    FUZZ_CHECK(meta.content_hash == input.substr(4, n) &&
                   meta.created_at_us == DecodeFixed64LE(numbers) &&
                   meta.last_access_us == DecodeFixed64LE(numbers + 8) &&
                   meta.size_bytes == DecodeFixed64LE(numbers + 16),
               "record " + Hex(input) + " decoded to " + Describe(meta));
    FUZZ_CHECK(meta.Serialize() == input,
               "record " + Hex(input) + " serialized again as " +
                   Hex(meta.Serialize()));
  } else {
    FUZZ_CHECK(meta.content_hash == input && meta.created_at_us == 0 &&
                   meta.last_access_us == 0 && meta.size_bytes == 0,
               "legacy record " + Hex(input) + " decoded to " +
                   Describe(meta));
    FUZZ_CHECK(!meta.HasTimestamps(), "legacy record has timestamps");
  }

  ObjectMeta again;
  const std::string serialized = meta.Serialize();
  FUZZ_CHECK(serialized.size() == kFixedBytes + meta.content_hash.size(),
             "serialized " + Describe(meta) + " as " + Hex(serialized));
  FUZZ_CHECK(ObjectMeta::Deserialize(serialized, &again) &&
                 SameMeta(meta, again),
             Describe(meta) + " came back as " + Describe(again));

  // The LRU key: the first eight bytes as a time, the rest as the id.
  if (size >= 8) {
    const uint64_t time = DecodeFixed64LE(input.data());
    const std::string_view id = input.substr(8);
    const std::string key = MakeLRUKey(time, id);
    FUZZ_CHECK(key.size() == 8 + id.size() &&
                   DecodeFixed64BE(key.data()) == time &&
                   std::string_view(key).substr(8) == id,
               "LRU key of " + std::to_string(time) + " and " + Hex(id) +
                   " is " + Hex(key));
    if (time != UINT64_MAX) {
      FUZZ_CHECK(key < MakeLRUKey(time + 1, id),
                 "LRU keys out of time order at " + std::to_string(time));
    }
  }
  return 0;
}
