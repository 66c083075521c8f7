// Copyright (c) corvane developers.
//
// FUZZ_CHECK: the fuzz targets' assertion. A failed check prints what was
// expected and aborts, which libFuzzer reports as a crash and saves the
// input that caused it.

#ifndef CORVANE_FUZZ_FUZZ_CHECK_H_
#define CORVANE_FUZZ_FUZZ_CHECK_H_

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace corvane::fuzz {

// `bytes` in hex, for messages.
inline std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

[[noreturn]] inline void CheckFailed(const char* file, int line,
                                     const char* condition,
                                     const std::string& message) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n  %s\n", file, line,
               condition, message.c_str());
  std::abort();
}

}  // namespace corvane::fuzz

// Aborts with `message` (a std::string expression, evaluated only on
// failure) when `condition` is false.
#define FUZZ_CHECK(condition, message)                                     \
  do {                                                                     \
    if (!(condition)) {                                                    \
      ::corvane::fuzz::CheckFailed(__FILE__, __LINE__, #condition,         \
                                   (message));                             \
    }                                                                      \
  } while (0)

#endif  // CORVANE_FUZZ_FUZZ_CHECK_H_
