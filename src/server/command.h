// Copyright (c) corvane developers.
//
// What a command handler sees: the request, the connection's session, the
// server's shared state, and where to write the reply. Handlers run on the
// worker pool, one request of a connection at a time and in the order the
// requests arrived; requests of different connections run at once.

#ifndef CORVANE_SERVER_COMMAND_H_
#define CORVANE_SERVER_COMMAND_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/store.h"
#include "rocksdb/status.h"
#include "server/key_locks.h"
#include "server/key_transaction.h"
#include "server/reply_writer.h"
#include "server/scan_cursor.h"
#include "server/server_config.h"

namespace corvane::server {

// Counters INFO reports. Updated from any thread.
struct ServerStats {
  std::atomic<uint64_t> connected_clients{0};
  std::atomic<uint64_t> total_connections{0};
  std::atomic<uint64_t> rejected_connections{0};
  std::atomic<uint64_t> total_commands{0};
  const std::chrono::steady_clock::time_point started =
      std::chrono::steady_clock::now();
};

// State shared by every connection. The store is safe to call from many
// threads (see corvane/store.h); config is read-only once serving.
struct ServerState {
  Store* store;
  const ServerConfig* config;
  uint16_t port;  // The port actually listened on.
  ServerStats stats;
  ScanCursors scan_cursors;
  KeyLocks key_locks;
};

// One connection's protocol state.
struct Session {
  uint64_t id = 0;
  int protocol = 2;
  // Set by CORVANE.HELLO: store failures are replied with their status
  // code (see ReplyStatusError).
  bool status_codes = false;
  bool authenticated = false;
  // Set by QUIT: close once the replies so far are written.
  bool close_after_reply = false;
  std::string name;
  // Between MULTI and EXEC or DISCARD: the commands queued, their bytes,
  // and whether one was refused while queuing (EXEC then runs none).
  bool in_multi = false;
  bool multi_refused = false;
  std::vector<std::vector<std::string>> queued;
  size_t queued_bytes = 0;
  // WATCH: each watched key and the SHA-256 of its value when watched
  // (nullopt: it was absent).
  std::map<std::string, std::optional<std::string>> watched;
};

struct CommandCall {
  const std::vector<std::string>& args;  // args[0] is the command name.
  Session& session;
  ServerState& server;
  ReplyWriter& reply;
  // Inside EXEC: the transaction every queued command reads and writes
  // through, whose keys EXEC has locked. Null otherwise.
  KeyTransaction* txn = nullptr;
};

using CommandHandler = void (*)(CommandCall& call);

// Consecutive requests of one command, each of which passed the checks a
// lone request gets (see ExecuteCommand), answered by one store call.
struct GroupCall {
  const std::vector<const std::vector<std::string>*>& requests;
  Session& session;
  ServerState& server;
  ReplyWriter& reply;
};

// Writes one reply per request, in order, each what the request alone
// would have been answered.
using GroupHandler = void (*)(GroupCall& call);

struct CommandSpec {
  const char* name;  // Upper case, as COMMAND lists it.
  // Number of arguments including the name; negative: at least -arity.
  int arity;
  CommandHandler handler;
  // May run before AUTH when a password is set.
  bool before_auth;
  // Flags as COMMAND lists them ("readonly", "write", "fast", ...),
  // separated by spaces. "keys" marks a command whose arguments from the
  // first on are keys: COMMAND reports their positions instead of listing
  // it.
  const char* flags;
};

// Writes `status` as an error reply: "ERR " and the store's message; on a
// connection that sent CORVANE.HELLO, "CORVANE.<code> " and the store's
// message instead, <code> the status code's name as StatusCodeName gives
// it, so that a client can raise the error the store would.
void ReplyStatusError(ReplyWriter& reply, const rocksdb::Status& status);

// The name of a status code in error replies: "NotFound", "Corruption",
// "NotSupported", "InvalidArgument", "IOError", "MergeInProgress",
// "Incomplete", "ShutdownInProgress", "TimedOut", "Aborted", "Busy",
// "Expired", "TryAgain", "CompactionTooLarge", "ColumnFamilyDropped", or
// "Unknown".
const char* StatusCodeName(rocksdb::Status::Code code);

// Reads `key` (through call.txn inside EXEC): true with *found and, when
// found, *value; false with the store's failure replied as an error.
bool ReadKey(CommandCall& call, std::string_view key, std::string* value,
             bool* found);

// The body of a command that writes keys: reads (ReadKey) and stages
// writes through call.txn, never null here, and replies to call.reply;
// after an error reply it stages nothing.
using WriteBody = std::function<void(CommandCall& call)>;

// Runs `body` for a command that reads and writes `keys` as if alone.
// Inside EXEC, on the EXEC's transaction. Otherwise under the KeyLocks of
// `keys`, on a transaction of its own committed after the body: its reply
// reaches the client once the commit succeeded, the store's error
// otherwise.
void RunWrite(CommandCall& call, const std::vector<std::string_view>& keys,
              const WriteBody& body);

// Inside MULTI: queues `args` for EXEC and replies QUEUED, or refuses it
// (a command that cannot run in a transaction, or a queue grown past its
// bounds) and marks the transaction refused.
void QueueCommand(CommandCall& call);

// SET key value, several at once: one PutMany (all or nothing); when it
// fails, each SET runs alone, so every reply is what a lone SET gets.
void SetGroup(GroupCall& call);
// GET key, several at once: one GetMany.
void GetGroup(GroupCall& call);

// The command groups, each defined in its own file.
const std::vector<CommandSpec>& ConnectionCommands();
const std::vector<CommandSpec>& KeyCommands();
const std::vector<CommandSpec>& WriteCommands();
const std::vector<CommandSpec>& TransactionCommands();
const std::vector<CommandSpec>& ScriptCommands();
const std::vector<CommandSpec>& InfoCommands();
const std::vector<CommandSpec>& CorvaneCommands();

}  // namespace corvane::server

#endif  // CORVANE_SERVER_COMMAND_H_
