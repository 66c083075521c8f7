// Copyright (c) corvane developers.

#include "server/log_syncer.h"

#include <cstdio>

#include "corvane/store.h"

namespace corvane::server {

// The thread starts in the constructor and alternates a timed wait with a Flush until the
// destructor sets stopping_ and joins it. thread_ is declared last, so Run finds the other members
// initialized.
LogSyncer::LogSyncer(Store* store, std::chrono::milliseconds interval)
    : store_(store), interval_(interval), thread_([this] { Run(); }) {}

LogSyncer::~LogSyncer() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  stop_signal_.notify_one();
  thread_.join();
}

void LogSyncer::Run() {
  bool failing = false;
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_signal_.wait_for(lock, interval_, [this] { return stopping_; })) {
    // Flush runs unlocked so the destructor can set stopping_ meanwhile; the next wait checks it
    // before sleeping.
    lock.unlock();
    const rocksdb::Status s = store_->Flush();
    if (!s.ok() && !failing) {
      std::fprintf(stderr, "corvane-server: syncing the log failed: %s\n",
                   s.ToString().c_str());
    }
    failing = !s.ok();
    lock.lock();
  }
}

}  // namespace corvane::server
