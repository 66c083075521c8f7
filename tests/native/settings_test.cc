// Copyright (c) corvane developers.
//
// The settings a store records at creation (normalization mode and size
// limit): kept, checked at every open, adopted by LoadStoredSettings, and
// given to a store made before the record existed by its first open.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "corvane/stored_settings.h"
#include "support/store_fixture.h"

namespace corvane::test {
namespace {

constexpr char kRecord[] = "corvane-settings.txt";

Options WithMode(NormalizationMode mode, uint64_t max_bytes = 1048576) {
  Options options;
  options.normalization_mode = mode;
  options.normalization_max_bytes = max_bytes;
  return options;
}

rocksdb::Status OpenAndClose(const std::string& path, const Options& options) {
  std::unique_ptr<Store> store;
  rocksdb::Status s = Store::Open(path, &store, options);
  if (s.ok()) store->Close();
  return s;
}

struct OpenCase {
  const char* name;
  Options created;
  Options reopened;
  const char* refusal;  // null when the reopen succeeds
};

class SettingsOpenTest : public ::testing::TestWithParam<OpenCase> {};

TEST_P(SettingsOpenTest, ReopenIsCheckedAgainstTheRecord) {
  const OpenCase& c = GetParam();
  TempDir dir;
  const std::string path = dir.Sub("db");
  ASSERT_TRUE(OpenAndClose(path, c.created).ok());
  const rocksdb::Status s = OpenAndClose(path, c.reopened);
  if (c.refusal == nullptr) {
    EXPECT_TRUE(s.ok()) << s.ToString();
    return;
  }
  EXPECT_TRUE(s.IsInvalidArgument()) << s.ToString();
  EXPECT_NE(s.ToString().find(c.refusal), std::string::npos) << s.ToString();
  // The refusal changes nothing: the store opens with its own settings.
  EXPECT_TRUE(OpenAndClose(path, c.created).ok());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsOpenTest,
    ::testing::Values(
        OpenCase{"Same", WithMode(NormalizationMode::WHITESPACE),
                 WithMode(NormalizationMode::WHITESPACE), nullptr},
        OpenCase{"OtherMode", WithMode(NormalizationMode::WHITESPACE),
                 WithMode(NormalizationMode::NONE),
                 "created with normalization_mode whitespace, opened with none"},
        OpenCase{"NormalizingAStoreOfExactBytes", WithMode(NormalizationMode::NONE),
                 WithMode(NormalizationMode::UNICODE),
                 "created with normalization_mode none, opened with unicode"},
        OpenCase{"OtherLimit", WithMode(NormalizationMode::ASCII, 1000),
                 WithMode(NormalizationMode::ASCII, 2000),
                 "normalization_max_bytes 1000, opened with 2000"},
        // Without normalization the limit decides nothing.
        OpenCase{"LimitWithoutNormalization", WithMode(NormalizationMode::NONE, 1000),
                 WithMode(NormalizationMode::NONE, 2000), nullptr}),
    [](const ::testing::TestParamInfo<OpenCase>& info) { return info.param.name; });

TEST(SettingsTest, LoadStoredSettingsGivesTheStoresOwn) {
  TempDir dir;
  const std::string path = dir.Sub("db");
  Options loaded;
  EXPECT_TRUE(LoadStoredSettings(path, &loaded).IsNotFound());
  ASSERT_TRUE(OpenAndClose(path, WithMode(NormalizationMode::ASCII, 4096)).ok());
  loaded.lock_timeout_ms = 1234;
  ASSERT_TRUE(LoadStoredSettings(path, &loaded).ok());
  EXPECT_EQ(loaded.normalization_mode, NormalizationMode::ASCII);
  EXPECT_EQ(loaded.normalization_max_bytes, 4096u);
  EXPECT_EQ(loaded.lock_timeout_ms, 1234);  // other fields untouched
  EXPECT_TRUE(OpenAndClose(path, loaded).ok());
}

TEST(SettingsTest, AStoreWithoutARecordTakesItsFirstOpensSettings) {
  TempDir dir;
  const std::string path = dir.Sub("db");
  {
    std::unique_ptr<Store> store;
    ASSERT_TRUE(Store::Open(path, &store, WithMode(NormalizationMode::WHITESPACE)).ok());
    ASSERT_TRUE(store->Put("k", "  some   text ").ok());
    // As a store made by a build that kept no record: no copy in the
    // database, no file.
    ASSERT_TRUE(StoreTestAccess::Db(*store)
                    ->Delete(rocksdb::WriteOptions(),
                             StoreTestAccess::Db(*store)->DefaultColumnFamily(),
                             "corvane-settings")
                    .ok());
  }
  ASSERT_EQ(std::remove((path + "/" + kRecord).c_str()), 0);
  Options none;
  EXPECT_TRUE(LoadStoredSettings(path, &none).IsNotFound());
  std::unique_ptr<Store> store;
  Options first = WithMode(NormalizationMode::WHITESPACE);
  first.default_ttl_seconds = 60;
  ASSERT_TRUE(Store::Open(path, &store, first).ok());
  std::string value;
  ASSERT_TRUE(store->Get("k", &value).ok());
  EXPECT_EQ(value, "  some   text ");
  store.reset();
  // Its time to live was never recorded, and this open is not its creation.
  StoredSettings recorded;
  ASSERT_TRUE(ReadStoredSettings(path, &recorded).ok());
  EXPECT_EQ(recorded.normalization_mode, NormalizationMode::WHITESPACE);
  EXPECT_EQ(recorded.default_ttl_seconds, 0u);
  EXPECT_TRUE(OpenAndClose(path, WithMode(NormalizationMode::NONE)).IsInvalidArgument());
}

TEST(SettingsTest, ADamagedOrNewerRecordRefusesTheOpen) {
  struct Case {
    const char* text;
    bool corruption;  // else NotSupported
  };
  for (const Case& c : {Case{"corvane settings 1\nnormalization_mode sideways\n"
                             "normalization_max_bytes 1\n", true},
                        Case{"corvane settings 1\nnormalization_mode none\n", true},
                        Case{"something else\n", true},
                        // Version 1 records no time to live.
                        Case{"corvane settings 1\nnormalization_mode none\n"
                             "normalization_max_bytes 1\ndefault_ttl_seconds 5\n", true},
                        Case{"corvane settings 2\nnormalization_mode none\n"
                             "normalization_max_bytes 1\ndefault_ttl_seconds -5\n", true},
                        Case{"corvane settings 3\nnew_setting 1\n", false}}) {
    TempDir dir;
    const std::string path = dir.Sub("db");
    ASSERT_TRUE(OpenAndClose(path, Options()).ok());
    std::ofstream(path + "/" + kRecord, std::ios::trunc) << c.text;
    const rocksdb::Status s = OpenAndClose(path, Options());
    EXPECT_EQ(s.IsCorruption(), c.corruption) << c.text << s.ToString();
    EXPECT_EQ(s.IsNotSupported(), !c.corruption) << c.text << s.ToString();
    EXPECT_NE(s.ToString().find(kRecord), std::string::npos) << s.ToString();
  }
}

}  // namespace
}  // namespace corvane::test
