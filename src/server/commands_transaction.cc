// Copyright (c) corvane developers.
//
// MULTI, EXEC, DISCARD, WATCH and UNWATCH. Between MULTI and EXEC the
// commands a transaction may hold are queued; EXEC locks every key (no
// other command writes meanwhile), runs them in order through one
// KeyTransaction, each seeing what those before it wrote, and commits
// their writes (see KeyTransaction::Commit); EXEC answers the store's
// error instead of the replies when that fails. A command
// refused while queuing (unknown, wrong arguments, or one a transaction
// cannot hold) makes EXEC run nothing, as in Redis.
//
// WATCH notes the SHA-256 of each watched key's value (or its absence);
// EXEC runs nothing and answers a null array when any watched key's value
// is no longer the one watched. A write that leaves the same value does
// not count as a change.

#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "server/command.h"
#include "server/command_table.h"
#include "util/sha256.h"

namespace corvane::server {
namespace {

// Bounds of one transaction's queue: past them, EXEC runs nothing.
constexpr size_t kMaxQueuedCommands = 100000;
constexpr size_t kMaxQueuedBytes = size_t{256} << 20;
// The most keys one connection watches at once.
constexpr size_t kMaxWatchedKeys = 100000;

// Commands a transaction may hold: those whose reads and writes go through
// the transaction, and those that touch no key.
bool Queueable(const CommandSpec& spec) {
  static const std::unordered_set<std::string> names = {
      "GET",  "MGET",   "EXISTS", "TYPE", "STRLEN", "SET",     "SETNX",
      "MSET", "DEL",    "UNLINK", "GETDEL", "INCR", "DECR",    "INCRBY",
      "DECRBY", "PING", "ECHO",   "UNWATCH"};
  return names.count(spec.name) != 0;
}

void EndTransaction(Session& session) {
  session.in_multi = false;
  session.multi_refused = false;
  session.queued.clear();
  session.queued_bytes = 0;
  session.watched.clear();
}

// The SHA-256 of the value `key` holds, nullopt when it is absent; false
// with the store's failure replied.
bool ValueDigest(CommandCall& call, const std::string& key,
                 std::optional<std::string>* digest) {
  std::string value;
  bool found = false;
  if (!ReadKey(call, key, &value, &found)) return false;
  digest->reset();
  if (!found) return true;
  unsigned char bytes[32];
  if (!internal::Sha256(value, bytes)) {
    call.reply.Error("ERR could not digest a watched value");
    return false;
  }
  digest->emplace(reinterpret_cast<const char*>(bytes), sizeof(bytes));
  return true;
}

void Multi(CommandCall& call) {
  if (call.session.in_multi) {
    call.reply.Error("ERR MULTI calls can not be nested");
    return;
  }
  call.session.in_multi = true;
  call.reply.Simple("OK");
}

void Discard(CommandCall& call) {
  if (!call.session.in_multi) {
    call.reply.Error("ERR DISCARD without MULTI");
    return;
  }
  EndTransaction(call.session);
  call.reply.Simple("OK");
}

// Whether every watched key still holds the value it held when watched.
// False with an error replied on a failed read.
bool WatchedUnchanged(CommandCall& call, bool* unchanged) {
  *unchanged = true;
  for (const auto& [key, watched] : call.session.watched) {
    std::optional<std::string> now;
    if (!ValueDigest(call, key, &now)) return false;
    if (now != watched) *unchanged = false;
  }
  return true;
}

void Exec(CommandCall& call) {
  Session& session = call.session;
  if (!session.in_multi) {
    call.reply.Error("ERR EXEC without MULTI");
    return;
  }
  if (session.multi_refused) {
    EndTransaction(session);
    call.reply.Error(
        "EXECABORT Transaction discarded because of previous errors.");
    return;
  }
  KeyLocks::Held held = call.server.key_locks.LockAll();
  bool unchanged = true;
  if (!WatchedUnchanged(call, &unchanged)) {
    EndTransaction(session);
    return;
  }
  std::vector<std::vector<std::string>> queued = std::move(session.queued);
  EndTransaction(session);
  if (!unchanged) {
    call.reply.NullArray();
    return;
  }
  KeyTransaction txn(call.server.store);
  std::string replies;
  ReplyWriter writer(&replies, call.reply.protocol());
  writer.set_status_codes(call.reply.status_codes());
  for (const std::vector<std::string>& args : queued) {
    CommandCall one{args, session, call.server, writer, &txn};
    FindCommand(args[0])->handler(one);
  }
  rocksdb::Status s = txn.Commit();
  if (!s.ok()) {
    call.reply.Error("EXECABORT Transaction failed: " + s.ToString());
    return;
  }
  call.reply.ArrayHeader(queued.size());
  call.reply.Raw(replies);
}

void Watch(CommandCall& call) {
  if (call.session.in_multi) {
    call.reply.Error("ERR WATCH inside MULTI is not allowed");
    return;
  }
  if (call.session.watched.size() + call.args.size() - 1 > kMaxWatchedKeys) {
    call.reply.Error("ERR too many watched keys: at most " +
                     std::to_string(kMaxWatchedKeys));
    return;
  }
  for (size_t i = 1; i < call.args.size(); ++i) {
    const std::string& key = call.args[i];
    if (call.session.watched.count(key) != 0) continue;
    std::optional<std::string> digest;
    if (!ValueDigest(call, key, &digest)) return;
    call.session.watched.emplace(key, std::move(digest));
  }
  call.reply.Simple("OK");
}

void Unwatch(CommandCall& call) {
  call.session.watched.clear();
  call.reply.Simple("OK");
}

size_t ArgumentBytes(const std::vector<std::string>& args) {
  size_t bytes = 0;
  for (const std::string& arg : args) bytes += arg.size();
  return bytes;
}

}  // namespace

void QueueCommand(CommandCall& call) {
  Session& session = call.session;
  const CommandSpec* spec = FindCommand(call.args[0]);
  const size_t bytes = ArgumentBytes(call.args);
  if (!Queueable(*spec)) {
    session.multi_refused = true;
    call.reply.Error("ERR " + std::string(spec->name) +
                     " cannot run inside MULTI on corvane");
    return;
  }
  if (session.queued.size() >= kMaxQueuedCommands ||
      session.queued_bytes + bytes > kMaxQueuedBytes) {
    session.multi_refused = true;
    call.reply.Error("ERR transaction too large: at most " +
                     std::to_string(kMaxQueuedCommands) + " commands and " +
                     std::to_string(kMaxQueuedBytes >> 20) + " MiB");
    return;
  }
  session.queued.push_back(call.args);
  session.queued_bytes += bytes;
  call.reply.Simple("QUEUED");
}

const std::vector<CommandSpec>& TransactionCommands() {
  static const std::vector<CommandSpec> commands = {
      {"MULTI", 1, Multi, false, "noscript loading stale fast"},
      {"EXEC", 1, Exec, false, "noscript loading stale"},
      {"DISCARD", 1, Discard, false, "noscript loading stale fast"},
      {"WATCH", -2, Watch, false, "noscript loading stale fast keys"},
      {"UNWATCH", 1, Unwatch, false, "noscript loading stale fast"},
  };
  return commands;
}

}  // namespace corvane::server
