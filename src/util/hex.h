// Copyright (c) corvane developers.
//
// HexOf: bytes as lowercase hex, two digits a byte, most significant
// nibble first: object ids in file names and replies, keys and hashes in
// messages. Any thread.

#ifndef CORVANE_UTIL_HEX_H_
#define CORVANE_UTIL_HEX_H_

#include <string>
#include <string_view>

namespace corvane::internal {

inline std::string HexOf(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes.size());
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

}  // namespace corvane::internal

#endif  // CORVANE_UTIL_HEX_H_
