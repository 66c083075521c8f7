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
    for (const auto* group : {&ConnectionCommands(), &KeyCommands(),
                              &InfoCommands(), &CorvaneCommands()}) {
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

}  // namespace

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
    return;
  }
  if (session.refused_multi && spec->handler != FindCommand("EXEC")->handler &&
      spec->handler != FindCommand("DISCARD")->handler) {
    reply.Error("ERR not run: MULTI is not supported, the transaction is discarded");
    return;
  }
  CommandCall call{args, session, server, reply};
  spec->handler(call);
}

void ReplyStatusError(ReplyWriter& reply, const rocksdb::Status& status) {
  reply.Error("ERR " + status.ToString());
}

}  // namespace corvane::server
