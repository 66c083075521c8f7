// Copyright (c) corvane developers.
//
// Commands that read keys: GET, EXISTS, MGET, SCAN, KEYS, TYPE, STRLEN
// and DBSIZE. Every value is a string; a key that is missing, whose
// object expired or was removed by maintenance reads as absent.

#include <strings.h>

#include <algorithm>
#include <charconv>
#include <string_view>
#include <utility>

#include "server/command.h"
#include "server/glob.h"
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

}  // namespace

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

// Parses SCAN's cursor: an unsigned 64-bit decimal, as Redis takes it.
bool ParseCursor(const std::string& text, uint64_t* cursor) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, *cursor);
  return ec == std::errc() && ptr == end && !text.empty();
}

// SCAN's options past the cursor. False with an error replied.
struct ScanOptions {
  std::string_view pattern = "*";
  uint64_t count = kDefaultScanCount;
  bool strings = true;  // TYPE names the one type stored: string
};

bool ParseScanOptions(CommandCall& call, ScanOptions* options) {
  const auto& args = call.args;
  for (size_t i = 2; i < args.size(); i += 2) {
    if (i + 1 >= args.size()) {
      call.reply.Error("ERR syntax error");
      return false;
    }
    const std::string& value = args[i + 1];
    if (Is(args[i], "MATCH")) {
      options->pattern = value;
    } else if (Is(args[i], "COUNT")) {
      const char* end = value.data() + value.size();
      auto [ptr, ec] = std::from_chars(value.data(), end, options->count);
      if (ec != std::errc() || ptr != end) {
        call.reply.Error("ERR value is not an integer or out of range");
        return false;
      }
      if (options->count < 1) {
        call.reply.Error("ERR syntax error");
        return false;
      }
      options->count = std::min(options->count, kMaxScanCount);
    } else if (Is(args[i], "TYPE")) {
      options->strings = Is(value, "string");
    } else {
      call.reply.Error("ERR syntax error");
      return false;
    }
  }
  return true;
}

// A page looks at COUNT keys in order from the cursor on, among those
// starting with the pattern's literal prefix, and returns those that
// match: as in Redis, a page may hold fewer keys than COUNT, or none,
// before the scan ends.
void Scan(CommandCall& call) {
  uint64_t cursor = 0;
  std::string after;
  if (!ParseCursor(call.args[1], &cursor)) {
    call.reply.Error("ERR invalid cursor");
    return;
  }
  if (!call.server.scan_cursors.Find(cursor, &after)) {
    call.reply.Error(
        "ERR invalid cursor: no scan continues from it (the server forgets "
        "the oldest cursors past " +
        std::to_string(ScanCursors::kMaxCursors) + "); start again from 0");
    return;
  }
  ScanOptions options;
  if (!ParseScanOptions(call, &options)) return;
  std::vector<std::string> keys;
  if (options.strings) {
    rocksdb::Status s = call.server.store->ListKeysAfter(
        &keys, options.count, GlobLiteralPrefix(options.pattern), after);
    if (!s.ok()) {
      ReplyStatusError(call.reply, s);
      return;
    }
  }
  // A full page may have more behind it; a short page is the last.
  const uint64_t next = keys.size() == options.count
                            ? call.server.scan_cursors.Save(keys.back())
                            : 0;
  keys.erase(std::remove_if(keys.begin(), keys.end(),
                            [&](const std::string& key) {
                              return !GlobMatch(options.pattern, key);
                            }),
             keys.end());
  call.reply.ArrayHeader(2);
  call.reply.Bulk(std::to_string(next));
  call.reply.ArrayHeader(keys.size());
  for (const std::string& key : keys) call.reply.Bulk(key);
}

// Every key matching the pattern, read page by page in key order among
// those with its literal prefix. Like Redis's, it lists the whole store
// for "*": SCAN is the form for large stores.
void Keys(CommandCall& call) {
  constexpr uint64_t kPageKeys = 1024;
  const std::string& pattern = call.args[1];
  const std::string prefix = GlobLiteralPrefix(pattern);
  std::vector<std::string> matched;
  std::vector<std::string> page;
  std::string after;
  do {
    rocksdb::Status s =
        call.server.store->ListKeysAfter(&page, kPageKeys, prefix, after);
    if (!s.ok()) {
      ReplyStatusError(call.reply, s);
      return;
    }
    for (std::string& key : page) {
      if (GlobMatch(pattern, key)) matched.push_back(key);
    }
    if (!page.empty()) after = page.back();
  } while (page.size() == kPageKeys);
  call.reply.ArrayHeader(matched.size());
  for (const std::string& key : matched) call.reply.Bulk(key);
}

}  // namespace

const std::vector<CommandSpec>& KeyCommands() {
  static const std::vector<CommandSpec> commands = {
      {"GET", 2, Get, false, "readonly fast keys"},
      {"EXISTS", -2, Exists, false, "readonly fast keys"},
      {"MGET", -2, MGet, false, "readonly fast keys"},
      {"TYPE", 2, Type, false, "readonly fast keys"},
      {"STRLEN", 2, StrLen, false, "readonly fast keys"},
      {"DBSIZE", 1, DbSize, false, "readonly"},
      {"SCAN", -2, Scan, false, "readonly"},
      {"KEYS", 2, Keys, false, "readonly"},
  };
  return commands;
}

}  // namespace corvane::server
