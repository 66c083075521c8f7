// Copyright (c) corvane developers.
//
// MetricsRecorder: a MetricsSink that keeps what the store reports in
// memory, for Python to read (Store.metrics() and the Prometheus collector
// of the package): the sum of every counter, the count, sum, minimum,
// maximum and bucketed distribution of every histogram, and the last value
// of every gauge.
//
// The store calls it from its own threads, without the GIL; any thread may
// call Read at the same time. One mutex guards the tables: recording a
// value costs one ordered-map lookup of the name under that mutex.

#ifndef CORVANE_PYTHON_METRICS_RECORDER_H_
#define CORVANE_PYTHON_METRICS_RECORDER_H_

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/metrics_sink.h"

namespace corvane::python {

class MetricsRecorder final : public MetricsSink {
 public:
  // The upper bounds (inclusive) of the histogram buckets, ascending:
  // 1, 2, 5, 10, 20, 50, ... up to 5e12, which covers both microseconds
  // and byte sizes. A value above the last bound falls in a final,
  // unbounded bucket.
  static const std::vector<int64_t>& BucketBounds();

  struct Distribution {
    uint64_t count = 0;
    int64_t sum = 0;
    int64_t min = 0;
    int64_t max = 0;
    // Values per bucket (not cumulative): one per bound, then the
    // unbounded bucket.
    std::vector<uint64_t> buckets;
  };

  struct Snapshot {
    std::map<std::string, int64_t> counters;
    std::map<std::string, Distribution> histograms;
    std::map<std::string, double> gauges;
  };

  void Counter(std::string_view name, int64_t value) override;
  void Histogram(std::string_view name, int64_t value) override;
  void Gauge(std::string_view name, double value) override;

  // A copy of everything recorded so far.
  Snapshot Read() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, int64_t, std::less<>> counters_;
  std::map<std::string, Distribution, std::less<>> histograms_;
  std::map<std::string, double, std::less<>> gauges_;
};

}  // namespace corvane::python

#endif  // CORVANE_PYTHON_METRICS_RECORDER_H_
