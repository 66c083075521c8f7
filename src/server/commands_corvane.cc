// Copyright (c) corvane developers.
//
// The store's own commands: CORVANE.HEALTH, CORVANE.SPACE,
// CORVANE.OBJECTID, CORVANE.SWEEP, CORVANE.PRUNE, CORVANE.EVICT,
// CORVANE.CHECK, CORVANE.COMPACT and CORVANE.FLUSH.

#include <strings.h>

#include <charconv>

#include "corvane/check_report.h"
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
  r.MapHeader(counters.size() + 3);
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
  };
  return commands;
}

}  // namespace corvane::server
