// Copyright (c) corvane developers.
//
// The canonical text form that Put hashes when a normalization mode is set.
// Only the content hash is computed from the normalized text; the stored
// value is always the exact bytes that were put.

#ifndef CORVANE_NORMALIZATION_MODE_H_
#define CORVANE_NORMALIZATION_MODE_H_

#include <string_view>

namespace corvane {

enum class NormalizationMode : int {
  // Exact bytes: no normalization.
  NONE = 0,
  // Trim leading and trailing whitespace and collapse every run of the
  // whitespace bytes 0x09-0x0D and 0x20 into one 0x20.
  WHITESPACE = 1,
  // WHITESPACE, plus ASCII letters A-Z folded to a-z.
  ASCII = 2,
  // ASCII, plus folding of Latin-1 capitals and of a fixed table of
  // compatibility characters (superscripts, subscripts, vulgar fractions,
  // Latin ligatures, full-width forms) to their ASCII equivalents.
  UNICODE = 3,
};

// The mode's name as the command line, the server and a store's settings
// record spell it: "none", "whitespace", "ascii" or "unicode". `mode` must
// be one of the four.
std::string_view NormalizationModeName(NormalizationMode mode);

// Sets *mode to the mode `name` spells (as NormalizationModeName does) and
// returns true; returns false, leaving *mode alone, for any other name.
bool ParseNormalizationModeName(std::string_view name, NormalizationMode* mode);

}  // namespace corvane

#endif  // CORVANE_NORMALIZATION_MODE_H_
