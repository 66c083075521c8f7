// Copyright (c) corvane developers.
//
// INFO: the server, its clients, the keyspace, and the store's health and
// space, as "name:value" lines under "# Section" headings.

#include <strings.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "server/command.h"
#include "server/store_figures.h"

namespace corvane::server {
namespace {

void Line(std::string* out, const std::string& name, const std::string& value) {
  *out += name + ":" + value + "\r\n";
}

std::string FigureText(const Figure& f) {
  if (!f.is_double) return std::to_string(f.integer);
  char text[32];
  std::snprintf(text, sizeof(text), "%.4f", f.real);
  return text;
}

bool Wanted(const std::vector<std::string>& args, const char* section,
            bool in_default) {
  if (args.size() == 1) return in_default;
  for (size_t i = 1; i < args.size(); ++i) {
    if (strcasecmp(args[i].c_str(), section) == 0 ||
        strcasecmp(args[i].c_str(), "all") == 0 ||
        strcasecmp(args[i].c_str(), "everything") == 0 ||
        (in_default && strcasecmp(args[i].c_str(), "default") == 0)) {
      return true;
    }
  }
  return false;
}

void Info(CommandCall& call) {
  const auto& args = call.args;
  ServerState& server = call.server;
  std::string out;
  if (Wanted(args, "server", true)) {
    const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::steady_clock::now() - server.stats.started);
    out += "# Server\r\n";
    // Clients that look at redis_version find a server speaking the
    // protocol of Redis 7.0.
    Line(&out, "redis_version", "7.0.0");
    Line(&out, "corvane_version", CORVANE_SERVER_VERSION);
    Line(&out, "redis_mode", "standalone");
    Line(&out, "process_id", std::to_string(getpid()));
    Line(&out, "tcp_port", std::to_string(server.port));
    Line(&out, "uptime_in_seconds", std::to_string(uptime.count()));
    Line(&out, "db_path", server.config->db_path);
    out += "\r\n";
  }
  if (Wanted(args, "clients", true)) {
    out += "# Clients\r\n";
    Line(&out, "connected_clients",
         std::to_string(server.stats.connected_clients.load()));
    Line(&out, "maxclients", std::to_string(server.config->max_clients));
    Line(&out, "total_connections_received",
         std::to_string(server.stats.total_connections.load()));
    Line(&out, "rejected_connections",
         std::to_string(server.stats.rejected_connections.load()));
    Line(&out, "total_commands_processed",
         std::to_string(server.stats.total_commands.load()));
    out += "\r\n";
  }
  if (Wanted(args, "keyspace", true)) {
    // The estimate: an exact count walks every key (DBSIZE does).
    uint64_t keys = 0;
    rocksdb::Status s = server.store->CountKeysApprox(&keys);
    out += "# Keyspace\r\n";
    if (s.ok() && keys > 0) {
      Line(&out, "db0", "keys=" + std::to_string(keys) + ",expires=0,avg_ttl=0");
    }
    out += "\r\n";
  }
  for (const auto& [section, heading] :
       {std::pair{"health", "# Health\r\n"}, std::pair{"space", "# Space\r\n"}}) {
    if (!Wanted(args, section, true) && !Wanted(args, "corvane", false)) continue;
    std::vector<Figure> figures;
    rocksdb::Status s =
        std::string(section) == "health"
            ? HealthFigures(*server.store, &figures)
            : SpaceFigures(*server.store, server.config->db_path, &figures);
    if (!s.ok()) {
      ReplyStatusError(call.reply, s);
      return;
    }
    out += heading;
    for (const Figure& f : figures) Line(&out, f.name, FigureText(f));
    out += "\r\n";
  }
  if (out.size() >= 2) out.resize(out.size() - 2);  // no blank line at the end
  call.reply.Bulk(out);
}

}  // namespace

const std::vector<CommandSpec>& InfoCommands() {
  static const std::vector<CommandSpec> commands = {
      {"INFO", -1, Info, false, "loading stale"},
  };
  return commands;
}

}  // namespace corvane::server
