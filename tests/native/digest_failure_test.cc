// Copyright (c) corvane developers.
//
// A put whose SHA-256 computation fails must fail and write nothing: a
// digest that was not fully computed would merge unrelated values under
// one object. OpenSSL's final digest call is interposed here (the test
// binary's definition takes precedence over libcrypto's) so that a test
// can make it fail.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>

#include "support/store_fixture.h"

namespace {
std::atomic<bool> fail_digest{false};
}  // namespace

extern "C" int EVP_DigestFinal_ex(EVP_MD_CTX* ctx, unsigned char* md,
                                  unsigned int* size) {
  using Real = int (*)(EVP_MD_CTX*, unsigned char*, unsigned int*);
  static const Real real =
      reinterpret_cast<Real>(dlsym(RTLD_NEXT, "EVP_DigestFinal_ex"));
  if (fail_digest.load()) return 0;
  return real(ctx, md, size);
}

namespace corvane::test {
namespace {

class DigestFailureTest : public StoreFixture {
 protected:
  void TearDown() override { fail_digest = false; }
};

TEST_F(DigestFailureTest, PutFailsAndWritesNothing) {
  Open();
  ASSERT_TRUE(store_->Put("existing", "kept").ok());
  sink_->Clear();
  fail_digest = true;
  const rocksdb::Status put = store_->Put("new", "value");
  const rocksdb::Status overwrite = store_->Put("existing", "other");
  const rocksdb::Status batch = store_->PutMany({{"a", "1"}, {"b", "2"}});
  fail_digest = false;
  for (const rocksdb::Status& s : {put, overwrite, batch}) {
    EXPECT_TRUE(s.IsIOError()) << s.ToString();
    EXPECT_EQ(s.ToString(), "IO error: SHA-256 digest computation failed");
  }
  EXPECT_EQ(sink_->CounterSum("corvane.put.error_total"), 3);
  EXPECT_EQ(Read("existing"), "kept");
  EXPECT_EQ(ObjectIdOf("new"), "");
  EXPECT_EQ(ObjectIdOf("a"), "");
  EXPECT_EQ(StoreTestAccess::Scan(*store_, Family::kObjectStore).size(), 1u);
  EXPECT_CONSISTENT(*store_);
  // Once hashing works again, so does put.
  ASSERT_TRUE(store_->Put("new", "value").ok());
  EXPECT_EQ(Read("new"), "value");
}

}  // namespace
}  // namespace corvane::test
