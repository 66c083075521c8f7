// Copyright (c) corvane developers.

#include "server/server_arguments.h"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>

#include <asio/ip/address.hpp>

namespace corvane::server {
namespace {

// Turns the argument list and the environment's password into a ServerConfig, or into the first
// error met. ParseServerArguments walks the list once, handling flags without a value itself and
// passing each other flag with the argument after it to ApplyValueFlag, which checks and stores
// that value. CompleteConfig then runs the checks that need several settings at once, so the order
// of flags doesn't matter to them. The password file's path is held apart from the config until
// then, when the file is read.
bool ParseNumber(const std::string& text, uint64_t max, uint64_t* out) {
  const char* end = text.data() + text.size();
  // For an unsigned type from_chars takes no sign, leading space or "0x", and reports a number
  // past 64 bits through ec.
  auto [ptr, ec] = std::from_chars(text.data(), end, *out);
  // The ptr test refuses trailing text: "80x" stops at the x, short of end. *out may already hold
  // a number above max when this returns false, so callers use it only on true.
  return !text.empty() && ec == std::errc() && ptr == end && *out <= max;
}

bool ReadPasswordFile(const std::string& path, std::string* password,
                      std::string* error) {
  // Binary mode keeps the bytes as stored, so the line-end handling below sees the same thing on
  // every platform.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot read password file " + path;
    return false;
  }
  std::stringstream contents;
  contents << in.rdbuf();
  *password = contents.str();
  // One trailing line end, as editors and `echo` leave it.
  if (!password->empty() && password->back() == '\n') password->pop_back();
  // Completes the removal of a Windows line end: "pw\r\n" becomes "pw". Only one line end goes, so
  // "pw\n\n" keeps a newline as part of the password.
  if (!password->empty() && password->back() == '\r') password->pop_back();
  return true;
}

// Replaces *directory by its canonical path: CORVANE.BACKUP then writes
// under the directory the operator named, whatever its links later point
// to. The directory must exist.
bool ResolveBackupDirectory(std::string* directory, std::string* error) {
  std::error_code ec;
  const std::filesystem::path real = std::filesystem::canonical(*directory, ec);
  // ec is tested first because canonical returns an empty path when it fails. *directory is still
  // as the operator typed it here, so the error names that spelling.
  if (ec || !std::filesystem::is_directory(real)) {
    *error = "cannot use --backup-dir " + *directory + ": " +
             (ec ? ec.message() : "not a directory");
    return false;
  }
  *directory = real.string();
  return true;
}

bool IsLoopback(const std::string& bind) {
  if (bind == "localhost") return true;
  asio::error_code ec;
  const asio::ip::address address = asio::ip::make_address(bind, ec);
  return !ec && address.is_loopback();
}

}  // namespace

