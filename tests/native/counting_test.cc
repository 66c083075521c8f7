// Copyright (c) corvane developers.
//
// Counting and listing: exact counts over a snapshot, the estimates, and
// the ordered, prefixed, bounded key listing.

#include <functional>
#include <string>
#include <vector>

#include "format/records.h"
#include "support/store_fixture.h"
#include "util/coding.h"

namespace corvane::test {
namespace {

using Keys = std::vector<std::string>;

class CountingTest : public StoreFixture {
 protected:
  // Opens with the fixture's options as they are. A test that needs others changes options_ and
  // calls Reopen.
  void SetUp() override { Open(); }

  // Each key gets a different value, so no two keys share an object unless a test writes the same
  // value itself. A failed ASSERT leaves only this helper, not the calling test.
  void PutAll(const Keys& keys) {
    for (const std::string& key : keys) {
      ASSERT_TRUE(store_->Put(key, "value of " + key).ok()) << key;
    }
  }

  uint64_t CountedKeys() {
    // Starts at a value no test expects, so a call that returns OK without writing the count is
    // noticed.
    uint64_t count = 999;
    EXPECT_TRUE(store_->CountKeys(&count).ok());
    return count;
  }
  uint64_t UniqueValues() {
    uint64_t count = 999;
    EXPECT_TRUE(store_->CountUniqueValues(&count).ok());
    return count;
  }
  Keys List(uint64_t limit = 0, std::string_view prefix = "") {
    // Starts with leftover entries, so each use also checks that ListKeys replaces the vector's
    // contents instead of appending.
    Keys keys = {"stale", "entries"};
    rocksdb::Status s = store_->ListKeys(&keys, limit, prefix);
    EXPECT_TRUE(s.ok()) << s.ToString();
    return keys;
  }
};

// One counting or listing call, with its out-pointer or null.
struct Call {
  const char* name;
  // With null_out set, the call passes nullptr as its out-pointer. Otherwise it passes a local
  // whose result is dropped, as only the status matters to these tests.
  std::function<rocksdb::Status(Store&, bool null_out)> run;
  const char* null_message;
};

std::vector<Call> AllCalls() {
  // Wraps a Store method that takes one uint64_t pointer. ListKeys has further arguments, so it
  // gets a lambda of its own below.
  auto count = [](auto method) {
    return [method](Store& store, bool null_out) {
      uint64_t value = 0;
      return (store.*method)(null_out ? nullptr : &value);
    };
  };
  return {
      {"CountKeys", count(&Store::CountKeys),
       "Invalid argument: out_key_count is null"},
      {"CountKeysApprox", count(&Store::CountKeysApprox),
       "Invalid argument: out_key_count is null"},
      {"CountUniqueValues", count(&Store::CountUniqueValues),
       "Invalid argument: out_unique_value_count is null"},
      {"CountUniqueValuesApprox", count(&Store::CountUniqueValuesApprox),
       "Invalid argument: out_unique_value_count is null"},
      {"GetTotalStoreBytesApprox", count(&Store::GetTotalStoreBytesApprox),
       "Invalid argument: out_bytes is null"},
      {"ListKeys",
       [](Store& store, bool null_out) {
         Keys keys;
         return store.ListKeys(null_out ? nullptr : &keys, 0, "");
       },
       "Invalid argument: out_keys is null"},
  };
}

TEST_F(CountingTest, EmptyStoreCountsZeroAndListsNothing) {
  EXPECT_EQ(CountedKeys(), 0u);
  EXPECT_EQ(UniqueValues(), 0u);
  // List begins with stale entries, so an empty result means they were cleared even though there
  // was nothing to list.
  EXPECT_EQ(List(), Keys{});
  EXPECT_EQ(List(1, "a"), Keys{});
}

TEST_F(CountingTest, NullOutPointersAreNamed) {
  PutAll({"a"});
  for (const Call& call : AllCalls()) {
    SCOPED_TRACE(call.name);
    EXPECT_TRUE(call.run(*store_, /*null_out=*/false).ok());
    EXPECT_EQ(call.run(*store_, /*null_out=*/true).ToString(),
              call.null_message);
  }
}

TEST_F(CountingTest, ClosedStoreReportsClosedBeforeNullPointer) {
  store_->Close();
  for (const Call& call : AllCalls()) {
    SCOPED_TRACE(call.name);
    // Both the state and the pointer are wrong here, and the closed state must win. That fixes the
    // order of the two checks in each call.
    EXPECT_EQ(call.run(*store_, /*null_out=*/true).ToString(),
              "Invalid argument: db is closed");
    EXPECT_EQ(call.run(*store_, /*null_out=*/false).ToString(),
              "Invalid argument: db is closed");
  }
}

TEST_F(CountingTest, OrphansAreNotUniqueValues) {
  // With collection off, the object that loses its last key stays in the store with a refcount of
  // 0, which is the state this test needs.
  options_.enable_gc = false;
  Reopen();
  ASSERT_TRUE(store_->Put("a", "kept").ok());
  ASSERT_TRUE(store_->Put("b", "orphaned").ok());
  // Looked up while "b" still exists, because the id is found through the key.
  const std::string orphan = ObjectIdOf("b");
  ASSERT_TRUE(store_->Delete("b").ok());
  ASSERT_EQ(RefcountOf(orphan), 0);

  // The orphan's refcount record is still there, so counting records alone would give 2. Only
  // those above zero count.
  EXPECT_EQ(UniqueValues(), 1u);
  EXPECT_EQ(CountedKeys(), 1u);
  uint64_t estimate = 999;
  // Only the status is checked, since an estimate may differ from the exact count.
  EXPECT_TRUE(store_->CountUniqueValuesApprox(&estimate).ok());
}

TEST_F(CountingTest, MalformedCountFailsWithoutWritingTheCount) {
  PutAll({"a", "b"});
  // One byte short of and one byte beyond the 8 bytes of a uint64. The second round overwrites the
  // first round's record, as the id is the same.
  for (size_t length : {7u, 9u}) {
    SCOPED_TRACE(length);
    // Sorts after both good records, so the scan has counted them first.
    const std::string id(16, '\xff');
    ASSERT_TRUE(StoreTestAccess::Put(*store_, Family::kRefcount, id,
                                     std::string(length, '\x01'))
                    .ok());
    uint64_t count = 42;
    EXPECT_EQ(store_->CountUniqueValues(&count).ToString(),
              "Corruption: refcount value is not uint64_le");
    // The caller's variable keeps its old value on failure, so no partial count of the two good
    // records leaks out.
    EXPECT_EQ(count, 42u);
  }
}

TEST_F(CountingTest, KeysOfRemovedObjectsAreStillCountedAndListed) {
  PutAll({"a", "b"});
  // Remove a's object whole, as maintenance does, keeping the key.
  const std::string id = ObjectIdOf("a");
  // The metadata must be read before it is deleted: its content hash and last access time are
  // needed to build the keys of two index records below.
  std::string meta_bytes;
  ASSERT_TRUE(
      StoreTestAccess::Get(*store_, Family::kObjectMeta, id, &meta_bytes).ok());
  internal::ObjectMeta meta;
  internal::ObjectMeta::Deserialize(meta_bytes, &meta);
  ASSERT_TRUE(StoreTestAccess::Delete(*store_, Family::kObjectStore, id).ok());
  ASSERT_TRUE(StoreTestAccess::Delete(*store_, Family::kObjectMeta, id).ok());
  ASSERT_TRUE(StoreTestAccess::Delete(*store_, Family::kRefcount, id).ok());
  ASSERT_TRUE(
      StoreTestAccess::Delete(*store_, Family::kContentHashIndex, meta.content_hash)
          .ok());
  // The LRU key combines the access time with the id, so the id alone would not find this record.
  ASSERT_TRUE(StoreTestAccess::Delete(*store_, Family::kLruIndex,
                                      internal::MakeLRUKey(meta.last_access_us,
                                                           id))
                  .ok());

  // Key counts and listings come from the key records, so "a" still shows. The unique count
  // follows the objects and has only b's left.
  EXPECT_EQ(CountedKeys(), 2u);
  EXPECT_EQ(List(), (Keys{"a", "b"}));
  EXPECT_EQ(UniqueValues(), 1u);
}

// A limit of 0 means no limit, and an empty prefix matches each key.
struct ListCase {
  uint64_t limit;
  const char* prefix;
  Keys expected;
};

TEST_F(CountingTest, ListKeysFiltersByPrefixAndStopsAtLimit) {
  // Written out of order, so the sorted result can't come from insertion order.
  PutAll({"b", "abd", "a", "abc", "ab"});
  const Keys all = {"a", "ab", "abc", "abd", "b"};
  // Limits 5 and 6 are the number of stored keys and one more. With prefix "ab", limit 2 stops
  // inside the matches and limit 3 equals their number.
  const ListCase cases[] = {
      {0, "", all},
      {1, "", {"a"}},
      {5, "", all},
      {6, "", all},
      {1000, "", all},
      {0, "a", {"a", "ab", "abc", "abd"}},
      {0, "ab", {"ab", "abc", "abd"}},
      {2, "ab", {"ab", "abc"}},
      {3, "ab", {"ab", "abc", "abd"}},
      {0, "abc", {"abc"}},
      {0, "abd", {"abd"}},
      {0, "b", {"b"}},
      {0, "aa", {}},      // matches nothing, keys sort after it
      {0, "abe", {}},     // matches nothing, between keys
      {0, "c", {}},       // after every key
      {0, "abcde", {}},   // longer than every key
      {1, "abcde", {}},
  };
  for (const ListCase& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "limit " << c.limit << " prefix '" << c.prefix << "'");
    EXPECT_EQ(List(c.limit, c.prefix), c.expected);
  }
}

// An empty start_after begins at the first key that matches the prefix. The start key need not be
// stored, nor match the prefix.
struct AfterCase {
  uint64_t limit;
  const char* prefix;
  std::string start_after;
  Keys expected;
};

TEST_F(CountingTest, ListKeysAfterResumesStrictlyAfterTheGivenKey) {
  using namespace std::string_literals;
  // "a\xff" sorts after "abd" and before "b", so it is the last key under prefix "a" and outside
  // prefix "ab".
  PutAll({"b", "abd", "a", "abc", "ab", "a\xff"s});
  // The start key and the prefix both apply, and the later position wins. With prefix "ab",
  // starting after "a" gives all three matches, after "ab" gives two, and after "b" gives none.
  const AfterCase cases[] = {
      {0, "", "", {"a", "ab", "abc", "abd", "a\xff"s, "b"}},
      {0, "", "a", {"ab", "abc", "abd", "a\xff"s, "b"}},
      {2, "", "ab", {"abc", "abd"}},
      {0, "", "abcc", {"abd", "a\xff"s, "b"}},  // between keys, not stored
      {0, "", "b", {}},
      {0, "", "zzz", {}},
      {0, "ab", "", {"ab", "abc", "abd"}},
      {0, "ab", "ab", {"abc", "abd"}},
      {1, "ab", "abc", {"abd"}},
      {0, "ab", "a", {"ab", "abc", "abd"}},  // before the prefix
      {0, "ab", "abd", {}},
      {0, "ab", "b", {}},  // after the prefix's keys
      {0, "a", "a\xff"s, {}},
  };
  for (const AfterCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "limit " << c.limit << " prefix '"
                                      << c.prefix << "' after '"
                                      << c.start_after << "'");
    Keys keys = {"stale"};
    ASSERT_TRUE(store_->ListKeysAfter(&keys, c.limit, c.prefix, c.start_after).ok());
    EXPECT_EQ(keys, c.expected);
  }
  // Paging by the last key returned lists every key once, in order.
  Keys paged, page;
  std::string last;
  // A page shorter than the limit ends the loop. Six keys give three full pages and then an empty
  // one, so `last` is updated only when the page has a key to take.
  do {
    ASSERT_TRUE(store_->ListKeysAfter(&page, 2, "", last).ok());
    paged.insert(paged.end(), page.begin(), page.end());
    if (!page.empty()) last = page.back();
  } while (page.size() == 2);
  EXPECT_EQ(paged, List());
  EXPECT_EQ(store_->ListKeysAfter(nullptr, 0, "", "a").ToString(),
            "Invalid argument: out_keys is null");
}

