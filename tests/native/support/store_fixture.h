// Copyright (c) corvane developers.
//
// A test fixture that opens a store in a fresh directory with a recording
// sink, a recording tracer and a test clock installed.

#ifndef CORVANE_TESTS_SUPPORT_STORE_FIXTURE_H_
#define CORVANE_TESTS_SUPPORT_STORE_FIXTURE_H_

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "corvane/corvane.h"
#include "support/recording_hooks.h"
#include "support/store_test_access.h"
#include "support/temp_dir.h"

namespace corvane::test {

class StoreFixture : public ::testing::Test {
 protected:
  StoreFixture();

  // Opens (or reopens) the store at path() with options_.
  void Open();
  void Reopen();
  const std::string& path() const { return dir_.path(); }

  // The value under `key`, or "<" + status + ">" when Get fails.
  std::string Read(std::string_view key);
  // The object id `key` maps to, or "" when it has none.
  std::string ObjectIdOf(std::string_view key);
  // The stored count of object `id`, or -1 when it has no count record.
  int64_t RefcountOf(const std::string& id);
  // True when any record of object `id` remains.
  bool ObjectExists(const std::string& id);

  TempDir dir_;
  TestClock clock_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::shared_ptr<RecordingTracer> tracer_ = std::make_shared<RecordingTracer>();
  Options options_;
  std::unique_ptr<Store> store_;
};

}  // namespace corvane::test

#endif  // CORVANE_TESTS_SUPPORT_STORE_FIXTURE_H_
