// Copyright (c) corvane developers.

#include "support/recording_hooks.h"

#include <algorithm>

namespace corvane::test {

// Keeps metric emissions and span calls in memory so that a test can query them afterwards.
// Counters, histograms and gauges go into one list, tagged by a kind letter, and the queries scan
// it under the mutex that guards the appends. The tracer hands out a thin span that writes into a
// record it shares with the tracer, so the record outlives the span. Span calls become text lines,
// which the record's queries match by prefix or as a whole.
void RecordingSink::Counter(std::string_view name, int64_t value) {
  Record('C', name, static_cast<double>(value));
}
void RecordingSink::Histogram(std::string_view name, int64_t value) {
  Record('H', name, static_cast<double>(value));
}
void RecordingSink::Gauge(std::string_view name, double value) {
  Record('G', name, value);
}

// Copies the name, since the view need not outlive the call. Integers are held as double, exact up
// to 2^53.
void RecordingSink::Record(char kind, std::string_view name, double value) {
  std::lock_guard<std::mutex> lock(mu_);
  emissions_.push_back({kind, std::string(name), value});
}

int64_t RecordingSink::CounterSum(std::string_view name) const {
  std::lock_guard<std::mutex> lock(mu_);
  int64_t sum = 0;
  for (const Emission& e : emissions_) {
    if (e.kind == 'C' && e.name == name) sum += static_cast<int64_t>(e.value);
  }
  return sum;
}

// Ignores the kind, so a counter and a gauge of one name add up here.
size_t RecordingSink::Count(std::string_view name) const {
  std::lock_guard<std::mutex> lock(mu_);
  return std::count_if(emissions_.begin(), emissions_.end(),
                       [&](const Emission& e) { return e.name == name; });
}

std::vector<int64_t> RecordingSink::Samples(std::string_view name) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<int64_t> out;
  for (const Emission& e : emissions_) {
    if (e.kind == 'H' && e.name == name) {
      out.push_back(static_cast<int64_t>(e.value));
    }
  }
  return out;
}

std::vector<double> RecordingSink::GaugeValues(std::string_view name) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<double> out;
  for (const Emission& e : emissions_) {
    if (e.kind == 'G' && e.name == name) out.push_back(e.value);
  }
  return out;
}

// Returns a copy, which the caller can walk without the lock while other threads go on recording.
std::vector<Emission> RecordingSink::emissions() const {
  std::lock_guard<std::mutex> lock(mu_);
  return emissions_;
}

void RecordingSink::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  emissions_.clear();
}

namespace {

class ForwardingSpan : public Span {
 public:
  explicit ForwardingSpan(std::shared_ptr<SpanRecord> record)
      : record_(std::move(record)) {}
  void SetAttribute(std::string_view key, int64_t value) override {
    record_->calls.push_back("attr " + std::string(key) + "=" +
                             std::to_string(value));
  }
  void SetAttribute(std::string_view key, std::string_view value) override {
    record_->calls.push_back("attr " + std::string(key) + "='" +
                             std::string(value) + "'");
  }
  void AddEvent(std::string_view name) override {
    record_->calls.push_back("event " + std::string(name));
  }
  // Counts calls rather than setting a flag, so a second End shows; the status kept is the last
  // one.
  void End(const rocksdb::Status& status) override {
    ++record_->end_calls;
    record_->end_status = status.ToString();
    record_->calls.push_back("end");
  }

 private:
  std::shared_ptr<SpanRecord> record_;
};

}  // namespace

int64_t SpanRecord::IntAttribute(std::string_view key) const {
  const std::string prefix = "attr " + std::string(key) + "=";
  int64_t value = -1;
  for (const std::string& call : calls) {
    // The text form "attr k='5'" shares the prefix "attr k=", and std::stoll would throw on its
    // quote.
    if (call.rfind(prefix, 0) == 0 && call[prefix.size()] != '\'') {
      value = std::stoll(call.substr(prefix.size()));
    }
  }
  return value;
}

std::string SpanRecord::TextAttribute(std::string_view key) const {
  const std::string prefix = "attr " + std::string(key) + "='";
  std::string value;
  for (const std::string& call : calls) {
    if (call.rfind(prefix, 0) == 0) {
      // Cuts the prefix and the closing quote: "attr k='ab'" has 11 characters and a prefix of 8,
      // leaving 11 - 8 - 1 = 2, "ab".
      value = call.substr(prefix.size(), call.size() - prefix.size() - 1);
    }
  }
  return value;
}

size_t SpanRecord::EventCount(std::string_view event) const {
  const std::string line = "event " + std::string(event);
  return std::count(calls.begin(), calls.end(), line);
}

// Counts integer and text values alike. The "=" ends the key, so "id" does not match "id2".
size_t SpanRecord::AttributeCount(std::string_view key) const {
  const std::string prefix = "attr " + std::string(key) + "=";
  return std::count_if(calls.begin(), calls.end(), [&](const std::string& c) {
    return c.rfind(prefix, 0) == 0;
  });
}

std::unique_ptr<Span> RecordingTracer::StartSpan(std::string_view name) {
  // Comes before the record is made, so a refused span leaves no entry in the list.
  if (return_null) return nullptr;
  auto record = std::make_shared<SpanRecord>();
  record->name = std::string(name);
  {
    std::lock_guard<std::mutex> lock(mu_);
    spans_.push_back(record);
  }
  return std::make_unique<ForwardingSpan>(record);
}

std::vector<std::shared_ptr<SpanRecord>> RecordingTracer::spans() const {
  std::lock_guard<std::mutex> lock(mu_);
  return spans_;
}

// The span started last, which need not be the one ended last; null before the first.
std::shared_ptr<SpanRecord> RecordingTracer::last() const {
  std::lock_guard<std::mutex> lock(mu_);
  return spans_.empty() ? nullptr : spans_.back();
}

}  // namespace corvane::test
