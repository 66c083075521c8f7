// Copyright (c) corvane developers.
//
// CRC-32C (Castagnoli), the checksum RocksDB's table files carry per block
// when written with kCRC32c. Uses the processor's CRC32 instruction where
// there is one, a table otherwise. Any thread.

#ifndef CORVANE_UTIL_CRC32C_H_
#define CORVANE_UTIL_CRC32C_H_

#include <cstddef>
#include <cstdint>

namespace corvane::internal {

// The CRC-32C of `crc`'s input followed by data[0, n). Start with 0.
uint32_t Crc32cExtend(uint32_t crc, const char* data, size_t n);

// The masked form RocksDB stores: a CRC of data that holds CRCs is itself
// poorly distributed, so stored CRCs are rotated and offset.
inline uint32_t Crc32cMask(uint32_t crc) {
  return ((crc >> 15) | (crc << 17)) + 0xa282ead8u;
}

}  // namespace corvane::internal

#endif  // CORVANE_UTIL_CRC32C_H_
