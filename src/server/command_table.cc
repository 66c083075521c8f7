// Copyright (c) corvane developers.

#include "server/command_table.h"

#include <algorithm>
#include <cctype>
#include <unordered_map>

namespace corvane::server {
namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

struct Table {
  std::vector<const CommandSpec*> ordered;
  std::unordered_map<std::string, const CommandSpec*> by_name;

  Table() {
    for (const auto* group :
         {&ConnectionCommands(), &KeyCommands(), &WriteCommands(),
          &TransactionCommands(), &ScriptCommands(), &InfoCommands(),
          &CorvaneCommands()}) {
      for (const CommandSpec& spec : *group) {
        ordered.push_back(&spec);
        by_name.emplace(Lower(spec.name), &spec);
      }
    }
  }
};

const Table& TheTable() {
  static const Table table;
  return table;
}

// Redis's reply to an unknown command: the name and the first arguments,
// each cut so that the text stays short.
std::string UnknownCommand(const std::vector<std::string>& args) {
  std::string text = "ERR unknown command '" + args[0].substr(0, 128) +
                     "', with args beginning with: ";
  std::string listed;
  for (size_t i = 1; i < args.size() && listed.size() < 128; ++i) {
    listed += "'" + args[i].substr(0, 128 - listed.size()) + "' ";
  }
  return text + listed;
}

// Most bytes of arguments in one group: a group of SETs holds the locks of
// all its keys until it commits, so it stays short.
constexpr size_t kMaxGroupBytes = size_t{1} << 20;

// A command whose consecutive requests of exactly `args` arguments run as
// one group of at most `max_requests`.
struct Grouping {
  const CommandSpec* spec;
  size_t args;
  size_t max_requests;
  GroupHandler handler;
};

const std::vector<Grouping>& Groupings() {
  // A group of GETs holds all its values at once (a lone GET's reply is
  // written before the next runs once replies pass 1 MiB): few at a time.
  static const std::vector<Grouping> groupings = {
      {FindCommand("SET"), 3, 256, SetGroup},
      {FindCommand("GET"), 2, 16, GetGroup},
  };
  return groupings;
}

size_t ArgumentBytes(const std::vector<std::string>& args) {
  size_t bytes = 0;
  for (const std::string& arg : args) bytes += arg.size();
  return bytes;
}

// The grouping `args` may join, or null: the command groups, the request
// has the group's number of arguments, and nothing would refuse it when
// run alone (AUTH, a MULTI queuing it).
const Grouping* GroupingOf(const std::vector<std::string>& args,
                           const Session& session, const ServerState& server) {
  if (session.in_multi ||
      (server.config->password.has_value() && !session.authenticated)) {
    return nullptr;
  }
  for (const Grouping& grouping : Groupings()) {
    if (args.size() == grouping.args &&
        args[0].size() == std::char_traits<char>::length(grouping.spec->name) &&
        FindCommand(args[0]) == grouping.spec) {
      return &grouping;
    }
  }
  return nullptr;
}

// MULTI, EXEC, DISCARD and WATCH run at once inside MULTI (to end it, or
// to refuse nesting); every other command is queued.
bool ControlsTransaction(const CommandSpec& spec) {
  const std::vector<CommandSpec>& controls = TransactionCommands();
  return std::any_of(controls.begin(), controls.end(),
                     [&](const CommandSpec& control) {
                       return control.handler == spec.handler &&
                              std::string_view(control.name) != "UNWATCH";
                     });
}

}  // namespace

size_t ExecuteCommands(const std::deque<std::vector<std::string>>& requests,
                       Session& session, ServerState& server,
                       ReplyWriter& reply) {
  const Grouping* grouping = GroupingOf(requests.front(), session, server);
  std::vector<const std::vector<std::string>*> group;
  if (grouping != nullptr) {
    size_t bytes = 0;
    for (const std::vector<std::string>& args : requests) {
      if (group.size() == grouping->max_requests) break;
      if (GroupingOf(args, session, server) != grouping) break;
      bytes += ArgumentBytes(args);
      if (!group.empty() && bytes > kMaxGroupBytes) break;
      group.push_back(&args);
    }
  }
  if (group.size() < 2) {
    ExecuteCommand(requests.front(), session, server, reply);
    return 1;
  }
  server.stats.total_commands.fetch_add(group.size(),
                                        std::memory_order_relaxed);
  GroupCall call{group, session, server, reply};
  grouping->handler(call);
  return group.size();
}

const std::vector<const CommandSpec*>& AllCommands() {
  return TheTable().ordered;
}

const CommandSpec* FindCommand(std::string_view name) {
  const auto& by_name = TheTable().by_name;
  auto it = by_name.find(Lower(name));
  return it == by_name.end() ? nullptr : it->second;
}

void ExecuteCommand(const std::vector<std::string>& args, Session& session,
                    ServerState& server, ReplyWriter& reply) {
  server.stats.total_commands.fetch_add(1, std::memory_order_relaxed);
  const CommandSpec* spec = FindCommand(args[0]);
  const bool needs_auth = server.config->password.has_value() &&
                          !session.authenticated;
  if (spec == nullptr) {
    // Before AUTH, say nothing about which commands exist.
    reply.Error(needs_auth ? "NOAUTH Authentication required."
                           : UnknownCommand(args));
    session.multi_refused = session.in_multi;
    return;
  }
  if (needs_auth && !spec->before_auth) {
    reply.Error("NOAUTH Authentication required.");
    return;
  }
  const int count = static_cast<int>(std::min<size_t>(args.size(), 1u << 30));
  if ((spec->arity > 0 && count != spec->arity) ||
      (spec->arity < 0 && count < -spec->arity)) {
    reply.Error("ERR wrong number of arguments for '" + Lower(spec->name) +
                "' command");
    session.multi_refused = session.in_multi;
    return;
  }
  CommandCall call{args, session, server, reply};
  if (session.in_multi && !ControlsTransaction(*spec)) {
    QueueCommand(call);
    return;
  }
  spec->handler(call);
}

const char* StatusCodeName(rocksdb::Status::Code code) {
  using Code = rocksdb::Status::Code;
  switch (code) {
    case Code::kNotFound: return "NotFound";
    case Code::kCorruption: return "Corruption";
    case Code::kNotSupported: return "NotSupported";
    case Code::kInvalidArgument: return "InvalidArgument";
    case Code::kIOError: return "IOError";
    case Code::kMergeInProgress: return "MergeInProgress";
    case Code::kIncomplete: return "Incomplete";
    case Code::kShutdownInProgress: return "ShutdownInProgress";
    case Code::kTimedOut: return "TimedOut";
    case Code::kAborted: return "Aborted";
    case Code::kBusy: return "Busy";
    case Code::kExpired: return "Expired";
    case Code::kTryAgain: return "TryAgain";
    case Code::kCompactionTooLarge: return "CompactionTooLarge";
    case Code::kColumnFamilyDropped: return "ColumnFamilyDropped";
    default: return "Unknown";
  }
}

void ReplyStatusError(ReplyWriter& reply, const rocksdb::Status& status) {
  if (reply.status_codes()) {
    reply.Error(std::string("CORVANE.") + StatusCodeName(status.code()) +
                " " + status.ToString());
  } else {
    reply.Error("ERR " + status.ToString());
  }
}

}  // namespace corvane::server
