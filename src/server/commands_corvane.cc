// Copyright (c) corvane developers.
//
// The store's own commands: CORVANE.HEALTH, CORVANE.SPACE,
// CORVANE.OBJECTID, CORVANE.SWEEP, CORVANE.PRUNE, CORVANE.EVICT,
// CORVANE.CHECK, CORVANE.COMPACT and CORVANE.FLUSH; and those that carry
// the rest of the Python Store's calls for corvane.connect: CORVANE.HELLO,
// CORVANE.RANGE, CORVANE.COUNT, CORVANE.TOTALBYTES, CORVANE.REPORT,
// CORVANE.DISKUSAGE and CORVANE.DANGLING (docs/server.rst); and
// CORVANE.BACKUP.

#include <strings.h>

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <memory>

#include "corvane/check_report.h"
#include "corvane/disk_usage.h"
#include "corvane/key_cursor.h"
#include "server/command.h"
#include "server/store_figures.h"
#include "util/hex.h"

namespace corvane::server {
namespace {

bool ParseCount(CommandCall& call, const std::string& text, uint64_t* out) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, *out);
  if (ec != std::errc() || ptr != end || text.empty()) {
    call.reply.Error("ERR value is not an integer or out of range");
    return false;
  }
  return true;
}

void ReplyFigures(ReplyWriter& r, const std::vector<Figure>& figures) {
  r.MapHeader(figures.size());
  for (const Figure& f : figures) {
    r.Bulk(f.name);
    if (f.is_ratio) {
      r.Double(f.ratio);
    } else {
      r.Integer(static_cast<int64_t>(f.count));
    }
  }
}

void ReplyCount(CommandCall& call, const rocksdb::Status& s, uint64_t count) {
  if (s.ok()) {
    call.reply.Integer(static_cast<int64_t>(count));
  } else {
    ReplyStatusError(call.reply, s);
  }
}

// CORVANE.HEALTH and CORVANE.SPACE: the figures of a new report in
// `groups`, by their names in StoreReport's table.
void ReplyReport(CommandCall& call, unsigned groups) {
  std::vector<Figure> figures;
  rocksdb::Status s = ReportFigures(*call.server.store, groups, &figures);
  if (!s.ok()) return ReplyStatusError(call.reply, s);
  ReplyFigures(call.reply, figures);
}

void Health(CommandCall& call) { ReplyReport(call, StoreReport::kHealth); }

void Space(CommandCall& call) {
  ReplyReport(call, StoreReport::kSpace | StoreReport::kEstimate);
}

// The object id in hex (32 characters), or null for a missing key.
void ObjectId(CommandCall& call) {
  std::string id;
  rocksdb::Status s = call.server.store->GetObjectId(call.args[1], &id);
  if (s.IsNotFound()) return call.reply.Null();
  if (!s.ok()) return ReplyStatusError(call.reply, s);
  call.reply.Bulk(internal::HexOf(id));
}

void Sweep(CommandCall& call) {
  uint64_t removed = 0;
  rocksdb::Status s = call.server.store->Sweep(&removed);
  ReplyCount(call, s, removed);
}

// CORVANE.PRUNE max_age_seconds max_idle_seconds (0: no limit).
void Prune(CommandCall& call) {
  uint64_t max_age = 0;
  uint64_t max_idle = 0;
  if (!ParseCount(call, call.args[1], &max_age) ||
      !ParseCount(call, call.args[2], &max_idle)) {
    return;
  }
  uint64_t removed = 0;
  rocksdb::Status s = call.server.store->Prune(max_age, max_idle, &removed);
  ReplyCount(call, s, removed);
}

// CORVANE.EVICT target_bytes. The running total covers the whole store:
// the server recounts it when it opens the store.
void Evict(CommandCall& call) {
  uint64_t target = 0;
  if (!ParseCount(call, call.args[1], &target)) return;
  uint64_t evicted = 0;
  rocksdb::Status s = call.server.store->EvictLRU(target, &evicted);
  ReplyCount(call, s, evicted);
}

