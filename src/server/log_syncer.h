// Copyright (c) corvane developers.
//
// LogSyncer: the server's --sync everysec. A thread of its own syncs the
// store's write-ahead log (Store::Flush) about once a second while the
// syncer lives, so that a power loss takes at most the writes replied to
// in the last second or so. A failed sync is reported on stderr (once
// until a sync succeeds again) and tried again a second later; writes go
// on meanwhile, and their own errors reach their clients.
//
// Thread safety: construct and destroy on one thread; the store must
// allow Flush from another thread while clients use it (Store does).

#ifndef CORVANE_SERVER_LOG_SYNCER_H_
#define CORVANE_SERVER_LOG_SYNCER_H_

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace corvane {
class Store;
}  // namespace corvane

namespace corvane::server {

class LogSyncer {
 public:
  // Starts syncing `store` (not owned; it outlives the syncer) every
  // `interval`.
  LogSyncer(Store* store, std::chrono::milliseconds interval);
  // Stops the thread, waiting for a sync in progress to end.
  ~LogSyncer();
  LogSyncer(const LogSyncer&) = delete;
  LogSyncer& operator=(const LogSyncer&) = delete;

 private:
  void Run();

  Store* const store_;
  const std::chrono::milliseconds interval_;
  std::mutex mutex_;
  std::condition_variable stop_signal_;
  bool stopping_ = false;  // guarded by mutex_
  std::thread thread_;
};

}  // namespace corvane::server

#endif  // CORVANE_SERVER_LOG_SYNCER_H_
