// Copyright (c) corvane developers.
//
// Key expiries (PutOptions, SetKeyExpiry, ClearKeyExpiry, GetKeyExpiry,
// RemoveExpiredKeys): a key reads as missing from its expiry on, in every
// read; the expiry belongs to the key, not to its object; writers and
// sweeps remove expired keys and release their objects; expiries survive
// reopen; and a store written before the key-expiry families existed
// opens and reads the same, for readers and for the writer that adds them.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "format/families.h"
#include "format/records.h"
#include "support/store_fixture.h"

namespace corvane::test {
namespace {

// Drives a store through puts, expiry calls, sweeps and reopens under a clock that the tests move
// by hand, so an expiry can be met to the microsecond and compared for equality. A typical test
// writes with options from Ttl or KeepTtl, advances clock_, and checks the result through ExpiryOf
// and Views. StoreTestAccess then looks beneath the public reads, where an expired key that is
// merely hidden differs from one that is removed. The old-store tests edit the database with
// RocksDB directly and open the result in each mode. Changes to options_ are made before the Open
// that is to use them.
constexpr uint64_t kSecond = 1000000;

using Keys = std::vector<std::string>;

// The ttl is relative to the put that carries it, while SetKeyExpiry takes an absolute time.
// Ttl(10) sets ttl_us to 10,000,000.
PutOptions Ttl(uint64_t seconds) {
  PutOptions options;
  options.ttl_us = seconds * kSecond;
  return options;
}

// Leaves ttl_us alone, because a put that sets both fields is refused.
PutOptions KeepTtl() {
  PutOptions options;
  options.keep_ttl = true;
  return options;
}

class KeyExpiryTest : public StoreFixture {
 protected:
  void SetUp() override { Open(); }

  uint64_t Now() { return clock_.NowMicros(); }

  // The key's expiry, 0 for none, or ~0 when GetKeyExpiry fails.
  uint64_t ExpiryOf(std::string_view key) {
    // Starts at a value that is neither 0 nor ~0, so a call that succeeds without writing its
    // result shows up as 7 and not as "no expiry".
    uint64_t at_us = 7;
    rocksdb::Status s = store_->GetKeyExpiry(key, &at_us);
    return s.ok() ? at_us : ~uint64_t{0};
  }

  // Everything a reader can learn of which keys exist: Get, GetMany,
  // GetObjectId, ListKeys, a cursor and CountKeys each, as one string per
  // way, so that a test sees them all agree.
  std::vector<std::string> Views(const Keys& keys) {
    // One slot per way of reading. With "a" and "b" live, the first five slots each hold "a b "
    // and the last holds "2".
    std::vector<std::string> views(6);
    std::vector<std::string_view> wanted(keys.begin(), keys.end());
    std::vector<std::string> values;
    std::vector<rocksdb::Status> statuses;
    EXPECT_TRUE(store_->GetMany(wanted, &values, &statuses).ok());
    // These three views follow the order of `keys`, the later ones the order of the store. Callers
    // therefore pass the keys in byte order and name every key that may be live, or the views
    // differ even when the store is right.
    for (size_t i = 0; i < keys.size(); ++i) {
      std::string value;
      if (store_->Get(keys[i], &value).ok()) views[0] += keys[i] + " ";
      if (statuses[i].ok()) views[1] += keys[i] + " ";
      if (!ObjectIdOf(keys[i]).empty()) views[2] += keys[i] + " ";
    }
    Keys listed;
    // From here on the store is asked without naming keys, so a live key that the caller did not
    // expect appears too.
    EXPECT_TRUE(store_->ListKeys(&listed, 0, "").ok());
    for (const std::string& key : listed) views[3] += key + " ";
    std::unique_ptr<KeyCursor> cursor;
    EXPECT_TRUE(store_->NewKeyCursor(KeyCursorOptions(), &cursor).ok());
    Keys batch;
    while (!cursor->Done()) {
      // Emptied before each call so that no key is added to the view twice, whether Next appends
      // or replaces.
      batch.clear();
      EXPECT_TRUE(cursor->Next(100, &batch, nullptr).ok());
      for (const std::string& key : batch) views[4] += key + " ";
    }
    uint64_t count = 0;
    EXPECT_TRUE(store_->CountKeys(&count).ok());
    views[5] = std::to_string(count);
    return views;
  }

