// Copyright (c) corvane developers.

#include "util/fork_watch.h"

#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

namespace corvane::internal {

namespace {

std::atomic<bool> database_opened{false};

// Registered with on_exit in a child: runs before every exit handler and
// static destructor registered before the fork, and ends the process with
// the status exit() was given.
void LeaveForkedChild(int status, void*) {
  std::cout.flush();
  std::cerr.flush();
  std::clog.flush();
  std::fflush(nullptr);
  _exit(status);
}

void OnForkInChild() {
  fork_generation_counter.fetch_add(1, std::memory_order_relaxed);
  if (database_opened.load(std::memory_order_relaxed)) {
#ifdef __GLIBC__
    on_exit(LeaveForkedChild, nullptr);
#endif
  }
}

}  // namespace

void WatchForks() {
  static const int registered = pthread_atfork(nullptr, nullptr, OnForkInChild);
  (void)registered;
}

void NoteDatabaseOpened() {
  WatchForks();
  database_opened.store(true, std::memory_order_relaxed);
}

}  // namespace corvane::internal
