// Copyright (c) corvane developers.
//
// corvane-server: serves a corvane store over the Redis protocol. See
// ServerUsage() for the options; `corvane serve` starts it.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "corvane/store.h"
#include "corvane/stored_settings.h"
#include "server/server.h"
#include "server/server_arguments.h"

int main(int argc, char** argv) {
  using corvane::server::ServerConfig;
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

  rocksdb::Status s;
  if (!config.normalization_given) {
    s = corvane::LoadStoredSettings(config.db_path, &config.store_options);
    if (!s.ok() && !s.IsNotFound()) {
      std::fprintf(stderr, "corvane-server: cannot open store %s: %s\n",
                   config.db_path.c_str(), s.ToString().c_str());
      return 1;
    }
  }
  std::unique_ptr<corvane::Store> store;
  s = corvane::Store::Open(config.db_path, &store, config.store_options);
  if (!s.ok()) {
    std::fprintf(stderr, "corvane-server: cannot open store %s: %s\n",
                 config.db_path.c_str(), s.ToString().c_str());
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
    std::printf("corvane-server: serving %s on %s port %u\n",
                config.db_path.c_str(), config.bind.c_str(),
                static_cast<unsigned>(server.port()));
    std::fflush(stdout);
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
