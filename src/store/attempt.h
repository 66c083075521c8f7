// Copyright (c) corvane developers.
//
// The contract between the shared retry loop (Store::RunTransaction) and
// the body of one transaction attempt of Put or Delete.

#ifndef CORVANE_STORE_ATTEMPT_H_
#define CORVANE_STORE_ATTEMPT_H_

#include <cstdint>
#include <string_view>
#include <utility>

#include "rocksdb/status.h"

namespace corvane::internal {
class StoreTransaction;
}  // namespace corvane::internal

namespace corvane::internal {

// Lock timeouts, conflicts and requests to try again: the failures worth
// another attempt when they come from a retry point.
inline bool IsRetryable(const rocksdb::Status& s) {
  return s.IsTimedOut() || s.IsAborted() || s.IsBusy() || s.IsTryAgain();
}

// How an attempt ended before the commit.
struct AttemptResult {
  enum class Kind { kCommit, kRetry, kFinish };
  Kind kind;
  // kFinish: the call's final status; kCommit: the call's status once the
  // commit succeeded (OK unless CommitThenReport)
  rocksdb::Status status;
  std::string_view retry_event;  // kRetry: the span event of the retry point

  // Everything is staged: commit it. A step of an attempt returns it when
  // it staged its part and the attempt goes on.
  static AttemptResult Commit() { return {Kind::kCommit, {}, {}}; }
  // Everything is staged: commit it, and once it committed end the call
  // with `status` (a delete that removed an expired key reports it
  // missing).
  static AttemptResult CommitThenReport(rocksdb::Status status) {
    return {Kind::kCommit, std::move(status), {}};
  }
  // A retry point failed with a retryable status.
  static AttemptResult Retry(std::string_view event) {
    return {Kind::kRetry, {}, event};
  }
  // End the call with `status` without committing.
  static AttemptResult Finish(rocksdb::Status status) {
    return {Kind::kFinish, std::move(status), {}};
  }

  // True for Commit(): nothing ended the attempt.
  bool staged() const { return kind == Kind::kCommit; }
};

// The end of an attempt whose step failed with `s`: another attempt at
// retry point `event` when `s` is retryable, else the call ends with `s`.
inline AttemptResult RetryOrFinish(rocksdb::Status s, std::string_view event) {
  if (IsRetryable(s)) return AttemptResult::Retry(event);
  return AttemptResult::Finish(std::move(s));
}

// Object bytes an attempt creates and frees. They reach the store's
// running total only when the attempt commits.
struct ByteChange {
  uint64_t added = 0;
  uint64_t freed = 0;
};

// A non-owning reference to the attempt body: a callable taking
// (StoreTransaction*, ByteChange*) and returning AttemptResult. It
// stores two pointers, so passing a capturing lambda allocates nothing.
class AttemptFn {
 public:
  template <typename F>
  AttemptFn(F& body)  // NOLINT(runtime/explicit)
      : body_(&body), call_([](void* b, StoreTransaction* txn,
                               ByteChange* change) {
          return (*static_cast<F*>(b))(txn, change);
        }) {}

  AttemptResult operator()(StoreTransaction* txn,
                           ByteChange* change) const {
    return call_(body_, txn, change);
  }

 private:
  void* body_;
  AttemptResult (*call_)(void*, StoreTransaction*, ByteChange*);
};

}  // namespace corvane::internal

#endif  // CORVANE_STORE_ATTEMPT_H_
