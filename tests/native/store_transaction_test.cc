// Copyright (c) corvane developers.
//
// StoreTransaction's reads of its own staged writes: an indexed write is
// read back (newest first) by Get and GetForUpdate, an unindexed one is
// not, a delete reads as NotFound, records it did not stage come from the
// database or, with RememberReads, from what it read there before; a
// commit applies every staged write and keeps the read cache coherent.

#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "support/store_fixture.h"

namespace corvane::test {
namespace {

using Record = std::pair<Family, std::string>;

// One transaction's writes, drawn from a fixed seed: `writes` of them over
// a few keys of two families, with values whose sizes cross the lengths
// at which the batch's length prefixes grow.
struct WritesCase {
  const char* name;
  size_t writes;
  bool remember_reads;
};

void PrintTo(const WritesCase& c, std::ostream* os) { *os << c.name; }

class StoreTransactionTest
    : public StoreFixture,
      public ::testing::WithParamInterface<WritesCase> {
 protected:
  void SetUp() override { Open(); }

  rocksdb::ColumnFamilyHandle* Handle(Family family) {
    return StoreTestAccess::Handle(*store_, family);
  }

  // What Get (locked: GetForUpdate) returns for `record`, nullopt for
  // NotFound.
  std::optional<std::string> ReadThrough(internal::StoreTransaction* txn,
                                         const Record& record, bool locked) {
    rocksdb::PinnableSlice value;
    rocksdb::Status s =
        locked ? txn->GetForUpdate(Handle(record.first), record.second, &value)
               : txn->Get(Handle(record.first), record.second, &value);
    if (s.IsNotFound()) return std::nullopt;
    EXPECT_TRUE(s.ok()) << s.ToString();
    return value.ToString();
  }

  std::optional<std::string> Committed(const Record& record) {
    std::string value;
    rocksdb::Status s =
        StoreTestAccess::Get(*store_, record.first, record.second, &value);
    if (s.IsNotFound()) return std::nullopt;
    EXPECT_TRUE(s.ok()) << s.ToString();
    return value;
  }
};

TEST_P(StoreTransactionTest, ReadsWhatItStagedAndCommitsEveryWrite) {
  const WritesCase& c = GetParam();
  std::vector<Record> records;
  for (Family family : {Family::kObjectMeta, Family::kRefcount}) {
    for (const char* key : {"a", "b", "key-of-some-length", ""}) {
      records.emplace_back(family, key);
    }
  }
  // Half the records exist before the transaction.
  std::map<Record, std::optional<std::string>> stored;
  for (size_t i = 0; i < records.size(); ++i) {
    stored[records[i]] = std::nullopt;
    if (i % 2 == 0) {
      const std::string value = "stored-" + std::to_string(i);
      ASSERT_TRUE(StoreTestAccess::Put(*store_, records[i].first,
                                       records[i].second, value)
                      .ok());
      stored[records[i]] = value;
    }
  }

  std::unique_ptr<internal::StoreTransaction> txn =
      StoreTestAccess::Begin(*store_);
  // Remembering one of the two families: its records' reads come from
  // memory, the other's from the database.
  if (c.remember_reads) txn->RememberReads(Handle(Family::kObjectMeta));
  // What the transaction's reads must see, and what its commit leaves.
  std::map<Record, std::optional<std::string>> seen = stored;
  std::map<Record, std::optional<std::string>> committed = stored;
  std::mt19937 random(7);
  const size_t sizes[] = {0, 1, 127, 128, 300, 16383, 16384};
  for (size_t i = 0; i < c.writes; ++i) {
    const Record& record = records[random() % records.size()];
    // Read first, so that RememberReads has copies to keep or drop.
    EXPECT_EQ(ReadThrough(txn.get(), record, /*locked=*/true), seen[record])
        << "before write " << i;
    const size_t size = sizes[random() % std::size(sizes)];
    const std::string value(size, static_cast<char>('a' + i % 26));
    switch (random() % 4) {
      case 0:
        ASSERT_TRUE(txn->Delete(Handle(record.first), record.second).ok());
        seen[record] = committed[record] = std::nullopt;
        break;
      case 1:
        // Unindexed: committed, but reads keep what they saw.
        txn->DisableIndexing();
        ASSERT_TRUE(
            txn->Put(Handle(record.first), record.second, value).ok());
        txn->EnableIndexing();
        committed[record] = value;
        break;
      default:
        ASSERT_TRUE(
            txn->Put(Handle(record.first), record.second, value).ok());
        seen[record] = committed[record] = value;
    }
    for (const Record& other : records) {
      EXPECT_EQ(ReadThrough(txn.get(), other, /*locked=*/false), seen[other])
          << "after write " << i << ", key '" << other.second << "'";
    }
  }
  ASSERT_TRUE(txn->Commit().ok());
  for (const Record& record : records) {
    EXPECT_EQ(Committed(record), committed[record])
        << "key '" << record.second << "'";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Writes, StoreTransactionTest,
    ::testing::Values(WritesCase{"few", 6, false},
                      WritesCase{"few_remembering", 6, true},
                      WritesCase{"many", 120, false},
                      WritesCase{"many_remembering", 120, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane::test
