// Copyright (c) corvane developers.
//
// The removal of one key in a write transaction: Delete's attempt, which
// the removal of expired keys (Store::RemoveExpiredKeys) shares.

#ifndef CORVANE_STORE_KEY_REMOVAL_H_
#define CORVANE_STORE_KEY_REMOVAL_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "observability/operation.h"
#include "store/attempt.h"
#include "store/context.h"
#include "store/store_transaction.h"

namespace corvane::internal {

// Which keys a removal takes.
enum class KeyRemovalRule {
  kAny,      // Delete: any key; one whose expiry has passed is reported
             // missing once removed
  kExpired,  // only a key whose expiry has passed (else nothing is staged)
};

// What a key removal keeps between its attempts, and what its last
// attempt did.
struct KeyRemovalState {
  std::string object_id;
  std::string content_hash;
  bool removed_object = false;  // the key's object goes with it
};

// Stages in `txn` the removal of `key` with its expiry, and the release of
// its object (removed when that was its last key and gc is on), in the
// store's lock order: the key, then (with gc) the object's content-hash
// entry, then its count. Ends the attempt with NotFound for a missing key,
// with OK and nothing staged for a key `rule` does not take; retried at
// the lock that failed. Counts its writes and reports a removed object in
// `op`; the freed bytes go to *change.
AttemptResult StageKeyRemoval(const StoreContext& ctx, StoreTransaction* txn,
                              std::string_view key, KeyRemovalRule rule,
                              Operation* op, ByteChange* change,
                              KeyRemovalState* state);

// Removes the keys whose expiry has passed (Store::RemoveExpiredKeys):
// *keys and *objects receive how many keys, and objects with them, were
// removed, and *removed (when not null) the keys. Returns the first hard
// error.
rocksdb::Status RemoveExpiredKeysOf(StoreContext& ctx, uint64_t* keys,
                                    uint64_t* objects,
                                    std::vector<std::string>* removed);

}  // namespace corvane::internal

#endif  // CORVANE_STORE_KEY_REMOVAL_H_
