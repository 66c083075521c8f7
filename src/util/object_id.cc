// Copyright (c) corvane developers.

#include "util/object_id.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <thread>

#include "util/coding.h"
#include "util/fork_watch.h"

namespace corvane::internal {

namespace {

uint64_t FreshSeed() {
  std::random_device source;
  const uint64_t r1 = source();
  const uint64_t r2 = source();
  const uint64_t thread_hash =
      std::hash<std::thread::id>{}(std::this_thread::get_id());
  return ((r1 << 32) | (r2 & 0xffffffffu)) ^ thread_hash;
}

std::mt19937_64& ThreadGenerator() {
  // A child inherits its parent's generator states, and ids drawn from
  // them would repeat the parent's and every sibling's: a changed fork
  // generation makes each thread reseed.
  WatchForks();
  thread_local std::mt19937_64 generator;
  thread_local uint64_t seeded_generation = 0;
  const uint64_t generation = ForkGeneration();
  if (seeded_generation != generation) {
    generator.seed(FreshSeed());
    seeded_generation = generation;
  }
  return generator;
}

}  // namespace

std::string RandomObjectId128() {
  std::mt19937_64& generator = ThreadGenerator();
  const uint64_t a = generator();
  const uint64_t b = generator();
  std::string id;
  id.reserve(kObjectIdBytes);
  PutFixed64LE(&id, a);
  PutFixed64LE(&id, b);
  return id;
}

std::string NewObjectId128() {
  // The time part of the thread's previous id: a clock that stands still
  // or goes back must not make a later id sort first.
  thread_local uint64_t previous_time = 0;
  const uint64_t now = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count());
  const uint64_t time = std::max(now, previous_time + 1);
  previous_time = time;
  std::string id;
  id.reserve(kObjectIdBytes);
  PutFixed64BE(&id, time);
  id.append(RandomObjectId128(), 0, kObjectIdBytes - sizeof(time));
  return id;
}

}  // namespace corvane::internal
