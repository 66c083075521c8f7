// Copyright (c) corvane developers.
//
// A store whose creation was cut short by a crash: before RocksDB wrote
// the CURRENT file that completes a database (leaving its identity and
// first manifest), or after it but before it added all of the store's
// column families. An open allowed to create finishes the store; one that
// is not refuses it and changes nothing.

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "format/families.h"
#include "rocksdb/db.h"
#include "support/store_fixture.h"

namespace corvane::test {
namespace {

struct InterruptedCase {
  const char* name;
  // The store families the interrupted creation had added.
  size_t families_made;
  bool create_if_missing;
};

void PrintTo(const InterruptedCase& c, std::ostream* os) { *os << c.name; }

class InterruptedCreateTest
    : public StoreFixture,
      public ::testing::WithParamInterface<InterruptedCase> {
 protected:
  // Leaves at path() a database with the default family and the first
  // `n` families of a store, as a creation cut short would.
  void MakeInterruptedStore(size_t n) {
    rocksdb::Options db_options;
    db_options.create_if_missing = true;
    rocksdb::DB* raw = nullptr;
    ASSERT_TRUE(rocksdb::DB::Open(db_options, path(), &raw).ok());
    std::unique_ptr<rocksdb::DB> db(raw);
    for (size_t i = 0; i < n; ++i) {
      rocksdb::ColumnFamilyHandle* handle = nullptr;
      ASSERT_TRUE(db->CreateColumnFamily(
                        rocksdb::ColumnFamilyOptions(),
                        std::string(internal::kStoreFamilies[i]), &handle)
                      .ok());
      ASSERT_TRUE(db->DestroyColumnFamilyHandle(handle).ok());
    }
    ASSERT_TRUE(db->Close().ok());
  }

  std::vector<std::string> FamiliesOnDisk() {
    std::vector<std::string> names;
    EXPECT_TRUE(
        rocksdb::DB::ListColumnFamilies(rocksdb::DBOptions(), path(), &names)
            .ok());
    return names;
  }
};

TEST_P(InterruptedCreateTest, CreatingOpenFinishesItOtherOpensRefuse) {
  const InterruptedCase& c = GetParam();
  MakeInterruptedStore(c.families_made);
  const std::vector<std::string> before = FamiliesOnDisk();
  options_.create_if_missing = c.create_if_missing;

  rocksdb::Status s = Store::Open(path(), &store_, options_);
  if (!c.create_if_missing) {
    EXPECT_TRUE(s.IsInvalidArgument()) << s.ToString();
    EXPECT_NE(s.ToString().find("lacks column families"), std::string::npos)
        << s.ToString();
    EXPECT_EQ(store_, nullptr);
    EXPECT_EQ(FamiliesOnDisk(), before);
    return;
  }
  ASSERT_TRUE(s.ok()) << s.ToString();
  ASSERT_TRUE(store_->Put("k", "value").ok());
  EXPECT_EQ(Read("k"), "value");
  EXPECT_CONSISTENT(*store_);
  store_.reset();
  EXPECT_EQ(FamiliesOnDisk().size(), internal::kStoreFamilies.size() +
                                         internal::kKeyExpiryFamilies.size() +
                                         1);
  // Once finished it is a store like any other, also for an open that may
  // not create.
  options_.create_if_missing = false;
  Open();
  EXPECT_EQ(Read("k"), "value");
}

INSTANTIATE_TEST_SUITE_P(
    Open, InterruptedCreateTest,
    ::testing::Values(InterruptedCase{"NoFamilyYetCreating", 0, true},
                      InterruptedCase{"SomeFamiliesCreating", 2, true},
                      InterruptedCase{"SomeFamiliesNotCreating", 2, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Cut short before CURRENT: the files RocksDB writes first, left by a kill
// while it wrote the identity (its temporary file) or after it.
class CreateCutBeforeCurrentTest
    : public StoreFixture,
      public ::testing::WithParamInterface<std::tuple<bool, bool>> {};

TEST_P(CreateCutBeforeCurrentTest, CountsAsNoStoreYet) {
  const auto [create, within_identity] = GetParam();
  std::ofstream(path() + "/LOCK");
  std::ofstream(path() + "/LOG");
  if (within_identity) {
    std::ofstream(path() + "/000000.dbtmp") << "4c1e0b4e";
  } else {
    std::ofstream(path() + "/IDENTITY")
        << "4c1e0b4e-0000-0000-0000-000000000000\n";
    std::ofstream(path() + "/MANIFEST-000001");
    std::ofstream(path() + "/000001.dbtmp");
  }
  options_.create_if_missing = create;

  rocksdb::Status s = Store::Open(path(), &store_, options_);
  if (!create) {
    EXPECT_TRUE(s.IsInvalidArgument()) << s.ToString();
    EXPECT_NE(s.ToString().find("no store here"), std::string::npos)
        << s.ToString();
    EXPECT_FALSE(std::filesystem::exists(path() + "/CURRENT"));
    return;
  }
  ASSERT_TRUE(s.ok()) << s.ToString();
  ASSERT_TRUE(store_->Put("k", "value").ok());
  EXPECT_CONSISTENT(*store_);
  store_.reset();
  options_.create_if_missing = false;
  Open();
  EXPECT_EQ(Read("k"), "value");
}

INSTANTIATE_TEST_SUITE_P(
    Open, CreateCutBeforeCurrentTest,
    ::testing::Combine(::testing::Bool(), ::testing::Bool()),
    [](const auto& info) {
      return std::string(std::get<0>(info.param) ? "Creating" : "NotCreating") +
             (std::get<1>(info.param) ? "WithinIdentity" : "AfterIdentity");
    });

}  // namespace
}  // namespace corvane::test
