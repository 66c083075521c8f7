// Copyright (c) corvane developers.

#include "metrics_recorder.h"

#include <algorithm>

namespace corvane::python {

namespace {

// Multiplies each power of ten from 1 to 1e12 by 1, 2 and 5, which gives 13 decades and 39 bounds,
// the last 5e12. They are pushed in ascending order, which the binary search in Histogram depends
// on.
std::vector<int64_t> MakeBucketBounds() {
  std::vector<int64_t> bounds;
  for (int64_t decade = 1; decade <= 1'000'000'000'000; decade *= 10) {
    for (int64_t step : {1, 2, 5}) bounds.push_back(step * decade);
  }
  return bounds;
}

// The entry for `name`, inserted with a copy of the name on first use.
template <typename Table>
typename Table::mapped_type& Entry(Table& table, std::string_view name) {
  // The tables compare with std::less<>, so a string_view is looked up as it is; a std::string is
  // built only for a new name.
  auto it = table.find(name);
  if (it == table.end()) {
    // The new value is zero-initialized: a counter starts at 0, and a Distribution has the count
    // of 0 by which Histogram knows its buckets are still unsized.
    it = table.emplace(std::string(name), typename Table::mapped_type{}).first;
  }
  return it->second;
}

}  // namespace

const std::vector<int64_t>& MetricsRecorder::BucketBounds() {
  static const std::vector<int64_t> bounds = MakeBucketBounds();
  return bounds;
}

void MetricsRecorder::Counter(std::string_view name, int64_t value) {
  std::lock_guard<std::mutex> lock(mutex_);
  Entry(counters_, name) += value;
}

void MetricsRecorder::Histogram(std::string_view name, int64_t value) {
  const std::vector<int64_t>& bounds = BucketBounds();
  // The first bound not below the value, so bounds are inclusive: 5 gives index 2, 6 gives index 3
  // (bound 10), and anything above 5e12 gives 39, the unbounded bucket.
  const size_t bucket =
      std::lower_bound(bounds.begin(), bounds.end(), value) - bounds.begin();
  std::lock_guard<std::mutex> lock(mutex_);
  Distribution& d = Entry(histograms_, name);
  if (d.count == 0) {
    d.buckets.assign(bounds.size() + 1, 0);
    // Taken from the first value, since a minimum left at its default 0 would hide that every
    // value was larger.
    d.min = d.max = value;
  } else {
    d.min = std::min(d.min, value);
    d.max = std::max(d.max, value);
  }
  ++d.count;
  d.sum += value;
  ++d.buckets[bucket];
}

void MetricsRecorder::Gauge(std::string_view name, double value) {
  std::lock_guard<std::mutex> lock(mutex_);
  Entry(gauges_, name) = value;
}

MetricsRecorder::Snapshot MetricsRecorder::Read() const {
  Snapshot snapshot;
  // Held across all three copies, so that the snapshot shows the tables at one moment.
  std::lock_guard<std::mutex> lock(mutex_);
  snapshot.counters.insert(counters_.begin(), counters_.end());
  snapshot.histograms.insert(histograms_.begin(), histograms_.end());
  snapshot.gauges.insert(gauges_.begin(), gauges_.end());
  return snapshot;
}

}  // namespace corvane::python
