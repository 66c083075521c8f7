// Copyright (c) corvane developers.

#include "store/frequency_sketch.h"

#include <algorithm>

namespace corvane::internal {

namespace {

size_t TableSize(size_t counters) {
  size_t size = 64;
  while (size < counters && size < (size_t{1} << 16)) size <<= 1;
  return size;
}

}  // namespace

FrequencySketch::FrequencySketch(size_t counters)
    : counts_(TableSize(counters), 0),
      mask_(counts_.size() - 1),
      records_per_halving_(4 * counts_.size()) {}

uint64_t FrequencySketch::Mix(uint64_t hash) {
  // The finaliser of splitmix64: the caller's hash may keep its entropy
  // in a few bits (a shard index takes some of them).
  hash ^= hash >> 30;
  hash *= 0xbf58476d1ce4e5b9ULL;
  hash ^= hash >> 27;
  hash *= 0x94d049bb133111ebULL;
  hash ^= hash >> 31;
  return hash;
}

size_t FrequencySketch::Slot(uint64_t mixed, int i) const {
  // 16 bits of the mixed hash per counter: enough for the largest table.
  return static_cast<size_t>(mixed >> (16 * i)) & mask_;
}

void FrequencySketch::Record(uint64_t hash) {
  const uint64_t mixed = Mix(hash);
  const uint32_t least = Estimate(hash);
  if (least < kMaxCount) {
    // Only the counters at the least grow: the others already count other
    // hashes too, and growing them would only widen the overestimate.
    for (int i = 0; i < kHashes; ++i) {
      uint8_t& count = counts_[Slot(mixed, i)];
      if (count == least) ++count;
    }
  }
  if (++records_ >= records_per_halving_) Halve();
}

uint32_t FrequencySketch::Estimate(uint64_t hash) const {
  const uint64_t mixed = Mix(hash);
  uint32_t least = kMaxCount;
  for (int i = 0; i < kHashes; ++i) {
    least = std::min<uint32_t>(least, counts_[Slot(mixed, i)]);
  }
  return least;
}

void FrequencySketch::Halve() {
  for (uint8_t& count : counts_) count >>= 1;
  records_ /= 2;
}

}  // namespace corvane::internal
