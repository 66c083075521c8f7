// Copyright (c) corvane developers.
//
// FrequencySketch: how often each hash was recorded lately, estimated in a
// fixed table of small counters (a count-min sketch: each hash counts in
// four counters; the estimate is the least of them, so it may be too high
// when other hashes share all four, never too low). Counts stop at 15, and
// once the table took four records per counter every count is halved, so
// the estimate follows what was recorded lately rather than ever.
//
// Memory: one byte per counter. Not thread-safe: its owner serialises the
// calls.

#ifndef CORVANE_STORE_FREQUENCY_SKETCH_H_
#define CORVANE_STORE_FREQUENCY_SKETCH_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace corvane::internal {

class FrequencySketch {
 public:
  // A sketch of about `counters` counters (rounded up to a power of two,
  // at least 64 and at most 65,536).
  explicit FrequencySketch(size_t counters);

  // Counts one more occurrence of `hash`. Costs four counter updates, and
  // a pass over the table once every four records per counter.
  void Record(uint64_t hash);
  // How often `hash` was recorded lately: 0 to 15.
  uint32_t Estimate(uint64_t hash) const;

 private:
  static constexpr uint32_t kMaxCount = 15;
  static constexpr int kHashes = 4;
  // The counter `i` of the four `hash` counts in.
  size_t Slot(uint64_t mixed, int i) const;
  static uint64_t Mix(uint64_t hash);
  void Halve();

  std::vector<uint8_t> counts_;
  size_t mask_;
  size_t records_ = 0;  // since the last halving
  size_t records_per_halving_;
};

}  // namespace corvane::internal

#endif  // CORVANE_STORE_FREQUENCY_SKETCH_H_
