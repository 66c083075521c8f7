// Copyright (c) corvane developers.
//
// The table of every command the server answers, and the one place that
// runs a request: look the name up (case-insensitively), check its
// number of arguments and that the session may run it, then call its
// handler.

#ifndef CORVANE_SERVER_COMMAND_TABLE_H_
#define CORVANE_SERVER_COMMAND_TABLE_H_

#include <cstddef>
#include <deque>
#include <string>
#include <vector>

#include "server/command.h"

namespace corvane::server {

// Runs the request `args` (args[0] the command name, never empty) and
// writes its reply. Unknown commands, a wrong number of arguments and a
// command needing AUTH get Redis's standard error replies.
void ExecuteCommand(const std::vector<std::string>& args, Session& session,
                    ServerState& server, ReplyWriter& reply);

// Runs the request at the front of `requests`, or a run of consecutive
// requests that one store call answers together (plain SETs: one PutMany;
// GETs: one GetMany), writing one reply per request in order, each the
// reply the request alone would get. Returns how many requests it ran (at
// least 1; `requests` must not be empty). Grouping spares the store the
// begin and commit and the lock hand-offs of each request: a pipeline of
// SETs of one content to many keys raises the shared object's count once.
size_t ExecuteCommands(const std::deque<std::vector<std::string>>& requests,
                       Session& session, ServerState& server,
                       ReplyWriter& reply);

// Every command, in a stable order (for COMMAND).
const std::vector<const CommandSpec*>& AllCommands();

// The command named `name` in any case, or null.
const CommandSpec* FindCommand(std::string_view name);

}  // namespace corvane::server

#endif  // CORVANE_SERVER_COMMAND_TABLE_H_
