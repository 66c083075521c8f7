// Copyright (c) corvane developers.
//
// Redis's glob patterns, as KEYS and SCAN MATCH take them: '*' matches any
// run of bytes (none included), '?' any one byte, "[abc]" one of the bytes
// listed, "[^abc]" one byte not listed, "[a-z]" one byte in the range
// (either order), and a backslash makes the byte after it literal (inside
// brackets too). A '[' without its ']' takes the rest of the pattern as
// its list. Bytes compare exactly (no case folding).

#ifndef CORVANE_SERVER_GLOB_H_
#define CORVANE_SERVER_GLOB_H_

#include <string>
#include <string_view>

namespace corvane::server {

// Whether `text` matches `pattern`. Cost: O(pattern * text) at worst,
// without recursion, whatever the pattern.
bool GlobMatch(std::string_view pattern, std::string_view text);

// The bytes every match of `pattern` starts with: its literal bytes up to
// the first '*', '?' or '[' (escapes resolved). Keys sorting before it, or
// not starting with it, cannot match.
std::string GlobLiteralPrefix(std::string_view pattern);

}  // namespace corvane::server

#endif  // CORVANE_SERVER_GLOB_H_
