// Copyright (c) corvane developers.

#include "server/scan_cursor.h"

namespace corvane::server {

std::string EncodeScanCursor(std::string_view last_key) {
  std::string cursor = "1";
  cursor.reserve(1 + 3 * last_key.size());
  for (unsigned char c : last_key) {
    cursor += static_cast<char>('0' + c / 100);
    cursor += static_cast<char>('0' + c / 10 % 10);
    cursor += static_cast<char>('0' + c % 10);
  }
  return cursor;
}

bool DecodeScanCursor(std::string_view cursor, std::string* last_key) {
  last_key->clear();
  if (cursor == "0") return true;
  if (cursor.empty() || cursor[0] != '1' || (cursor.size() - 1) % 3 != 0) {
    return false;
  }
  for (size_t i = 1; i < cursor.size(); i += 3) {
    int value = 0;
    for (size_t j = i; j < i + 3; ++j) {
      if (cursor[j] < '0' || cursor[j] > '9') return false;
      value = value * 10 + (cursor[j] - '0');
    }
    if (value > 255) return false;
    last_key->push_back(static_cast<char>(value));
  }
  return true;
}

}  // namespace corvane::server