  // Views() of a store where exactly `live` (in byte order) exist.
  static std::vector<std::string> Expect(const Keys& live) {
    // Each key is followed by a space, the last one too, just as Views builds its strings. With no
    // live keys this gives five empty strings and "0".
    std::string joined;
    for (const std::string& key : live) joined += key + " ";
    return {joined, joined, joined, joined, joined,
            std::to_string(live.size())};
  }
};

TEST_F(KeyExpiryTest, KeyReadsAsMissingFromItsExpiryOnInEveryRead) {
  ASSERT_TRUE(store_->Put("a", "value a", Ttl(10)).ok());
  ASSERT_TRUE(store_->Put("b", "value b").ok());
  const Keys keys = {"a", "b"};
  EXPECT_EQ(Views(keys), Expect({"a", "b"}));
  // Exact equality holds because the clock has not moved since the put.
  EXPECT_EQ(ExpiryOf("a"), Now() + 10 * kSecond);
  EXPECT_EQ(ExpiryOf("b"), 0u);

  // The expiry is the first moment at which the key is gone: at 9,999,999 microseconds it still
  // reads, and at 10,000,000 it does not.
  clock_.AdvanceMicros(10 * kSecond - 1);  // one microsecond before
  EXPECT_EQ(Read("a"), "value a");
  clock_.AdvanceMicros(1);  // at its expiry
  EXPECT_EQ(Views(keys), Expect({"b"}));
  EXPECT_EQ(ExpiryOf("a"), ~uint64_t{0});
  std::string value;
  EXPECT_TRUE(store_->Get("a", &value).IsNotFound());
  EXPECT_CONSISTENT(*store_);
}

TEST_F(KeyExpiryTest, KeysSharingAnObjectExpireEachAtItsOwnTime) {
  ASSERT_TRUE(store_->Put("short", "shared", Ttl(10)).ok());
  ASSERT_TRUE(store_->Put("long", "shared", Ttl(20)).ok());
  ASSERT_TRUE(store_->Put("kept", "shared").ok());
  // Equal values share one object, so the three puts leave a single object with three references.
  const std::string id = ObjectIdOf("kept");
  ASSERT_EQ(ObjectIdOf("short"), id);
  EXPECT_EQ(RefcountOf(id), 3);

  // At 15 s the expiry at 10 s has passed and the one at 20 s has not.
  clock_.AdvanceSeconds(15);
  EXPECT_EQ(Views({"kept", "long", "short"}), Expect({"kept", "long"}));
  // Starts at 9 so that the expected 0 must come from the call.
  uint64_t deleted = 9;
  ASSERT_TRUE(store_->Sweep(&deleted).ok());
  EXPECT_EQ(deleted, 0u);  // the object keeps two keys
  // Sweep counts objects, not keys: it reported 0, yet it removed "short" and gave back its
  // reference.
  EXPECT_EQ(RefcountOf(id), 2);
  EXPECT_EQ(Read("long"), "shared");

  // Now at 25 s, past the expiry of "long". RemoveExpiredKeys counts keys, hence 1 although the
  // object stays.
  clock_.AdvanceSeconds(10);
  uint64_t removed = 9;
  ASSERT_TRUE(store_->RemoveExpiredKeys(&removed).ok());
  EXPECT_EQ(removed, 1u);
  EXPECT_EQ(RefcountOf(id), 1);
  ASSERT_TRUE(store_->Delete("kept").ok());
  EXPECT_FALSE(ObjectExists(id));
  EXPECT_CONSISTENT(*store_);
}

TEST_F(KeyExpiryTest, SweepRemovesExpiredKeysAndTheObjectsTheyLeave) {
  for (bool gc : {true, false}) {
    SCOPED_TRACE(gc ? "gc on" : "gc off");
    options_.enable_gc = gc;
    Open();
    // The value ends in 1 or 0 by round, so each round has an object of its own and the id checked
    // below cannot belong to the other round.
    ASSERT_TRUE(store_->Put("k", "only here " + std::to_string(gc), Ttl(1))
                    .ok());
    const std::string id = ObjectIdOf("k");
    clock_.AdvanceSeconds(2);
    uint64_t deleted = 0;
    ASSERT_TRUE(store_->Sweep(&deleted).ok());
    EXPECT_EQ(deleted, 1u);
    EXPECT_FALSE(ObjectExists(id));
    // An expiry has records in two families, and removing the key must clear both.
    EXPECT_TRUE(StoreTestAccess::Scan(*store_, Family::kKeyExpiry).empty());
    EXPECT_TRUE(StoreTestAccess::Scan(*store_, Family::kExpiryIndex).empty());
    std::string unused;
    // A raw read, because Get on the store reports an expired key as missing even while its record
    // is still there.
    EXPECT_TRUE(StoreTestAccess::Get(*store_, Family::kUserKv, "k", &unused)
                    .IsNotFound());
    EXPECT_CONSISTENT(*store_);
  }
}

TEST_F(KeyExpiryTest, WritersRemoveAnExpiredKeyTheyTouch) {
  ASSERT_TRUE(store_->Put("p", "old of p", Ttl(1)).ok());
  ASSERT_TRUE(store_->Put("d", "old of d", Ttl(1)).ok());
  // The ids are taken before the clock moves, since ObjectIdOf gives an empty id once the key
  // reads as missing.
  const std::string old_p = ObjectIdOf("p");
  const std::string old_d = ObjectIdOf("d");
  clock_.AdvanceSeconds(2);

  // A put over it releases the old object and starts a key without expiry.
  ASSERT_TRUE(store_->Put("p", "new of p").ok());
  EXPECT_FALSE(ObjectExists(old_p));
  EXPECT_EQ(Read("p"), "new of p");
  EXPECT_EQ(ExpiryOf("p"), 0u);
  // A delete removes it and reports it missing, as a read would.
  EXPECT_TRUE(store_->Delete("d").IsNotFound());
  // The delete answered NotFound and still had to commit the removal, so that status does not mean
  // nothing was written.
  EXPECT_FALSE(ObjectExists(old_d));
  EXPECT_TRUE(store_->Delete("d").IsNotFound());
  EXPECT_TRUE(StoreTestAccess::Scan(*store_, Family::kExpiryIndex).empty());
  EXPECT_CONSISTENT(*store_);
}

// What an overwrite of a key with an expiry does to it.
struct OverwriteCase {
  const char* name;
  PutOptions options;
  // Putting the stored bytes again needs no new value, but the expiry must still follow the
  // options.
  bool same_value;
  uint64_t advance_s;        // before the overwrite
  int64_t expiry_after_s;    // from the first put; -1: none
};

TEST_F(KeyExpiryTest, OverwriteClearsKeepsOrReplacesTheExpiry) {
  const OverwriteCase cases[] = {
      {"plain put clears it", PutOptions(), false, 0, -1},
      {"plain re-put of the same value clears it", PutOptions(), true, 0, -1},
      {"keep_ttl keeps it", KeepTtl(), false, 0, 100},
      {"keep_ttl of the same value keeps it", KeepTtl(), true, 0, 100},
      {"keep_ttl after it passed leaves none", KeepTtl(), false, 200, -1},
      {"a new ttl replaces it", Ttl(50), false, 0, 50},
      {"a new ttl on the same value replaces it", Ttl(50), true, 0, 50},
  };
  int round = 0;
  for (const OverwriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh key per row keeps one row's expiry out of the next. The clock is not set back, so
    // earlier keys may expire during the 200 s row; each is checked within its own round.
    const std::string key = "key" + std::to_string(round++);
    const uint64_t start = Now();
    ASSERT_TRUE(store_->Put(key, "first", Ttl(100)).ok());
    clock_.AdvanceSeconds(c.advance_s);
    const uint64_t put_at = Now();
    ASSERT_TRUE(store_->Put(key, c.same_value ? "first" : "second", c.options)
                    .ok());
    // A row with a ttl counts from the overwrite, a keep_ttl row from the first put. In the 200 s
    // row the 100 s expiry has already passed, so the key is missing, there is nothing to keep,
    // and 0 is expected.
    const uint64_t expected =
        c.expiry_after_s < 0
            ? 0
            : (c.options.ttl_us != 0 ? put_at : start) +
                  static_cast<uint64_t>(c.expiry_after_s) * kSecond;
    EXPECT_EQ(ExpiryOf(key), expected);
    EXPECT_EQ(Read(key), c.same_value ? "first" : "second");
  }
  EXPECT_CONSISTENT(*store_);
}

TEST_F(KeyExpiryTest, PutManyGivesEveryKeyTheExpiry) {
  // "x" comes twice and its last value wins. Its first value is also the value of "z", so that
  // object must outlive the overwrite.
  const std::vector<std::pair<std::string_view, std::string_view>> items = {
      {"x", "1"}, {"y", "2"}, {"x", "3"}, {"z", "1"}};
  // "y" already holds the batch's value with a longer expiry, which the batch must replace
  // although the value is unchanged.
  ASSERT_TRUE(store_->Put("y", "2", Ttl(1000)).ok());
  ASSERT_TRUE(store_->PutMany(items, Ttl(5)).ok());
  for (const char* key : {"x", "y", "z"}) {
    EXPECT_EQ(ExpiryOf(key), Now() + 5 * kSecond) << key;
  }
  EXPECT_EQ(Read("x"), "3");
  // A plain batch re-putting what is stored still clears the expiries.
  ASSERT_TRUE(store_->PutMany({{"y", "2"}}).ok());
  EXPECT_EQ(ExpiryOf("y"), 0u);
  // Exactly at the expiry of "x" and "z"; "y" lost its own in the plain batch and stays.
  clock_.AdvanceSeconds(5);
  EXPECT_EQ(Views({"x", "y", "z"}), Expect({"y"}));
  EXPECT_CONSISTENT(*store_);
}

TEST_F(KeyExpiryTest, SetClearAndGetTheExpiryOfAKey) {
  ASSERT_TRUE(store_->Put("k", "v").ok());
  const std::string id = ObjectIdOf("k");
  // Starts true so that the false must come from the call. Clearing a key that has no expiry
  // succeeds; only a missing key gives NotFound.
  bool had = true;
  EXPECT_TRUE(store_->ClearKeyExpiry("k", &had).ok());
  EXPECT_FALSE(had);

  ASSERT_TRUE(store_->SetKeyExpiry("k", Now() + 30 * kSecond).ok());
  EXPECT_EQ(ExpiryOf("k"), Now() + 30 * kSecond);
  // A second call replaces the first: the result is 60 s from now, not 90.
  ASSERT_TRUE(store_->SetKeyExpiry("k", Now() + 60 * kSecond).ok());
  EXPECT_EQ(ExpiryOf("k"), Now() + 60 * kSecond);
  EXPECT_EQ(ObjectIdOf("k"), id);  // the value is not rewritten
  EXPECT_TRUE(store_->ClearKeyExpiry("k", &had).ok());
  EXPECT_TRUE(had);
  EXPECT_EQ(ExpiryOf("k"), 0u);
  EXPECT_CONSISTENT(*store_);

  // A time already past: the key reads as missing at once.
  ASSERT_TRUE(store_->SetKeyExpiry("k", 0).ok());
  // As an argument, 0 is a time long past, though GetKeyExpiry reports 0 for a key without an
  // expiry.
  EXPECT_EQ(Read("k"), "<NotFound: >");
  // An expired key cannot be revived by moving its expiry, even before anything has removed it.
  EXPECT_TRUE(store_->SetKeyExpiry("k", Now() + kSecond).IsNotFound());
  EXPECT_TRUE(store_->ClearKeyExpiry("k", nullptr).IsNotFound());

  for (const char* missing : {"never-put", ""}) {
    EXPECT_TRUE(store_->SetKeyExpiry(missing, Now() + 1).IsNotFound());
    EXPECT_TRUE(store_->ClearKeyExpiry(missing, &had).IsNotFound());
    EXPECT_EQ(ExpiryOf(missing), ~uint64_t{0});
  }
  // "k" is expired here, so this also shows that the null pointer is refused before the key is
  // looked up.
  EXPECT_TRUE(store_->GetKeyExpiry("k", nullptr).IsInvalidArgument());
  EXPECT_CONSISTENT(*store_);
}

TEST_F(KeyExpiryTest, BadOptionsAndReadersAreRefused) {
  PutOptions both = Ttl(1);
  both.keep_ttl = true;
  rocksdb::Status s = store_->Put("k", "v", both);
  EXPECT_TRUE(s.IsInvalidArgument()) << s.ToString();
  EXPECT_TRUE(store_->PutMany({{"k", "v"}}, both).IsInvalidArgument());
  EXPECT_EQ(Read("k"), "<NotFound: >");
  uint64_t removed = 0;
  EXPECT_TRUE(store_->RemoveExpiredKeys(nullptr).IsInvalidArgument());
  ASSERT_TRUE(store_->Put("k", "v", Ttl(1)).ok());
  // The writer is closed before its directory is opened read-only into the same pointer.
  store_.reset();
  ASSERT_TRUE(Store::OpenReadOnly(path(), &store_, options_).ok());
  EXPECT_TRUE(store_->SetKeyExpiry("k", 1).IsInvalidArgument());
  // The pointer is valid this time, so the refusal comes from the read-only open.
  EXPECT_TRUE(store_->RemoveExpiredKeys(&removed).IsInvalidArgument());
  EXPECT_EQ(ExpiryOf("k"), Now() + kSecond);
}

TEST_F(KeyExpiryTest, ExpiriesSurviveReopenAndReachReaders) {
  ASSERT_TRUE(store_->Put("k", "v", Ttl(60)).ok());
  const uint64_t at = ExpiryOf("k");
  Reopen();
  EXPECT_EQ(ExpiryOf("k"), at);
  // A follower opened before any expiry existed learns of one at catch-up.
  ASSERT_TRUE(store_->ClearKeyExpiry("k", nullptr).ok());
  uint64_t removed = 0;
  // This key expires and is removed, then the store is compacted, so the follower opens on a store
  // in which no key has an expiry.
  ASSERT_TRUE(store_->Put("gone", "g", Ttl(1)).ok());
  clock_.AdvanceSeconds(2);
  ASSERT_TRUE(store_->RemoveExpiredKeys(&removed).ok());
  ASSERT_TRUE(store_->Compact().ok());
  std::unique_ptr<Store> follower;
  ASSERT_TRUE(Store::OpenFollower(path(), &follower, options_).ok());
  ASSERT_TRUE(store_->Put("k", "v", Ttl(5)).ok());
  ASSERT_TRUE(store_->Flush().ok());
  ASSERT_TRUE(follower->CatchUp().ok());
  std::string value;
  EXPECT_TRUE(follower->Get("k", &value).ok());
  // One advance moves time for the writer and the follower alike. The follower hides the key by
  // itself, with no further catch-up.
  clock_.AdvanceSeconds(5);
  EXPECT_TRUE(follower->Get("k", &value).IsNotFound());
}

TEST_F(KeyExpiryTest, ReadCacheDoesNotOutliveTheExpiry) {
  options_.read_cache_bytes = 1 << 20;
  Open();
  ASSERT_TRUE(store_->Put("k", "cached value", Ttl(3)).ok());
  EXPECT_EQ(Read("k"), "cached value");
  EXPECT_EQ(Read("k"), "cached value");
  // Without this the test could pass with the value never cached. Nothing is written before the
  // next read, so only the expiry can end the cached entry.
  ASSERT_TRUE(StoreTestAccess::ReadCacheHolds(*store_, "k"));
  clock_.AdvanceSeconds(3);
  EXPECT_EQ(Read("k"), "<NotFound: >");
}

// A store as a build without the key-expiry families left it: the store's
// six families only.
class OldStoreTest : public StoreFixture {
 protected:
  void MakeOldStore() {
    Open();
    ASSERT_TRUE(store_->Put("a", "shared").ok());
    ASSERT_TRUE(store_->Put("b", "shared").ok());
    ASSERT_TRUE(store_->Put("c", "own").ok());
    // RocksDB lets one process handle at a time open a database for writing, so the store is
    // closed before the direct open below.
    store_.reset();
    rocksdb::DBOptions db_options;
    std::vector<rocksdb::ColumnFamilyDescriptor> descriptors;
    std::vector<std::string> names;
    ASSERT_TRUE(
        rocksdb::DB::ListColumnFamilies(db_options, path(), &names).ok());
    // RocksDB opens a database for writing only when every existing family is listed, including
    // those about to be dropped.
    for (const std::string& name : names) {
      descriptors.emplace_back(name, rocksdb::ColumnFamilyOptions());
    }
    std::vector<rocksdb::ColumnFamilyHandle*> handles;
    rocksdb::DB* db = nullptr;
    ASSERT_TRUE(
        rocksdb::DB::Open(db_options, path(), descriptors, &handles, &db).ok());
    for (rocksdb::ColumnFamilyHandle* handle : handles) {
      for (std::string_view dropped : internal::kKeyExpiryFamilies) {
        if (handle->GetName() == dropped) {
          ASSERT_TRUE(db->DropColumnFamily(handle).ok());
        }
      }
      // Dropping a family does not free its handle. Each handle is destroyed, dropped or not,
      // before the database is closed.
      ASSERT_TRUE(db->DestroyColumnFamilyHandle(handle).ok());
    }
    ASSERT_TRUE(db->Close().ok());
    delete db;
    // The extra one is RocksDB's default family, which exists in every database.
    ASSERT_EQ(FamilyCount(), internal::kStoreFamilies.size() + 1);
  }

