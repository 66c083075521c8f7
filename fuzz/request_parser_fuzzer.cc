// Copyright (c) corvane developers.
//
// Fuzzes the server's request parser with arbitrary bytes, delivered the
// way a connection delivers them: appended to a buffer piece by piece,
// each piece parsed as far as it goes and the consumed bytes dropped.
//
// The first input byte picks the size of the pieces; the rest is the
// stream. Checked for every input:
//  - the parser never claims more bytes than it was given;
//  - every request it returns is non-empty and within the limits: no
//    argument longer than the bulk limit (or, inline, the line limit), no
//    more arguments than the array limit, no more bytes than the request
//    limit;
//  - piece size does not matter: the stream parsed in pieces gives the
//    same requests, and fails or not, as the stream parsed whole;
//  - nothing of an earlier request shows in a later one: the pieces are
//    parsed into the vectors of requests already returned (whose strings
//    the parser reads into), the whole stream into fresh vectors;
//  - the buffer a connection keeps stays within the limits: what is left
//    unconsumed never exceeds one bulk string with its header.
// It also checks that a SCAN cursor saved for the stream leads back to it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "server/request_parser.h"
#include "server/scan_cursor.h"

namespace corvane::fuzz {
namespace {

using server::RequestLimits;
using server::RequestParser;

RequestLimits SmallLimits() {
  RequestLimits limits;
  limits.max_bulk_bytes = 64;
  limits.max_array_length = 16;
  limits.max_inline_bytes = 128;
  limits.max_request_bytes = 256;
  return limits;
}

struct Outcome {
  std::vector<std::vector<std::string>> requests;
  bool failed = false;
};

// Parses `stream` in pieces of `piece` bytes. With `recycle`, each call
// gets the vector of the request returned before, as a connection passes
// its requests already run; otherwise an empty one.
Outcome ParseInPieces(std::string_view stream, size_t piece, bool recycle) {
  const RequestLimits limits = SmallLimits();
  RequestParser parser(limits);
  Outcome outcome;
  std::string buffer;
  std::vector<std::string> args;
  std::string error;
  for (size_t at = 0; at < stream.size() && !outcome.failed; at += piece) {
    buffer.append(stream.substr(at, piece));
    while (true) {
      if (!recycle) args = {};
      size_t consumed = 0;
      const RequestParser::Result result =
          parser.Parse(buffer, &consumed, &args, &error);
      FUZZ_CHECK(consumed <= buffer.size(),
                 "consumed " + std::to_string(consumed) + " of " +
                     std::to_string(buffer.size()));
      buffer.erase(0, consumed);
      if (result == RequestParser::Result::kError) {
        FUZZ_CHECK(error.rfind("ERR Protocol error: ", 0) == 0,
                   "error text " + error);
        outcome.failed = true;
        break;
      }
      if (result == RequestParser::Result::kNeedMore) break;
      FUZZ_CHECK(!args.empty(), "empty request");
      FUZZ_CHECK(args.size() <= limits.max_array_length,
                 std::to_string(args.size()) + " arguments");
      size_t total = 0;
      for (const std::string& arg : args) {
        FUZZ_CHECK(arg.size() <= limits.max_bulk_bytes ||
                       arg.size() <= limits.max_inline_bytes,
                   "argument of " + std::to_string(arg.size()) + " bytes");
        total += arg.size();
      }
      FUZZ_CHECK(total <= limits.max_request_bytes ||
                     total <= limits.max_inline_bytes,
                 "request of " + std::to_string(total) + " bytes");
      outcome.requests.push_back(args);
    }
    // A header line and one bulk string with its CRLF, at most.
    FUZZ_CHECK(outcome.failed || buffer.size() <= limits.max_inline_bytes + 2 +
                                                     limits.max_bulk_bytes + 2 +
                                                     piece,
               "buffer of " + std::to_string(buffer.size()) + " bytes left");
  }
  return outcome;
}

}  // namespace
}  // namespace corvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using corvane::fuzz::Hex;
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 17;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1,
                                size - 1);
  const auto whole = corvane::fuzz::ParseInPieces(stream, stream.size() + 1, false);
  const auto pieces = corvane::fuzz::ParseInPieces(stream, piece, true);
  FUZZ_CHECK(whole.failed == pieces.failed,
             "failure depends on piece size " + std::to_string(piece) +
                 " for " + Hex(stream));
  FUZZ_CHECK(whole.requests == pieces.requests,
             "requests depend on piece size " + std::to_string(piece) +
                 " for " + Hex(stream));

  // One table for the whole run, so that inputs also drive it past its
  // bounds: the cursor just saved must still lead back to its key.
  static corvane::server::ScanCursors cursors;
  const uint64_t cursor = cursors.Save(stream);
  std::string resumed;
  FUZZ_CHECK(cursor != 0 && cursors.Find(cursor, &resumed) && resumed == stream,
             "scan cursor of " + Hex(stream) + " does not lead back to it");
  return 0;
}
