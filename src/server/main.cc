// Copyright (c) corvane developers.
//
// corvane-server: serves a corvane store over the Redis protocol. See
// ServerUsage() for the options; `corvane serve` starts it.

#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane/health_stats.h"
#include "corvane/store.h"
#include "corvane/stored_settings.h"
#include "server/log_syncer.h"
#include "server/server.h"
#include "server/server_arguments.h"

namespace {

using corvane::server::ServerConfig;

std::string TtlText(uint64_t seconds) {
  return seconds == 0 ? "no time to live"
                      : "a time to live of " + std::to_string(seconds) + " s";
}

// Takes the store's recorded settings for those the command line did not
// give. False with *error set when the record cannot be read; a path that
// holds none (no store yet) is no error.
bool AdoptStoredSettings(ServerConfig* config, std::string* error) {
  corvane::StoredSettings stored;
  rocksdb::Status s = corvane::ReadStoredSettings(config->db_path, &stored);
  if (s.IsNotFound()) return true;
  if (!s.ok()) {
    *error = "cannot open store " + config->db_path + ": " + s.ToString();
    return false;
  }
  corvane::Options& options = config->store_options;
  if (!config->normalization_given) {
    options.normalization_mode = stored.normalization_mode;
    options.normalization_max_bytes = stored.normalization_max_bytes;
  }
  if (!config->ttl_given) options.default_ttl_seconds = stored.default_ttl_seconds;
  return true;
}

// With --ttl other than the time to live the open `store` records: refused
// (false, *error set, saying what it would expire) unless --change-ttl,
// which records it. A store opened with its own time to live passes.
bool SettleTtl(const ServerConfig& config, corvane::Store* store,
               std::string* error) {
  if (!config.ttl_given) return true;
  const uint64_t ttl = config.store_options.default_ttl_seconds;
  corvane::StoredSettings stored;
  rocksdb::Status s = corvane::ReadStoredSettings(config.db_path, &stored);
  if (s.ok() && stored.default_ttl_seconds == ttl) return true;
  corvane::HealthStats health;
  if (s.ok()) s = store->GetHealth(&health);
  if (!s.ok()) {
    *error = "cannot read the store's time to live: " + s.ToString();
    return false;
  }
  const std::string effect =
      ttl == 0 ? "no object expires"
               : std::to_string(health.expired_objects) +
                     " objects are older than " + std::to_string(ttl) +
                     " s and read as expired (CORVANE.SWEEP removes them)";
  const std::string change = "store " + config.db_path + " records " +
                             TtlText(stored.default_ttl_seconds) +
                             ", and --ttl " + std::to_string(ttl) +
                             " changes it: " + effect;
  if (!config.change_ttl) {
    *error = change + ". Add --change-ttl to record the new time to live";
    return false;
  }
  s = corvane::RecordDefaultTtl(store, ttl);
  if (!s.ok()) {
    *error = "cannot record the time to live: " + s.ToString();
    return false;
  }
  std::printf("corvane-server: %s; recorded %s\n", change.c_str(),
              TtlText(ttl).c_str());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  for (const std::string& arg : args) {
    if (arg == "--help" || arg == "-h") {
      std::fputs(corvane::server::ServerUsage().c_str(), stdout);
      return 0;
    }
  }
  ServerConfig config;
  std::string error;
  if (!corvane::server::ParseServerArguments(
          args, std::getenv(corvane::server::kPasswordVariable), &config,
          &error)) {
    std::fprintf(stderr, "corvane-server: %s\n", error.c_str());
    return 2;
  }

  if (!AdoptStoredSettings(&config, &error)) {
    std::fprintf(stderr, "corvane-server: %s\n", error.c_str());
    return 1;
  }
  std::unique_ptr<corvane::Store> store;
  rocksdb::Status s =
      corvane::Store::Open(config.db_path, &store, config.store_options);
  if (!s.ok()) {
    std::fprintf(stderr, "corvane-server: cannot open store %s: %s\n",
                 config.db_path.c_str(), s.ToString().c_str());
    return 1;
  }
  if (!SettleTtl(config, store.get(), &error)) {
    std::fprintf(stderr, "corvane-server: %s\n", error.c_str());
    store->Close();
    return 1;
  }
  // The running total starts at 0 on open: count what is stored, so that
  // CORVANE.EVICT and CORVANE.SPACE see the whole store.
  uint64_t total = 0;
  s = store->RecountTotalBytes(&total);
  if (!s.ok()) {
    std::fprintf(stderr, "corvane-server: cannot count stored bytes: %s\n",
                 s.ToString().c_str());
    return 1;
  }

  int status = 0;
  {
    corvane::server::Server server(config, store.get());
    if (!server.Listen(&error)) {
      std::fprintf(stderr, "corvane-server: %s\n", error.c_str());
      return 1;
    }
    if (config.listen_tcp) {
      std::printf("corvane-server: serving %s on %s port %u\n",
                  config.db_path.c_str(), config.bind.c_str(),
                  static_cast<unsigned>(server.port()));
    }
    if (!config.unix_socket.empty()) {
      std::printf("corvane-server: serving %s on unix socket %s\n",
                  config.db_path.c_str(), config.unix_socket.c_str());
    }
    std::fflush(stdout);
    std::optional<corvane::server::LogSyncer> syncer;
    if (config.sync == corvane::server::SyncPolicy::kEverySecond) {
      syncer.emplace(store.get(), std::chrono::seconds(1));
    }
    server.Run();
  }
  s = store->Flush();
  if (!s.ok()) {
    std::fprintf(stderr, "corvane-server: flush failed: %s\n",
                 s.ToString().c_str());
    status = 1;
  }
  store->Close();
  std::printf("corvane-server: stopped\n");
  return status;
}
