// Copyright (c) corvane developers.
//
// Hooks that record everything a store reports, for tests: a metrics sink,
// a tracer whose spans log their calls in order, and a settable clock.

#ifndef CORVANE_TESTS_SUPPORT_RECORDING_HOOKS_H_
#define CORVANE_TESTS_SUPPORT_RECORDING_HOOKS_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/corvane.h"

namespace corvane::test {

// One emission: kind is 'C' (counter), 'H' (histogram) or 'G' (gauge).
struct Emission {
  char kind;
  std::string name;
  double value;
};

class RecordingSink : public MetricsSink {
 public:
  void Counter(std::string_view name, int64_t value) override;
  void Histogram(std::string_view name, int64_t value) override;
  void Gauge(std::string_view name, double value) override;

  // Sum of the counter's values (0 when never emitted).
  int64_t CounterSum(std::string_view name) const;
  // Number of emissions of `name`, of any kind.
  size_t Count(std::string_view name) const;
  // Values of the named histogram, in order.
  std::vector<int64_t> Samples(std::string_view name) const;
  // Values of the named gauge, in order.
  std::vector<double> GaugeValues(std::string_view name) const;
  std::vector<Emission> emissions() const;
  void Clear();

 private:
  void Record(char kind, std::string_view name, double value);
  mutable std::mutex mu_;
  std::vector<Emission> emissions_;
};

// A sink that does not override Gauge.
class CountingOnlySink : public MetricsSink {
 public:
  void Counter(std::string_view name, int64_t value) override {
    std::lock_guard<std::mutex> lock(mu_);
    names.emplace_back(name);
  }
  void Histogram(std::string_view name, int64_t value) override {
    std::lock_guard<std::mutex> lock(mu_);
    names.emplace_back(name);
  }
  std::vector<std::string> names;

 private:
  std::mutex mu_;
};

// Everything one span received, as text lines in call order:
// "attr key=<int>", "attr key='text'", "event name", "end <label>".
struct SpanRecord {
  std::string name;
  std::vector<std::string> calls;
  int end_calls = 0;
  std::string end_status;  // the status's ToString() given to End
  // The last value of an integer attribute, or -1 when never set.
  int64_t IntAttribute(std::string_view key) const;
  std::string TextAttribute(std::string_view key) const;
  size_t EventCount(std::string_view event) const;
  size_t AttributeCount(std::string_view key) const;
};

class RecordingTracer : public Tracer {
 public:
  std::unique_ptr<Span> StartSpan(std::string_view name) override;
  // Spans started so far (owned by the tracer, so they outlive the store's
  // unique_ptr to the forwarding span).
  std::vector<std::shared_ptr<SpanRecord>> spans() const;
  std::shared_ptr<SpanRecord> last() const;
  // When set, StartSpan returns null.
  bool return_null = false;

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<SpanRecord>> spans_;
};

// A wall clock the test sets; starts at a fixed, realistic time.
class TestClock : public WallClock {
 public:
  explicit TestClock(uint64_t now_us = 1'700'000'000'000'000ull)
      : now_us_(now_us) {}
  uint64_t NowMicros() override { return now_us_.load(); }
  void Set(uint64_t now_us) { now_us_.store(now_us); }
  void AdvanceMicros(uint64_t delta) { now_us_.fetch_add(delta); }
  void AdvanceSeconds(uint64_t seconds) { AdvanceMicros(seconds * 1000000); }

 private:
  std::atomic<uint64_t> now_us_;
};

}  // namespace corvane::test

#endif  // CORVANE_TESTS_SUPPORT_RECORDING_HOOKS_H_
