// Copyright (c) corvane developers.
//
// Key commands: GET, SET, GETDEL, DEL, EXISTS, MGET, MSET, SCAN, TYPE,
// STRLEN and DBSIZE. Every value is a string; a key that is missing, whose
// object expired or was removed by maintenance reads as absent.

#include <strings.h>

#include <algorithm>
#include <charconv>
#include <string_view>
#include <utility>

#include "server/command.h"
#include "server/scan_cursor.h"

namespace corvane::server {
namespace {

// SCAN's COUNT is a hint: a larger one is cut to this many keys a page.
constexpr uint64_t kMaxScanCount = 10000;
// The most bytes of values one MGET may return: a request of many keys
// must not make the server hold all of their values at once.
constexpr size_t kMaxMGetReplyBytes = size_t{512} << 20;
constexpr uint64_t kDefaultScanCount = 10;

bool Is(const std::string& arg, const char* word) {
  return strcasecmp(arg.c_str(), word) == 0;
}

// Reads `key`: OK with *value, NotFound (absent) with *found false, or
// another failure already replied as an error (returns false).
bool ReadKey(CommandCall& call, const std::string& key, std::string* value,
             bool* found) {
  rocksdb::Status s = call.server.store->Get(key, value);
  *found = s.ok();
  if (s.ok() || s.IsNotFound()) return true;
  ReplyStatusError(call.reply, s);
  return false;
}

void Get(CommandCall& call) {
  std::string value;
  bool found = false;
  if (!ReadKey(call, call.args[1], &value, &found)) return;
  if (found) {
    call.reply.Bulk(value);
  } else {
    call.reply.Null();
  }
}

void Set(CommandCall& call) {
  if (call.args.size() > 3) {
    call.reply.Error(
        "ERR SET options are not supported: values live as long as the "
        "store's time to live (corvane serve --ttl), and SET always "
        "overwrites; got '" + call.args[3].substr(0, 64) + "'");
    return;
  }
  rocksdb::Status s = call.server.store->Put(call.args[1], call.args[2]);
  if (s.ok()) {
    call.reply.Simple("OK");
  } else {
    ReplyStatusError(call.reply, s);
  }
}

}  // namespace

void SetGroup(GroupCall& call) {
  std::vector<std::pair<std::string_view, std::string_view>> items;
  items.reserve(call.requests.size());
  for (const std::vector<std::string>* args : call.requests) {
    items.emplace_back((*args)[1], (*args)[2]);
  }
  if (call.server.store->PutMany(items).ok()) {
    for (size_t i = 0; i < items.size(); ++i) call.reply.Simple("OK");
    return;
  }
  // PutMany changed nothing: each SET alone, with its own outcome.
  for (const std::vector<std::string>* args : call.requests) {
    CommandCall one{*args, call.session, call.server, call.reply};
    Set(one);
  }
}

void GetGroup(GroupCall& call) {
  // Kept by each worker thread from one group to the next, so that values
  // are read into strings allocated already; a string grown past
  // kMaxKeptValueBytes is let go after its group.
  constexpr size_t kMaxKeptValueBytes = 64u << 10;
  thread_local std::vector<std::string_view> keys;
  thread_local std::vector<std::string> values;
  thread_local std::vector<rocksdb::Status> statuses;
  keys.clear();
  for (const std::vector<std::string>* args : call.requests) {
    keys.push_back((*args)[1]);
  }
  rocksdb::Status s = call.server.store->GetMany(keys, &values, &statuses);
  for (size_t i = 0; i < keys.size(); ++i) {
    const rocksdb::Status& one = s.ok() ? statuses[i] : s;
    if (one.ok()) {
      call.reply.Bulk(values[i]);
    } else if (one.IsNotFound()) {
      call.reply.Null();
    } else {
      ReplyStatusError(call.reply, one);
    }
  }
  for (std::string& value : values) {
    if (value.capacity() > kMaxKeptValueBytes) std::string().swap(value);
  }
}

namespace {

void GetDel(CommandCall& call) {
  std::string value;
  bool found = false;
  if (!ReadKey(call, call.args[1], &value, &found)) return;
  if (!found) {
    call.reply.Null();
    return;
  }
  rocksdb::Status s = call.server.store->Delete(call.args[1]);
  // NotFound: another client removed the key meanwhile; the value read
  // was still the key's last.
  if (s.ok() || s.IsNotFound()) {
    call.reply.Bulk(value);
  } else {
    ReplyStatusError(call.reply, s);
  }
}

void Del(CommandCall& call) {
  int64_t removed = 0;
  for (size_t i = 1; i < call.args.size(); ++i) {
    rocksdb::Status s = call.server.store->Delete(call.args[i]);
    if (s.ok()) {
      ++removed;
    } else if (!s.IsNotFound()) {
      ReplyStatusError(call.reply, s);
      return;
    }
  }
  call.reply.Integer(removed);
}

// Reads the keys args[1..] one at a time, so that memory holds one value
// beside what `visit` keeps (values may be as large as the store holds: a
// batched read of many keys could hold many such values at once), and
// calls `visit(found, value)` for each key in order until it returns false.
// Returns false, with an error replied, on a failure other than NotFound;
// the caller has then written nothing else.
template <typename Visit>
bool ReadEach(CommandCall& call, Visit visit) {
  std::string value;
  for (size_t i = 1; i < call.args.size(); ++i) {
    bool found = false;
    value.clear();
    if (!ReadKey(call, call.args[i], &value, &found)) return false;
    if (!visit(found, value)) return false;
  }
  return true;
}

void Exists(CommandCall& call) {
  int64_t found = 0;
  const bool read = ReadEach(call, [&](bool ok, const std::string&) {
    found += ok ? 1 : 0;
    return true;
  });
  if (read) call.reply.Integer(found);
}

// MGET builds its reply aside first: it can still become an error when
// the values would exceed kMaxMGetReplyBytes.
void MGet(CommandCall& call) {
  std::string body;
  ReplyWriter values(&body, call.reply.protocol());
  const bool read = ReadEach(call, [&](bool ok, const std::string& value) {
    if (body.size() + value.size() > kMaxMGetReplyBytes) {
      call.reply.Error("ERR MGET reply would exceed " +
                       std::to_string(kMaxMGetReplyBytes >> 20) +
                       " MiB: ask for fewer keys at a time");
      return false;
    }
    if (ok) {
      values.Bulk(value);
    } else {
      values.Null();
    }
    return true;
  });
  if (!read) return;
  call.reply.ArrayHeader(call.args.size() - 1);
  call.reply.Raw(body);
}

void MSet(CommandCall& call) {
  if (call.args.size() % 2 != 1) {
    call.reply.Error("ERR wrong number of arguments for 'mset' command");
    return;
  }
  std::vector<std::pair<std::string_view, std::string_view>> items;
  items.reserve(call.args.size() / 2);
  for (size_t i = 1; i + 1 < call.args.size(); i += 2) {
    items.emplace_back(call.args[i], call.args[i + 1]);
  }
  rocksdb::Status s = call.server.store->PutMany(items);
  if (s.ok()) {
    call.reply.Simple("OK");
  } else {
    ReplyStatusError(call.reply, s);
  }
}

void Type(CommandCall& call) {
  std::string value;
  bool found = false;
  if (!ReadKey(call, call.args[1], &value, &found)) return;
  call.reply.Simple(found ? "string" : "none");
}

void StrLen(CommandCall& call) {
  std::string value;
  bool found = false;
  if (!ReadKey(call, call.args[1], &value, &found)) return;
  call.reply.Integer(found ? static_cast<int64_t>(value.size()) : 0);
}

void DbSize(CommandCall& call) {
  uint64_t count = 0;
  rocksdb::Status s = call.server.store->CountKeys(&count);
  if (s.ok()) {
    call.reply.Integer(static_cast<int64_t>(count));
  } else {
    ReplyStatusError(call.reply, s);
  }
}

// The prefix of a MATCH pattern "prefix*", or false when the pattern is
// anything else (SCAN walks keys in order and can only cut at a prefix).
bool PatternPrefix(std::string_view pattern, std::string_view* prefix) {
  if (pattern.empty() || pattern.back() != '*') return false;
  pattern.remove_suffix(1);
  if (pattern.find_first_of("*?[\\") != std::string_view::npos) return false;
  *prefix = pattern;
  return true;
}

void Scan(CommandCall& call) {
  const auto& args = call.args;
  std::string after;
  if (!DecodeScanCursor(args[1], &after)) {
    call.reply.Error("ERR invalid cursor");
    return;
  }
  std::string_view prefix;
  uint64_t count = kDefaultScanCount;
  bool strings = true;
  for (size_t i = 2; i < args.size(); i += 2) {
    if (i + 1 >= args.size()) {
      call.reply.Error("ERR syntax error");
      return;
    }
    const std::string& value = args[i + 1];
    if (Is(args[i], "MATCH")) {
      if (!PatternPrefix(value, &prefix)) {
        call.reply.Error(
            "ERR SCAN MATCH takes only a prefix followed by '*' (such as "
            "'user:*'), or '*'");
        return;
      }
    } else if (Is(args[i], "COUNT")) {
      const char* end = value.data() + value.size();
      auto [ptr, ec] = std::from_chars(value.data(), end, count);
      if (ec != std::errc() || ptr != end) {
        call.reply.Error("ERR value is not an integer or out of range");
        return;
      }
      if (count < 1) {
        call.reply.Error("ERR syntax error");
        return;
      }
      count = std::min(count, kMaxScanCount);
    } else if (Is(args[i], "TYPE")) {
      strings = Is(value, "string");
    } else {
      call.reply.Error("ERR syntax error");
      return;
    }
  }
  std::vector<std::string> keys;
  if (strings) {
    rocksdb::Status s =
        call.server.store->ListKeysAfter(&keys, count, prefix, after);
    if (!s.ok()) {
      ReplyStatusError(call.reply, s);
      return;
    }
  }
  // A full page may have more behind it; a short page is the last.
  call.reply.ArrayHeader(2);
  call.reply.Bulk(keys.size() == count ? EncodeScanCursor(keys.back()) : "0");
  call.reply.ArrayHeader(keys.size());
  for (const std::string& key : keys) call.reply.Bulk(key);
}

}  // namespace

const std::vector<CommandSpec>& KeyCommands() {
  static const std::vector<CommandSpec> commands = {
      {"GET", 2, Get, false, "readonly fast keys"},
      {"SET", -3, Set, false, "write denyoom keys"},
      {"GETDEL", 2, GetDel, false, "write fast keys"},
      {"DEL", -2, Del, false, "write keys"},
      {"EXISTS", -2, Exists, false, "readonly fast keys"},
      {"MGET", -2, MGet, false, "readonly fast keys"},
      {"MSET", -3, MSet, false, "write denyoom keys"},
      {"TYPE", 2, Type, false, "readonly fast keys"},
      {"STRLEN", 2, StrLen, false, "readonly fast keys"},
      {"DBSIZE", 1, DbSize, false, "readonly"},
      {"SCAN", -2, Scan, false, "readonly"},
  };
  return commands;
}

}  // namespace corvane::server
