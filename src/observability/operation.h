// Copyright (c) corvane developers.
//
// Operation: the reporting state of one Put, Get, Delete or Backup call,
// and the finishing step every one of them leaves through. Each emission tests its
// hook first, so with no sink and no tracer an Operation costs a few
// pointer tests, reads no clock and allocates nothing.

#ifndef CORVANE_OBSERVABILITY_OPERATION_H_
#define CORVANE_OBSERVABILITY_OPERATION_H_

#include <cstdint>
#include <memory>
#include <string_view>

#include "corvane/metrics_sink.h"
#include "corvane/options.h"
#include "corvane/tracer.h"
#include "observability/names.h"
#include "rocksdb/status.h"

namespace corvane::internal {

class Operation {
 public:
  // Counts the call ("<op>.calls").
  Operation(const OperationNames& names, const Options& options);

  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;

  // Takes the start time and opens the span with its "key_bytes".
  void Start(size_t key_bytes);
  // As Start, for an operation on no key (the span has no "key_bytes").
  void Start();

  void Counter(std::string_view name, int64_t value) const {
    if (sink_ != nullptr) sink_->Counter(name, value);
  }
  void Histogram(std::string_view name, int64_t value) const {
    if (sink_ != nullptr) sink_->Histogram(name, value);
  }
  void SetAttribute(std::string_view key, int64_t value) const {
    if (span_ != nullptr) span_->SetAttribute(key, value);
  }
  void AddEvent(std::string_view name) const {
    if (span_ != nullptr) span_->AddEvent(name);
  }

  // Monotonic microseconds when a hook will see the durations measured
  // with it, else 0: an unobserved call reads no clock.
  int64_t Now() const;

  const OperationNames& names() const { return names_; }
  MetricsSink* sink() const { return sink_; }
  // The operation's span, or null when untraced.
  Span* span() const { return span_.get(); }

  // The finishing step: reports latency, the transaction figures and one
  // outcome counter, sets the closing span attributes, ends the span with
  // `status`, and returns `status` unchanged.
  rocksdb::Status Finish(const rocksdb::Status& status);

  // Transaction bookkeeping, filled by the retry loop and the attempts.
  int attempts = 0;
  int64_t wait_us = 0;
  int batch_writes = 0;
  bool dedup_hit = false;
  bool had_old = false;
  bool noop_overwrite = false;

 private:
  const OperationNames& names_;
  MetricsSink* const sink_;
  Tracer* const tracer_;
  std::unique_ptr<Span> span_;
  int64_t start_us_ = 0;
};

}  // namespace corvane::internal

#endif  // CORVANE_OBSERVABILITY_OPERATION_H_
