// Copyright (c) corvane developers.
//
// Commands that write keys: SET (with NX, XX and GET), SETNX, MSET, DEL,
// UNLINK, GETDEL, INCR, DECR, INCRBY, DECRBY and FLUSHDB. Each reads and writes its keys
// as if alone (RunWrite: under their KeyLocks, one store commit), so
// concurrent INCRs from many clients never lose an update.

#include <strings.h>

#include <charconv>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/command.h"

namespace corvane::server {
namespace {

constexpr const char* kNotAnInteger =
    "ERR value is not an integer or out of range";

bool Is(const std::string& arg, const char* word) {
  return strcasecmp(arg.c_str(), word) == 0;
}

void ReplyWrite(ReplyWriter& reply, const rocksdb::Status& s) {
  if (s.ok()) {
    reply.Simple("OK");
  } else {
    ReplyStatusError(reply, s);
  }
}

// SET's options past the value.
struct SetOptions {
  bool only_if_absent = false;   // NX
  bool only_if_present = false;  // XX
  bool get = false;              // GET: reply the value before
};

// Parses SET's options. False with an error replied.
bool ParseSetOptions(CommandCall& call, SetOptions* options) {
  const auto& args = call.args;
  for (size_t i = 3; i < args.size(); ++i) {
    if (Is(args[i], "NX") && !options->only_if_present) {
      options->only_if_absent = true;
    } else if (Is(args[i], "XX") && !options->only_if_absent) {
      options->only_if_present = true;
    } else if (Is(args[i], "GET")) {
      options->get = true;
    } else if (Is(args[i], "EX") || Is(args[i], "PX") ||
               Is(args[i], "EXAT") || Is(args[i], "PXAT") ||
               Is(args[i], "KEEPTTL")) {
      call.reply.Error(
          "ERR SET " + args[i] + " is not supported: values live as long as "
          "the store's time to live (corvane serve --ttl)");
      return false;
    } else {
      call.reply.Error("ERR syntax error");
      return false;
    }
  }
  return true;
}

void Set(CommandCall& call) {
  SetOptions options;
  if (!ParseSetOptions(call, &options)) return;
  const std::string& key = call.args[1];
  const std::string& value = call.args[2];
  if (call.args.size() == 3 && call.txn == nullptr) {
    // A plain SET reads nothing: the store's Put, under the key's lock.
    KeyLocks::Held held = call.server.key_locks.Lock({key});
    ReplyWrite(call.reply, call.server.store->Put(key, value));
    return;
  }
  RunWrite(call, {key}, [&](CommandCall& inner) {
    std::string before;
    bool found = false;
    if (!ReadKey(inner, key, &before, &found)) return;
    const bool applies = !(options.only_if_absent && found) &&
                         !(options.only_if_present && !found);
    if (applies) inner.txn->Put(key, value);
    if (options.get) {
      if (found) {
        inner.reply.Bulk(before);
      } else {
        inner.reply.Null();
      }
    } else if (applies) {
      inner.reply.Simple("OK");
    } else {
      inner.reply.Null();
    }
  });
}

void SetNx(CommandCall& call) {
  RunWrite(call, {call.args[1]}, [&](CommandCall& inner) {
    std::string before;
    bool found = false;
    if (!ReadKey(inner, inner.args[1], &before, &found)) return;
    if (!found) inner.txn->Put(inner.args[1], inner.args[2]);
    inner.reply.Integer(found ? 0 : 1);
  });
}

void MSet(CommandCall& call) {
  if (call.args.size() % 2 != 1) {
    call.reply.Error("ERR wrong number of arguments for 'mset' command");
    return;
  }
  std::vector<std::string_view> keys;
  for (size_t i = 1; i < call.args.size(); i += 2) keys.push_back(call.args[i]);
  RunWrite(call, keys, [&](CommandCall& inner) {
    for (size_t i = 1; i + 1 < inner.args.size(); i += 2) {
      inner.txn->Put(inner.args[i], inner.args[i + 1]);
    }
    inner.reply.Simple("OK");
  });
}

// The keys args[1..].
std::vector<std::string_view> KeysFromFirst(const std::vector<std::string>& args) {
  return std::vector<std::string_view>(args.begin() + 1, args.end());
}

void Del(CommandCall& call) {
  RunWrite(call, KeysFromFirst(call.args), [&](CommandCall& inner) {
    // A key given twice counts once. Absent keys are deleted too: one
    // whose object expired still has its mapping.
    std::set<std::string_view> keys(inner.args.begin() + 1, inner.args.end());
    int64_t removed = 0;
    std::string value;
    for (std::string_view key : keys) {
      bool found = false;
      if (!ReadKey(inner, key, &value, &found)) return;
      removed += found ? 1 : 0;
    }
    for (std::string_view key : keys) inner.txn->Delete(key);
    inner.reply.Integer(removed);
  });
}

void GetDel(CommandCall& call) {
  RunWrite(call, {call.args[1]}, [&](CommandCall& inner) {
    std::string value;
    bool found = false;
    if (!ReadKey(inner, inner.args[1], &value, &found)) return;
    if (!found) {
      inner.reply.Null();
      return;
    }
    inner.txn->Delete(inner.args[1]);
    inner.reply.Bulk(value);
  });
}

// Parses `text` as Redis parses an integer value: optional '-', decimal
// digits without a leading zero (but "0"), within 64 bits; no sign '+',
// no spaces.
bool ParseInteger(std::string_view text, int64_t* out) {
  if (text.empty() || text.size() > 20) return false;
  const size_t digits = text[0] == '-' ? 1 : 0;
  if (digits == text.size()) return false;
  if (text[digits] == '0' && (text.size() > digits + 1 || digits == 1)) {
    return false;
  }
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, *out);
  return ec == std::errc() && ptr == end;
}

// Adds `delta` to the integer stored at args[1] (0 when absent) and
// replies the sum.
void AddToInteger(CommandCall& call, int64_t delta) {
  RunWrite(call, {call.args[1]}, [&](CommandCall& inner) {
    std::string value;
    bool found = false;
    if (!ReadKey(inner, inner.args[1], &value, &found)) return;
    int64_t number = 0;
    if (found && !ParseInteger(value, &number)) {
      inner.reply.Error(kNotAnInteger);
      return;
    }
    int64_t sum = 0;
    if (__builtin_add_overflow(number, delta, &sum)) {
      inner.reply.Error("ERR increment or decrement would overflow");
      return;
    }
    inner.txn->Put(inner.args[1], std::to_string(sum));
    inner.reply.Integer(sum);
  });
}

void Incr(CommandCall& call) { AddToInteger(call, 1); }
void Decr(CommandCall& call) { AddToInteger(call, -1); }

void IncrBy(CommandCall& call) {
  int64_t delta = 0;
  if (!ParseInteger(call.args[2], &delta)) {
    call.reply.Error(kNotAnInteger);
    return;
  }
  AddToInteger(call, delta);
}

void DecrBy(CommandCall& call) {
  int64_t delta = 0;
  if (!ParseInteger(call.args[2], &delta)) {
    call.reply.Error(kNotAnInteger);
    return;
  }
  if (delta == std::numeric_limits<int64_t>::min()) {
    call.reply.Error("ERR decrement would overflow");
    return;
  }
  AddToInteger(call, -delta);
}

// Deletes every key, a page at a time, while no other command writes.
// Refused unless the server was started with --enable-flushdb.
void FlushDb(CommandCall& call) {
  if (!call.server.config->enable_flushdb) {
    call.reply.Error(
        "ERR FLUSHDB is disabled: it deletes every key; start the server "
        "with --enable-flushdb to allow it");
    return;
  }
  if (call.args.size() > 2 ||
      (call.args.size() == 2 && !Is(call.args[1], "SYNC") &&
       !Is(call.args[1], "ASYNC"))) {
    call.reply.Error("ERR syntax error");
    return;
  }
  constexpr uint64_t kPageKeys = 1000;
  KeyLocks::Held held = call.server.key_locks.LockAll();
  std::vector<std::string> page;
  do {
    rocksdb::Status s = call.server.store->ListKeys(&page, kPageKeys, "");
    for (size_t i = 0; i < page.size() && s.ok(); ++i) {
      s = call.server.store->Delete(page[i]);
      if (s.IsNotFound()) s = rocksdb::Status::OK();
    }
    if (!s.ok()) {
      ReplyStatusError(call.reply, s);
      return;
    }
  } while (page.size() == kPageKeys);
  call.reply.Simple("OK");
}

}  // namespace

