// Copyright (c) corvane developers.
//
// How key commands reach the store: reads, and writes run as if alone
// (see RunWrite in server/command.h).

#include <string>
#include <vector>

#include "server/command.h"

namespace corvane::server {

bool ReadKey(CommandCall& call, std::string_view key, std::string* value,
             bool* found) {
  rocksdb::Status s = call.txn != nullptr
                          ? call.txn->Get(key, value)
                          : call.server.store->Get(key, value);
  *found = s.ok();
  if (s.ok() || s.IsNotFound()) return true;
  ReplyStatusError(call.reply, s);
  return false;
}

void RunWrite(CommandCall& call, const std::vector<std::string_view>& keys,
              const WriteBody& body) {
  if (call.txn != nullptr) {
    body(call);
    return;
  }
  KeyLocks::Held held = call.server.key_locks.Lock(keys);
  KeyTransaction txn(call.server.store);
  std::string replied;
  ReplyWriter reply(&replied, call.reply.protocol());
  reply.set_status_codes(call.reply.status_codes());
  CommandCall inner{call.args, call.session, call.server, reply, &txn};
  body(inner);
  rocksdb::Status s = txn.Commit();
  if (s.ok()) {
    call.reply.Raw(replied);
  } else {
    ReplyStatusError(call.reply, s);
  }
}

}  // namespace corvane::server
