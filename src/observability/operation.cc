// Copyright (c) corvane developers.

#include "observability/operation.h"

#include "observability/status_label.h"
#include "util/clock.h"

namespace corvane::internal {

// Carries one call from its counted construction through Start to Finish, sending metrics to the
// sink and attributes to the span, each only when that hook exists. Start has to run before
// Finish, which subtracts the stored start time to get the latency. The public fields are filled
// between the two and read by Finish. Sink and tracer are borrowed raw pointers, so what options
// holds must outlive the Operation.
Operation::Operation(const OperationNames& names, const Options& options)
    : names_(names),
      sink_(options.metrics_sink.get()),
      tracer_(options.tracer.get()) {
  Counter(names_.calls, 1);
}

int64_t Operation::Now() const {
  return sink_ != nullptr || tracer_ != nullptr ? MonotonicMicros() : 0;
}

void Operation::Start() {
  start_us_ = Now();
  if (tracer_ != nullptr) span_ = tracer_->StartSpan(names_.span);
}

void Operation::Start(size_t key_bytes) {
  Start();
  SetAttribute(attr::kKeyBytes, static_cast<int64_t>(key_bytes));
}

rocksdb::Status Operation::Finish(const rocksdb::Status& status) {
  const int64_t latency_us = Now() - start_us_;
  if (sink_ != nullptr) {
    sink_->Histogram(names_.latency_us, latency_us);
    if (names_.transactional) {
      sink_->Histogram(names_.attempts, attempts);
      // A zero wait is left out, while attempts are recorded even when 0.
      if (wait_us != 0) sink_->Histogram(metric::kTxnWaitUs, wait_us);
      if (batch_writes > 0) sink_->Histogram(names_.batch_writes, batch_writes);
    }
    // Stays the outcome for the remaining codes, such as Busy.
    std::string_view outcome = names_.error_total;
    if (status.ok()) {
      outcome = names_.ok_total;
    } else if (status.IsNotFound()) {
      outcome = names_.not_found_total;
    } else if (status.IsTimedOut()) {
      outcome = names_.timed_out_total;
    }
    sink_->Counter(outcome, 1);
  }
  if (span_ != nullptr) {
    span_->SetAttribute(attr::kLatencyUs, latency_us);
    if (names_.transactional) span_->SetAttribute(attr::kAttempts, attempts);
    if (names_.reports_dedup) {
      span_->SetAttribute(attr::kDedupHit, dedup_hit ? 1 : 0);
      span_->SetAttribute(attr::kHadOld, had_old ? 1 : 0);
      span_->SetAttribute(attr::kNoopOverwrite, noop_overwrite ? 1 : 0);
    }
    span_->SetAttribute(attr::kStatus, StatusLabel(status));
    // Ends the span after its last attribute is set.
    span_->End(status);
  }
  return status;
}

}  // namespace corvane::internal