// The defaults are written out in the text rather than read from ServerConfig, so changing one
// there, such as port 6380 or 1000 clients, needs the same edit here.
std::string ServerUsage() {
  return R"(usage: corvane-server --db PATH [options]

Serves a corvane store to Redis clients (RESP2, and RESP3 after HELLO 3).

  --db PATH               store directory (created when missing)
  --bind ADDRESS          numeric address to listen on (default 127.0.0.1);
                          other than loopback only with a password
  --port N                port (default 6380; 0 picks a free one)
  --unix-socket PATH      also listen on a Unix socket at PATH (mode 0600);
                          alone, without --port or --bind, instead of TCP
  --idle-exit S           stop once no client has been connected for S
                          seconds (default 0: never)
  --password-file F       clients must AUTH with the password in F;
                          or set CORVANE_PASSWORD in the environment
  --max-clients N         connections at once (default 1000)
  --max-value-bytes N     longest key or value in a request (default 64 MiB)
  --idle-timeout S        close a connection that sends no whole request for
                          S seconds after its last reply (default 300, 0: never)
  --max-request-memory N  bytes all partly received requests may hold together
                          (default 1 GiB); past it a client gets an error and
                          is closed
  --workers N             threads running store calls (default 4)
  --io-threads N          threads doing network I/O (default 1)
  --normalize MODE        none, whitespace, ascii or unicode (default: the
                          store's own, none for a new store)
  --ttl SECONDS           time to live of stored objects (default: the
                          store's own, 0 (none) for a new store); other
                          than the store's only with --change-ttl
  --change-ttl            record --ttl as the store's time to live
  --no-gc                 keep unreferenced objects until CORVANE.SWEEP
  --sync POLICY           when writes reach the disk, as Redis's appendfsync:
                          always   each write is synced before its reply
                                   (concurrent writes share a sync)
                          everysec the log is synced about once a second: a
                                   power loss takes at most the last second
                                   or so of replied writes
                          no       only on CORVANE.FLUSH and at shutdown
                                   (default); a crash of the server process
                                   loses nothing in any policy
  --sync-writes           the same as --sync always
  --backup-dir DIR        let clients make backups (CORVANE.BACKUP NAME) in
                          DIR/NAME; without it CORVANE.BACKUP is refused
  --enable-flushdb        let clients run FLUSHDB, which deletes every key
                          (refused by default)
)";
}

namespace {

// Applies `flag` with its `value` to *config (--password-file to
// *password_file). False with *error set on an unknown flag or bad value.
bool ApplyValueFlag(const std::string& flag, const std::string& value,
                    ServerConfig* config, std::string* password_file,
                    std::string* error) {
  uint64_t number = 0;
  // Leaves the parsed value in `number` for the branch that called it, or sets *error with the
  // flag and its text. Each branch passes its own upper bound and returns at once on false.
  auto number_flag = [&](uint64_t max) {
    if (ParseNumber(value, max, &number)) return true;
    *error = "bad value for " + flag + ": " + value;
    return false;
  };
  if (flag == "--db") {
    config->db_path = value;
  } else if (flag == "--bind") {
    config->bind = value;
  } else if (flag == "--port") {
    if (!number_flag(65535)) return false;
    // The bound of 65535 keeps this cast lossless: 70000 is refused above instead of wrapping to
    // 4464.
    config->port = static_cast<uint16_t>(number);
  } else if (flag == "--unix-socket") {
    if (value.empty()) {
      *error = "bad value for --unix-socket: an empty path";
      return false;
    }
    config->unix_socket = value;
  } else if (flag == "--idle-exit") {
    if (!number_flag(std::numeric_limits<uint32_t>::max())) return false;
    config->idle_exit_seconds = number;
  } else if (flag == "--password-file") {
    *password_file = value;
  } else if (flag == "--max-clients") {
    if (!number_flag(1000000)) return false;
    config->max_clients = number;
  } else if (flag == "--max-value-bytes") {
    if (!number_flag(std::numeric_limits<uint32_t>::max())) return false;
    config->limits.max_bulk_bytes = number;
    // A value has to fit in its request, so the request limit rises with it but never falls. With
    // a request limit of 100, a value limit of 200 raises it to 200; a later flag with 50 lowers
    // only the value limit.
    config->limits.max_request_bytes =
        std::max<uint64_t>(config->limits.max_request_bytes, number);
  } else if (flag == "--max-request-memory") {
    // The bound is the type's own maximum, so only malformed or overflowing text is refused.
    if (!number_flag(std::numeric_limits<uint64_t>::max())) return false;
    config->max_request_memory = number;
  } else if (flag == "--idle-timeout") {
    if (!number_flag(std::numeric_limits<uint32_t>::max())) return false;
    config->idle_timeout_seconds = number;
  } else if (flag == "--workers" || flag == "--io-threads") {
    // Zero is refused as well, since a pool without threads would run nothing; the accepted range
    // is 1 to 256. The message is set again because number_flag sets none for a well-formed 0.
    if (!number_flag(256) || number == 0) {
      *error = "bad value for " + flag + ": " + value;
      return false;
    }
    (flag == "--workers" ? config->workers : config->io_threads) = number;
  } else if (flag == "--normalize") {
    config->normalization_given = true;
    if (!ParseNormalizationModeName(value,
                                    &config->store_options.normalization_mode)) {
      *error = "bad value for --normalize: " + value +
               " (none, whitespace, ascii or unicode)";
      return false;
    }
  } else if (flag == "--sync") {
    if (value == "always") {
      config->sync = SyncPolicy::kAlways;
    } else if (value == "everysec") {
      config->sync = SyncPolicy::kEverySecond;
    } else if (value == "no") {
      config->sync = SyncPolicy::kNo;
    } else {
      *error = "bad value for --sync: " + value + " (always, everysec or no)";
      return false;
    }
    // Assigned for every policy, not just set for always, so the last flag wins: "--sync-writes
    // --sync no" ends with sync_writes false.
    config->store_options.sync_writes = config->sync == SyncPolicy::kAlways;
  } else if (flag == "--backup-dir") {
    config->backup_directory = value;
  } else if (flag == "--ttl") {
    if (!number_flag(std::numeric_limits<uint64_t>::max())) return false;
    config->store_options.default_ttl_seconds = number;
    // Tells an explicit "--ttl 0" from no flag at all, which the number alone cannot do.
    config->ttl_given = true;
  } else {
    *error = "unknown option: " + flag;
    return false;
  }
  return true;
}

// The checks of the whole command line once every flag is read, and the
// password taken from its file or the environment.
bool CompleteConfig(const std::string& password_file, const char* password_env,
                    ServerConfig* config, std::string* error) {
  // Checked first, before any file or directory is touched.
  if (config->db_path.empty()) {
    *error = "--db PATH is required";
    return false;
  }
  if (config->change_ttl && !config->ttl_given) {
    *error = "--change-ttl needs --ttl SECONDS, the time to live to record";
    return false;
  }
  // The file wins over the environment: password_env is not looked at when a file was named, even
  // if reading that file fails.
  if (!password_file.empty()) {
    std::string password;
    if (!ReadPasswordFile(password_file, &password, error)) return false;
    config->password = password;
  } else if (password_env != nullptr) {
    config->password = std::string(password_env);
  }
  // Covers both sources. A variable that is set but empty still gives the optional a value, so it
  // is refused here rather than treated as no password.
  if (config->password.has_value() && config->password->empty()) {
    *error = "the password is empty";
    return false;
  }
  if (!config->backup_directory.empty() &&
      !ResolveBackupDirectory(&config->backup_directory, error)) {
    return false;
  }
  asio::error_code ec;
  // "localhost" is the one name let through unparsed; ec then stays clear and the test below
  // passes.
  if (config->bind != "localhost") asio::ip::make_address(config->bind, ec);
  if (ec) {
    *error = "cannot use bind address '" + config->bind +
             "': not a numeric IP address";
    return false;
  }
  if (!IsLoopback(config->bind) && !config->password.has_value()) {
    *error = "refusing to listen on " + config->bind +
             " without a password: clients on other machines could read and "
             "write the store. Set --password-file F or " +
             std::string(kPasswordVariable) + ", or bind to 127.0.0.1";
    return false;
  }
  return true;
}

}  // namespace

// Arguments apply in order, so a repeated flag overrides its earlier value. On false *config may
// already hold the settings read before the error.
bool ParseServerArguments(const std::vector<std::string>& args,
                          const char* password_env, ServerConfig* config,
                          std::string* error) {
  std::string password_file;
  bool tcp_given = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& flag = args[i];
    // Noted by presence, not by value: "--port 6380" equals the default yet still asks for TCP
    // beside a Unix socket.
    if (flag == "--port" || flag == "--bind") tcp_given = true;
    if (flag == "--no-gc") {
      config->store_options.enable_gc = false;
      continue;
    }
    if (flag == "--change-ttl") {
      config->change_ttl = true;
      continue;
    }
    if (flag == "--sync-writes") {
      config->sync = SyncPolicy::kAlways;
      config->store_options.sync_writes = true;
      continue;
    }
    if (flag == "--enable-flushdb") {
      config->enable_flushdb = true;
      continue;
    }
    // Must come before the value handling below, so that the attempt gets this explanation and the
    // message never repeats the password. Only the exact flag or the "--password=" prefix matches,
    // which lets --password-file through.
    if (flag == "--password" || flag.rfind("--password=", 0) == 0) {
      *error = "a password is never taken from the command line: use "
               "--password-file F or the environment variable " +
               std::string(kPasswordVariable);
      return false;
    }
    // Every flag still here needs a value. An unknown flag in last place ends here too, hence the
    // wording.
    if (i + 1 >= args.size()) {
      *error = "unknown option or missing value: " + flag;
      return false;
    }
    // ++i consumes the value, so the loop never reads it as a flag, even when it starts with
    // dashes: in "--db --port", "--port" is the path.
    if (!ApplyValueFlag(flag, args[++i], config, &password_file, error)) {
      return false;
    }
  }
  // Needs the whole list read: "--unix-socket s" alone turns TCP off, and adding --port or --bind
  // anywhere turns it back on.
  config->listen_tcp = config->unix_socket.empty() || tcp_given;
  return CompleteConfig(password_file, password_env, config, error);
}

}  // namespace corvane::server
