// Copyright (c) corvane developers.

#include "span_recorder.h"

#include <chrono>

namespace corvane::python {

namespace {

// The parent ParentScope set for this thread.
thread_local SpanParent current_parent;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One span in progress; hands itself to the recorder when it ends. The
// store ends every span it starts before its call returns, so the recorder
// (owned by the store's options) outlives it.
class RecordingSpan final : public Span {
 public:
  RecordingSpan(SpanRecorder* recorder, std::string_view name)
      : recorder_(recorder) {
    span_.name.assign(name);
    span_.parent = current_parent;
    span_.start_ns = NowNs();
  }

  void SetAttribute(std::string_view key, int64_t value) override {
    span_.attributes.emplace_back(std::string(key), value);
  }
  void SetAttribute(std::string_view key, std::string_view value) override {
    span_.attributes.emplace_back(std::string(key), std::string(value));
  }
  void AddEvent(std::string_view name) override {
    span_.events.emplace_back(std::string(name), NowNs());
  }
  void End(const rocksdb::Status& status) override {
    span_.end_ns = NowNs();
    span_.ok = status.ok();
    span_.code = static_cast<int>(status.code());
    span_.status = status.ToString();
    recorder_->Finish(std::move(span_));
  }

 private:
  SpanRecorder* const recorder_;
  RecordedSpan span_;
};

}  // namespace

SpanRecorder::SpanRecorder(size_t capacity) : capacity_(capacity) {}

SpanRecorder::ParentScope::ParentScope(const SpanParent& parent)
    : previous_(current_parent) {
  current_parent = parent;
}

SpanRecorder::ParentScope::~ParentScope() { current_parent = previous_; }

std::unique_ptr<Span> SpanRecorder::StartSpan(std::string_view name) {
  return std::make_unique<RecordingSpan>(this, name);
}

void SpanRecorder::Finish(RecordedSpan span) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (finished_.size() >= capacity_) {
    finished_.pop_front();
    ++dropped_;
  }
  finished_.push_back(std::move(span));
}

std::vector<RecordedSpan> SpanRecorder::Take(uint64_t* dropped) {
  std::deque<RecordedSpan> taken;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    taken.swap(finished_);
    *dropped = dropped_;
    dropped_ = 0;
  }
  return {std::make_move_iterator(taken.begin()),
          std::make_move_iterator(taken.end())};
}

}  // namespace corvane::python
