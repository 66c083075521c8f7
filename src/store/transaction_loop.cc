// Copyright (c) corvane developers.

#include "store/transaction_loop.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <random>

#include "observability/names.h"
#include "observability/operation.h"
#include "rocksdb/db.h"
#include "store/messages.h"
#include "store/store_transaction.h"

namespace corvane::internal {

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

void SleepWithBackoff(const Options& options, unsigned attempt, Span* span) {
  // base * 2^attempt, saturating at the cap (also past 64 bits).
  const uint64_t cap = options.retry_max_delay_us;
  uint64_t delay = std::min(options.retry_base_delay_us, cap);
  for (unsigned i = 0; i < attempt && delay < cap; ++i) {
    delay = delay > cap / 2 ? cap : delay * 2;
  }
  // A jitter factor outside 0..1 is clamped, so the band stays positive.
  const double jitter = std::clamp(options.retry_jitter_factor, 0.0, 1.0);
  const double lo = 1.0 - 0.5 * jitter;
  const double hi = 1.0 + 0.5 * jitter;
  double u = static_cast<double>(BackoffGenerator()()) * 0x1p-64;
  if (u >= 1.0) u = 0.9999999999999999;
  const uint64_t sleep_us =
      static_cast<uint64_t>((lo + (hi - lo) * u) * static_cast<double>(delay));
  if (sleep_us > 0) SleepMicros(sleep_us);
  if (MetricsSink* sink = options.metrics_sink.get()) {
    sink->Histogram(metric::kTxnBackoffUs,
                    static_cast<int64_t>(sleep_us));
  }
  if (span != nullptr) {
    span->SetAttribute(attr::kBackoffUs,
                       static_cast<int64_t>(sleep_us));
  }
}

rocksdb::Status RunTransaction(StoreContext& ctx, Operation* op,
                               rocksdb::Status (*exhausted)(),
                               const AttemptFn& attempt) {
  const Options& options = ctx.options;
  const OperationNames& names = op->names();
  int64_t mark_us = op->Now();
  if (options.max_retries <= 0) return op->Finish(exhausted());

  std::optional<StoreTransaction> txn;
  for (int i = 0;; ++i) {
    op->attempts = i + 1;
    op->batch_writes = 0;
    txn.emplace(ctx, options.lock_timeout_ms);
    ByteChange change;
    AttemptResult result = attempt(&*txn, &change);
    if (result.kind == AttemptResult::Kind::kFinish) {
      return op->Finish(result.status);
    }
    std::string_view retry_event = result.retry_event;
    if (result.kind == AttemptResult::Kind::kCommit) {
      // New objects' bytes go in just before the commit and come back out
      // if it fails. Added after it, a removal of the new object committed
      // in between could subtract first, clamp at zero and lose the bytes.
      ctx.AddBytes(change.added);
      const int64_t commit_start_us = op->Now();
      rocksdb::Status s = txn->Commit();
      op->Histogram(names.commit_us,
                    op->Now() - commit_start_us);
      if (s.ok()) {
        ctx.SubtractBytes(change.freed);
        return op->Finish(result.status);
      }
      ctx.SubtractBytes(change.added);
      if (!IsRetryable(s)) {
        ctx.NoteWriteError(s);
        return op->Finish(s);
      }
      retry_event = event::kRetryCommit;
    }
    // Locks the failed attempt holds stay held through the sleep.
    op->Counter(names.retry_total, 1);
    op->AddEvent(retry_event);
    SleepWithBackoff(options, static_cast<unsigned>(i), op->span());
    op->wait_us += op->Now() - mark_us;
    mark_us = op->Now();
    txn.reset();
    if (i + 1 >= options.max_retries) return op->Finish(exhausted());
  }
}

}  // namespace corvane::internal
