// Copyright (c) corvane developers.
//
// Reference counting and object removal inside a caller's transaction:
// what AdjustRefcount, RemoveObject and ReleaseReference stage, what they
// leave alone, and that a failed call stages nothing that a commit could
// make permanent.

#include <memory>
#include <optional>
#include <string>

#include "format/records.h"
#include "store/object_removal.h"
#include "store/refcount.h"
#include "support/store_fixture.h"
#include "util/coding.h"
#include "util/object_id.h"

namespace corvane::test {
namespace {

using internal::EncodeRefcount;
using internal::MakeLRUKey;
using internal::ObjectMeta;

// Runs each test against a freshly opened store. The helpers reach single records through
// StoreTestAccess, so a test can plant damaged or legacy records, call the internal routines in
// its own transaction, and read back what was committed.
class RefcountTest : public StoreFixture {
 protected:
  void SetUp() override { Open(); }

  // The caller owns the transaction: nothing it staged lasts unless Commit is called, and
  // destroying it drops the staged writes and its locks. Pass a timeout of 0 to have a lock
  // conflict reported at once instead of waited for.
  std::unique_ptr<internal::StoreTransaction> Begin(
      int64_t lock_timeout_ms = -1) {
    return StoreTestAccess::Begin(*store_, lock_timeout_ms);
  }

  // Returned by value, so a test may null a handle in its own copy without affecting the store.
  // The kUserKv family is not among the handles set here.
  internal::Families StoreFamilies() {
    internal::Families families;
    families.object_store = StoreTestAccess::Handle(*store_, Family::kObjectStore);
    families.content_hash_index = StoreTestAccess::Handle(*store_, Family::kContentHashIndex);
    families.refcount = StoreTestAccess::Handle(*store_, Family::kRefcount);
    families.object_meta = StoreTestAccess::Handle(*store_, Family::kObjectMeta);
    families.lru_index = StoreTestAccess::Handle(*store_, Family::kLruIndex);
    return families;
  }

  rocksdb::ColumnFamilyHandle* RefcountFamily() {
    return StoreTestAccess::Handle(*store_, Family::kRefcount);
  }

  // The committed record, or nullopt when there is none.
  std::optional<std::string> Record(Family family, std::string_view key) {
    std::string value;
    rocksdb::Status s = StoreTestAccess::Get(*store_, family, key, &value);
    if (s.IsNotFound()) return std::nullopt;
    EXPECT_TRUE(s.ok()) << s.ToString();
    return value;
  }

  // The ASSERT returns only from this helper: a failed plant marks the test as failed, but the
  // caller runs on.
  void Plant(Family family, std::string_view key, std::string_view value) {
    ASSERT_TRUE(StoreTestAccess::Put(*store_, family, key, value).ok());
  }

  // Plants every record of one object: value, metadata, count 1, the
  // content-hash entry naming `dedup_owner` and an LRU entry at `lru_time`.
  void PlantObject(const std::string& id, const std::string& value,
                   const std::string& meta_bytes, const std::string& hash,
                   const std::string& dedup_owner, uint64_t lru_time) {
    Plant(Family::kObjectStore, id, value);
    Plant(Family::kObjectMeta, id, meta_bytes);
    Plant(Family::kRefcount, id, EncodeRefcount(1));
    Plant(Family::kContentHashIndex, hash, dedup_owner);
    // The time and the id are both part of the key and the value is empty, so a removal finds this
    // entry only if it knows the exact access time.
    Plant(Family::kLruIndex, MakeLRUKey(lru_time, id), "");
  }

