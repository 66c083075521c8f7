// Copyright (c) corvane developers.
//
// INFO: the server, its clients, the keyspace, the store's gauges and, when
// asked for, its health and space, as "name:value" lines under "# Section"
// headings. The default sections walk nothing: "# Store" gives the last
// report's figures and how old it is; "INFO health", "INFO space",
// "INFO corvane" and "INFO all" make a new report (one walk for both).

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
  if (!f.is_ratio) return std::to_string(f.count);
  char text[32];
  std::snprintf(text, sizeof(text), "%.4f", f.ratio);
  return text;
}

void Section(std::string* out, const char* heading,
             const std::vector<Figure>& figures, unsigned groups) {
  *out += heading;
  for (const Figure& f : figures) {
    if ((f.groups & groups) != 0) Line(out, f.name, FigureText(f));
  }
  *out += "\r\n";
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

void ServerSection(const ServerState& server, std::string* out) {
  const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::steady_clock::now() - server.stats.started);
  *out += "# Server\r\n";
  // Clients that look at redis_version find a server speaking the
  // protocol of Redis 7.0.
  Line(out, "redis_version", "7.0.0");
  Line(out, "corvane_version", CORVANE_SERVER_VERSION);
  Line(out, "redis_mode", "standalone");
  Line(out, "process_id", std::to_string(getpid()));
  Line(out, "tcp_port", std::to_string(server.port));
  Line(out, "uptime_in_seconds", std::to_string(uptime.count()));
  Line(out, "db_path", server.config->db_path);
  *out += "\r\n";
}

void ClientsSection(const ServerState& server, std::string* out) {
  *out += "# Clients\r\n";
  Line(out, "connected_clients",
       std::to_string(server.stats.connected_clients.load()));
  Line(out, "maxclients", std::to_string(server.config->max_clients));
  Line(out, "total_connections_received",
       std::to_string(server.stats.total_connections.load()));
  Line(out, "rejected_connections",
       std::to_string(server.stats.rejected_connections.load()));
  Line(out, "total_commands_processed",
       std::to_string(server.stats.total_commands.load()));
  *out += "\r\n";
}

void KeyspaceSection(const ServerState& server, std::string* out) {
  // The estimate: an exact count walks every key (DBSIZE does).
  uint64_t keys = 0;
  rocksdb::Status s = server.store->CountKeysApprox(&keys);
  *out += "# Keyspace\r\n";
  if (s.ok() && keys > 0) {
    Line(out, "db0", "keys=" + std::to_string(keys) + ",expires=0,avg_ttl=0");
  }
  *out += "\r\n";
}

// "# Store", "# Health" and "# Space" as `args` asks. A new report, when
// health or space is asked for, comes first, so that the store section
// gives its figures rather than an older report's.
rocksdb::Status StoreSections(const std::vector<std::string>& args,
                              const Store& store, std::string* out) {
  const bool all = Wanted(args, "corvane", false);
  const bool health = all || Wanted(args, "health", false);
  const bool space = all || Wanted(args, "space", false);
  std::vector<Figure> figures;
  if (health || space) {
    rocksdb::Status s = ReportFigures(store, ~0u, &figures);
    if (!s.ok()) return s;
  }
  if (all || Wanted(args, "store", true)) {
    std::vector<Figure> gauges;
    rocksdb::Status s = GaugeFigures(store, &gauges);
    if (!s.ok()) return s;
    Section(out, "# Store\r\n", gauges, ~0u);
  }
  if (health) Section(out, "# Health\r\n", figures, StoreReport::kHealth);
  if (space) {
    Section(out, "# Space\r\n", figures,
            StoreReport::kSpace | StoreReport::kEstimate);
  }
  return rocksdb::Status::OK();
}

void Info(CommandCall& call) {
  const auto& args = call.args;
  std::string out;
  if (Wanted(args, "server", true)) ServerSection(call.server, &out);
  if (Wanted(args, "clients", true)) ClientsSection(call.server, &out);
  if (Wanted(args, "keyspace", true)) KeyspaceSection(call.server, &out);
  rocksdb::Status s = StoreSections(args, *call.server.store, &out);
  if (!s.ok()) return ReplyStatusError(call.reply, s);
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
