// Copyright (c) corvane developers.

#include "util/content_hash.h"

#include "util/clock.h"
#include "util/normalize.h"

namespace corvane::internal {

namespace {

// The limit is inclusive: with a maximum of 100, a value of 100 bytes is normalized and one of 101
// is hashed as it is.
bool NormalizesBeforeHashing(std::string_view value, const Options& options) {
  return options.normalization_mode != NormalizationMode::NONE &&
         (options.normalization_max_bytes == 0 ||
          value.size() <= options.normalization_max_bytes);
}

}  // namespace

bool ContentHash(std::string_view value, const Options& options,
                 std::string* scratch, unsigned char digest[kSha256Bytes],
                 ContentHashSteps* steps) {
  std::string_view hash_input = value;
  if (NormalizesBeforeHashing(value, options)) {
    const int64_t start_us = MonotonicMicros();
    *scratch = Normalize(value, options.normalization_mode);
    // This is a view into *scratch, which must stay unchanged until Sha256 has read it.
    hash_input = *scratch;
    // Without normalization *steps is left untouched, so a reused struct keeps its earlier values.
    if (steps != nullptr) {
      steps->normalized = true;
      steps->normalized_bytes = scratch->size();
      steps->normalize_us = MonotonicMicros() - start_us;
    }
  }
  return Sha256(hash_input, digest);
}

}  // namespace corvane::internal