// CORVANE.CHECK [VERIFY]: the report's counters, "faults", "consistent"
// (1 or 0) and "problems" (an array of lines).
void Check(CommandCall& call) {
  bool verify = false;
  if (call.args.size() > 2) return call.reply.Error("ERR syntax error");
  if (call.args.size() == 2) {
    if (strcasecmp(call.args[1].c_str(), "VERIFY") != 0) {
      return call.reply.Error("ERR syntax error");
    }
    verify = true;
  }
  CheckReport report;
  rocksdb::Status s = call.server.store->Check(&report, verify);
  if (!s.ok()) return ReplyStatusError(call.reply, s);
  const auto counters = report.Counters();
  ReplyWriter& r = call.reply;
  r.MapHeader(counters.size() + 4);
  for (const CheckReport::Counter& c : counters) {
    r.Bulk(c.name);
    r.Integer(static_cast<int64_t>(c.value));
  }
  r.Bulk("faults");
  r.Integer(static_cast<int64_t>(report.faults()));
  r.Bulk("consistent");
  r.Integer(report.consistent() ? 1 : 0);
  r.Bulk("problems");
  r.ArrayHeader(report.problems.size());
  for (const std::string& line : report.problems) r.Bulk(line);
  r.Bulk("recovery_drops");
  r.ArrayHeader(report.recovery_drops.size());
  for (const std::string& line : report.recovery_drops) r.Bulk(line);
}

// CORVANE.COMPACT: compacts every family (Store::Compact), so that the
// space of removed and overwritten values returns to the file system, and
// replies OK when done. It rewrites every table file once; other clients
// are served meanwhile.
void Compact(CommandCall& call) {
  rocksdb::Status s = call.server.store->Compact();
  if (s.ok()) {
    call.reply.Simple("OK");
  } else {
    ReplyStatusError(call.reply, s);
  }
}

void Flush(CommandCall& call) {
  rocksdb::Status s = call.server.store->Flush();
  if (s.ok()) {
    call.reply.Simple("OK");
  } else {
    ReplyStatusError(call.reply, s);
  }
}

bool IsWord(const std::string& arg, const char* word) {
  return strcasecmp(arg.c_str(), word) == 0;
}

// CORVANE.HELLO: from here on, this connection's store failures are
// replied as "-CORVANE.<code> <message>". Replies the store's path and
// the server's pid.
void CorvaneHello(CommandCall& call) {
  call.session.status_codes = true;
  call.reply.set_status_codes(true);
  call.reply.MapHeader(2);
  call.reply.Bulk("path");
  call.reply.Bulk(call.server.config->db_path);
  call.reply.Bulk("pid");
  call.reply.Integer(static_cast<int64_t>(::getpid()));
}

// Most keys one CORVANE.RANGE returns, and the values' bytes it gathers.
constexpr uint64_t kMaxRangeKeys = 10000;
constexpr size_t kRangeValueBytes = size_t{1} << 20;

// Reads CORVANE.RANGE's options after the limit into *options. False,
// with an error replied, on a bad one.
bool ParseRangeOptions(CommandCall& call, KeyCursorOptions* options) {
  const std::vector<std::string>& args = call.args;
  for (size_t i = 2; i < args.size(); ++i) {
    const bool has_value = i + 1 < args.size();
    if (IsWord(args[i], "PREFIX") && has_value) {
      options->prefix = args[++i];
    } else if (IsWord(args[i], "START") && has_value) {
      options->start = args[++i];
    } else if (IsWord(args[i], "STOP") && has_value) {
      options->stop = args[++i];
    } else if (IsWord(args[i], "REV")) {
      options->reverse = true;
    } else if (IsWord(args[i], "VALUES")) {
      options->values = true;
    } else if (IsWord(args[i], "LIVE")) {
      options->live_only = true;
    } else {
      call.reply.Error("ERR syntax error");
      return false;
    }
  }
  return true;
}

