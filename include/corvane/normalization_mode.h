// Copyright (c) corvane developers.
//
// The canonical text form that Put hashes when a normalization mode is set.
// Only the content hash is computed from the normalized text; the stored
// value is always the exact bytes that were put.

#ifndef CORVANE_NORMALIZATION_MODE_H_
#define CORVANE_NORMALIZATION_MODE_H_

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

}  // namespace corvane

#endif  // CORVANE_NORMALIZATION_MODE_H_
