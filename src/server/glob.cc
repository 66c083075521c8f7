// Copyright (c) corvane developers.

#include "server/glob.h"

#include <utility>

namespace corvane::server {
namespace {

// Matches the bracket list that starts after the '[' at pattern[*p]
// against byte `c`, leaving *p after its ']' (or at the end of an
// unterminated list).
bool MatchBracket(std::string_view pattern, size_t* p, unsigned char c) {
  size_t i = *p + 1;
  const bool negate = i < pattern.size() && pattern[i] == '^';
  if (negate) ++i;
  bool found = false;
  while (i < pattern.size() && pattern[i] != ']') {
    if (pattern[i] == '\\' && i + 1 < pattern.size()) {
      found = found || static_cast<unsigned char>(pattern[i + 1]) == c;
      i += 2;
    } else if (i + 2 < pattern.size() && pattern[i + 1] == '-') {
      unsigned char low = static_cast<unsigned char>(pattern[i]);
      unsigned char high = static_cast<unsigned char>(pattern[i + 2]);
      if (low > high) std::swap(low, high);
      found = found || (c >= low && c <= high);
      i += 3;
    } else {
      found = found || static_cast<unsigned char>(pattern[i]) == c;
      ++i;
    }
  }
  *p = i < pattern.size() ? i + 1 : i;
  return found != negate;
}

// Matches the one-byte token at pattern[*p] ('?', a bracket list, an
// escaped or a plain byte) against `c`, leaving *p after the token.
bool MatchToken(std::string_view pattern, size_t* p, unsigned char c) {
  const char token = pattern[*p];
  if (token == '?') {
    ++*p;
    return true;
  }
  if (token == '[') return MatchBracket(pattern, p, c);
  if (token == '\\' && *p + 1 < pattern.size()) ++*p;
  return static_cast<unsigned char>(pattern[(*p)++]) == c;
}

}  // namespace

bool GlobMatch(std::string_view pattern, std::string_view text) {
  // Every token but '*' matches exactly one byte, so on a mismatch it is
  // enough to let the last '*' seen take one more byte and go on from
  // there: the classic backtracking-free matcher.
  size_t p = 0;
  size_t t = 0;
  size_t star_p = std::string_view::npos;
  size_t star_t = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      while (p < pattern.size() && pattern[p] == '*') ++p;
      star_p = p;
      star_t = t;
      continue;
    }
    size_t next = p;
    if (p < pattern.size() &&
        MatchToken(pattern, &next, static_cast<unsigned char>(text[t]))) {
      p = next;
      ++t;
      continue;
    }
    if (star_p == std::string_view::npos) return false;
    p = star_p;
    t = ++star_t;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::string GlobLiteralPrefix(std::string_view pattern) {
  std::string prefix;
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '*' || c == '?' || c == '[') break;
    if (c == '\\' && i + 1 < pattern.size()) ++i;
    prefix.push_back(pattern[i]);
  }
  return prefix;
}

}  // namespace corvane::server