  // The id, content hash and metadata of the object `key` maps to.
  struct Stored {
    std::string id;
    ObjectMeta meta;
  };
  // Call this before removing the object: the content hash and the access time that locate its
  // index entries are stored only in the metadata record read here.
  Stored StoredObjectOf(std::string_view key) {
    Stored stored;
    stored.id = ObjectIdOf(key);
    std::optional<std::string> meta = Record(Family::kObjectMeta, stored.id);
    EXPECT_TRUE(meta.has_value());
    // The EXPECT above does not stop the function, so this guard keeps a missing record from being
    // dereferenced; `meta` then keeps its default values.
    if (meta) ObjectMeta::Deserialize(*meta, &stored.meta);
    return stored;
  }
};

// One row of the table below. `stored` is also the expected record after a failed call, because a
// failure must leave the count exactly as it was.
struct AdjustCase {
  const char* name;
  std::optional<std::string> stored;  // the count record before; nullopt: none
  int64_t delta;
  std::string status;                  // ToString() of the result
  uint64_t new_count;                  // on OK
};

TEST_F(RefcountTest, AdjustRefcountRaisesLowersAndRefusesBadCounts) {
  // One byte short of the 8 that a count takes; the 9-byte row is one too long. Both must be
  // refused for their length, whatever number their bytes would give.
  const std::string seven(7, '\x01');
  const AdjustCase cases[] = {
      {"raise missing", std::nullopt, +1, "OK", 1},
      {"raise 1", EncodeRefcount(1), +1, "OK", 2},
      {"any other delta raises by one", EncodeRefcount(5), +3, "OK", 6},
      {"lower 2", EncodeRefcount(2), -1, "OK", 1},
      {"lower 1 stores zero", EncodeRefcount(1), -1, "OK", 0},
      {"lower 0", EncodeRefcount(0), -1, "Corruption: refcount underflow", 0},
      {"lower missing", std::nullopt, -1, "Corruption: refcount underflow", 0},
      {"raise 7-byte count", seven, +1,
       "Corruption: refcount value is not uint64_le", 0},
      {"lower 7-byte count", seven, -1,
       "Corruption: refcount value is not uint64_le", 0},
      {"raise 9-byte count", std::string(9, '\0'), +1,
       "Corruption: refcount value is not uint64_le", 0},
  };
  for (const AdjustCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new id for each row keeps the rows apart, although they all share one store.
    const std::string id = internal::NewObjectId128();
    if (c.stored) Plant(Family::kRefcount, id, *c.stored);
    auto txn = Begin();
    // No row expects 777, so finding it afterwards proves that the variable was not written. A
    // starting value of 0 could not be told from a stored zero.
    uint64_t new_count = 777;
    rocksdb::Status s =
        internal::AdjustRefcount(txn.get(), RefcountFamily(), id, c.delta,
                                 &new_count);
    EXPECT_EQ(s.ToString(), c.status);
    // Committing shows exactly what the call staged.
    ASSERT_TRUE(txn->Commit().ok());
    if (s.ok()) {
      EXPECT_EQ(new_count, c.new_count);
      // Only the sign of the delta matters for a raise: +3 on a count of 5 must store 6, not 8.
      EXPECT_EQ(Record(Family::kRefcount, id), EncodeRefcount(c.new_count));
    } else {
      EXPECT_EQ(new_count, 777u) << "out variable written on failure";
      // For the row that lowers a missing count both sides are nullopt, so a failed call must not
      // create a record either.
      EXPECT_EQ(Record(Family::kRefcount, id), c.stored) << "record changed";
    }
  }
  // A count of zero is stored as 8 zero bytes, not deleted.
  const std::string id = internal::NewObjectId128();
  Plant(Family::kRefcount, id, EncodeRefcount(1));
  auto txn = Begin();
  uint64_t new_count = 777;
  ASSERT_TRUE(internal::AdjustRefcount(txn.get(), RefcountFamily(), id, -1,
                                       &new_count)
                  .ok());
  ASSERT_TRUE(txn->Commit().ok());
  // Compared with literal bytes rather than with EncodeRefcount, so the check also holds the
  // stored format itself in place.
  EXPECT_EQ(Record(Family::kRefcount, id), std::string(8, '\0'));
}

TEST_F(RefcountTest, NullTransactionIsRefusedByEveryRoutine) {
  const std::string id = internal::NewObjectId128();
  // A valid count of 1 makes each call one that could succeed with a transaction, so the null
  // pointer is the only reason left to refuse it.
  Plant(Family::kRefcount, id, EncodeRefcount(1));
  uint64_t new_count = 777;
  uint64_t freed = 777;
  internal::Release release;
  release.new_count = 777;
  EXPECT_EQ(internal::AdjustRefcount(nullptr, RefcountFamily(), id, -1,
                                     &new_count)
                .ToString(),
            "Invalid argument: txn is null");
  EXPECT_EQ(internal::RemoveObject(nullptr, StoreFamilies(), id, &freed).ToString(),
            "Invalid argument: txn is null");
  EXPECT_EQ(internal::ReleaseReference(nullptr, StoreFamilies(), id, true, &release)
                .ToString(),
            "Invalid argument: txn is null");
  EXPECT_EQ(new_count, 777u);
  EXPECT_EQ(freed, 777u);
  EXPECT_FALSE(release.count_lowered);
  EXPECT_EQ(Record(Family::kRefcount, id), EncodeRefcount(1));
}

TEST_F(RefcountTest, RemoveObjectDeletesEveryRecordAndReportsItsSize) {
  ASSERT_TRUE(store_->Put("k", std::string(150, 'v')).ok());
  const Stored object = StoredObjectOf("k");
  ASSERT_EQ(object.meta.size_bytes, 150u);
  // RemoveObject hands the size back through `freed` and leaves the total alone. The total is
  // therefore compared with this value both before and after the commit.
  const uint64_t total = store_->GetTotalStoreBytes();

  auto txn = Begin();
  uint64_t freed = 777;
  ASSERT_TRUE(
      internal::RemoveObject(txn.get(), StoreFamilies(), object.id, &freed).ok());
  // Nothing is visible before the commit, and the running total is the
  // caller's to change.
  EXPECT_TRUE(ObjectExists(object.id));
  EXPECT_EQ(store_->GetTotalStoreBytes(), total);
  ASSERT_TRUE(txn->Commit().ok());

  EXPECT_EQ(freed, 150u);
  EXPECT_EQ(store_->GetTotalStoreBytes(), total);
  EXPECT_FALSE(ObjectExists(object.id));
  EXPECT_EQ(Record(Family::kContentHashIndex, object.meta.content_hash), std::nullopt);
  // The whole index can be expected empty because "k" is the only object in this store.
  EXPECT_TRUE(StoreTestAccess::Scan(*store_, Family::kLruIndex).empty());
  // User keys are not its business.
  EXPECT_EQ(Record(Family::kUserKv, "k"), object.id);
}


// One row of the table below: the first three flags shape the planted object and the call, the
// last three members say what must be left and what size is reported.
struct RemoveCase {
  const char* name;
  bool legacy_meta;        // a bare content hash instead of a full record
  bool hash_names_other;   // the content-hash entry names another object
  bool null_lru_handle;
  bool lru_entry_stays;
  bool hash_entry_stays;
  uint64_t freed;
};

TEST_F(RefcountTest, RemoveObjectLeavesWhatIsNotItsOwn) {
  const RemoveCase cases[] = {
      {"content hash taken over by another object", false, true, false,
       false, true, 40},
      {"legacy metadata has no LRU entry and no size", true, false, false,
       true, false, 0},
      {"null LRU handle", false, false, true, true, false, 40},
  };
  for (const RemoveCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = internal::NewObjectId128();
    const std::string other = internal::NewObjectId128();
    const std::string hash = internal::NewObjectId128() +
                             internal::NewObjectId128();  // 32 bytes
    const ObjectMeta meta = [&] {
      ObjectMeta m;
      m.content_hash = hash;
      m.created_at_us = 1000;
      m.last_access_us = 2000;
      m.size_bytes = 40;
      return m;
    }();
    // A legacy record is read with last_access_us 0: plant an LRU entry
    // at time 0 so that a removal that builds a key from it would hit it.
    const uint64_t lru_time = c.legacy_meta ? 0 : meta.last_access_us;
    // In the legacy row the metadata record is just the hash, which carries no size. That is why
    // `freed` must be 0 there although the planted value has 40 bytes.
    PlantObject(id, std::string(40, 'v'),
                c.legacy_meta ? hash : meta.Serialize(), hash,
                c.hash_names_other ? other : id, lru_time);
    internal::Families families = StoreFamilies();
    // Only the local copy loses the handle. The LRU entry was planted through the store's own
    // handle, so it exists and must survive the removal.
    if (c.null_lru_handle) families.lru_index = nullptr;

    auto txn = Begin();
    uint64_t freed = 777;
    ASSERT_TRUE(internal::RemoveObject(txn.get(), families, id, &freed).ok());
    ASSERT_TRUE(txn->Commit().ok());

    EXPECT_EQ(freed, c.freed);
    EXPECT_FALSE(ObjectExists(id));
    EXPECT_EQ(Record(Family::kLruIndex, MakeLRUKey(lru_time, id)).has_value(),
              c.lru_entry_stays);
    // An entry that stays is expected to name `other`, since the one row that keeps it is the one
    // where another object took the hash over. A row that keeps an entry naming `id` would need a
    // different check.
    EXPECT_EQ(Record(Family::kContentHashIndex, hash),
              c.hash_entry_stays ? std::optional<std::string>(other)
                                 : std::nullopt);
  }
}

TEST_F(RefcountTest, RemoveObjectWithoutMetadataStagesOnlyWhatTheIdReaches) {
  ASSERT_TRUE(store_->Put("k", "value").ok());
  const Stored object = StoredObjectOf("k");
  const auto lru_before = StoreTestAccess::Scan(*store_, Family::kLruIndex);
  ASSERT_EQ(lru_before.size(), 1u);
  // Damages the object by taking away only its metadata; the value, count, hash and LRU records
  // stay in place.
  ASSERT_TRUE(
      StoreTestAccess::Delete(*store_, Family::kObjectMeta, object.id).ok());

  {
    // The inner scope destroys the transaction without a commit before the committed records are
    // compared below.
    auto txn = Begin();
    uint64_t freed = 777;
    // This failure still leaves deletions staged, unlike a failed AdjustRefcount. Committing them
    // would leave the hash entry pointing at an object without a value, so the transaction has to
    // be dropped.
    EXPECT_EQ(
        internal::RemoveObject(txn.get(), StoreFamilies(), object.id, &freed)
            .ToString(),
        "Corruption: object_meta missing; best-effort cleanup done");
    EXPECT_EQ(freed, 777u);
    // Inside the transaction the value and the count are staged for
    // deletion; the hash and LRU entries cannot be found without metadata.
    rocksdb::PinnableSlice unused;
    // A Get through the transaction sees its own staged writes first, so NotFound here means a
    // staged deletion while the committed record is still there.
    EXPECT_TRUE(txn->Get(StoreFamilies().object_store,
                         object.id, &unused)
                    .IsNotFound());
    EXPECT_TRUE(txn->Get(StoreFamilies().refcount,
                         object.id, &unused)
                    .IsNotFound());
    EXPECT_TRUE(txn->Get(StoreFamilies().content_hash_index,
                         object.meta.content_hash, &unused)
                    .ok());
  }  // abandoned, as every caller does after a failure

  EXPECT_EQ(Record(Family::kObjectStore, object.id), "value");
  EXPECT_EQ(Record(Family::kRefcount, object.id), EncodeRefcount(1));
  EXPECT_EQ(Record(Family::kContentHashIndex, object.meta.content_hash), object.id);
  EXPECT_EQ(StoreTestAccess::Scan(*store_, Family::kLruIndex), lru_before);
}

// One row of the table below. `has_meta` decides for the value, hash and LRU records too, because
// the setup plants all of them or none.
struct ReleaseCase {
  const char* name;
  std::optional<uint64_t> count;  // nullopt: no count record
  bool has_meta;
  bool enable_gc;
  std::string status;
  bool object_gone;
  bool count_lowered;
  uint64_t new_count;
  bool removed;
  uint64_t freed;
  bool object_remains;  // after the commit
};

// A missing count alone does not settle the outcome: without metadata the object is taken as
// already gone and the call succeeds, but with metadata present the same missing count is reported
// as corruption.
TEST_F(RefcountTest, ReleaseReferenceTellsGoneObjectsFromDamagedOnes) {
  const ReleaseCase cases[] = {
      {"object gone entirely", std::nullopt, false, true, "OK", true, false, 0,
       false, 0, false},
      {"count missing, metadata present", std::nullopt, true, true,
       "Corruption: refcount underflow", false, false, 0, false, 0, true},
      {"count zero", 0, true, true, "Corruption: refcount underflow", false,
       false, 0, false, 0, true},
      {"shared object", 2, true, true, "OK", false, true, 1, false, 0, true},
      {"last reference with gc", 1, true, true, "OK", false, true, 0, true, 40,
       false},
      {"last reference without gc", 1, true, false, "OK", false, true, 0,
       false, 0, true},
  };
  for (const ReleaseCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = internal::NewObjectId128();
    const std::string hash =
        internal::NewObjectId128() + internal::NewObjectId128();
    if (c.has_meta) {
      ObjectMeta meta;
      meta.content_hash = hash;
      meta.created_at_us = meta.last_access_us = 1000;
      meta.size_bytes = 40;
      PlantObject(id, std::string(40, 'v'), meta.Serialize(), hash, id, 1000);
      // PlantObject always writes a count of 1. Removing it leaves `c.count` alone to decide
      // whether a count exists and what it is.
      ASSERT_TRUE(
          StoreTestAccess::Delete(*store_, Family::kRefcount, id).ok());
    }
    if (c.count) Plant(Family::kRefcount, id, EncodeRefcount(*c.count));
    const std::optional<std::string> count_before =
        Record(Family::kRefcount, id);

    auto txn = Begin();
    internal::Release release;
    rocksdb::Status s =
        internal::ReleaseReference(txn.get(), StoreFamilies(), id, c.enable_gc,
                                   &release);
    EXPECT_EQ(s.ToString(), c.status);
    // Committed even after a failure, so that anything a failed call had staged would show up in
    // the checks below.
    ASSERT_TRUE(txn->Commit().ok());

    EXPECT_EQ(release.object_gone, c.object_gone);
    EXPECT_EQ(release.count_lowered, c.count_lowered);
    EXPECT_EQ(release.removed, c.removed);
    // The new count and the freed size are compared only when their flags are expected to be set;
    // in the other rows the table's zeros are placeholders.
    if (c.count_lowered) {
      EXPECT_EQ(release.new_count, c.new_count);
    }
    if (c.removed) {
      EXPECT_EQ(release.freed_bytes, c.freed);
    }
    EXPECT_EQ(ObjectExists(id), c.object_remains);
    if (!s.ok()) {
      EXPECT_EQ(Record(Family::kRefcount, id), count_before);
    } else if (c.object_remains) {
      // The last reference without gc takes the count from 1 to 0 and keeps the object, so its
      // record must hold an encoded zero rather than be missing.
      EXPECT_EQ(Record(Family::kRefcount, id), EncodeRefcount(c.new_count));
    }
  }
}

TEST_F(RefcountTest, HeldLocksComeBackUnchanged) {
  ASSERT_TRUE(store_->Put("k", "value").ok());
  const Stored object = StoredObjectOf("k");
  auto holder = Begin();
  rocksdb::PinnableSlice unused;
  // This lock on the count is the one that stops AdjustRefcount below; the metadata lock taken
  // next would not.
  ASSERT_TRUE(holder->GetForUpdate(StoreFamilies().refcount,
                                   object.id, &unused)
                  .ok());
  // A PinnableSlice may still pin the data of the first read, so it is released before it is used
  // again.
  unused.Reset();
  ASSERT_TRUE(holder->GetForUpdate(StoreFamilies().object_meta, object.id,
                                   &unused)
                  .ok());

  auto txn = Begin(/*lock_timeout_ms=*/0);
  uint64_t new_count = 777;
  // The timeout must come back as it is and not as corruption, so that a caller can tell a busy
  // object from a damaged one.
  EXPECT_TRUE(internal::AdjustRefcount(txn.get(), RefcountFamily(), object.id,
                                       +1, &new_count)
                  .IsTimedOut());
  EXPECT_EQ(new_count, 777u);
  uint64_t freed = 777;
  EXPECT_TRUE(internal::RemoveObject(txn.get(), StoreFamilies(), object.id, &freed)
                  .IsTimedOut());
  EXPECT_EQ(freed, 777u);
}

TEST_F(RefcountTest, RemovalClampsTheRunningTotalAtZero) {
  ASSERT_TRUE(store_->Put("k", std::string(150, 'v')).ok());
  ASSERT_EQ(store_->GetTotalStoreBytes(), 150u);
  // Sets the running total below the object's real size. Subtracting 150 from 100 in unsigned
  // arithmetic would wrap to a huge number, so the total must stop at 0.
  StoreTestAccess::SetStoredBytes(*store_, 100);
  ASSERT_TRUE(store_->Delete("k").ok());
  EXPECT_EQ(store_->GetTotalStoreBytes(), 0u);
}

TEST_F(RefcountTest, AbandonedRemovalChangesNeitherRecordsNorTotal) {
  // Set before Reopen so that the reopened store uses it: the blocked Put and Delete below then
  // fail at once.
  options_.lock_timeout_ms = 0;
  Reopen();
  ASSERT_TRUE(store_->Put("k", "first").ok());
  const Stored object = StoredObjectOf("k");
  ASSERT_EQ(store_->GetTotalStoreBytes(), 5u);

  // Hold the old object's metadata lock: the removal inside the overwrite
  // (and inside the delete) fails after the new object is staged.
  auto holder = Begin();
  rocksdb::PinnableSlice unused;
  ASSERT_TRUE(holder->GetForUpdate(StoreFamilies().object_meta, object.id,
                                   &unused)
                  .ok());
  // Neither half of the overwrite may reach the total: not the 12 bytes of the new value, nor the
  // 5 bytes of the old one.
  EXPECT_TRUE(store_->Put("k", "second value").IsTimedOut());
  EXPECT_EQ(store_->GetTotalStoreBytes(), 5u);
  EXPECT_TRUE(store_->Delete("k").IsTimedOut());
  EXPECT_EQ(store_->GetTotalStoreBytes(), 5u);
  // Destroying the holder releases its lock; otherwise the last Put of this test would time out as
  // well.
  holder.reset();

  // The key still maps to the first object, so the new object staged by the failed overwrite was
  // dropped along with the rebinding.
  EXPECT_EQ(ObjectIdOf("k"), object.id);
  EXPECT_EQ(Read("k"), "first");
  EXPECT_CONSISTENT(*store_);
  ASSERT_TRUE(store_->Put("k", "second value").ok());
  // With the lock free the overwrite goes through: 5 bytes, plus 12 for "second value", minus 5
  // for the removed "first", gives 12.
  EXPECT_EQ(store_->GetTotalStoreBytes(), 12u);
  EXPECT_CONSISTENT(*store_);
}

}  // namespace
}  // namespace corvane::test
