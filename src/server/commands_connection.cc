// Copyright (c) corvane developers.
//
// Connection commands: PING, ECHO, HELLO, AUTH, SELECT, QUIT, CLIENT and
// COMMAND.

#include <strings.h>

#include <cctype>
#include <string>
#include <vector>

#include "server/command.h"
#include "server/command_table.h"
#include "server/password.h"

namespace corvane::server {
namespace {

// Answers the commands that set up or describe a connection. ExecuteCommand finds a handler
// through the table at the end and checks arity and authentication first, so handlers index the
// arguments their arity guarantees and check only what it leaves open. Login state, name and
// protocol live in the Session, which later requests of the connection read. AUTH and HELLO share
// one password check, and COMMAND describes the full command table, including the entries defined
// here.
constexpr const char* kWrongPass =
    "WRONGPASS invalid username-password pair or user is disabled.";

bool Is(const std::string& arg, const char* word) {
  return strcasecmp(arg.c_str(), word) == 0;
}

// Checks `user` and `password` against the server's password and marks
// the session authenticated when they match. Only the user "default"
// exists. Writes nothing.
bool Authenticate(CommandCall& call, const std::string& user,
                  const std::string& password) {
  // A failed attempt leaves the flag as it was, so a session that logged in earlier stays logged
  // in. The has_value test comes first because the last operand dereferences the optional.
  const auto& expected = call.server.config->password;
  if (!expected.has_value() || user != "default" ||
      !PasswordMatches(password, *expected)) {
    return false;
  }
  call.session.authenticated = true;
  return true;
}

void Ping(CommandCall& call) {
  // Arity -1 sets no upper bound, so the limit of one message is enforced here.
  if (call.args.size() > 2) {
    call.reply.Error("ERR wrong number of arguments for 'ping' command");
  } else if (call.args.size() == 2) {
    call.reply.Bulk(call.args[1]);
  } else {
    call.reply.Simple("PONG");
  }
}

void Echo(CommandCall& call) { call.reply.Bulk(call.args[1]); }

void Auth(CommandCall& call) {
  // Arity -2 guarantees a password but no maximum; three arguments are the name, a user and a
  // password.
  if (call.args.size() > 3) {
    call.reply.Error("ERR syntax error");
    return;
  }
  if (!call.server.config->password.has_value()) {
    call.reply.Error(
        "ERR AUTH <password> called without any password configured for the "
        "default user. Are you sure your configuration is correct?");
    return;
  }
  // The password is the last argument in both forms, and the one-argument form means the user
  // "default".
  const std::string user = call.args.size() == 3 ? call.args[1] : "default";
  if (Authenticate(call, user, call.args.back())) {
    call.reply.Simple("OK");
  } else {
    call.reply.Error(kWrongPass);
  }
}

void Hello(CommandCall& call) {
  const auto& args = call.args;
  // Protocol and name are collected in locals and stored only after every option has passed, so a
  // refused HELLO leaves both session fields unchanged. Without a version the current protocol is
  // kept.
  int protocol = call.session.protocol;
  size_t i = 1;
  if (args.size() > 1) {
    const std::string& version = args[1];
    if (version == "2" || version == "3") {
      protocol = version[0] - '0';
    } else {
      call.reply.Error("NOPROTO unsupported protocol version");
      return;
    }
    i = 2;
  }
  std::string name = call.session.name;
  bool auth_given = false;
  // Options can follow only a version. For HELLO 3 AUTH default pw SETNAME c, the loop starts at
  // 2, AUTH moves i to 4 and the increment to 5, where SETNAME takes argument 6. An option with
  // too few arguments falls through to the syntax error.
  for (; i < args.size(); ++i) {
    if (Is(args[i], "AUTH") && i + 2 < args.size()) {
      if (!call.server.config->password.has_value()) {
        call.reply.Error(
            "ERR AUTH <password> called without any password configured for "
            "the default user. Are you sure your configuration is correct?");
        return;
      }
      if (!Authenticate(call, args[i + 1], args[i + 2])) {
        call.reply.Error(kWrongPass);
        return;
      }
      auth_given = true;
      i += 2;
    } else if (Is(args[i], "SETNAME") && i + 1 < args.size()) {
      name = args[++i];
    } else {
      call.reply.Error("ERR Syntax error in HELLO option '" + args[i] + "'");
      return;
    }
  }
  // Tested after the options, so that an AUTH within the same HELLO can satisfy it.
  if (call.server.config->password.has_value() && !call.session.authenticated &&
      !auth_given) {
    call.reply.Error(
        "NOAUTH HELLO must be called with the client already authenticated, "
        "otherwise the HELLO <proto> AUTH <user> <pass> option can be used to "
        "authenticate the client and select the RESP protocol version at the "
        "same time");
    return;
  }
  call.session.protocol = protocol;
  call.session.name = name;
  // The writer switches before the map header is written, so this reply already uses the chosen
  // protocol.
  call.reply.set_protocol(protocol);
  ReplyWriter& r = call.reply;
  // Counts key-value pairs, not elements; it must change with the fields below, or the client
  // misreads what follows.
  r.MapHeader(7);
  r.Bulk("server");
  r.Bulk("corvane");
  r.Bulk("version");
  r.Bulk(CORVANE_SERVER_VERSION);
  r.Bulk("proto");
  r.Integer(protocol);
  r.Bulk("id");
  r.Integer(static_cast<int64_t>(call.session.id));
  r.Bulk("mode");
  r.Bulk("standalone");
  r.Bulk("role");
  r.Bulk("master");
  r.Bulk("modules");
  r.ArrayHeader(0);
}

void Select(CommandCall& call) {
  // Compares the text, not a number, so "00" is refused as well.
  if (call.args[1] == "0") {
    call.reply.Simple("OK");
  } else {
    call.reply.Error("ERR DB index is out of range");
  }
}

void Quit(CommandCall& call) {
  // Only sets the flag, so the OK below can still be written before the connection closes.
  call.session.close_after_reply = true;
  call.reply.Simple("OK");
}

// CLIENT SETNAME, GETNAME, ID and SETINFO: what client libraries send when
// they connect.
void Client(CommandCall& call) {
  const auto& args = call.args;
  if (Is(args[1], "ID") && args.size() == 2) {
    call.reply.Integer(static_cast<int64_t>(call.session.id));
  } else if (Is(args[1], "GETNAME") && args.size() == 2) {
    // An empty name counts as unset, so SETNAME with an empty string makes GETNAME reply null
    // again.
    if (call.session.name.empty()) {
      call.reply.Null();
    } else {
      call.reply.Bulk(call.session.name);
    }
  } else if (Is(args[1], "SETNAME") && args.size() == 3) {
    call.session.name = args[2];
    call.reply.Simple("OK");
  } else if (Is(args[1], "SETINFO") && args.size() == 4) {
    // Accepted without storing the attribute or its value.
    call.reply.Simple("OK");
  } else {
    call.reply.Error("ERR unknown subcommand or wrong number of arguments for '" +
                     args[1] + "'. Try CLIENT HELP.");
  }
}

// One entry of COMMAND's reply, in the first six fields of Redis's form:
// name, arity, flags, first key, last key, key step.
void DescribeCommand(ReplyWriter& r, const CommandSpec& spec) {
  std::string name(spec.name);
  for (char& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  std::vector<std::string> flags;
  bool has_keys = false;
  const std::string all(spec.flags);
  size_t start = 0;
  // Splits the flags at spaces. For "loading stale", the first pass cuts 0 to 7, the second 8 to
  // 13, and start becomes 14, which ends the loop. Empty pieces from repeated spaces are dropped.
  while (start < all.size()) {
    size_t end = all.find(' ', start);
    if (end == std::string::npos) end = all.size();
    std::string flag = all.substr(start, end - start);
    // "keys" is an internal marker: it sets the key positions below and is not listed as a flag.
    if (flag == "keys") {
      has_keys = true;
    } else if (!flag.empty()) {
      flags.push_back(std::move(flag));
    }
    start = end + 1;
  }
  r.ArrayHeader(6);
  r.Bulk(name);
  r.Integer(spec.arity);
  r.ArrayHeader(flags.size());
  for (const std::string& flag : flags) r.Simple(flag);
  r.Integer(has_keys ? 1 : 0);
  // With keys, a negative arity gives -1, meaning keys run to the last argument; a fixed arity
  // gives 1, a single key. Without keys all three positions are 0.
  r.Integer(has_keys ? (spec.arity < 0 ? -1 : 1) : 0);
  r.Integer(has_keys ? 1 : 0);
}

void Command(CommandCall& call) {
  const auto& args = call.args;
  ReplyWriter& r = call.reply;
  if (args.size() == 1) {
    const auto& all = AllCommands();
    r.ArrayHeader(all.size());
    for (const CommandSpec* spec : all) DescribeCommand(r, *spec);
  } else if (Is(args[1], "COUNT")) {
    r.Integer(static_cast<int64_t>(AllCommands().size()));
  } else if (Is(args[1], "INFO")) {
    // One entry per requested name, with null for an unknown one, so replies line up with the
    // request. No names gives an empty array.
    r.ArrayHeader(args.size() - 2);
    for (size_t i = 2; i < args.size(); ++i) {
      const CommandSpec* spec = FindCommand(args[i]);
      if (spec == nullptr) {
        r.Null();
      } else {
        DescribeCommand(r, *spec);
      }
    }
  } else if (Is(args[1], "DOCS")) {
    // No documentation is served; clients fall back to their own.
    r.MapHeader(0);
  } else {
    r.Error("ERR unknown subcommand '" + args[1].substr(0, 128) +
            "'. Try COMMAND HELP.");
  }
}

}  // namespace

const std::vector<CommandSpec>& ConnectionCommands() {
  // The command table keeps pointers to these entries, so the vector must stay static and
  // unmodified. HELLO and AUTH need before_auth true, or a client could not log in once a password
  // is set.
  static const std::vector<CommandSpec> commands = {
      {"PING", -1, Ping, false, "fast"},
      {"ECHO", 2, Echo, false, "fast"},
      {"HELLO", -1, Hello, true, "noscript loading stale fast no_auth"},
      {"AUTH", -2, Auth, true, "noscript loading stale fast no_auth"},
      {"SELECT", 2, Select, false, "loading stale fast"},
      {"QUIT", 1, Quit, true, "noscript loading stale fast no_auth"},
      {"CLIENT", -2, Client, false, "noscript loading stale"},
      {"COMMAND", -1, Command, false, "loading stale"},
  };
  return commands;
}

}  // namespace corvane::server
