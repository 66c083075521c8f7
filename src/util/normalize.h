// Copyright (c) corvane developers.
//
// Canonical text form hashed by Put when a normalization mode is set.
// The input is treated as UTF-8 but never validated: malformed sequences
// pass through by fixed rules. Pure and thread-safe.

#ifndef CORVANE_UTIL_NORMALIZE_H_
#define CORVANE_UTIL_NORMALIZE_H_

#include <string>
#include <string_view>

#include "corvane/normalization_mode.h"

namespace corvane::internal {

// Returns `text` normalized under `mode` (an exact copy for NONE). One pass
// over the input; the output is reserved at the input's length.
std::string Normalize(std::string_view text, NormalizationMode mode);

}  // namespace corvane::internal

#endif  // CORVANE_UTIL_NORMALIZE_H_
