// Copyright (c) corvane developers.
//
// The content hash of a value: SHA-256 of its normalized text when a
// normalization mode is set and the value is within
// Options::normalization_max_bytes (0: no limit), else of the value bytes.
// Put deduplicates by it and Check re-computes it to find damaged values,
// so the rule lives here once.

#ifndef CORVANE_UTIL_CONTENT_HASH_H_
#define CORVANE_UTIL_CONTENT_HASH_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "corvane/options.h"
#include "util/sha256.h"

namespace corvane::internal {

// What ContentHash did besides hashing, for the caller's metrics.
struct ContentHashSteps {
  // Normalization ran; normalized_bytes is the length of its output and
  // normalize_us its duration on the monotonic clock.
  bool normalized = false;
  uint64_t normalized_bytes = 0;
  int64_t normalize_us = 0;
};

// Writes the content hash of `value` under `options` to digest[0..32).
// `scratch` receives the normalized text when normalization runs (reused
// across calls to avoid allocations). `steps`, when set, tells what ran.
// Returns false when the digest could not be computed; `digest` is then
// not a content hash and must not be used.
bool ContentHash(std::string_view value, const Options& options,
                 std::string* scratch, unsigned char digest[kSha256Bytes],
                 ContentHashSteps* steps = nullptr);

}  // namespace corvane::internal

#endif  // CORVANE_UTIL_CONTENT_HASH_H_
