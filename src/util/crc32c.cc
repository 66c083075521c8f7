// Copyright (c) corvane developers.

#include "util/crc32c.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace corvane::internal {

namespace {

// Reflected polynomial of CRC-32C.
constexpr uint32_t kPolynomial = 0x82f63b78u;

// Entry i is the state after shifting byte i out, low bit first. For 128, seven shifts leave 1 and
// the eighth gives kPolynomial.
std::array<uint32_t, 256> MakeTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t crc = i;
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc >> 1) ^ ((crc & 1) ? kPolynomial : 0);
    }
    table[i] = crc;
  }
  return table;
}

uint32_t ExtendByTable(uint32_t state, const unsigned char* p, size_t n) {
  static const std::array<uint32_t, 256> table = MakeTable();
  for (size_t i = 0; i < n; ++i) {
    state = table[(state ^ p[i]) & 0xff] ^ (state >> 8);
  }
  return state;
}

#if defined(__x86_64__)
// The attribute allows these instructions in a build for older processors, so call this only once
// HasInstruction has returned true.
__attribute__((target("sse4.2"))) uint32_t ExtendByInstruction(
    uint32_t state, const unsigned char* p, size_t n) {
  uint64_t wide = state;
  while (n >= 8) {
    uint64_t word;
    // memcpy because p may be unaligned.
    std::memcpy(&word, p, sizeof(word));
    wide = _mm_crc32_u64(wide, word);
    p += 8;
    n -= 8;
  }
  // The CRC state is 32 bits wide, so narrowing loses nothing.
  uint32_t narrow = static_cast<uint32_t>(wide);
  while (n > 0) {
    narrow = _mm_crc32_u8(narrow, *p++);
    --n;
  }
  return narrow;
}

bool HasInstruction() {
  static const bool has = __builtin_cpu_supports("sse4.2");
  return has;
}
#endif

}  // namespace

// Inverting on entry undoes the inversion of the previous return, so a buffer may be fed in
// pieces. With n of 0 the result is `crc` itself.
uint32_t Crc32cExtend(uint32_t crc, const char* data, size_t n) {
  const auto* p = reinterpret_cast<const unsigned char*>(data);
  const uint32_t state = ~crc;
#if defined(__x86_64__)
  if (HasInstruction()) return ~ExtendByInstruction(state, p, n);
#endif
  return ~ExtendByTable(state, p, n);
}

}  // namespace corvane::internal