void SetGroup(GroupCall& call) {
  std::vector<std::pair<std::string_view, std::string_view>> items;
  std::vector<std::string_view> keys;
  items.reserve(call.requests.size());
  keys.reserve(call.requests.size());
  for (const std::vector<std::string>* args : call.requests) {
    items.emplace_back((*args)[1], (*args)[2]);
    keys.push_back((*args)[1]);
  }
  {
    KeyLocks::Held held = call.server.key_locks.Lock(keys);
    if (call.server.store->PutMany(items).ok()) {
      for (size_t i = 0; i < items.size(); ++i) call.reply.Simple("OK");
      return;
    }
  }
  // PutMany changed nothing: each SET alone, with its own outcome.
  for (const std::vector<std::string>* args : call.requests) {
    CommandCall one{*args, call.session, call.server, call.reply};
    Set(one);
  }
}

const std::vector<CommandSpec>& WriteCommands() {
  static const std::vector<CommandSpec> commands = {
      {"SET", -3, Set, false, "write denyoom keys"},
      {"SETNX", 3, SetNx, false, "write denyoom fast keys"},
      {"MSET", -3, MSet, false, "write denyoom keys"},
      {"DEL", -2, Del, false, "write keys"},
      {"UNLINK", -2, Del, false, "write fast keys"},
      {"GETDEL", 2, GetDel, false, "write fast keys"},
      {"INCR", 2, Incr, false, "write denyoom fast keys"},
      {"DECR", 2, Decr, false, "write denyoom fast keys"},
      {"INCRBY", 3, IncrBy, false, "write denyoom fast keys"},
      {"DECRBY", 3, DecrBy, false, "write denyoom fast keys"},
      {"FLUSHDB", -1, FlushDb, false, "write"},
  };
  return commands;
}

}  // namespace corvane::server
