// Copyright (c) corvane developers.
//
// ChunkCutter: finds where a value is cut into content-defined chunks, so
// that versions of a value that differ by small edits share most chunks.
//
// The cut rule (gear hash with normalized chunk sizes):
//   - Each chunk is hashed on its own, starting from fp = 0 at its byte
//     min_bytes - 1 (the bytes before it are skipped: no chunk is shorter
//     than min_bytes). Every byte b updates fp = (fp << 1) + kGear[b]
//     (64-bit, wrapping), so fp depends on the last 64 bytes only.
//   - After a byte that makes the chunk `len` bytes long, the chunk ends
//     when (fp & mask) == 0, where mask is the top log2(avg_bytes) + 2 bits
//     of fp while len <= avg_bytes and the top log2(avg_bytes) - 2 bits
//     after; a chunk that reaches max_bytes ends there.
// So a cut depends only on the bytes since the previous cut, and mostly on
// the 64 bytes before it: an insertion or deletion moves the cuts of the
// chunk that holds it and usually of a chunk or two after it, after which
// the cuts fall on the same bytes as before. Chunk sizes cluster around
// avg_bytes (a mean of about 1.15x it on random bytes).
//
// kGear, the masks and the rule above decide which chunks a store holds:
// a store written with one cut rule dedups against new puts only while the
// rule stays the same. They must never change; chunk_cutter_test pins
// them with the exact cuts of known inputs.
//
// Cost: about 5.5 instructions per byte past each chunk's first min_bytes
// (4.4 a byte overall with 16 KiB chunks, about 3 GB/s on one core); no
// allocation beyond the cut offsets appended. Not thread-safe: one
// cutter per stream; distinct cutters on any threads.

#ifndef CORVANE_FORMAT_CHUNK_CUTTER_H_
#define CORVANE_FORMAT_CHUNK_CUTTER_H_

#include <cstdint>
#include <string_view>
#include <vector>

#include "rocksdb/status.h"

namespace corvane::internal {

// The range of average chunk sizes a cutter accepts.
inline constexpr uint64_t kMinChunkAvgBytes = 256;
inline constexpr uint64_t kMaxChunkAvgBytes = uint64_t{64} << 20;

struct ChunkSizes {
  uint32_t min_bytes = 0;
  // A power of two: where the cut test turns from harder to easier.
  uint32_t avg_bytes = 0;
  uint32_t max_bytes = 0;
};

// Sets *sizes for chunks of about `avg_bytes`: min_bytes avg_bytes / 4,
// max_bytes avg_bytes * 8. InvalidArgument ("chunk average size must be a
// power of two between 256 and 67108864 bytes, got N") unless avg_bytes
// is such a power of two.
rocksdb::Status ChunkSizesForAverage(uint64_t avg_bytes, ChunkSizes* sizes);

class ChunkCutter {
 public:
  // `sizes` must come from ChunkSizesForAverage.
  explicit ChunkCutter(const ChunkSizes& sizes);

  // Consumes `data`, the next bytes of the stream, and appends to *cuts
  // the end offset (counted from the stream's first byte) of every chunk
  // that ends inside it, in increasing order. The cuts of a stream are the
  // same however it is split across calls.
  void Feed(std::string_view data, std::vector<uint64_t>* cuts);

  // Ends the stream: appends the end of its last chunk when any byte since
  // the last cut is pending (nothing for an empty stream or one that ended
  // on a cut). The cutter then starts a new stream at offset 0.
  void Finish(std::vector<uint64_t>* cuts);

  // Bytes fed since the stream began.
  uint64_t offset() const { return offset_; }

 private:
  // Scans bytes of the current chunk in its hashed part; returns how many
  // of `data` belong to the current chunk and sets *cut when it ends there.
  size_t ScanHashed(const uint8_t* data, size_t n, bool* cut);

  ChunkSizes sizes_;
  uint64_t mask_before_avg_;
  uint64_t mask_after_avg_;
  uint64_t fp_ = 0;
  // Bytes of the current chunk consumed so far.
  uint64_t chunk_bytes_ = 0;
  uint64_t offset_ = 0;
};

}  // namespace corvane::internal

#endif  // CORVANE_FORMAT_CHUNK_CUTTER_H_
