// Copyright (c) corvane developers.

#ifndef CORVANE_UTIL_SHA256_H_
#define CORVANE_UTIL_SHA256_H_

#include <cstddef>
#include <string_view>

namespace corvane::internal {

constexpr size_t kSha256Bytes = 32;

// Writes the SHA-256 digest of `data` to out[0..32). Returns false when
// OpenSSL reports a failure; `out` is then not a digest and must not be
// used. Each thread reuses one digest context and the SHA-256 method is
// fetched once per process, so a call costs the hashing alone.
bool Sha256(std::string_view data, unsigned char* out);

}  // namespace corvane::internal

#endif  // CORVANE_UTIL_SHA256_H_
