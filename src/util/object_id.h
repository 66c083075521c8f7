// Copyright (c) corvane developers.

#ifndef CORVANE_UTIL_OBJECT_ID_H_
#define CORVANE_UTIL_OBJECT_ID_H_

#include <cstddef>
#include <string>

namespace corvane::internal {

constexpr size_t kObjectIdBytes = 16;

// Returns 16 random bytes: two outputs of the calling thread's own
// MT19937-64, least significant byte first, seeded from the OS random
// source mixed with the thread id (and reseeded in a forked child). Needs
// no lock.
std::string RandomObjectId128();

// Returns 16 bytes naming a new object: a time part of 8 bytes, most
// significant byte first, then the first 8 bytes of a RandomObjectId128.
// The time part is the wall clock in microseconds since the Unix epoch,
// raised to one past the calling thread's previous id when the clock has
// not moved on since (or went back), so the ids one thread draws increase
// bytewise. The random part keeps apart the ids that
// different threads and processes draw with the same time part.
//
// Why ordered: the id is the key of the value, count and metadata
// records, and RocksDB inserts a key that sorts after the previous one of
// its memtable without searching the memtable's skip list, where a random
// key searches it from the top, missing the CPU caches at most levels.
// Readers never look inside an id; stores written with random ids (the
// scheme of earlier builds) read and grow the same.
//
// Needs no lock.
std::string NewObjectId128();

}  // namespace corvane::internal

#endif  // CORVANE_UTIL_OBJECT_ID_H_
