// Copyright (c) corvane developers.
//
// Password comparison for AUTH.

#ifndef CORVANE_SERVER_PASSWORD_H_
#define CORVANE_SERVER_PASSWORD_H_

#include <string_view>

namespace corvane::server {

// True when `given` equals `expected`. Compares the SHA-256 digests of
// both in constant time, so that neither the position of the first
// difference nor the length of the password shows in the time taken.
bool PasswordMatches(std::string_view given, std::string_view expected);

}  // namespace corvane::server

#endif  // CORVANE_SERVER_PASSWORD_H_
