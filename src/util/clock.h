// Copyright (c) corvane developers.
//
// Clocks and the age arithmetic every expiry, idle and interval test uses.
// Durations come from the monotonic clock; stored times and ages from the
// wall clock (Store::GetWallClockMicros). A stored time later than now has
// age 0, and a limit in seconds too large for 64-bit microseconds is no
// limit, so neither a clock set back nor a huge setting wraps around.

#ifndef CORVANE_UTIL_CLOCK_H_
#define CORVANE_UTIL_CLOCK_H_

#include <chrono>
#include <cstdint>
#include <limits>

namespace corvane::internal {

// Monotonic clock in whole microseconds.
inline int64_t MonotonicMicros() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
             .count() /
         1000;
}

// System wall clock in microseconds since the Unix epoch.
inline uint64_t SystemWallMicros() {
  return static_cast<uint64_t>(
             std::chrono::duration_cast<std::chrono::nanoseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count()) /
         1000;
}

// Time from `then` to `now` in microseconds; 0 when `then` is later.
inline uint64_t AgeMicros(uint64_t now, uint64_t then) {
  return now > then ? now - then : 0;
}

inline constexpr uint64_t kMicrosPerSecond = 1000000;

// True when `seconds` expressed in microseconds fits in 64 bits.
inline bool FitsInMicros(uint64_t seconds) {
  return seconds <= std::numeric_limits<uint64_t>::max() / kMicrosPerSecond;
}

// True when an age is strictly greater than a limit of `seconds`. A limit
// that does not fit in microseconds is never exceeded.
inline bool OlderThan(uint64_t age_us, uint64_t seconds) {
  return FitsInMicros(seconds) && age_us > seconds * kMicrosPerSecond;
}

// True when an age has reached an interval of `seconds`. An interval that
// does not fit in microseconds is never reached.
inline bool AtLeast(uint64_t age_us, uint64_t seconds) {
  return FitsInMicros(seconds) && age_us >= seconds * kMicrosPerSecond;
}

}  // namespace corvane::internal

#endif  // CORVANE_UTIL_CLOCK_H_
