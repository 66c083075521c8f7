// Copyright (c) corvane developers.

#include "server/request_parser.h"

#include <algorithm>
#include <charconv>

namespace corvane::server {
namespace {

// Turns a byte stream into argument vectors, one request per successful call. Parse loops over the
// unread input and picks a reader by state and first byte: ParseElement while remaining_ is above
// 0, ParseArrayHeader on '*', ParseInline otherwise. The readers advance *consumed only past what
// they have fully taken, so Parse tells progress from a lack of bytes by comparing it before and
// after. Multibulk arguments gather in partial_ across calls and are swapped out when the last one
// arrives, while inline arguments go directly into the caller's vector.
constexpr std::string_view kCrlf = "\r\n";

// Parses a whole decimal integer (an optional '-' and digits, nothing
// else). False on anything else or overflow.
bool ParseInteger(std::string_view text, int64_t* out) {
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  // from_chars accepts neither leading spaces nor a '+', and it stops at the first character that
  // is no digit, so "12x" parses as 12 and fails only because ptr is short of end.
  auto [ptr, ec] = std::from_chars(text.data(), end, *out);
  return ec == std::errc() && ptr == end;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsSpace(char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\v' ||
         c == '\f';
}

}  // namespace

// Each turn of the outer loop builds one argument, and the inner loop takes one character or
// escape at a time. A quote may open in the middle of an argument, so ab"c d" gives the single
// argument abc d, and "" gives an empty one. On false, *args still holds the arguments completed
// before the bad one.
bool SplitInlineArguments(std::string_view line,
                          std::vector<std::string>* args) {
  args->clear();
  size_t i = 0;
  const size_t n = line.size();
  while (true) {
    while (i < n && IsSpace(line[i])) ++i;
    if (i == n) return true;
    std::string current;
    bool in_double = false;
    bool in_single = false;
    while (true) {
      if (in_double) {
        if (i == n) return false;
        const char c = line[i];
        // Both hex digits must lie within the line: \x41 becomes 4 * 16 + 1 = 65, 'A'. An
        // incomplete \x falls through to the next branch, which drops the backslash and keeps the
        // 'x'.
        if (c == '\\' && i + 3 < n && line[i + 1] == 'x' &&
            HexDigit(line[i + 2]) >= 0 && HexDigit(line[i + 3]) >= 0) {
          current += static_cast<char>(HexDigit(line[i + 2]) * 16 +
                                       HexDigit(line[i + 3]));
          i += 4;
          continue;
        }
        if (c == '\\' && i + 1 < n) {
          char e = line[i + 1];
          switch (e) {
            case 'n': e = '\n'; break;
            case 'r': e = '\r'; break;
            case 't': e = '\t'; break;
            case 'b': e = '\b'; break;
            case 'a': e = '\a'; break;
            default: break;
          }
          current += e;
          i += 2;
          continue;
        }
        if (c == '"') {
          // The closing quote must end the argument.
          if (i + 1 < n && !IsSpace(line[i + 1])) return false;
          ++i;
          break;
        }
        current += c;
        ++i;
      } else if (in_single) {
        if (i == n) return false;
        const char c = line[i];
        // Only \' is an escape in single quotes; before any other character the backslash is kept
        // as an ordinary byte.
        if (c == '\\' && i + 1 < n && line[i + 1] == '\'') {
          current += '\'';
          i += 2;
          continue;
        }
        if (c == '\'') {
          if (i + 1 < n && !IsSpace(line[i + 1])) return false;
          ++i;
          break;
        }
        current += c;
        ++i;
      } else {
        if (i == n || IsSpace(line[i])) break;
        const char c = line[i];
        if (c == '"') {
          in_double = true;
        } else if (c == '\'') {
          in_single = true;
        } else {
          current += c;
        }
        ++i;
      }
    }
    args->push_back(std::move(current));
  }
}

RequestParser::Result RequestParser::ParseInline(
    std::string_view input, size_t* consumed, std::vector<std::string>* args,
    std::string* error) {
  const size_t newline = input.find('\n');
  if (newline == std::string_view::npos) {
    // Without this check a client that never sends a newline would make the caller buffer its
    // input without end.
    if (input.size() > limits_.max_inline_bytes) {
      *error = "ERR Protocol error: too big inline request";
      return Result::kError;
    }
    return Result::kNeedMore;
  }
  if (newline > limits_.max_inline_bytes) {
    *error = "ERR Protocol error: too big inline request";
    return Result::kError;
  }
  std::string_view line = input.substr(0, newline);
  // The CR is optional, so a line ended by a bare LF is accepted too.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  *consumed += newline + 1;
  if (!SplitInlineArguments(line, args)) {
    *error = "ERR Protocol error: unbalanced quotes in request";
    return Result::kError;
  }
  if (args->size() > limits_.max_array_length) {
    *error = "ERR Protocol error: too many arguments in inline request";
    return Result::kError;
  }
  // A blank line has already been added to *consumed, so Parse sees progress and goes on to the
  // bytes after it.
  return args->empty() ? Result::kNeedMore : Result::kRequest;
}

RequestParser::Result RequestParser::ParseHeader(std::string_view rest,
                                                 const char* count_name,
                                                 const char* length_name,
                                                 int64_t* number,
                                                 size_t* line_bytes,
                                                 std::string* error) const {
  const size_t end = rest.find(kCrlf);
  if (end == std::string_view::npos) {
    // The CRLF may still end a header of max_inline_bytes: only more
    // bytes than that and the CR is too long.
    if (rest.size() > limits_.max_inline_bytes + 1) {
      *error = std::string("ERR Protocol error: too big ") + count_name +
               " count string";
      return Result::kError;
    }
    return Result::kNeedMore;
  }
  // Skips the type byte and stops before the CR: for "*12\r\n", end is 3, the digits are the 2
  // bytes from index 1, and *line_bytes becomes 5. A header without digits fails as an empty
  // number.
  if (end > limits_.max_inline_bytes ||
      !ParseInteger(rest.substr(1, end - 1), number)) {
    *error = std::string("ERR Protocol error: invalid ") + length_name +
             " length";
    return Result::kError;
  }
  *line_bytes = end + kCrlf.size();
  return Result::kRequest;
}

RequestParser::Result RequestParser::ParseArrayHeader(std::string_view rest,
                                                      size_t* consumed,
                                                      std::string* error) {
  int64_t count = 0;
  size_t line = 0;
  Result result = ParseHeader(rest, "mbulk", "multibulk", &count, &line, error);
  if (result != Result::kRequest) return result;
  if (count > static_cast<int64_t>(limits_.max_array_length)) {
    *error = std::string("ERR Protocol error: ") + limits_.length_error +
             " multibulk length";
    return Result::kError;
  }
  *consumed += line;
  if (count <= 0) return Result::kNeedMore;  // "*0" and "*-1" are no request.
  // A nonzero remaining_ makes Parse read what follows as elements, in this call and in later
  // ones, until the count is used up.
  remaining_ = static_cast<size_t>(count);
  filled_ = 0;
  // Reserve for what a short request needs; a large count is only a claim
  // until its elements arrive.
  partial_.reserve(std::min<size_t>(remaining_, 64));
  partial_bytes_ = 0;
  return Result::kNeedMore;
}

RequestParser::Result RequestParser::ParseElement(std::string_view rest,
                                                  size_t* consumed,
                                                  std::string* error) {
  if (rest[0] != '$') {
    *error = std::string("ERR Protocol error: expected '$', got '") +
             rest[0] + "'";
    return Result::kError;
  }
  int64_t length = 0;
  size_t data = 0;
  Result result = ParseHeader(rest, "bulk", "bulk", &length, &data, error);
  if (result != Result::kRequest) return result;
  if (length < 0) {
    *error = "ERR Protocol error: invalid bulk length";
    return Result::kError;
  }
  // The length is known not to be negative here, so the cast keeps its value.
  if (static_cast<uint64_t>(length) > limits_.max_bulk_bytes) {
    *error = std::string("ERR Protocol error: ") + limits_.length_error +
             " bulk length";
    return Result::kError;
  }
  const size_t size = static_cast<size_t>(length);
  // Checked from the announced length, before the data has arrived, so an oversized request is
  // refused without buffering its last argument.
  if (partial_bytes_ + size > limits_.max_request_bytes) {
    *error = "ERR Protocol error: request too large";
    return Result::kError;
  }
  // Nothing is consumed yet, so the "$N" line is parsed again on the next call. For
  // "$3\r\nGET\r\n", data is 4 and size is 3, so 9 bytes must be present.
  if (rest.size() < data + size + kCrlf.size()) return Result::kNeedMore;
  if (rest.substr(data + size, kCrlf.size()) != kCrlf) {
    *error = "ERR Protocol error: bulk string not followed by CRLF";
    return Result::kError;
  }
  const std::string_view element = rest.substr(data, size);
  // Assigning into a string left from an earlier request reuses its capacity; a new string is
  // added only when none is left.
  if (filled_ < partial_.size()) {
    partial_[filled_].assign(element);
  } else {
    partial_.emplace_back(element);
  }
  ++filled_;
  partial_bytes_ += size;
  --remaining_;
  *consumed += data + size + kCrlf.size();
  return Result::kRequest;
}

RequestParser::Result RequestParser::Parse(std::string_view input,
                                           size_t* consumed,
                                           std::vector<std::string>* args,
                                           std::string* error) {
  *consumed = 0;
  while (true) {
    std::string_view rest = input.substr(*consumed);
    if (rest.empty()) return Result::kNeedMore;
    const size_t before = *consumed;
    Result result;
    if (remaining_ > 0) {
      // Inside a multibulk request: the next element is a bulk string.
      result = ParseElement(rest, consumed, error);
      if (result == Result::kRequest && remaining_ == 0) {
        // Drops leftover strings beyond this request's arguments; after the swap the caller would
        // otherwise see them as extra arguments.
        partial_.resize(filled_);
        args->swap(partial_);
        filled_ = 0;
        partial_bytes_ = 0;
        return Result::kRequest;
      }
    } else if (rest[0] == '*') {
      result = ParseArrayHeader(rest, consumed, error);
    } else {
      result = ParseInline(rest, consumed, args, error);
      if (result != Result::kNeedMore) return result;
      // An empty line is skipped: look for the next request.
    }
    if (result == Result::kError) return result;
    // kNeedMore with nothing consumed means the bytes really ran out. If *consumed moved, an array
    // header or a blank line was taken, and the loop tries what follows it.
    if (*consumed == before) return Result::kNeedMore;
  }
}

}  // namespace corvane::server
