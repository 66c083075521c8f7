#include "support/store_fixture.h"
namespace corvane::test {
namespace {
class SmokeTest : public StoreFixture {};
TEST_F(SmokeTest, PutGetDelete) {
  Open();
  ASSERT_TRUE(store_->Put("a", "hello").ok());
  ASSERT_TRUE(store_->Put("b", "hello").ok());
  EXPECT_EQ(Read("a"), "hello");
  EXPECT_EQ(ObjectIdOf("a"), ObjectIdOf("b"));
  EXPECT_EQ(RefcountOf(ObjectIdOf("a")), 2);
  EXPECT_CONSISTENT(*store_);
  ASSERT_TRUE(store_->Delete("a").ok());
  ASSERT_TRUE(store_->Delete("b").ok());
  EXPECT_CONSISTENT(*store_);
  EXPECT_EQ(store_->GetTotalStoreBytes(), 0u);
}
}  // namespace
}  // namespace corvane::test
