// Copyright (c) corvane developers.
//
// The retry loop shared by Put and Delete, and its jittered exponential
// backoff.

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <random>

#include "corvane/store.h"
#include "internal/messages.h"
#include "observability/names.h"
#include "observability/operation.h"
#include "rocksdb/utilities/transaction_db.h"
#include "store/attempt.h"

namespace corvane {

namespace {

std::mt19937_64& BackoffGenerator() {
  thread_local std::mt19937_64 generator(std::random_device{}());
  return generator;
}

// Sleeps `micros`, resuming after interruptions by signals.
void SleepMicros(uint64_t micros) {
  timespec request;
  request.tv_sec = static_cast<time_t>(micros / 1000000);
  request.tv_nsec = static_cast<long>((micros % 1000000) * 1000);
  timespec remaining;
  while (nanosleep(&request, &remaining) == -1 && errno == EINTR) {
    request = remaining;
  }
}

}  // namespace

void Store::SleepWithBackoff(unsigned attempt, Span* span) const {
  // base * 2^attempt, saturating at the cap (also past 64 bits).
  const uint64_t cap = options_.retry_max_delay_us;
  uint64_t delay = std::min(options_.retry_base_delay_us, cap);
  for (unsigned i = 0; i < attempt && delay < cap; ++i) {
    delay = delay > cap / 2 ? cap : delay * 2;
  }
  // A jitter factor outside 0..1 is clamped, so the band stays positive.
  const double jitter = std::clamp(options_.retry_jitter_factor, 0.0, 1.0);
  const double lo = 1.0 - 0.5 * jitter;
  const double hi = 1.0 + 0.5 * jitter;
  double u = static_cast<double>(BackoffGenerator()()) * 0x1p-64;
  if (u >= 1.0) u = 0.9999999999999999;
  const uint64_t sleep_us =
      static_cast<uint64_t>((lo + (hi - lo) * u) * static_cast<double>(delay));
  if (sleep_us > 0) SleepMicros(sleep_us);
  if (MetricsSink* sink = options_.metrics_sink.get()) {
    sink->Histogram(internal::metric::kTxnBackoffUs,
                    static_cast<int64_t>(sleep_us));
  }
  if (span != nullptr) {
    span->SetAttribute(internal::attr::kBackoffUs,
                       static_cast<int64_t>(sleep_us));
  }
}

rocksdb::Status Store::RunTransaction(internal::Operation* op,
                                      rocksdb::Status (*exhausted)(),
                                      const internal::AttemptFn& attempt) {
  const internal::OperationNames& names = op->names();
  const rocksdb::WriteOptions write_options;
  rocksdb::TransactionOptions txn_options;
  txn_options.lock_timeout = options_.lock_timeout_ms;
  int64_t mark_us = op->Now();
  if (options_.max_retries <= 0) return op->Finish(exhausted());

  std::unique_ptr<rocksdb::Transaction> txn;
  for (int i = 0;; ++i) {
    op->attempts = i + 1;
    op->batch_writes = 0;
    txn.reset(db_->BeginTransaction(write_options, txn_options));
    if (txn == nullptr) {
      return op->Finish(internal::BeginTransactionFailed());
    }
    internal::ByteChange change;
    internal::AttemptResult result = attempt(txn.get(), &change);
    if (result.kind == internal::AttemptResult::Kind::kFinish) {
      return op->Finish(result.status);
    }
    std::string_view retry_event = result.retry_event;
    if (result.kind == internal::AttemptResult::Kind::kCommit) {
      // New objects' bytes go in just before the commit and come back out
      // if it fails. Added after it, a removal of the new object committed
      // in between could subtract first, clamp at zero and lose the bytes.
      AddStoredBytes(change.added);
      const int64_t commit_start_us = op->Now();
      rocksdb::Status s = txn->Commit();
      op->Histogram(names.commit_us,
                    op->Now() - commit_start_us);
      if (s.ok()) {
        SubtractStoredBytes(change.freed);
        return op->Finish(s);
      }
      SubtractStoredBytes(change.added);
      if (!internal::IsRetryable(s)) {
        NoteWriteError(s);
        return op->Finish(s);
      }
      retry_event = internal::event::kRetryCommit;
    }
    // Locks the failed attempt holds stay held through the sleep.
    op->Counter(names.retry_total, 1);
    op->AddEvent(retry_event);
    SleepWithBackoff(static_cast<unsigned>(i), op->span());
    op->wait_us += op->Now() - mark_us;
    mark_us = op->Now();
    txn.reset();
    if (i + 1 >= options_.max_retries) return op->Finish(exhausted());
  }
}

}  // namespace corvane
