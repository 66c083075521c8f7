// Copyright (c) corvane developers.
//
// The content-defined chunk cutter. Stored chunks depend on its exact cut
// points, so a table of known inputs pins them; the properties that make
// chunks dedup (cuts independent of how the stream is fed, sizes within
// bounds, edits moving only nearby cuts) are checked on larger inputs.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "format/chunk_cutter.h"

namespace corvane::internal {
namespace {

// A fixed xorshift64 stream: the same bytes on every machine.
std::string XorshiftBytes(uint64_t seed, size_t n) {
  // The seed must not be zero: xorshift maps zero to zero, so the output would be all zero bytes.
  // The state advances once for each 8 bytes, before they are copied.
  std::string out(n, '\0');
  uint64_t x = seed;
  for (size_t i = 0; i < n; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // The last word is cut to what is left, so the copy stays inside `out`: for n = 50, six full
    // words are copied and then 2 bytes.
    std::memcpy(&out[i], &x, std::min<size_t>(8, n - i));
  }
  return out;
}

// `text` must not be empty when n is above 0, or the loop would never end. The append may
// overshoot n, and the resize trims it, so the last repeat can be partial.
std::string Repeat(std::string_view text, size_t n) {
  std::string out;
  while (out.size() < n) out.append(text);
  out.resize(n);
  return out;
}

ChunkSizes SizesFor(uint64_t avg_bytes) {
  ChunkSizes sizes;
  // EXPECT rather than ASSERT, because ASSERT macros need a void function. After a failure the
  // caller still gets `sizes` as it stands.
  EXPECT_TRUE(ChunkSizesForAverage(avg_bytes, &sizes).ok());
  return sizes;
}

// The cuts of `data` fed in pieces of `feed` bytes (all at once when 0).
std::vector<uint64_t> Cuts(uint64_t avg_bytes, std::string_view data,
                           size_t feed = 0) {
  ChunkCutter cutter(SizesFor(avg_bytes));
  std::vector<uint64_t> cuts;
  // One more than the size gives a single Feed call, and keeps the step above zero when `data` is
  // empty. Empty data skips the loop, so only Finish runs.
  if (feed == 0) feed = data.size() + 1;
  for (size_t at = 0; at < data.size(); at += feed) {
    // substr shortens the last piece to the bytes that remain. Feed appends to `cuts`, so the
    // vector collects the cuts of the whole stream.
    cutter.Feed(data.substr(at, feed), &cuts);
  }
  cutter.Finish(&cuts);
  return cuts;
}

// The chunks of `data` by content.
std::multiset<std::string> Chunks(uint64_t avg_bytes, std::string_view data) {
  // A multiset keeps chunks with equal content as separate entries.
  std::multiset<std::string> chunks;
  uint64_t begin = 0;
  for (uint64_t end : Cuts(avg_bytes, data)) {
    // A cut is the exclusive end of a chunk and the start of the next: cuts 352 and 485 give the
    // chunks [0, 352) and [352, 485), the second 133 bytes long.
    chunks.insert(std::string(data.substr(begin, end - begin)));
    begin = end;
  }
  return chunks;
}

TEST(ChunkSizesTest, DerivedFromAPowerOfTwoAverage) {
  ChunkSizes sizes = SizesFor(16384);
  // The minimum is a quarter of the average and the maximum eight times it. The two ends of the
  // allowed range follow the same ratios: 256 / 4 = 64, and 64 MiB * 8 = 512 MiB.
  EXPECT_EQ(sizes.min_bytes, 4096u);
  EXPECT_EQ(sizes.avg_bytes, 16384u);
  EXPECT_EQ(sizes.max_bytes, 131072u);
  EXPECT_EQ(SizesFor(kMinChunkAvgBytes).min_bytes, 64u);
  EXPECT_EQ(SizesFor(kMaxChunkAvgBytes).max_bytes, uint64_t{512} << 20);
}

TEST(ChunkSizesTest, RefusesOtherAverages) {
  // 1 and 128 are powers of two but too small, 255 and 257 sit on either side of the smallest
  // allowed value, 12288 is in range but no power of two, and twice the maximum is a power of two
  // but too large.
  for (uint64_t avg : {uint64_t{0}, uint64_t{1}, uint64_t{128}, uint64_t{255},
                       uint64_t{257}, uint64_t{12288}, kMaxChunkAvgBytes * 2,
                       ~uint64_t{0}}) {
    ChunkSizes sizes;
    rocksdb::Status s = ChunkSizesForAverage(avg, &sizes);
    EXPECT_TRUE(s.IsInvalidArgument()) << avg;
    // getState gives the message without the "Invalid argument: " prefix that ToString adds.
    EXPECT_EQ(s.getState(),
              "chunk average size must be a power of two between 256 and "
              "67108864 bytes, got " + std::to_string(avg));
  }
}

struct KnownCuts {
  const char* name;
  std::string data;
  uint64_t avg_bytes;
  std::vector<uint64_t> cuts;
};

// Changing any of these changes which chunks every store holds.
TEST(ChunkCutterTest, KnownInputsCutAtPinnedOffsets) {
  const std::string text = Repeat(
      "It was the best of times, it was the worst of times, it was the age "
      "of wisdom, it was the age of foolishness; ", 6000);
  // At average 256 the bounds are 64 and 2048. The 50-byte input is below the minimum yet still
  // forms one chunk, ended by Finish. Zeros run to the maximum twice and leave 904 bytes. The
  // repeated text also has a cut at 4169, only 73 bytes after the one before.
  const std::vector<KnownCuts> cases = {
      {"empty", "", 256, {}},
      {"shorter than min", XorshiftBytes(7, 50), 256, {50}},
      {"random, avg 256", XorshiftBytes(1, 3000), 256,
       {352, 485, 783, 1267, 1565, 1877, 2295, 2597, 2909, 3000}},
      {"random, avg 4096", XorshiftBytes(2, 65536), 4096,
       {8302, 14256, 22038, 27355, 33949, 38274, 42853, 49892, 54173, 59421,
        62865, 65536}},
      {"random, avg 16384", XorshiftBytes(3, 200000), 16384,
       {23798, 41248, 62216, 91216, 124114, 149743, 173648, 191089, 200000}},
      {"zeros cut at max", std::string(5000, '\0'), 256, {2048, 4096, 5000}},
      {"repeated text", text, 256, {2048, 4096, 4169, 6000}},
  };
  for (const KnownCuts& c : cases) {
    EXPECT_EQ(Cuts(c.avg_bytes, c.data), c.cuts) << c.name;
  }
}

TEST(ChunkCutterTest, SameCutsHoweverTheStreamIsFed) {
  const std::string data = XorshiftBytes(11, 1 << 20);
  const std::vector<uint64_t> whole = Cuts(4096, data);
  // Fewer than about 100 cuts would leave little to compare. Chunks all at the 32768-byte maximum
  // would give only 32.
  ASSERT_GT(whole.size(), 100u);
  // At average 4096 the minimum is 1024, so 1023 and 1024 lie just below and on it. 65537 is over
  // twice the maximum, so a single Feed has to report several cuts.
  for (size_t feed : {1, 7, 1023, 1024, 4096, 65537}) {
    EXPECT_EQ(Cuts(4096, data, feed), whole) << "feed " << feed;
  }
  // Pieces of changing sizes, and a second stream after Finish.
  ChunkCutter cutter(SizesFor(4096));
  std::vector<uint64_t> cuts;
  uint64_t x = 5;
  for (size_t at = 0; at < data.size();) {
    // The multiplication wraps modulo 2^64 by design. Piece lengths run from 0 to 19999; an empty
    // piece leaves `at` in place, but `x` still changes and the loop moves on.
    x = x * 6364136223846793005u + 1442695040888963407u;
    size_t feed = (x >> 33) % 20000;
    cutter.Feed(std::string_view(data).substr(at, feed), &cuts);
    at += feed;
  }
  // Compared with data.size() and not `at`, which can run past the end because the last piece is
  // clamped by substr.
  EXPECT_EQ(cutter.offset(), data.size());
  cutter.Finish(&cuts);
  EXPECT_EQ(cuts, whole);
  // Feed appends, so the first stream's cuts must go. Equal results then show that Finish
  // restarted both the offsets and the cutting state.
  cuts.clear();
  cutter.Feed(data, &cuts);
  cutter.Finish(&cuts);
  EXPECT_EQ(cuts, whole);
}

TEST(ChunkCutterTest, ChunksStayWithinMinAndMaxExceptTheLast) {
  const std::vector<std::pair<const char*, std::string>> inputs = {
      {"random", XorshiftBytes(21, 3 << 20)},
      {"zeros", std::string(3 << 20, '\0')},
      {"short period", Repeat("abcdefgh", 3 << 20)},
      {"text", Repeat("A line of a log that repeats with a longer period.\n",
                      3 << 20)},
  };
  for (uint64_t avg : {256, 4096, 16384, 65536}) {
    const ChunkSizes sizes = SizesFor(avg);
    for (const auto& [name, data] : inputs) {
      const std::vector<uint64_t> cuts = Cuts(avg, data);
      ASSERT_FALSE(cuts.empty());
      EXPECT_EQ(cuts.back(), data.size()) << name;
      uint64_t begin = 0;
      // The last chunk is left out because the end of the data may cut it below the minimum. After
      // the loop `begin` is where that chunk starts.
      for (size_t i = 0; i + 1 < cuts.size(); ++i) {
        const uint64_t len = cuts[i] - begin;
        EXPECT_GE(len, sizes.min_bytes) << name << " avg " << avg;
        EXPECT_LE(len, sizes.max_bytes) << name << " avg " << avg;
        begin = cuts[i];
      }
      // Finish must not report an end that is already a cut. 3 MiB is a multiple of the maximum
      // for each average here, so zeros cut at the maximum would end exactly on a cut.
      EXPECT_GT(cuts.back(), begin) << name;
      EXPECT_LE(cuts.back() - begin, sizes.max_bytes) << name;
    }
  }
}

TEST(ChunkCutterTest, MeanChunkSizeIsNearTheAverage) {
  const std::string data = XorshiftBytes(31, 16 << 20);
  for (uint64_t avg : {4096, 16384, 65536}) {
    const double mean =
        static_cast<double>(data.size()) / Cuts(avg, data).size();
    // At average 65536, 256 chunks would give exactly the average, and these bounds accept from
    // 183 to 284 chunks.
    EXPECT_GT(mean, 0.9 * avg) << avg;
    EXPECT_LT(mean, 1.4 * avg) << avg;
  }
}

// `at` is an offset in the original value. `erase` bytes are removed there and `insert` takes
// their place; an `erase` of 0 is a pure insertion.
struct Edit {
  const char* name;
  size_t at;
  size_t erase;
  std::string insert;
};

// An edit of a few bytes in a 4 MiB value: at most 3 chunks of the edited
// value are new, cuts before it stay put and cuts far after it move by the
// length change only.
TEST(ChunkCutterTest, AnEditMovesOnlyNearbyCuts) {
  const std::string original = XorshiftBytes(41, 4 << 20);
  const std::vector<Edit> edits = {
      {"insert 3 bytes mid", 2 << 20, 0, "abc"},
      {"insert 1 byte", 1234567, 0, "x"},
      {"delete 5 bytes", 3000001, 5, ""},
      {"replace 8 bytes", 2 << 20, 8, "REPLACED"},
      {"insert 40 bytes", 777777, 0, std::string(40, '#')},
  };
  for (uint64_t avg : {4096, 16384}) {
    const ChunkSizes sizes = SizesFor(avg);
    const std::vector<uint64_t> before = Cuts(avg, original);
    const std::multiset<std::string> old_chunks = Chunks(avg, original);
    for (const Edit& e : edits) {
      // Each edit starts from a new copy, so edits don't add up and offsets keep referring to the
      // original.
      std::string edited = original;
      edited.replace(e.at, e.erase, e.insert);
      const std::multiset<std::string> new_chunks = Chunks(avg, edited);
      size_t fresh = 0;
      for (const std::string& chunk : new_chunks) {
        // Adds 1 for a chunk whose content the original never produced, which is what a store
        // holding the original would have to add.
        fresh += old_chunks.count(chunk) == 0;
      }
      EXPECT_LE(fresh, 3u) << e.name << " avg " << avg;

      const std::vector<uint64_t> after = Cuts(avg, edited);
      const std::set<uint64_t> after_set(after.begin(), after.end());
      // Signed, since a deletion shifts cuts back. Adding it to an unsigned cut wraps to the right
      // value: with a shift of -5, cut 4000000 is looked up as 3999995.
      const int64_t shift =
          static_cast<int64_t>(e.insert.size()) - static_cast<int64_t>(e.erase);
      for (uint64_t cut : before) {
        if (cut <= e.at) {
          // A chunk that ends at or before the edit holds no changed byte, so its cut must be
          // found at the same offset.
          EXPECT_EQ(after_set.count(cut), 1u) << e.name << " cut " << cut;
        } else if (cut > e.at + e.erase + 2 * sizes.max_bytes) {
          // Cuts within two maximum chunks after the edit are not checked, as the cutter may still
          // be falling back into step there. At average 16384 that window is 262144 bytes.
          EXPECT_EQ(after_set.count(cut + shift), 1u)
              << e.name << " cut " << cut;
        }
      }
    }
  }
}

}  // namespace
}  // namespace corvane::internal
