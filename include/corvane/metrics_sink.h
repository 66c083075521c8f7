// Copyright (c) corvane developers.
//
// MetricsSink receives the counters, histogram samples and gauges that a
// Store reports. The application implements it and installs it through
// Options::metrics_sink; with no sink installed the store reports nothing
// and pays only a pointer test per emission.
//
// Names are "corvane.<area>.<name>": counters end in "_total" (and
// "calls", "corvane.evict.count"), durations in "_us" (monotonic clock,
// whole microseconds), sizes in "_bytes". Every name is a string view over
// static text: copy it if you keep it.
//
// Thread safety: the store calls the sink synchronously on the thread that
// runs the operation, from any number of threads at once, and holds no lock
// around the calls. Implementations must be safe for concurrent use. A sink
// cannot change an operation's outcome.

#ifndef CORVANE_METRICS_SINK_H_
#define CORVANE_METRICS_SINK_H_

#include <cstdint>
#include <string_view>

namespace corvane {

class MetricsSink {
 public:
  virtual ~MetricsSink();

  // Adds `value` (never negative) to the named count.
  virtual void Counter(std::string_view name, int64_t value) = 0;

  // Records one sample of the named distribution.
  virtual void Histogram(std::string_view name, int64_t value) = 0;

  // Sets the named level. The default ignores gauges.
  virtual void Gauge(std::string_view name, double value) {}
};

}  // namespace corvane

#endif  // CORVANE_METRICS_SINK_H_
