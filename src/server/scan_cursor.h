// Copyright (c) corvane developers.
//
// SCAN's cursor: the last key a page returned, written as a decimal
// number so that every client reads it as one (redis-py parses it with
// int()). "0" starts a scan and ends it; any other cursor is "1" followed
// by three digits per key byte (its value, 000 to 255). The next page
// starts after that key, so a scan never lists the store at once, and a
// key written during a scan is seen when it sorts after the cursor.

#ifndef CORVANE_SERVER_SCAN_CURSOR_H_
#define CORVANE_SERVER_SCAN_CURSOR_H_

#include <string>
#include <string_view>

namespace corvane::server {

// The cursor that resumes after `last_key`.
std::string EncodeScanCursor(std::string_view last_key);

// Sets *last_key to the key `cursor` resumes after (empty for "0").
// False when `cursor` is not a cursor EncodeScanCursor makes.
bool DecodeScanCursor(std::string_view cursor, std::string* last_key);

}  // namespace corvane::server

#endif  // CORVANE_SERVER_SCAN_CURSOR_H_
