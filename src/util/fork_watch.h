// Copyright (c) corvane developers.
//
// What a process made by fork() inherits from a parent that used the
// store: the parent's open RocksDB databases and their file descriptors,
// as memory, but none of the threads that serve them. Writing through
// such a database from the child would share the parent's file offsets
// and interleave records with the parent's own (the parent then loses
// writes at its next recovery), and closing it would flush and sync the
// parent's files. So a store remembers the fork generation it was opened
// in, and refuses every call, and leaves its database alone on close, in
// any other (see Store::CheckProcess).
//
// Leaving the child: RocksDB's static destructors join the parent's
// background threads (the periodic task timer, and the thread pools of the
// default environment), which do not exist in the child, and so wait
// forever. Once a store has been opened in a process, every child forked
// from it from then on runs, at exit and before any destructor registered
// before the fork, a handler that flushes the standard C and C++ streams
// and ends the process with its exit status (glibc's on_exit, registered
// in the child's fork handler). Exit handlers registered before the fork
// (static destructors, atexit) therefore do not run in such a child;
// handlers the child registers itself still run, and a child that execs
// or leaves through _exit is not affected.

#ifndef CORVANE_UTIL_FORK_WATCH_H_
#define CORVANE_UTIL_FORK_WATCH_H_

#include <atomic>
#include <cstdint>

namespace corvane::internal {

// Installs the fork handler (once per process; later calls return at
// once). Safe from any thread.
void WatchForks();

// Records that this process opens a RocksDB database: children forked
// from now on leave as described above. Installs the fork handler.
void NoteDatabaseOpened();

// The number of fork() calls between the first process of this program
// and this one, plus one: it changes in every child made after
// WatchForks. One relaxed atomic load, no system call.
inline std::atomic<uint64_t> fork_generation_counter{1};
inline uint64_t ForkGeneration() {
  return fork_generation_counter.load(std::memory_order_relaxed);
}

}  // namespace corvane::internal

#endif  // CORVANE_UTIL_FORK_WATCH_H_