// CORVANE.RANGE limit [PREFIX p] [START s] [STOP s] [REV] [VALUES] [LIVE]:
// the first keys of the range, at most `limit` (and 10000), in byte order
// (descending with REV), with their values with VALUES (a batch of values
// stops past 1 MiB). Replies [done, keys, values]: done is 1 when the
// range holds no more keys; values is empty without VALUES. The next
// batch starts after the last key (START last + "\0", or STOP last with
// REV). Each call reads a snapshot of its own.
void Range(CommandCall& call) {
  uint64_t limit = 0;
  if (!ParseCount(call, call.args[1], &limit)) return;
  KeyCursorOptions options;
  options.batch_value_bytes = kRangeValueBytes;
  if (!ParseRangeOptions(call, &options)) return;
  std::unique_ptr<KeyCursor> cursor;
  rocksdb::Status s = call.server.store->NewKeyCursor(options, &cursor);
  std::vector<std::string> keys;
  std::vector<std::string> values;
  const size_t wanted = static_cast<size_t>(std::min(limit, kMaxRangeKeys));
  if (s.ok() && wanted > 0) {
    s = cursor->Next(wanted, &keys, options.values ? &values : nullptr);
  }
  if (!s.ok()) return ReplyStatusError(call.reply, s);
  ReplyWriter& r = call.reply;
  r.ArrayHeader(3);
  r.Integer(wanted > 0 && cursor->Done() ? 1 : 0);
  r.ArrayHeader(keys.size());
  for (const std::string& key : keys) r.Bulk(key);
  r.ArrayHeader(values.size());
  for (const std::string& value : values) r.Bulk(value);
}

// CORVANE.COUNT KEYS|VALUES [APPROX]: the number of keys or of distinct
// stored values, exact (a walk) or RocksDB's estimate.
void Count(CommandCall& call) {
  const std::vector<std::string>& args = call.args;
  const bool keys = IsWord(args[1], "KEYS");
  const bool approximate = args.size() == 3 && IsWord(args[2], "APPROX");
  if ((!keys && !IsWord(args[1], "VALUES")) ||
      (args.size() == 3 && !approximate) || args.size() > 3) {
    return call.reply.Error("ERR syntax error");
  }
  Store& store = *call.server.store;
  uint64_t count = 0;
  rocksdb::Status s;
  if (keys) {
    s = approximate ? store.CountKeysApprox(&count) : store.CountKeys(&count);
  } else {
    s = approximate ? store.CountUniqueValuesApprox(&count)
                    : store.CountUniqueValues(&count);
  }
  ReplyCount(call, s, count);
}

// CORVANE.TOTALBYTES [RECOUNT]: the store's running byte total, or the
// total recounted from disk (which it then holds).
void TotalBytes(CommandCall& call) {
  if (call.args.size() == 1) {
    return call.reply.Integer(
        static_cast<int64_t>(call.server.store->GetTotalStoreBytes()));
  }
  if (call.args.size() > 2 || !IsWord(call.args[1], "RECOUNT")) {
    return call.reply.Error("ERR syntax error");
  }
  uint64_t total = 0;
  rocksdb::Status s = call.server.store->RecountTotalBytes(&total);
  ReplyCount(call, s, total);
}

// CORVANE.REPORT [LAST]: every figure of a new report (a walk of the
// store), or of the last one made (null when none was).
void Report(CommandCall& call) {
  if (call.args.size() > 2 ||
      (call.args.size() == 2 && !IsWord(call.args[1], "LAST"))) {
    return call.reply.Error("ERR syntax error");
  }
  StoreReport report;
  rocksdb::Status s = call.args.size() == 2
                          ? call.server.store->GetLastReport(&report)
                          : call.server.store->GetReport(&report);
  if (call.args.size() == 2 && s.IsNotFound()) return call.reply.Null();
  if (!s.ok()) return ReplyStatusError(call.reply, s);
  ReplyFigures(call.reply, report.Figures());
}

