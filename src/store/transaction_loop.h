// Copyright (c) corvane developers.
//
// The retry loop shared by Put, PutMany and Delete, and its backoff.

#ifndef CORVANE_STORE_TRANSACTION_LOOP_H_
#define CORVANE_STORE_TRANSACTION_LOOP_H_

#include "corvane/options.h"
#include "corvane/tracer.h"
#include "observability/operation.h"
#include "rocksdb/status.h"
#include "store/attempt.h"
#include "store/context.h"

namespace corvane::internal {

// Runs `attempt` in a fresh StoreTransaction on the store's lock table,
// waiting at most lock_timeout_ms for each lock, commits what it staged, and
// retries retryable failures with backoff up to max_retries attempts
// (then `exhausted()`). Applies the attempt's byte change to the running
// total around the commit (see Store::GetTotalStoreBytes), remembers a
// failed commit's IOError (StoreContext::NoteWriteError), and leaves
// through op->Finish.
rocksdb::Status RunTransaction(StoreContext& ctx, Operation* op,
                               rocksdb::Status (*exhausted)(),
                               const AttemptFn& attempt);

// Sleeps before the retry that follows failed attempt `attempt`: the
// base delay doubled per attempt up to the cap, within the jitter band,
// reported as "corvane.txn.backoff_us" and on `span` (when not null).
void SleepWithBackoff(const Options& options, unsigned attempt, Span* span);

}  // namespace corvane::internal

#endif  // CORVANE_STORE_TRANSACTION_LOOP_H_