TEST_F(CountingTest, ListKeysUsesUnsignedByteOrder) {
  using namespace std::string_literals;
  // 0x80 and above sort after 'a': bytes compare unsigned.
  const Keys sorted = {""s,      "\x00"s,      "\x00\x00"s, "a"s,
                       "a\x00"s,  "a\x00\x01"s, "a\xff"s,     "\x7f"s,
                       "\x80"s,   "\xff"s,      "\xff\x00"s, "\xff\xff"s};
  // Inserted in exactly the reverse order, so the listing has to come out sorted by the store.
  Keys shuffled(sorted.rbegin(), sorted.rend());
  PutAll(shuffled);
  EXPECT_EQ(List(), sorted);
  // The empty key is a key like the others and is counted too.
  EXPECT_EQ(CountedKeys(), sorted.size());
  EXPECT_EQ(List(0, "a"), (Keys{"a"s, "a\x00"s, "a\x00\x01"s, "a\xff"s}));
  // The s suffix keeps the zero byte. A plain literal would end at it and turn the prefix into
  // "a", which matches four keys instead of two.
  EXPECT_EQ(List(0, "a\x00"s), (Keys{"a\x00"s, "a\x00\x01"s}));
  EXPECT_EQ(List(0, "\x00"s), (Keys{"\x00"s, "\x00\x00"s}));
  // No byte is greater than 0xff, so an end bound can't be made by raising the prefix's last byte.
  // The listing has to run through to the last key.
  EXPECT_EQ(List(0, "\xff"s), (Keys{"\xff"s, "\xff\x00"s, "\xff\xff"s}));
  EXPECT_EQ(List(2, "\xff"s), (Keys{"\xff"s, "\xff\x00"s}));
  // This prefix sorts after each stored key, so the scan starts past the end.
  EXPECT_EQ(List(0, "\xff\xff\xff"s), Keys{});
}

TEST_F(CountingTest, EstimatesAnswerOnAStoreWithData) {
  PutAll({"a", "b", "c"});
  // Four keys now refer to three distinct values, which is why the exact counts below differ.
  ASSERT_TRUE(store_->Put("d", "value of a").ok());  // shares a's object
  uint64_t keys = 0, values = 0, bytes = 0;
  // The estimates only have to succeed. Their values are not compared, while the exact counts are.
  EXPECT_TRUE(store_->CountKeysApprox(&keys).ok());
  EXPECT_TRUE(store_->CountUniqueValuesApprox(&values).ok());
  EXPECT_TRUE(store_->GetTotalStoreBytesApprox(&bytes).ok());
  EXPECT_EQ(CountedKeys(), 4u);
  EXPECT_EQ(UniqueValues(), 3u);
}

TEST_F(CountingTest, ByteEstimateAnswersOnAFreshStore) {
  uint64_t bytes = 999;
  // Nothing has been written yet, and the call must still succeed. The number it gives is left
  // open.
  EXPECT_TRUE(store_->GetTotalStoreBytesApprox(&bytes).ok());
}

}  // namespace
}  // namespace corvane::test
