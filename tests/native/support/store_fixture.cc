// Copyright (c) corvane developers.

#include "support/store_fixture.h"

#include "format/records.h"
#include "util/coding.h"

namespace corvane::test {

// Opens a store in a temporary directory, with the recording hooks and test clock put into the
// options first, and reads its state back. Lookups turn failures into plain values, so a test can
// compare them directly.
StoreFixture::StoreFixture() {
  options_.metrics_sink = sink_;
  options_.tracer = tracer_;
  options_.wall_clock = &clock_;
}

void StoreFixture::Open() {
  // The old store is destroyed before the new one opens, because RocksDB locks a directory to one
  // writable instance at a time.
  store_.reset();
  rocksdb::Status s = Store::Open(dir_.path(), &store_, options_);
  ASSERT_TRUE(s.ok()) << s.ToString();
}

void StoreFixture::Reopen() { Open(); }

std::string StoreFixture::Read(std::string_view key) {
  std::string value;
  rocksdb::Status s = store_->Get(key, &value);
  return s.ok() ? value : "<" + s.ToString() + ">";
}

std::string StoreFixture::ObjectIdOf(std::string_view key) {
  std::string id;
  return store_->GetObjectId(key, &id).ok() ? id : "";
}

int64_t StoreFixture::RefcountOf(const std::string& id) {
  std::string raw;
  if (!StoreTestAccess::Get(*store_, Family::kRefcount, id, &raw).ok()) {
    return -1;
  }
  uint64_t count = 0;
  EXPECT_TRUE(internal::DecodeRefcount(raw, &count));
  return static_cast<int64_t>(count);
}

bool StoreFixture::ObjectExists(const std::string& id) {
  std::string raw;
  // One surviving record is enough, so false means that the body, count and metadata are all gone.
  for (Family family :
       {Family::kObjectStore, Family::kRefcount, Family::kObjectMeta}) {
    if (StoreTestAccess::Get(*store_, family, id, &raw).ok()) return true;
  }
  return false;
}

}  // namespace corvane::test
