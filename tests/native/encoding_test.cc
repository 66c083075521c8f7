// Copyright (c) corvane developers.
//
// The on-disk encodings: the metadata record, the LRU key, the reference
// count and object ids. A store written by one build must read back the
// same in another, so these tests pin exact bytes.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "format/records.h"
#include "rocksdb/comparator.h"
#include "util/coding.h"
#include "util/object_id.h"

namespace corvane::internal {
namespace {

// Bytes from hex digits; spaces are ignored.
std::string FromHex(std::string_view hex) {
  std::string out;
  int high = -1;
  for (char c : hex) {
    if (c == ' ') continue;
    const int digit = (c >= '0' && c <= '9') ? c - '0'
                      : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                                               : c - 'A' + 10;
    if (high < 0) {
      high = digit;
    } else {
      out.push_back(static_cast<char>(high * 16 + digit));
      high = -1;
    }
  }
  return out;
}

std::string ToHex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// 32 distinct bytes a0 a1 ... bf.
std::string Hash32() {
  std::string hash;
  for (int i = 0; i < 32; ++i) hash.push_back(static_cast<char>(0xa0 + i));
  return hash;
}

// Bytes 00 01 ... 0f, or all `fill`.
std::string Id16(int fill = -1) {
  std::string id;
  for (int i = 0; i < 16; ++i) {
    id.push_back(static_cast<char>(fill < 0 ? i : fill));
  }
  return id;
}

ObjectMeta Meta(std::string hash, uint64_t created, uint64_t access,
                uint64_t size) {
  ObjectMeta meta;
  meta.content_hash = std::move(hash);
  meta.created_at_us = created;
  meta.last_access_us = access;
  meta.size_bytes = size;
  return meta;
}

// A record whose every field differs from anything a test expects, so that
// a field Deserialize forgets to assign shows.
ObjectMeta Stale() { return Meta("stale", 77, 88, 99); }

void ExpectMetaEq(const ObjectMeta& actual, const ObjectMeta& expected) {
  EXPECT_EQ(ToHex(actual.content_hash), ToHex(expected.content_hash));
  EXPECT_EQ(actual.created_at_us, expected.created_at_us);
  EXPECT_EQ(actual.last_access_us, expected.last_access_us);
  EXPECT_EQ(actual.size_bytes, expected.size_bytes);
}

struct SerializeCase {
  const char* name;
  ObjectMeta meta;
  std::string bytes;
};

TEST(EncodingTest, MetaSerializesToExactBytesAndReadsBack) {
  const SerializeCase cases[] = {
      {"32-byte hash, numbers 1 2 3", Meta(Hash32(), 1, 2, 3),
       FromHex("20000000") + Hash32() +
           FromHex("0100000000000000 0200000000000000 0300000000000000")},
      {"empty hash", Meta("", 1, 2, 3),
       FromHex("00000000 0100000000000000 0200000000000000 0300000000000000")},
      {"numbers little-endian across all eight bytes",
       Meta("h", 0x0102030405060708ull, 0xffffffffffffffffull, 0),
       FromHex("01000000") + "h" +
           FromHex("0807060504030201 ffffffffffffffff 0000000000000000")},
  };
  for (const SerializeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = c.meta.Serialize();
    EXPECT_EQ(ToHex(bytes), ToHex(c.bytes));
    EXPECT_EQ(bytes.size(), 28 + c.meta.content_hash.size());
    ObjectMeta back = Stale();
    ASSERT_TRUE(ObjectMeta::Deserialize(bytes, &back));
    ExpectMetaEq(back, c.meta);
  }
}

struct DeserializeCase {
  const char* name;
  std::string bytes;
  ObjectMeta expected;
};

TEST(EncodingTest, DeserializeTakesInputWholeUnlessItsLengthIsAnnounced) {
  const std::string numbers =
      FromHex("1100000000000000 2200000000000000 3300000000000000");
  const std::string legacy_27(27, '\x01');
  const std::string legacy_32 = FromHex("05000000") + std::string(28, 'x');
  const std::string legacy_61 = FromHex("20000000") + std::string(57, 'y');
  const std::string huge_n = FromHex("ffffffff") + std::string(28, 'z');
  const std::string legacy_hash = Hash32();  // 20 00 00 00 is not a0 a1 ...
  const DeserializeCase cases[] = {
      {"empty input", "", Meta("", 0, 0, 0)},
      {"27 bytes", legacy_27, Meta(legacy_27, 0, 0, 0)},
      {"32 bytes not beginning 04 00 00 00", legacy_32,
       Meta(legacy_32, 0, 0, 0)},
      {"61 bytes announcing 32", legacy_61, Meta(legacy_61, 0, 0, 0)},
      {"length that wraps past 2^32", huge_n, Meta(huge_n, 0, 0, 0)},
      {"bare 32-byte content hash", legacy_hash, Meta(legacy_hash, 0, 0, 0)},
      {"32 bytes beginning 04 00 00 00 carry a 4-byte hash",
       FromHex("04000000 deadbeef") + numbers,
       Meta(FromHex("deadbeef"), 0x11, 0x22, 0x33)},
      {"28 bytes announcing an empty hash", FromHex("00000000") + numbers,
       Meta("", 0x11, 0x22, 0x33)},
  };
  for (const DeserializeCase& c : cases) {
    SCOPED_TRACE(c.name);
    ObjectMeta out = Stale();
    ASSERT_TRUE(ObjectMeta::Deserialize(c.bytes, &out));
    ExpectMetaEq(out, c.expected);
  }
}

TEST(EncodingTest, DeserializeIntoNullReturnsFalse) {
  EXPECT_FALSE(ObjectMeta::Deserialize(Meta(Hash32(), 1, 2, 3).Serialize(),
                                       nullptr));
  EXPECT_FALSE(ObjectMeta::Deserialize("", nullptr));
}

TEST(EncodingTest, LruKeyIsBigEndianTimeThenId) {
  EXPECT_EQ(ToHex(MakeLRUKey(0x0102030405060708ull, Id16())),
            "0102030405060708" "000102030405060708090a0b0c0d0e0f");
  EXPECT_EQ(MakeLRUKey(0, Id16()).size(), 24u);
}

TEST(EncodingTest, LruKeysSortByTimeThenId) {
  const rocksdb::Comparator* bytewise = rocksdb::BytewiseComparator();
  // The later time wins even when its id is the smaller one.
  EXPECT_LT(bytewise->Compare(MakeLRUKey(255, Id16(0xff)),
                              MakeLRUKey(256, Id16(0x00))),
            0);
  EXPECT_LT(bytewise->Compare(MakeLRUKey(0xff00000000000000ull, Id16(0xff)),
                              MakeLRUKey(0xff00000000000001ull, Id16(0x00))),
            0);
  // Equal times order by id.
  EXPECT_LT(bytewise->Compare(MakeLRUKey(256, Id16(0x01)),
                              MakeLRUKey(256, Id16(0x80))),
            0);
}

struct RefcountCase {
  const char* name;
  std::string bytes;
  bool valid;
  uint64_t count;
};

TEST(EncodingTest, RefcountIsExactlyEightBytesLittleEndian) {
  const RefcountCase cases[] = {
      {"7 bytes", std::string(7, '\0'), false, 0},
      {"9 bytes", std::string(9, '\0'), false, 0},
      {"empty", "", false, 0},
      {"8 zero bytes", std::string(8, '\0'), true, 0},
      {"one", FromHex("0100000000000000"), true, 1},
      {"high byte last", FromHex("0000000000000001"), true, 1ull << 56},
  };
  for (const RefcountCase& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t count = 12345;
    ASSERT_EQ(DecodeRefcount(c.bytes, &count), c.valid);
    if (c.valid) {
      EXPECT_EQ(count, c.count);
      EXPECT_EQ(ToHex(EncodeRefcount(c.count)), ToHex(c.bytes));
    }
  }
}

TEST(EncodingTest, ObjectIdsAreSixteenFreshBytes) {
  const std::string first = RandomObjectId128();
  const std::string second = RandomObjectId128();
  EXPECT_EQ(first.size(), kObjectIdBytes);
  EXPECT_EQ(second.size(), kObjectIdBytes);
  EXPECT_NE(first, second);
  // Two separate draws of the generator, not one draw repeated.
  EXPECT_NE(first.substr(0, 8), first.substr(8));
}

TEST(EncodingTest, IdsOfOneThreadIncreaseBytewise) {
  // Many more ids than clock ticks pass while they are drawn: ids that
  // share a microsecond still sort in the order drawn, so the records
  // keyed by them append to the end of their memtables.
  std::string previous = NewObjectId128();
  for (int i = 0; i < 10000; ++i) {
    const std::string id = NewObjectId128();
    ASSERT_EQ(id.size(), kObjectIdBytes);
    ASSERT_LT(previous, id) << "draw " << i;
    previous = id;
  }
}

TEST(EncodingTest, ThreadsDrawIdsFromTheirOwnGenerators) {
  // The first ids of several new threads: equal seeds would repeat them.
  constexpr int kThreads = 4;
  std::vector<std::string> ids(kThreads * 2);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&ids, t] {
      ids[2 * t] = RandomObjectId128();
      ids[2 * t + 1] = RandomObjectId128();
    });
  }
  for (std::thread& thread : threads) thread.join();
  ids.push_back(RandomObjectId128());
  const std::set<std::string> distinct(ids.begin(), ids.end());
  EXPECT_EQ(distinct.size(), ids.size());
  for (const std::string& id : ids) EXPECT_EQ(id.size(), kObjectIdBytes);
}

}  // namespace
}  // namespace corvane::internal
