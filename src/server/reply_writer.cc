// Copyright (c) corvane developers.

#include "server/reply_writer.h"

#include <charconv>
#include <cstdio>

namespace corvane::server {

// Encodes each reply straight onto the end of the caller's string, so replies stand there in the
// order of the calls. Header writes the type byte, the count in decimal and CRLF, and Bulk and the
// array and map headers build on it. protocol_ is consulted as a reply is written, so changing it
// affects only later replies.
void ReplyWriter::Header(char type, size_t count) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof(digits), count);
  out_->push_back(type);
  out_->append(digits, end);
  out_->append("\r\n");
}

void ReplyWriter::Simple(std::string_view text) {
  out_->push_back('+');
  out_->append(text);
  out_->append("\r\n");
}

void ReplyWriter::Error(std::string_view text) {
  out_->push_back('-');
  for (char c : text) out_->push_back(c == '\r' || c == '\n' ? ' ' : c);
  out_->append("\r\n");
}

void ReplyWriter::Integer(int64_t value) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof(digits), value);
  out_->push_back(':');
  out_->append(digits, end);
  out_->append("\r\n");
}

void ReplyWriter::Bulk(std::string_view bytes) {
  Header('$', bytes.size());
  out_->append(bytes);
  out_->append("\r\n");
}

void ReplyWriter::Null() {
  out_->append(protocol_ >= 3 ? "_\r\n" : "$-1\r\n");
}

void ReplyWriter::NullArray() {
  out_->append(protocol_ >= 3 ? "_\r\n" : "*-1\r\n");
}

void ReplyWriter::Double(double value) {
  char text[64];
  // Seventeen significant digits let a finite double be read back exactly, and the longest such
  // text fits well within the buffer.
  const int n = std::snprintf(text, sizeof(text), "%.17g", value);
  if (protocol_ >= 3) {
    out_->push_back(',');
    out_->append(text, static_cast<size_t>(n));
    out_->append("\r\n");
  } else {
    Bulk(std::string_view(text, static_cast<size_t>(n)));
  }
}

void ReplyWriter::ArrayHeader(size_t count) { Header('*', count); }

void ReplyWriter::MapHeader(size_t count) {
  if (protocol_ >= 3) {
    Header('%', count);
  } else {
    // A pair counts as two elements here: 3 pairs give "*6".
    Header('*', 2 * count);
  }
}

}  // namespace corvane::server