  // Lists the families recorded on disk without opening the store, so it shows what an earlier
  // open left there.
  size_t FamilyCount() {
    std::vector<std::string> names;
    EXPECT_TRUE(
        rocksdb::DB::ListColumnFamilies(rocksdb::DBOptions(), path(), &names)
            .ok());
    return names.size();
  }

  void ExpectReadsTheSame() {
    EXPECT_EQ(Read("a"), "shared");
    EXPECT_EQ(Read("c"), "own");
    EXPECT_EQ(ObjectIdOf("a"), ObjectIdOf("b"));
    uint64_t count = 0;
    ASSERT_TRUE(store_->CountKeys(&count).ok());
    EXPECT_EQ(count, 3u);
    Keys keys;
    ASSERT_TRUE(store_->ListKeys(&keys, 0, "").ok());
    EXPECT_EQ(keys, (Keys{"a", "b", "c"}));
    EXPECT_EQ(Read("missing"), "<NotFound: >");
  }
};

TEST_F(OldStoreTest, ReadersOpenItUnchanged) {
  MakeOldStore();
  for (bool follower : {false, true}) {
    SCOPED_TRACE(follower ? "follower" : "read-only");
    rocksdb::Status s =
        follower ? Store::OpenFollower(path(), &store_, options_)
                 : Store::OpenReadOnly(path(), &store_, options_);
    ASSERT_TRUE(s.ok()) << s.ToString();
    ExpectReadsTheSame();
    uint64_t at = 1;
    // Without the expiry families the answer is "no expiry", not an error. The 1 set above proves
    // that the 0 was written.
    EXPECT_TRUE(store_->GetKeyExpiry("a", &at).ok());
    EXPECT_EQ(at, 0u);
    store_.reset();
    // A reader must leave the database as it found it, with no families added.
    EXPECT_EQ(FamilyCount(), internal::kStoreFamilies.size() + 1);
  }
}

TEST_F(OldStoreTest, TheWriterAddsTheFamiliesAndReadsTheSame) {
  MakeOldStore();
  // Adding the families to an existing store must not depend on leave to create a new one.
  options_.create_if_missing = false;
  Open();
  ExpectReadsTheSame();
  uint64_t total = 0;
  ASSERT_TRUE(store_->RecountTotalBytes(&total).ok());
  EXPECT_CONSISTENT(*store_);
  // Gives an expiry to a key written before the families existed, with its value unchanged.
  ASSERT_TRUE(store_->Put("a", "shared", Ttl(1)).ok());
  clock_.AdvanceSeconds(1);
  EXPECT_EQ(Read("a"), "<NotFound: >");
  store_.reset();
  EXPECT_EQ(FamilyCount(), internal::kStoreFamilies.size() +
                               internal::kKeyExpiryFamilies.size() + 1);
  Open();
  EXPECT_EQ(Read("a"), "<NotFound: >");
  // "b" shares its object with the expired "a" and must keep it.
  EXPECT_EQ(Read("b"), "shared");
}

}  // namespace
}  // namespace corvane::test
