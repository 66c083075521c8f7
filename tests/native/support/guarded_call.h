// Copyright (c) corvane developers.
//
// GuardedCall: runs a call that must not block, and ends the test binary
// when it has not returned after a minute, so that a regression fails the
// suite instead of hanging it. The minute is a guard, never the check: a
// passing call returns at once.

#ifndef CORVANE_TESTS_SUPPORT_GUARDED_CALL_H_
#define CORVANE_TESTS_SUPPORT_GUARDED_CALL_H_

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "rocksdb/status.h"

namespace corvane::test {

// Returns what `call` returns; `what` names it in the message printed
// before the abort.
inline rocksdb::Status GuardedCall(const char* what,
                                   const std::function<rocksdb::Status()>& call) {
  auto done = std::make_shared<std::promise<rocksdb::Status>>();
  std::future<rocksdb::Status> result = done->get_future();
  std::thread([done, call] { done->set_value(call()); }).detach();
  if (result.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
    std::fprintf(stderr, "%s did not return: it blocks\n", what);
    std::abort();
  }
  return result.get();
}

}  // namespace corvane::test

#endif  // CORVANE_TESTS_SUPPORT_GUARDED_CALL_H_
