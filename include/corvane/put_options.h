// Copyright (c) corvane developers.
//
// PutOptions: what Store::Put and Store::PutMany do to the expiry of the
// keys they write. A key with an expiry reads as missing from that time
// on, and is removed (releasing its object) by the next write of the key,
// by Store::RemoveExpiredKeys or by Store::Sweep. The expiry belongs to
// the key, not to its object: keys that share an object expire each at
// its own time. It is independent of Options::default_ttl_seconds, which
// applies to objects by their age.
//
// By default a put leaves its key without an expiry, clearing the one it
// had (as Redis's SET does). Set at most one field; a put given more
// returns InvalidArgument "PutOptions: set at most one of ttl_us,
// expires_at_us and keep_ttl" and writes nothing.

#ifndef CORVANE_PUT_OPTIONS_H_
#define CORVANE_PUT_OPTIONS_H_

#include <cstdint>

namespace corvane {

struct PutOptions {
  // The key expires this many microseconds after the call began, on the
  // store's wall clock (Store::GetWallClockMicros); a sum beyond 64 bits
  // is the largest time. 0: not used.
  uint64_t ttl_us = 0;
  // The key expires at this wall-clock time, in microseconds since the
  // Unix epoch; a time not after now makes the key read as missing at
  // once. 0: not used.
  uint64_t expires_at_us = 0;
  // The key keeps the expiry it has (Redis's KEEPTTL): none for a key
  // that is new, has none, or whose expiry has passed.
  bool keep_ttl = false;
};

}  // namespace corvane

#endif  // CORVANE_PUT_OPTIONS_H_
