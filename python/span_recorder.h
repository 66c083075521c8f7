// Copyright (c) corvane developers.
//
// SpanRecorder: a Tracer that records every span the store makes (its
// name, start and end times, attributes, events and final status) in a
// bounded queue, for Python to take (Store.take_spans() and the
// OpenTelemetry bridge of the package), which turns them into its own spans
// after the fact. The store calls it from its own threads, without the GIL.
//
// A span records the caller's span current when it started (SpanParent):
// the binding sets it for the thread that makes a store call
// (ParentScope) from what the OpenTelemetry bridge reads from the
// caller's context, so the bridge can make corvane's span a child of it.
//
// The queue holds at most `capacity` finished spans; when it is full the
// oldest span is dropped and counted, so a program that never takes its
// spans keeps a bounded amount of memory. Thread-safe: one mutex guards the
// queue, taken once per finished span.

#ifndef CORVANE_PYTHON_SPAN_RECORDER_H_
#define CORVANE_PYTHON_SPAN_RECORDER_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "corvane/tracer.h"

namespace corvane::python {

// The caller's span a recorded span belongs under: W3C trace context ids
// (the 128-bit trace id as two halves) and trace flags. `set` is false for
// a call made with no current span (or with no bridge installed).
struct SpanParent {
  bool set = false;
  uint64_t trace_id_high = 0;
  uint64_t trace_id_low = 0;
  uint64_t span_id = 0;
  uint8_t trace_flags = 0;
};

struct RecordedSpan {
  std::string name;
  SpanParent parent;
  // Nanoseconds since the Unix epoch (the system clock).
  int64_t start_ns = 0;
  int64_t end_ns = 0;
  // In the order the store set them; a key set twice appears twice.
  std::vector<std::pair<std::string, std::variant<int64_t, std::string>>>
      attributes;
  // Event names with their times (nanoseconds since the Unix epoch).
  std::vector<std::pair<std::string, int64_t>> events;
  bool ok = true;
  // The final status's code (rocksdb::Status::Code) and text
  // (rocksdb::Status::ToString()).
  int code = 0;
  std::string status;
};

class SpanRecorder final : public Tracer {
 public:
  static constexpr size_t kDefaultCapacity = 65536;

  explicit SpanRecorder(size_t capacity = kDefaultCapacity);

  std::unique_ptr<Span> StartSpan(std::string_view name) override;

  // Moves out every finished span, oldest first, and sets *dropped to the
  // number of spans dropped from a full queue since the last call.
  std::vector<RecordedSpan> Take(uint64_t* dropped);

  // Adds one finished span to the queue; called by the recorder's spans.
  void Finish(RecordedSpan span);

  // Makes `parent` the parent of every span started on this thread while
  // it lives (the spans of one store call, which runs on the calling
  // thread), then restores the one before.
  class ParentScope {
   public:
    explicit ParentScope(const SpanParent& parent);
    ~ParentScope();
    ParentScope(const ParentScope&) = delete;
    ParentScope& operator=(const ParentScope&) = delete;

   private:
    SpanParent previous_;
  };

 private:
  const size_t capacity_;
  std::mutex mutex_;
  std::deque<RecordedSpan> finished_;
  uint64_t dropped_ = 0;
};

}  // namespace corvane::python

#endif  // CORVANE_PYTHON_SPAN_RECORDER_H_