void DiskUsageReply(CommandCall& call) {
  corvane::DiskUsage usage;
  rocksdb::Status s = call.server.store->GetDiskUsage(&usage);
  if (!s.ok()) return ReplyStatusError(call.reply, s);
  ReplyWriter& r = call.reply;
  r.MapHeader(3);
  r.Bulk("table_bytes");
  r.Integer(static_cast<int64_t>(usage.table_bytes));
  r.Bulk("wal_bytes");
  r.Integer(static_cast<int64_t>(usage.wal_bytes));
  r.Bulk("disk_bytes");
  r.Integer(static_cast<int64_t>(usage.disk_bytes));
}

// CORVANE.DANGLING: removes the keys whose object is gone; their number.
void Dangling(CommandCall& call) {
  uint64_t removed = 0;
  rocksdb::Status s = call.server.store->RemoveDanglingKeys(&removed);
  ReplyCount(call, s, removed);
}

// A backup's name as a client gives it: one path component of letters,
// digits, '.', '_' and '-', not starting with '.' (so not "." or "..",
// nor hidden, as a backup's staging directory is). Under the backup
// directory, resolved at start, it names an entry of that directory and
// nothing else.
bool IsBackupName(const std::string& name) {
  if (name.empty() || name.size() > 200 || name[0] == '.') return false;
  for (const char c : name) {
    const bool letter_or_digit = (c >= 'a' && c <= 'z') ||
                                 (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!letter_or_digit && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

// CORVANE.BACKUP NAME: a backup of the store (Store::Backup) in the
// directory NAME of the server's --backup-dir, made while other clients
// are served; replies with the backup's path. Refused when the server was
// started without --backup-dir: a client never chooses where on the
// server's file system it writes.
void Backup(CommandCall& call) {
  const std::string& directory = call.server.config->backup_directory;
  if (directory.empty()) {
    return call.reply.Error(
        "ERR backups are off: start the server with --backup-dir DIR");
  }
  if (!IsBackupName(call.args[1])) {
    return call.reply.Error(
        "ERR bad backup name: one name of letters, digits, '.', '_' and "
        "'-', not starting with '.', at most 200 characters");
  }
  const std::string path = directory + "/" + call.args[1];
  rocksdb::Status s = call.server.store->Backup(path);
  if (!s.ok()) return ReplyStatusError(call.reply, s);
  call.reply.Bulk(path);
}

}  // namespace

const std::vector<CommandSpec>& CorvaneCommands() {
  static const std::vector<CommandSpec> commands = {
      {"CORVANE.HEALTH", 1, Health, false, "readonly"},
      {"CORVANE.SPACE", 1, Space, false, "readonly"},
      {"CORVANE.OBJECTID", 2, ObjectId, false, "readonly fast keys"},
      {"CORVANE.SWEEP", 1, Sweep, false, "write"},
      {"CORVANE.PRUNE", 3, Prune, false, "write"},
      {"CORVANE.EVICT", 2, Evict, false, "write"},
      {"CORVANE.CHECK", -1, Check, false, "readonly"},
      {"CORVANE.COMPACT", 1, Compact, false, "write"},
      {"CORVANE.FLUSH", 1, Flush, false, "write"},
      {"CORVANE.HELLO", 1, CorvaneHello, false, "fast"},
      {"CORVANE.RANGE", -2, Range, false, "readonly"},
      {"CORVANE.COUNT", -2, Count, false, "readonly"},
      {"CORVANE.TOTALBYTES", -1, TotalBytes, false, "readonly"},
      {"CORVANE.REPORT", -1, Report, false, "readonly"},
      {"CORVANE.DISKUSAGE", 1, DiskUsageReply, false, "readonly"},
      {"CORVANE.DANGLING", 1, Dangling, false, "write"},
      {"CORVANE.BACKUP", 2, Backup, false, "admin"},
  };
  return commands;
}

}  // namespace corvane::server
