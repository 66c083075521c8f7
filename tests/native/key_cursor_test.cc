// Copyright (c) corvane developers.
//
// NewKeyCursor: batched keys and values against a model (a sorted set of
// keys), over every combination of prefix, range, direction and batch
// size; the snapshot it reads; keys whose object is gone or expired.

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/store_fixture.h"

namespace corvane::test {
namespace {

using Keys = std::vector<std::string>;

class KeyCursorTest : public StoreFixture {
 protected:
  void SetUp() override { Open(); }

  // Everything the cursor gives, batch by batch; checks that no batch is
  // longer than asked and that a short batch without values ends the range.
  Keys ReadAll(const KeyCursorOptions& options, size_t batch,
               Keys* values = nullptr) {
    std::unique_ptr<KeyCursor> cursor;
    rocksdb::Status s = store_->NewKeyCursor(options, &cursor);
    EXPECT_TRUE(s.ok()) << s.ToString();
    Keys keys;
    for (int rounds = 0; rounds < 100000; ++rounds) {
      const size_t before = keys.size();
      s = cursor->Next(batch, &keys, values);
      EXPECT_TRUE(s.ok()) << s.ToString();
      if (values != nullptr) EXPECT_EQ(values->size(), keys.size());
      EXPECT_LE(keys.size() - before, batch);
      if (values == nullptr && keys.size() - before < batch) {
        EXPECT_TRUE(cursor->Done());
      }
      if (cursor->Done()) break;
    }
    return keys;
  }
};

// The keys a model with `all` (sorted) holds for `options`.
Keys Expected(const Keys& all, const KeyCursorOptions& options) {
  Keys out;
  for (const std::string& key : all) {
    if (key.compare(0, options.prefix.size(), options.prefix) != 0) continue;
    if (!options.start.empty() && key < options.start) continue;
    if (!options.stop.empty() && key >= options.stop) continue;
    out.push_back(key);
  }
  if (options.reverse) std::reverse(out.begin(), out.end());
  return out;
}

TEST_F(KeyCursorTest, MatchesModelForEveryPrefixRangeDirectionAndBatch) {
  // Keys at the edges of byte order: the empty-looking bytes, 0xff runs
  // (whose prefix has no successor), a prefix that is itself a key.
  Keys all = {std::string("\x00", 1), std::string("\x00\x01", 2), "a", "a/b",
              "a/c", "a\xff", "a\xff\xff", "ab", "b", "ba", "\xff",
              "\xff\xff", "\xff\xff\x01"};
  std::sort(all.begin(), all.end());
  for (const std::string& key : all) ASSERT_TRUE(store_->Put(key, "v").ok());

  const Keys prefixes = {"", "a", "a/", "a\xff", "\xff", "\xff\xff", "zz",
                         std::string("\x00", 1)};
  const Keys bounds = {"", "a", "a/c", "ab", "b", "\xff", "\xff\xff\x01"};
  for (const std::string& prefix : prefixes) {
    for (const std::string& start : bounds) {
      for (const std::string& stop : bounds) {
        for (bool reverse : {false, true}) {
          for (size_t batch : {1, 3, 1000}) {
            KeyCursorOptions options;
            options.prefix = prefix;
            options.start = start;
            options.stop = stop;
            options.reverse = reverse;
            EXPECT_EQ(ReadAll(options, batch), Expected(all, options))
                << "prefix=" << prefix << " start=" << start
                << " stop=" << stop << " reverse=" << reverse
                << " batch=" << batch;
          }
        }
      }
    }
  }
}

TEST_F(KeyCursorTest, ReadsTheSnapshotTakenWhenMade) {
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(store_->Put("k" + std::to_string(i), "old").ok());
  }
  KeyCursorOptions options;
  options.values = true;
  std::unique_ptr<KeyCursor> cursor;
  ASSERT_TRUE(store_->NewKeyCursor(options, &cursor).ok());
  Keys keys, values;
  ASSERT_TRUE(cursor->Next(3, &keys, &values).ok());
  // Writes after the cursor was made: a new key, an overwrite, a delete
  // that removes its object.
  ASSERT_TRUE(store_->Put("k95", "new").ok());
  ASSERT_TRUE(store_->Put("k7", "new").ok());
  ASSERT_TRUE(store_->Delete("k8").ok());
  ASSERT_TRUE(store_->Put("k9", "other").ok());
  ASSERT_TRUE(cursor->Next(100, &keys, &values).ok());
  EXPECT_TRUE(cursor->Done());
  Keys expected;
  for (int i = 0; i < 10; ++i) expected.push_back("k" + std::to_string(i));
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(values, Keys(10, "old"));
}

TEST_F(KeyCursorTest, ValuesAndLiveOnlySkipKeysWhoseObjectIsGone) {
  // Object of "gone-*" pruned by age: its keys dangle. "kept-*" shares no
  // object with them.
  ASSERT_TRUE(store_->Put("gone-1", "old content").ok());
  ASSERT_TRUE(store_->Put("gone-2", "old content").ok());
  clock_.AdvanceSeconds(100);
  ASSERT_TRUE(store_->Put("kept-1", "fresh").ok());
  ASSERT_TRUE(store_->Put("kept-2", "fresh too").ok());
  uint64_t pruned = 0;
  ASSERT_TRUE(store_->Prune(50, 0, &pruned).ok());
  ASSERT_EQ(pruned, 1u);

  for (size_t batch : {1, 2, 100}) {
    KeyCursorOptions options;
    EXPECT_EQ(ReadAll(options, batch),
              (Keys{"gone-1", "gone-2", "kept-1", "kept-2"}));
    options.live_only = true;
    EXPECT_EQ(ReadAll(options, batch), (Keys{"kept-1", "kept-2"}));
    options.live_only = false;
    options.values = true;
    options.reverse = true;
    Keys values;
    EXPECT_EQ(ReadAll(options, batch, &values), (Keys{"kept-2", "kept-1"}));
    EXPECT_EQ(values, (Keys{"fresh too", "fresh"}));
  }
}

TEST_F(KeyCursorTest, ValuesSkipExpiredObjectsAsGetDoes) {
  options_.default_ttl_seconds = 10;
  Reopen();
  ASSERT_TRUE(store_->Put("old", "expires").ok());
  clock_.AdvanceSeconds(20);
  ASSERT_TRUE(store_->Put("new", "lives").ok());
  ASSERT_TRUE(Read("old").find("Object expired") != std::string::npos);
  KeyCursorOptions options;
  options.values = true;
  Keys values;
  EXPECT_EQ(ReadAll(options, 10, &values), Keys{"new"});
  EXPECT_EQ(values, Keys{"lives"});
  // Expired is not gone: live_only keeps the key, as Check counts it.
  options.values = false;
  options.live_only = true;
  EXPECT_EQ(ReadAll(options, 10), (Keys{"new", "old"}));
}

TEST_F(KeyCursorTest, RefusesNullOutputsAndAClosedStore) {
  std::unique_ptr<KeyCursor> cursor;
  EXPECT_EQ(store_->NewKeyCursor(KeyCursorOptions(), nullptr).ToString(),
            "Invalid argument: cursor is null");
  KeyCursorOptions options;
  options.values = true;
  ASSERT_TRUE(store_->NewKeyCursor(options, &cursor).ok());
  Keys keys;
  EXPECT_EQ(cursor->Next(1, nullptr, nullptr).ToString(),
            "Invalid argument: keys is null");
  EXPECT_EQ(cursor->Next(1, &keys, nullptr).ToString(),
            "Invalid argument: values is null");
  cursor.reset();
  store_->Close();
  EXPECT_EQ(store_->NewKeyCursor(KeyCursorOptions(), &cursor).ToString(),
            "Invalid argument: db is closed");
}

TEST_F(KeyCursorTest, OutlivesItsStoreDetachedFromTheDatabase) {
  for (int i = 0; i < 3000; ++i) {
    ASSERT_TRUE(store_->Put("k" + std::to_string(i), "v").ok());
  }
  KeyCursorOptions with_values;
  with_values.values = true;
  std::unique_ptr<KeyCursor> reading, unread, destroyed_after_store;
  ASSERT_TRUE(store_->NewKeyCursor(with_values, &reading).ok());
  ASSERT_TRUE(store_->NewKeyCursor(KeyCursorOptions(), &unread).ok());
  ASSERT_TRUE(
      store_->NewKeyCursor(KeyCursorOptions(), &destroyed_after_store).ok());
  Keys keys, values;
  ASSERT_TRUE(reading->Next(10, &keys, &values).ok());
  ASSERT_EQ(keys.size(), 10u);
  // Close releases the cursors' snapshots and iterators: RocksDB closes
  // with none left, and a later Next reads nothing.
  store_->Close();
  EXPECT_EQ(reading->Next(10, &keys, &values).ToString(),
            "Invalid argument: db is closed");
  EXPECT_EQ(keys.size(), 10u);
  EXPECT_TRUE(reading->Done());
  reading.reset();
  // A cursor destroyed after its store is: it touches nothing of it.
  store_.reset();
  EXPECT_EQ(unread->Next(10, &keys, nullptr).ToString(),
            "Invalid argument: db is closed");
  destroyed_after_store.reset();
  unread.reset();
  // The store reopens and reads as before.
  Open();
  ASSERT_TRUE(store_->NewKeyCursor(KeyCursorOptions(), &reading).ok());
  keys.clear();
  ASSERT_TRUE(reading->Next(5000, &keys, nullptr).ok());
  EXPECT_EQ(keys.size(), 3000u);
}

TEST_F(KeyCursorTest, AFollowerCatchesUpBetweenTheBatchesOfItsCursor) {
  Keys expected;
  for (int i = 0; i < 10; ++i) {
    expected.push_back("k" + std::to_string(i));
    ASSERT_TRUE(store_->Put(expected.back(), "v").ok());
  }
  ASSERT_TRUE(store_->Flush().ok());
  std::unique_ptr<Store> follower;
  rocksdb::Status s = Store::OpenFollower(path(), &follower, options_);
  ASSERT_TRUE(s.ok()) << s.ToString();
  std::unique_ptr<KeyCursor> cursor;
  ASSERT_TRUE(follower->NewKeyCursor(KeyCursorOptions(), &cursor).ok());
  Keys keys;
  ASSERT_TRUE(cursor->Next(3, &keys, nullptr).ok());
  ASSERT_TRUE(store_->Put("k95", "new").ok());
  ASSERT_TRUE(store_->Flush().ok());
  // On the cursor's own thread: it must not wait for the cursor.
  ASSERT_TRUE(follower->CatchUp().ok());
  ASSERT_TRUE(cursor->Next(100, &keys, nullptr).ok());
  EXPECT_TRUE(cursor->Done());
  EXPECT_EQ(keys, expected);  // the state the cursor was made on
  std::unique_ptr<KeyCursor> later;
  ASSERT_TRUE(follower->NewKeyCursor(KeyCursorOptions(), &later).ok());
  Keys now;
  ASSERT_TRUE(later->Next(100, &now, nullptr).ok());
  EXPECT_EQ(now.size(), 11u);
  cursor.reset();
  later.reset();
  follower.reset();
}

TEST_F(KeyCursorTest, CursorsDestroyedOnOtherThreadsWhileTheStoreCloses) {
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(store_->Put("k" + std::to_string(i), "v").ok());
  }
  for (int round = 0; round < 20; ++round) {
    std::vector<std::unique_ptr<KeyCursor>> cursors(8);
    for (auto& cursor : cursors) {
      ASSERT_TRUE(store_->NewKeyCursor(KeyCursorOptions(), &cursor).ok());
      Keys keys;
      ASSERT_TRUE(cursor->Next(3, &keys, nullptr).ok());
    }
    std::vector<std::thread> threads;
    for (auto& cursor : cursors) {
      threads.emplace_back([&cursor] { cursor.reset(); });
    }
    store_->Close();
    for (std::thread& thread : threads) thread.join();
    Open();
  }
}

}  // namespace
}  // namespace corvane::test
