// Copyright (c) corvane developers.

#include "format/chunk_cutter.h"

#include <algorithm>
#include <string>

namespace corvane::internal {
namespace {

// The gear table: 256 outputs of SplitMix64 seeded with 0. Every chunk a
// store holds was cut with these values; they must never change.
constexpr uint64_t kGear[256] = {
    0xe220a8397b1dcdaf, 0x6e789e6aa1b965f4, 0x06c45d188009454f,
    0xf88bb8a8724c81ec, 0x1b39896a51a8749b, 0x53cb9f0c747ea2ea,
    0x2c829abe1f4532e1, 0xc584133ac916ab3c, 0x3ee5789041c98ac3,
    0xf3b8488c368cb0a6, 0x657eecdd3cb13d09, 0xc2d326e0055bdef6,
    0x8621a03fe0bbdb7b, 0x8e1f7555983aa92f, 0xb54e0f1600cc4d19,
    0x84bb3f97971d80ab, 0x7d29825c75521255, 0xc3cf17102b7f7f86,
    0x3466e9a083914f64, 0xd81a8d2b5a4485ac, 0xdb01602b100b9ed7,
    0xa9038a921825f10d, 0xedf5f1d90dca2f6a, 0x54496ad67bd2634c,
    0xdd7c01d4f5407269, 0x935e82f1db4c4f7b, 0x69b82ebc92233300,
    0x40d29eb57de1d510, 0xa2f09dabb45c6316, 0xee521d7a0f4d3872,
    0xf16952ee72f3454f, 0x377d35dea8e40225, 0x0c7de8064963bab0,
    0x05582d37111ac529, 0xd254741f599dc6f7, 0x69630f7593d108c3,
    0x417ef96181daa383, 0x3c3c41a3b43343a1, 0x6e19905dcbe531df,
    0x4fa9fa7324851729, 0x84eb4454a792922a, 0x134f7096918175ce,
    0x07dc930b302278a8, 0x12c015a97019e937, 0xcc06c31652ebf438,
    0xecee65630a691e37, 0x3e84ecb1763e79ad, 0x690ed476743aae49,
    0x774615d7b1a1f2e1, 0x22b353f04f4f52da, 0xe3ddd86ba71a5eb1,
    0xdf268adeb6513356, 0x2098eb73d4367d77, 0x03d6845323ce3c71,
    0xc952c5620043c714, 0x9b196bca844f1705, 0x30260345dd9e0ec1,
    0xcf448a5882bb9698, 0xf4a578dccbc87656, 0xbfdeaed9a17b3c8f,
    0xed79402d1d5c5d7b, 0x55f070ab1cbbf170, 0x3e00a34929a88f1d,
    0xe255b237b8bb18fb, 0x2a7b67af6c6ad50e, 0x466d5e7f3e46f143,
    0x42375cb399a4fc72, 0x8c8a1f148a8bb259, 0x32fcab5daed5bdfc,
    0x9e60398c8d8553c0, 0xee89cceb8c4064c0, 0xdb0215941d86a66f,
    0x5ccde78203c367a8, 0xf1bcbc6a1ec11786, 0xef054fceee954551,
    0xdf82012d0555c6df, 0x292566ff72403c08, 0xc4dd302a1bfa1137,
    0xd85f219db5c554e1, 0x6a27ff807441bcd2, 0x96a573e9b48216e8,
    0x46a9fdac40bf0048, 0x3dd12464a0ee15b4, 0x451e521296a7eea1,
    0x56e4398a98f8a0fd, 0x7b7dc2160e3335a7, 0xc679ee0bebcb1cca,
    0x928d6f2d7453424e, 0x1b38994205234c6d, 0x8086d193a6f2b568,
    0x21c6e26639ac2c65, 0xd9dccac414d23c6f, 0x91cd642057e00235,
    0x77fc607dc6589373, 0x05b8abe26dd3aee7, 0x12f6436ac376cc66,
    0x64952424897b2307, 0xee8c2baf6343e5c3, 0xdc4c613d9eba2304,
    0x3505b7796bd1a506, 0x8176daf800a05f50, 0x8bd8ff7a0385cdbc,
    0x1a764a3cd78101da, 0xbe4d15bf6ca266ac, 0xa85e1f38bb2dc749,
    0x56759a968493cd8c, 0xf3a9bce7336bd182, 0x365b15013741519b,
    0x1f7a44a6b109ac94, 0x3521d628813cb177, 0x6a77afab0f7c9370,
    0x179642d8cde95015, 0x5ef102a8fb354461, 0xf51c504764ed82f2,
    0xc58427f041ce6808, 0xfad8fc45c9643c37, 0xcf8682f9a70fa9c0,
    0x7e1b3b75a4005729, 0x992dd867927b52d8, 0x7fbd5db142f6791f,
    0x370595aacab4adae, 0xb1392dbdc5ab61d6, 0x9fea7dfc79d452d9,
    0x40b12b120085641c, 0xa192afe3157c85d0, 0xc847729f4e08f3a3,
    0x6f1384a306c41fc2, 0x12d05c4045a39c19, 0x9899202fd20f0841,
    0xe9c7191857e774b8, 0x4eead809af5b0cc3, 0xe809acafa23864a4,
    0x4da1edaba1d0f7bd, 0x846eb9673349f8e4, 0x87bae55b86039fe8,
    0x7f367b8bd953eff2, 0x3884700f650d04e1, 0xbfe4b2ab46980cad,
    0xc5fc89075299106c, 0x37b2fa361adea7cd, 0x7d75d813f04895b4,
    0x702f5b393f62c0e0, 0x0a3fc775f4ecf37f, 0xe4b23787a352437f,
    0xf83fa245c34d6363, 0xb99bcf040786cf50, 0x38b6ea0a0e6c9d8a,
    0x093fdc76776e37e1, 0x1a75e6f76ba7eee8, 0x442cdcfee9660c62,
    0x22d58d35116b5e0b, 0x87d4a5180f6a3645, 0x589fb216bd82131b,
    0x91d031cad319aec0, 0xabecf76a553d320b, 0xb8686cb347612dcf,
    0xfcab66337c0a77f5, 0xac318214381ec437, 0x6eb7f0fca24494ae,
    0xcf42861dcdc895a9, 0x4abad7a1586d7a91, 0xc21b318dc2f49745,
    0xd49474dc2acbd1f0, 0xb1d4873747c1c8e1, 0x5434dc8c7d015bf6,
    0xe1c486287511b6a9, 0xa8616df62e89a193, 0x31ce6319498d8347,
    0xafd0b486123d6faa, 0xe6495f5d102301eb, 0x0dc51ced17a43c52,
    0x8bcbcde81355ef2d, 0x2412af73fdee7cfc, 0xc8d589e486e29eed,
    0x23390e8664517f89, 0x251ade58e8a6849d, 0xf8555dbd2e8f9cb0,
    0xcb417c3eef54f7c3, 0x8028f8e1aac3a919, 0x10e31052acf748a0,
    0x2d886c073b1e1b78, 0x972974d90df9faee, 0xbc1b7b38796893ba,
    0x1958ed432070e652, 0xca5f297197a12dcc, 0xe025a27375704f28,
    0x418010a570a924fb, 0x9828e2941bfc419c, 0x4fbacd2f52b85c1f,
    0x33dd5b756211cc67, 0x23c8dfdd1db57ff0, 0x32f81801a1a8e901,
    0x26884eac5ada36da, 0xcaa82f9bb42e37d4, 0x19fb1a7491d6a7d1,
    0x5aa0243aa357f38e, 0xb31d917809e447f0, 0x3f9c197225215be0,
    0xdc3c315a1e33c095, 0x3dd399ad533e80ac, 0x566f32cce8301d95,
    0xc880188083d9ba21, 0xb9cc357f3b0e7d2e, 0x0237d2123a8a8d6c,
    0xbf636e9aa7cbf6bd, 0xd7bd4284c4e2a6a7, 0xda2ebb47d50577a9,
    0x90ba1c11b539087d, 0x44993d31552b4f57, 0x32c2d6f80a8a8898,
    0x450583ed7fb54b19, 0xec2b0b09e50ef3ef, 0xd918a0b6e2efd65c,
    0xe37a868d9785f572, 0x7d1a6118f2b0f37a, 0x9e2e3cc13b343439,
    0xefd82c11212e37e8, 0xaf89c05cd4fc75ed, 0x55bc16bb9697108e,
    0x6c4701fa5db69bee, 0x9237338441daf445, 0x248cf0831e81a5fc,
    0xacc13557e77de273, 0x520970c25e06513a, 0x657329cb02987cab,
    0xa9b0b3366a4e55a8, 0xc4d06ca2f39acdd4, 0x5dce37d68170cde1,
    0x5f1e44e77e1854c9, 0x6883d452d55df899, 0x05c5bd62f1067032,
    0xe680b683ce60fab0, 0x5dc9da3f286d18b1, 0x94b4bf3ab85ed6d8,
    0xce65f449e3acc5a3, 0x34b0209642cea639, 0xc14c3c771d904827,
    0x6addcee2bd9cdee5, 0xe24eed137ffbb613, 0x75dd58ef79963d1b,
    0xfdb83ecf6cc24920, 0x7a1d0057c57169fb, 0x339200f4feb62d07,
    0xd33f4d4ac88469f4, 0x8226f234e68dfee4, 0x320def4f2a105536,
    0x7786f3b13aefc159, 0xb28225ac9df63ee2, 0x781b9d0376cc6044,
    0x05bd0115226c6ab6, 0xd302230207bdfdab, 0xdb898abd8e0d2933,
    0x9e79a397ba00b9cc, 0x89df84a5f0003ee8, 0x011f04f2a75fb9be,
    0x5a5832bb47bcf19e,
};

// The top `bits` bits of a 64-bit word.
uint64_t TopBits(int bits) { return ~uint64_t{0} << (64 - bits); }

// Counts the doublings from 1 up to the argument, so 256 gives 8 and 16384 gives 14. The result is
// exact only for a power of two; another value would round up. ChunkSizesForAverage enforces that
// property for avg_bytes and caps it at 2^26, which keeps the shift well below 64.
int Log2(uint64_t power_of_two) {
  int log = 0;
  while ((uint64_t{1} << log) < power_of_two) ++log;
  return log;
}

// Rolls *fp over p[0, n) and returns the index of the first byte after
// which (fp & mask) == 0 (leaving *fp alone: the next chunk starts from 0),
// or n. The hash update is one shift-add (one lea)
// on the critical path; the table load and the test of each byte overlap
// with the next byte's update. Unrolling the inner loop of eight saves
// the loop counter's instructions (4.4 instructions a byte instead of 6.2).
size_t FindCut(const uint8_t* p, size_t n, uint64_t mask, uint64_t* fp_io) {
  // Works on a local copy, so a return on a cut leaves *fp_io as it was before the call; Feed then
  // resets the hash itself.
  uint64_t fp = *fp_io;
  // Rolls in p[at]; true when the chunk ends after it.
  auto cut_after = [&](size_t at) {
    // Each update shifts the older bytes one place up, so a byte has left the 64-bit word after 64
    // further updates. The addition wraps, and the uint8_t index always lies within the 256
    // entries.
    fp = (fp << 1) + kGear[p[at]];
    // The masks select top bits because those depend on the most input: bit 0 of fp depends on the
    // last byte alone, while bit 63 is reached by all of the last 64.
    return (fp & mask) == 0;
  };
  size_t i = 0;
  // Only whole blocks of eight run here: with n = 20 the blocks start at 0 and 8, and the loop
  // below takes bytes 16 to 19. The order of the bytes is the same in both loops, so the block
  // size has no effect on the cuts.
  for (; i + 8 <= n; i += 8) {
#pragma GCC unroll 8
    for (size_t k = 0; k < 8; ++k) {
      if (cut_after(i + k)) return i + k;
    }
  }
  for (; i < n; ++i) {
    if (cut_after(i)) return i;
  }
  *fp_io = fp;
  // A cut returns an index below n, so n itself can only mean that no byte ended the chunk. The
  // rolled hash has been stored by now, and the next scan of the same chunk continues from it.
  return n;
}

}  // namespace

rocksdb::Status ChunkSizesForAverage(uint64_t avg_bytes, ChunkSizes* sizes) {
  // Subtracting 1 flips the lowest set bit and the zeros below it, so the AND is 0 only when a
  // single bit was set: 4096 & 4095 is 0, but 6144 & 6143 is 4096. Zero would pass that test too
  // and is ruled out first.
  bool power_of_two = avg_bytes != 0 && (avg_bytes & (avg_bytes - 1)) == 0;
  if (!power_of_two || avg_bytes < kMinChunkAvgBytes ||
      avg_bytes > kMaxChunkAvgBytes) {
    // *sizes is not touched on this path.
    return rocksdb::Status::InvalidArgument(
        "chunk average size must be a power of two between " +
        std::to_string(kMinChunkAvgBytes) + " and " +
        std::to_string(kMaxChunkAvgBytes) + " bytes, got " +
        std::to_string(avg_bytes));
  }
  // The accepted range makes these divisions and casts exact: the smallest average, 256, gives 64,
  // 256 and 2048, and the largest, 67108864, gives a maximum of 536870912, which still fits in 32
  // bits.
  sizes->min_bytes = static_cast<uint32_t>(avg_bytes / 4);
  sizes->avg_bytes = static_cast<uint32_t>(avg_bytes);
  sizes->max_bytes = static_cast<uint32_t>(avg_bytes * 8);
  return rocksdb::Status::OK();
}

// An average of 16384 has log 14, so the harder mask has 16 bits and the easier one 12: on random
// bytes a cut is expected once in 65536 bytes before the average and once in 4096 after it. Over
// the accepted averages the masks have 6 to 28 bits, so the shift in TopBits stays between 36 and
// 58.
ChunkCutter::ChunkCutter(const ChunkSizes& sizes)
    : sizes_(sizes),
      mask_before_avg_(TopBits(Log2(sizes.avg_bytes) + 2)),
      mask_after_avg_(TopBits(Log2(sizes.avg_bytes) - 2)) {}

// Requires n > 0 and a chunk already past its skipped bytes, which Feed ensures. It covers at most
// one mask region per call and updates only fp_; Feed advances chunk_bytes_ and calls again for
// the rest.
size_t ChunkCutter::ScanHashed(const uint8_t* data, size_t n, bool* cut) {
  // Before the byte that makes the chunk avg_bytes long the harder mask
  // applies, after it the easier one up to max_bytes.
  bool before_avg = chunk_bytes_ < sizes_.avg_bytes;
  // The region end is always beyond chunk_bytes_, since a chunk that reaches max_bytes is cut and
  // its count reset by Feed. Every call therefore takes at least one byte, which Feed's loop
  // relies on to end.
  uint64_t region_end = before_avg ? sizes_.avg_bytes : sizes_.max_bytes;
  // FindCut uses one mask for the whole scan, so the scan must stop where the mask changes. With
  // an average of 16384, 16000 bytes consumed and 1000 available, this call scans 384 bytes and
  // the next one 616 with the easier mask.
  size_t scan = static_cast<size_t>(
      std::min<uint64_t>(region_end - chunk_bytes_, n));
  size_t at = FindCut(data, scan, before_avg ? mask_before_avg_
                                             : mask_after_avg_, &fp_);
  if (at < scan) {
    *cut = true;
    // The byte that triggers the cut belongs to the chunk it ends, so index 9 means 10 bytes
    // taken.
    return at + 1;
  }
  *cut = chunk_bytes_ + scan == sizes_.max_bytes;
  // Running out of input or reaching avg_bytes does not end the chunk; only max_bytes does without
  // a hash match. Otherwise fp_ carries the hash into the next scan.
  return scan;
}

// Each pass takes bytes from one chunk only, either skipped or hashed. All progress lives in
// chunk_bytes_, fp_ and offset_, so a call may end at any byte and the next resumes there.
void ChunkCutter::Feed(std::string_view data, std::vector<uint64_t>* cuts) {
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  size_t n = data.size();
  // One less than min_bytes, because the byte that completes the minimum is already hashed and
  // tested. With min_bytes 4096, bytes 0 to 4094 of a chunk are skipped and byte 4095 is the first
  // to enter the hash.
  uint64_t unhashed = sizes_.min_bytes - 1;
  while (n > 0) {
    size_t taken;
    bool cut = false;
    if (chunk_bytes_ < unhashed) {
      taken = static_cast<size_t>(std::min<uint64_t>(unhashed - chunk_bytes_, n));
    } else {
      taken = ScanHashed(p, n, &cut);
    }
    p += taken;
    n -= taken;
    offset_ += taken;
    chunk_bytes_ += taken;
    if (cut) {
      // offset_ already includes the bytes just taken, so the recorded cut is the exclusive end of
      // the chunk and the start of the next one.
      cuts->push_back(offset_);
      chunk_bytes_ = 0;
      // FindCut leaves the old hash in place on a cut. Without this reset the first hashed bytes
      // of the next chunk would mix with the previous chunk, and its cuts would no longer depend
      // on its own bytes alone.
      fp_ = 0;
    }
  }
}

void ChunkCutter::Finish(std::vector<uint64_t>* cuts) {
  // The last chunk may be shorter than min_bytes: a stream of 100 bytes with a minimum of 4096
  // yields the single cut 100. After a cut on the final byte chunk_bytes_ is 0, so that offset is
  // not appended twice.
  if (chunk_bytes_ > 0) cuts->push_back(offset_);
  chunk_bytes_ = 0;
  fp_ = 0;
  offset_ = 0;
}

}  // namespace corvane::internal
