// Copyright (c) corvane developers.

#ifndef CORVANE_UTIL_OBJECT_ID_H_
#define CORVANE_UTIL_OBJECT_ID_H_

#include <cstddef>
#include <string>

namespace corvane::internal {

constexpr size_t kObjectIdBytes = 16;

// Returns 16 random bytes naming a new object: two outputs of the calling
// thread's own MT19937-64, least significant byte first, seeded from the
// OS random source mixed with the thread id. Needs no lock.
std::string RandomObjectId128();

}  // namespace corvane::internal

#endif  // CORVANE_UTIL_OBJECT_ID_H_
