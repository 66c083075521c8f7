// Copyright (c) corvane developers.
//
// ServerConfig: what `corvane-server` was started with, from its command
// line and environment (see ParseServerArguments).

#ifndef CORVANE_SERVER_SERVER_CONFIG_H_
#define CORVANE_SERVER_SERVER_CONFIG_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "corvane/options.h"
#include "server/request_parser.h"

namespace corvane::server {

// When the server syncs the store's writes to disk (--sync), as Redis's
// appendfsync: before each write's reply, about once a second, or only on
// CORVANE.FLUSH and at shutdown.
enum class SyncPolicy { kAlways, kEverySecond, kNo };

struct ServerConfig {
  std::string db_path;
  corvane::Options store_options;
  // Whether --normalize was given; without it the store opens with the
  // normalization it records.
  bool normalization_given = false;
  // Whether --ttl was given; without it the store opens with the time to
  // live it records. With it, a time to live other than the recorded one
  // is refused unless --change-ttl records it.
  bool ttl_given = false;
  bool change_ttl = false;
  // kAlways also sets store_options.sync_writes.
  SyncPolicy sync = SyncPolicy::kNo;
  // Whether FLUSHDB runs; refused otherwise, as a renamed command is.
  bool enable_flushdb = false;
  // Address to listen on: a numeric IPv4 or IPv6 address, or "localhost".
  std::string bind = "127.0.0.1";
  // 0 picks a free port; the port listened on is printed at start.
  uint16_t port = 6380;
  // Whether to listen on bind:port. Off when only a Unix socket is asked
  // for (--unix-socket without --port or --bind).
  bool listen_tcp = true;
  // A Unix socket to listen on as well (or alone), made with mode 0600;
  // empty: none.
  std::string unix_socket;
  // The server stops once it has had no connection for this long; 0:
  // never.
  uint64_t idle_exit_seconds = 0;
  // Required from clients (AUTH or HELLO ... AUTH) when set.
  std::optional<std::string> password;
  size_t max_clients = 1000;
  // A connection is closed when this long passes after its last request
  // was answered (or after it connected) without a next request received
  // whole, however many bytes of one arrive meanwhile; 0: never.
  uint64_t idle_timeout_seconds = 300;
  // Memory that the partly received requests of all connections may hold
  // together, beyond the first Connection::kFreeRequestBytes of each; a
  // connection whose request would pass it is answered with an error and
  // closed. Requests larger than this are never received whole.
  uint64_t max_request_memory = uint64_t{1} << 30;
  // Threads running store calls, and threads doing network I/O.
  size_t workers = 4;
  size_t io_threads = 1;
  // Where CORVANE.BACKUP may write, as a canonical path (symbolic links
  // resolved at start); empty: CORVANE.BACKUP is refused.
  std::string backup_directory;
  // Before AUTH, when a password is set, kUnauthenticatedLimits apply.
  RequestLimits limits;
};

}  // namespace corvane::server

#endif  // CORVANE_SERVER_SERVER_CONFIG_H_
