// Copyright (c) corvane developers.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "observability/status_label.h"
#include "support/store_fixture.h"

namespace corvane::test {
namespace {

// Checks what the store reports to a metrics sink and a tracer, and how a rocksdb::Status becomes
// a short label. The fixture tests open a store, make a few calls, then read back what sink_ and
// tracer_ recorded. Each span is fetched with last() right after the call it belongs to, before
// the next call can put a newer one in its place. The last test runs one sequence on a store with
// hooks and on one without, and compares the outcomes.
TEST(StatusLabelTest, LabelsByCode) {
  const std::vector<std::pair<rocksdb::Status, const char*>> cases = {
      {rocksdb::Status::OK(), "ok"},
      {rocksdb::Status::NotFound("x"), "not_found"},
      {rocksdb::Status::Corruption(), "corruption"},
      {rocksdb::Status::InvalidArgument(), "invalid_argument"},
      {rocksdb::Status::IOError(), "io_error"},
      {rocksdb::Status::TimedOut(), "timed_out"},
      {rocksdb::Status::Aborted(), "aborted"},
      {rocksdb::Status::Busy(), "busy"},
      {rocksdb::Status::TryAgain(), "try_again"},
      {rocksdb::Status::NotSupported(), "other"},
      {rocksdb::Status::MergeInProgress(), "other"},
      {rocksdb::Status::Incomplete(), "other"},
      {rocksdb::Status::ShutdownInProgress(), "other"},
      {rocksdb::Status::Expired(), "other"},
      {rocksdb::Status::ColumnFamilyDropped(), "other"},
  };
  for (const auto& [status, label] : cases) {
    EXPECT_EQ(internal::StatusLabel(status), label) << status.ToString();
  }
}

class ObservabilityTest : public StoreFixture {};

TEST_F(ObservabilityTest, PutFinishingStepInOrder) {
  Open();
  ASSERT_TRUE(store_->Put("key", "value").ok());
  std::vector<std::string> tail;
  for (const Emission& e : sink_->emissions()) tail.push_back(e.name);
  const std::vector<std::string> expected_tail = {
      "corvane.put.latency_us", "corvane.put.attempts",
      "corvane.put.batch_writes", "corvane.put.ok_total"};
  // Stops the test here when too little was recorded, because end() - 4 below would otherwise
  // point before the start.
  ASSERT_GE(tail.size(), expected_tail.size());
  EXPECT_EQ(std::vector<std::string>(tail.end() - 4, tail.end()), expected_tail);
  EXPECT_EQ(tail.front(), "corvane.put.calls");
  EXPECT_EQ(tail[1], "corvane.put.value_bytes");

  auto span = tracer_->last();
  // Guards end() - 7 and the two indexed reads in the same way.
  ASSERT_GE(span->calls.size(), 8u);
  // The sizes are those of the literals put above: "key" has 3 bytes, "value" has 5.
  EXPECT_EQ(span->calls[0], "attr key_bytes=3");
  EXPECT_EQ(span->calls[1], "attr value_bytes=5");
  const std::vector<std::string> closing(span->calls.end() - 7, span->calls.end());
  // The latency differs from run to run, so just the prefix is compared: rfind from position 0
  // gives 0 when the string starts with it.
  EXPECT_EQ(closing[0].rfind("attr latency_us=", 0), 0u);
  EXPECT_EQ(std::vector<std::string>(closing.begin() + 1, closing.end()),
            (std::vector<std::string>{"attr attempts=1", "attr dedup_hit=0",
                                      "attr had_old=0", "attr noop_overwrite=0",
                                      "attr status='ok'", "end"}));
  EXPECT_EQ(span->end_calls, 1);
  EXPECT_EQ(span->end_status, "OK");
}

TEST_F(ObservabilityTest, GetAndDeleteSpansCarryTheirOwnAttributes) {
  Open();
  ASSERT_TRUE(store_->Put("k", "v").ok());
  std::string value;
  ASSERT_TRUE(store_->Get("k", &value).ok());
  auto get_span = tracer_->last();
  EXPECT_EQ(get_span->name, "corvane.Get");
  EXPECT_EQ(get_span->AttributeCount("attempts"), 0u);
  EXPECT_EQ(get_span->AttributeCount("dedup_hit"), 0u);
  EXPECT_TRUE(store_->Delete("missing").IsNotFound());
  auto delete_span = tracer_->last();
  EXPECT_EQ(delete_span->name, "corvane.Delete");
  EXPECT_EQ(delete_span->IntAttribute("attempts"), 1);
  EXPECT_EQ(delete_span->AttributeCount("dedup_hit"), 0u);
  // The last call on a span is "end", so the status attribute is the one before it.
  EXPECT_EQ(delete_span->calls[delete_span->calls.size() - 2], "attr status='not_found'");
  EXPECT_EQ(delete_span->end_status, "NotFound: ");
}

TEST_F(ObservabilityTest, EmptySpanStillReportsMetrics) {
  // Set before Open, so that the open gets null spans too and spans() can be expected empty at the
  // end.
  tracer_->return_null = true;
  Open();
  ASSERT_TRUE(store_->Put("k", "v").ok());
  EXPECT_EQ(sink_->CounterSum("corvane.put.ok_total"), 1);
  EXPECT_TRUE(tracer_->spans().empty());
}

// The same operations with and without hooks give the same results.
TEST_F(ObservabilityTest, HooksDoNotChangeOutcomes) {
  struct Outcome {
    std::vector<std::string> statuses;
    std::vector<std::string> values;
    bool shared = false;
  };
  auto run = [](Store* store) {
    Outcome out;
    // Keeps the full ToString text, so a difference in the message counts as well as one in the
    // code.
    auto note = [&](const rocksdb::Status& s) { out.statuses.push_back(s.ToString()); };
    note(store->Put("a", "x"));
    note(store->Put("b", "x"));
    note(store->Put("a", "y"));
    note(store->Delete("zzz"));
    note(store->Delete("b"));
    for (const char* key : {"a", "b"}) {
      std::string value;
      note(store->Get(key, &value));
      out.values.push_back(value);
    }
    std::string ida, idb;
    note(store->Put("c", "y"));
    store->GetObjectId("a", &ida).PermitUncheckedError();
    store->GetObjectId("c", &idb).PermitUncheckedError();
    // By now "a" was overwritten with "y" and "c" was put with "y", so equal ids mean that the two
    // keys share one object.
    out.shared = ida == idb;
    return out;
  };
  Open();
  const Outcome with_hooks = run(store_.get());
  // Declared before the store, so it is destroyed after it and the directory outlasts the open
  // store.
  TempDir other;
  std::unique_ptr<Store> plain;
  ASSERT_TRUE(Store::Open(other.path(), &plain, Options()).ok());
  const Outcome without_hooks = run(plain.get());
  EXPECT_EQ(with_hooks.statuses, without_hooks.statuses);
  EXPECT_EQ(with_hooks.values, without_hooks.values);
  EXPECT_EQ(with_hooks.shared, without_hooks.shared);
  // Two stores that both fail to share would pass the comparison above; this pins the value
  // itself.
  EXPECT_TRUE(with_hooks.shared);
}

}  // namespace
}  // namespace corvane::test
