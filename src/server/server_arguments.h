// Copyright (c) corvane developers.
//
// The command line of corvane-server.

#ifndef CORVANE_SERVER_SERVER_ARGUMENTS_H_
#define CORVANE_SERVER_SERVER_ARGUMENTS_H_

#include <string>
#include <vector>

#include "server/server_config.h"

namespace corvane::server {

// The environment variable holding the password when --password-file is
// not given.
inline constexpr char kPasswordVariable[] = "CORVANE_PASSWORD";

// Usage text for --help.
std::string ServerUsage();

// Fills *config from the arguments (without the program name) and from
// $CORVANE_PASSWORD (`password_env`, null when unset). Returns false with
// *error set on a bad argument, an unreadable or empty password file, or
// a bind address other than loopback without a password. The password is
// never taken from the command line, where other users of the machine
// could read it.
bool ParseServerArguments(const std::vector<std::string>& args,
                          const char* password_env, ServerConfig* config,
                          std::string* error);

}  // namespace corvane::server

#endif  // CORVANE_SERVER_SERVER_ARGUMENTS_H_
