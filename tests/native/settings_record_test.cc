// Copyright (c) corvane developers.
//
// The settings record under hostile conditions: a missing file is restored
// from the copy in the database instead of letting an open hash values
// differently; a FIFO, a link to /dev/zero, a huge or binary file under
// the record's name is refused quickly with a short message; and the time
// to live a store is created with is recorded beside its hash settings.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "corvane/stored_settings.h"
#include "support/guarded_call.h"
#include "support/store_fixture.h"

namespace corvane::test {
namespace {

constexpr char kRecord[] = "/corvane-settings.txt";
constexpr char kCopyKey[] = "corvane-settings";

Options Whitespace() {
  Options options;
  options.normalization_mode = NormalizationMode::WHITESPACE;
  return options;
}

std::string ReadAll(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A whitespace store holding "a" -> "hello  world", closed.
std::string MakeWhitespaceStore(const TempDir& dir) {
  const std::string path = dir.Sub("db");
  std::unique_ptr<Store> store;
  EXPECT_TRUE(Store::Open(path, &store, Whitespace()).ok());
  EXPECT_TRUE(store->Put("a", "hello  world").ok());
  store->Close();
  return path;
}

enum class OpenKind { kWritable, kReadOnly, kLoad };

rocksdb::Status OpenAs(OpenKind kind, const std::string& path, const Options& options) {
  std::unique_ptr<Store> store;
  switch (kind) {
    case OpenKind::kWritable:
      return Store::Open(path, &store, options);
    case OpenKind::kReadOnly:
      return Store::OpenReadOnly(path, &store, options);
    case OpenKind::kLoad: {
      Options loaded;
      return LoadStoredSettings(path, &loaded);
    }
  }
  return rocksdb::Status::OK();
}

struct HostileCase {
  const char* name;
  // Puts something under the record's name `file`.
  std::function<void(const std::string& file)> plant;
  const char* message;  // a part of the refusal
};

class HostileRecordTest
    : public ::testing::TestWithParam<std::tuple<HostileCase, OpenKind>> {};

TEST_P(HostileRecordTest, IsRefusedQuicklyWithAShortMessage) {
  const HostileCase& c = std::get<0>(GetParam());
  // A plain variable: C++17 lambdas cannot capture a structured binding.
  const OpenKind kind = std::get<1>(GetParam());
  TempDir dir;
  const std::string path = MakeWhitespaceStore(dir);
  const std::string file = path + kRecord;
  ASSERT_EQ(std::remove(file.c_str()), 0);
  c.plant(file);
  const rocksdb::Status s =
      GuardedCall("open", [&] { return OpenAs(kind, path, Whitespace()); });
  EXPECT_TRUE(s.IsCorruption()) << s.ToString().substr(0, 300);
  EXPECT_NE(s.ToString().find(file), std::string::npos) << s.ToString().substr(0, 300);
  EXPECT_NE(s.ToString().find(c.message), std::string::npos)
      << s.ToString().substr(0, 300);
  EXPECT_LT(s.ToString().size(), 300u) << s.ToString().substr(0, 300);
}

std::string Garbage(size_t n) {
  std::string bytes;
  for (size_t i = 0; i < n; ++i) bytes.push_back(static_cast<char>((i * 131 + 7) & 0xff));
  return bytes;
}

void Write(const std::string& file, const std::string& text) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

void MakeFifo(const std::string& f) { ASSERT_EQ(mkfifo(f.c_str(), 0600), 0); }
void LinkToDevZero(const std::string& f) { ASSERT_EQ(symlink("/dev/zero", f.c_str()), 0); }
void MakeDirectory(const std::string& f) { ASSERT_EQ(mkdir(f.c_str(), 0700), 0); }
void WriteHugeLine(const std::string& f) {
  Write(f, "corvane settings 1\nnormalization_mode " + std::string(50 << 20, 'x') + "\n");
}
void WriteLongBadLine(const std::string& f) {
  Write(f, "corvane settings 1\nnormalization_mode " + std::string(4000, 'x') + "\n");
}
void WriteGarbage(const std::string& f) { Write(f, Garbage(3000)); }
void WriteNothing(const std::string& f) { Write(f, ""); }

const HostileCase kHostileCases[] = {
    {"Fifo", MakeFifo, "is a FIFO, not a regular file"},
    {"LinkToDevZero", LinkToDevZero, "is a symbolic link, not a regular file"},
    {"Directory", MakeDirectory, "is a directory, not a regular file"},
    {"HugeLine", WriteHugeLine, "longer than 4096 bytes"},
    {"LongBadLine", WriteLongBadLine,
     "unknown normalization_mode \"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\"..."},
    {"Garbage", WriteGarbage, "no header, found \"\\x07"},
    {"Empty", WriteNothing, "no header"},
};

std::string HostileCaseName(
    const ::testing::TestParamInfo<std::tuple<HostileCase, OpenKind>>& info) {
  static const char* const kKinds[] = {"Writable", "ReadOnly", "Load"};
  return std::string(std::get<0>(info.param).name) +
         kKinds[static_cast<int>(std::get<1>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostileRecordTest,
    ::testing::Combine(::testing::ValuesIn(kHostileCases),
                       ::testing::Values(OpenKind::kWritable, OpenKind::kReadOnly,
                                         OpenKind::kLoad)),
    HostileCaseName);

// The fault a missing file made: a whitespace store reopened as `none`.
TEST(SettingsCopyTest, AMissingFileIsReadFromTheCopy) {
  for (OpenKind kind : {OpenKind::kWritable, OpenKind::kReadOnly}) {
    TempDir dir;
    const std::string path = MakeWhitespaceStore(dir);
    ASSERT_EQ(std::remove((path + kRecord).c_str()), 0);
    const rocksdb::Status refused = OpenAs(kind, path, Options());
    EXPECT_TRUE(refused.IsInvalidArgument()) << refused.ToString();
    EXPECT_NE(refused.ToString().find("created with normalization_mode whitespace, "
                                      "opened with none"),
              std::string::npos)
        << refused.ToString();
    Options loaded;
    ASSERT_TRUE(LoadStoredSettings(path, &loaded).ok());
    EXPECT_EQ(loaded.normalization_mode, NormalizationMode::WHITESPACE);
    std::unique_ptr<Store> store;
    ASSERT_TRUE((kind == OpenKind::kWritable ? Store::Open(path, &store, loaded)
                                             : Store::OpenReadOnly(path, &store, loaded))
                    .ok());
    std::string value;
    ASSERT_TRUE(store->Get("a", &value).ok());
    EXPECT_EQ(value, "hello  world");
    CheckReport report;
    ASSERT_TRUE(store->Check(&report, /*verify_content=*/true).ok());
    EXPECT_TRUE(report.consistent());
    store->Close();
    // A writable open puts the file back; a reader writes nothing.
    EXPECT_EQ(access((path + kRecord).c_str(), F_OK) == 0, kind == OpenKind::kWritable);
  }
}

TEST(SettingsCopyTest, AReaderBesideARunningWriterReadsTheCopy) {
  TempDir dir;
  const std::string path = dir.Sub("db");
  std::unique_ptr<Store> writer;
  ASSERT_TRUE(Store::Open(path, &writer, Whitespace()).ok());
  ASSERT_TRUE(writer->Put("a", "hello  world").ok());  // in the log only
  ASSERT_EQ(std::remove((path + kRecord).c_str()), 0);
  StoredSettings stored;
  ASSERT_TRUE(ReadStoredSettings(path, &stored).ok());
  EXPECT_EQ(stored.normalization_mode, NormalizationMode::WHITESPACE);
  std::unique_ptr<Store> reader;
  EXPECT_TRUE(Store::OpenReadOnly(path, &reader, Options()).IsInvalidArgument());
}

// A store whose record predates the copy opens as before, and its next
// writable open adds the copy.
TEST(SettingsCopyTest, AStoreWithoutTheCopyGetsOne) {
  TempDir dir;
  const std::string path = dir.Sub("db");
  {
    std::unique_ptr<Store> store;
    ASSERT_TRUE(Store::Open(path, &store, Whitespace()).ok());
    rocksdb::DB* db = StoreTestAccess::Db(*store);
    ASSERT_TRUE(db->Delete(rocksdb::WriteOptions(), db->DefaultColumnFamily(), kCopyKey).ok());
  }
  const std::string text = ReadAll(path + kRecord);
  {
    std::unique_ptr<Store> reader;
    ASSERT_TRUE(Store::OpenReadOnly(path, &reader, Whitespace()).ok());
    std::unique_ptr<Store> store;
    ASSERT_TRUE(Store::Open(path, &store, Whitespace()).ok());
    rocksdb::DB* db = StoreTestAccess::Db(*store);
    std::string copy;
    ASSERT_TRUE(db->Get(rocksdb::ReadOptions(), db->DefaultColumnFamily(), kCopyKey, &copy).ok());
    EXPECT_EQ(copy, text);
  }
  EXPECT_EQ(ReadAll(path + kRecord), text);  // the file is left as it was
}

TEST(SettingsTtlTest, TheCreationsTimeToLiveIsRecorded) {
  TempDir dir;
  const std::string none = dir.Sub("none");
  const std::string hour = dir.Sub("hour");
  Options options;
  std::unique_ptr<Store> store;
  ASSERT_TRUE(Store::Open(none, &store, options).ok());
  store->Close();
  options.default_ttl_seconds = 3600;
  ASSERT_TRUE(Store::Open(hour, &store, options).ok());
  store->Close();
  // Without a time to live the record is as older builds wrote it.
  EXPECT_EQ(ReadAll(none + kRecord),
            "corvane settings 1\nnormalization_mode none\n"
            "normalization_max_bytes 1048576\n");
  EXPECT_EQ(ReadAll(hour + kRecord),
            "corvane settings 2\nnormalization_mode none\n"
            "normalization_max_bytes 1048576\ndefault_ttl_seconds 3600\n");
  StoredSettings stored;
  ASSERT_TRUE(ReadStoredSettings(none, &stored).ok());
  EXPECT_EQ(stored.default_ttl_seconds, 0u);
  // Opens with another time to live apply it and leave the record alone.
  options.default_ttl_seconds = 5;
  ASSERT_TRUE(Store::Open(hour, &store, options).ok());
  store->Close();
  ASSERT_TRUE(ReadStoredSettings(hour, &stored).ok());
  EXPECT_EQ(stored.default_ttl_seconds, 3600u);
}

TEST(SettingsTtlTest, RecordDefaultTtlChangesFileAndCopy) {
  TempDir dir;
  const std::string path = MakeWhitespaceStore(dir);
  std::unique_ptr<Store> store;
  ASSERT_TRUE(Store::OpenReadOnly(path, &store, Whitespace()).ok());
  EXPECT_TRUE(RecordDefaultTtl(store.get(), 60).IsInvalidArgument());
  store.reset();
  ASSERT_TRUE(Store::Open(path, &store, Whitespace()).ok());
  ASSERT_TRUE(RecordDefaultTtl(store.get(), 60).ok());
  store->Close();
  EXPECT_TRUE(RecordDefaultTtl(store.get(), 60).IsInvalidArgument());  // closed
  ASSERT_EQ(std::remove((path + kRecord).c_str()), 0);
  StoredSettings stored;
  ASSERT_TRUE(ReadStoredSettings(path, &stored).ok());  // from the copy
  EXPECT_EQ(stored.default_ttl_seconds, 60u);
  EXPECT_EQ(stored.normalization_mode, NormalizationMode::WHITESPACE);
  ASSERT_TRUE(Store::Open(path, &store, Whitespace()).ok());
  ASSERT_TRUE(RecordDefaultTtl(store.get(), 0).ok());
  store->Close();
  ASSERT_TRUE(ReadStoredSettings(path, &stored).ok());
  EXPECT_EQ(stored.default_ttl_seconds, 0u);
  EXPECT_EQ(ReadAll(path + kRecord).rfind("corvane settings 1\n", 0), 0u);
}

}  // namespace
}  // namespace corvane::test
