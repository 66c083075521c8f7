// Copyright (c) corvane developers.

#include "internal/object_id.h"

#include <functional>
#include <random>
#include <thread>

#include "internal/coding.h"

namespace corvane::internal {

namespace {

// Each thread seeds its own generator once, on first use, and keeps it until the thread exits, so
// drawing an id needs no lock.
std::mt19937_64& ThreadGenerator() {
  thread_local std::mt19937_64 generator([] {
    std::random_device source;
    const uint64_t r1 = source();
    const uint64_t r2 = source();
    const uint64_t thread_hash =
        std::hash<std::thread::id>{}(std::this_thread::get_id());
    // r1 fills the high 32 bits of the seed and r2 the low 32.
    return ((r1 << 32) | (r2 & 0xffffffffu)) ^ thread_hash;
  }());
  return generator;
}

}  // namespace

std::string RandomObjectId128() {
  std::mt19937_64& generator = ThreadGenerator();
  const uint64_t a = generator();
  const uint64_t b = generator();
  std::string id;
  id.reserve(kObjectIdBytes);
  // Two 8-byte draws make a 16-byte binary id, which may contain zero bytes.
  PutFixed64LE(&id, a);
  PutFixed64LE(&id, b);
  return id;
}

}  // namespace corvane::internal
