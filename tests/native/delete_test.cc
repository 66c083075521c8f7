// Copyright (c) corvane developers.

#include <gtest/gtest.h>

#include <string>

#include "support/store_fixture.h"

namespace corvane::test {
namespace {

// Exercises Delete on a missing key, a shared object, a last reference, damaged records, an
// exhausted retry limit and a closed store. Tests that change options_ do so before Open. Where
// records must be damaged, StoreTestAccess removes them behind the store's back. Clearing sink_
// after the setup leaves only what the call under test emits, so exact sample lists can be
// compared.
class DeleteTest : public StoreFixture {};

// A missing key still costs one attempt, but leaves no batch_writes sample at all, not a sample of
// 0.
TEST_F(DeleteTest, MissingKey) {
  Open();
  EXPECT_TRUE(store_->Delete("nope").IsNotFound());
  EXPECT_EQ(sink_->Samples("corvane.delete.attempts"), std::vector<int64_t>{1});
  EXPECT_EQ(sink_->Count("corvane.delete.batch_writes"), 0u);
  EXPECT_EQ(sink_->CounterSum("corvane.delete.not_found_total"), 1);
  EXPECT_EQ(tracer_->last()->TextAttribute("status"), "not_found");
}

// Equal values share one object, so the count goes from 2 to 1 and "b" stays readable.
TEST_F(DeleteTest, SharedObjectLosesOneReference) {
  Open();
  ASSERT_TRUE(store_->Put("a", "v").ok());
  ASSERT_TRUE(store_->Put("b", "v").ok());
  const std::string id = ObjectIdOf("a");
  sink_->Clear();
  ASSERT_TRUE(store_->Delete("a").ok());
  EXPECT_EQ(RefcountOf(id), 1);
  EXPECT_EQ(Read("b"), "v");
  EXPECT_EQ(sink_->Samples("corvane.delete.batch_writes"), std::vector<int64_t>{2});
  EXPECT_EQ(sink_->CounterSum("corvane.gc.deleted_objects_total"), 0);
  EXPECT_TRUE(store_->Delete("a").IsNotFound());
  EXPECT_CONSISTENT(*store_);
}

// Expected outcome of deleting the only key of an object, by GC setting.
struct LastKeyCase {
  bool enable_gc;
  int64_t batch_writes;
  bool object_remains;
  uint64_t total_bytes;
};

class DeleteLastKeyTest : public DeleteTest,
                          public ::testing::WithParamInterface<LastKeyCase> {};

TEST_P(DeleteLastKeyTest, RemovesOrOrphansTheObject) {
  const LastKeyCase& c = GetParam();
  options_.enable_gc = c.enable_gc;
  Open();
  ASSERT_TRUE(store_->Put("k", "value").ok());
  const std::string id = ObjectIdOf("k");
  sink_->Clear();
  ASSERT_TRUE(store_->Delete("k").ok());
  EXPECT_EQ(ObjectExists(id), c.object_remains);
  if (c.object_remains) EXPECT_EQ(RefcountOf(id), 0);
  EXPECT_EQ(sink_->Samples("corvane.delete.batch_writes"),
            std::vector<int64_t>{c.batch_writes});
  EXPECT_EQ(sink_->CounterSum("corvane.gc.deleted_objects_total"),
            c.object_remains ? 0 : 1);
  EXPECT_EQ(tracer_->last()->EventCount("gc.delete_object"),
            c.object_remains ? 0u : 1u);
  EXPECT_EQ(store_->GetTotalStoreBytes(), c.total_bytes);
  EXPECT_CONSISTENT(*store_);
}

// With GC the object goes, and the total drops to 0. Without it the object stays at count 0, and
// the 5 bytes of "value" still count.
INSTANTIATE_TEST_SUITE_P(GcOnAndOff, DeleteLastKeyTest,
                         ::testing::Values(LastKeyCase{true, 7, false, 0},
                                           LastKeyCase{false, 2, true, 5}));

// The delete fails before the key is unlinked, so the key still maps to its object.
TEST_F(DeleteTest, LostCountKeepsTheKey) {
  Open();
  ASSERT_TRUE(store_->Put("k", "v").ok());
  const std::string id = ObjectIdOf("k");
  ASSERT_TRUE(StoreTestAccess::Delete(*store_, Family::kRefcount, id).ok());
  EXPECT_EQ(store_->Delete("k").ToString(), "Corruption: refcount underflow");
  EXPECT_EQ(ObjectIdOf("k"), id);
}

// The sample of 7 matches a full removal, yet key, count and value all survive: it counts batched
// writes, not applied ones.
TEST_F(DeleteTest, LostMetadataAbandonsTheWholeRemoval) {
  Open();
  ASSERT_TRUE(store_->Put("k", "v").ok());
  const std::string id = ObjectIdOf("k");
  ASSERT_TRUE(StoreTestAccess::Delete(*store_, Family::kObjectMeta, id).ok());
  sink_->Clear();
  EXPECT_EQ(store_->Delete("k").ToString(),
            "Corruption: object_meta missing; best-effort cleanup done");
  EXPECT_EQ(ObjectIdOf("k"), id);
  EXPECT_EQ(RefcountOf(id), 1);
  EXPECT_EQ(Read("k"), "v");
  EXPECT_EQ(sink_->Samples("corvane.delete.batch_writes"), std::vector<int64_t>{7});
  EXPECT_EQ(store_->GetTotalStoreBytes(), 1u);
}

// Unlike a lost count alone, losing all three records leaves a dangling key that Delete removes
// successfully.
TEST_F(DeleteTest, KeyWhoseObjectWasRemovedCanBeDeleted) {
  Open();
  ASSERT_TRUE(store_->Put("k", "v").ok());
  const std::string id = ObjectIdOf("k");
  for (Family f : {Family::kObjectStore, Family::kRefcount, Family::kObjectMeta}) {
    ASSERT_TRUE(StoreTestAccess::Delete(*store_, f, id).ok());
  }
  ASSERT_TRUE(store_->Delete("k").ok());
  EXPECT_EQ(ObjectIdOf("k"), "");
}

// A negative limit stops Put as well, so "k" never exists; Delete still reports the timeout, not
// NotFound.
TEST_F(DeleteTest, NoAttemptAllowed) {
  options_.max_retries = -3;
  Open();
  ASSERT_TRUE(store_->Put("k", "v").ok() == false);
  EXPECT_EQ(store_->Delete("k").ToString(),
            "Operation timed out: Delete exceeded max_retries");
  EXPECT_EQ(sink_->Samples("corvane.delete.attempts"), std::vector<int64_t>{0});
  EXPECT_EQ(sink_->CounterSum("corvane.delete.timed_out_total"), 1);
  EXPECT_EQ(tracer_->last()->TextAttribute("status"), "timed_out");
}

// Clearing after Close discards whatever closing emitted, so an empty sink speaks for Delete
// alone.
TEST_F(DeleteTest, ClosedStoreReportsNothing) {
  Open();
  store_->Close();
  sink_->Clear();
  EXPECT_EQ(store_->Delete("k").ToString(), "Invalid argument: db is closed");
  EXPECT_TRUE(sink_->emissions().empty());
}

}  // namespace
}  // namespace corvane::test
