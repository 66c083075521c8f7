// Copyright (c) corvane developers.
//
// RequestParser: reads client requests of the Redis serialization protocol
// from a byte stream, incrementally.
//
// A request is either a multibulk array ("*2\r\n$3\r\nGET\r\n$1\r\nk\r\n")
// or an inline line ("GET k\r\n", split at spaces, with Redis's quoting).
// The parser keeps the part of a multibulk request it has already read,
// so that a request arriving in many pieces is read once; a bulk string is
// taken only when all of it is there. It allocates nothing beyond the
// arguments it returns, and refuses, with a protocol error, any request
// that exceeds its limits: the caller then replies with the error and
// closes the connection (the rest of the stream cannot be trusted).
//
// The parser is a pure function of the bytes it is given (no I/O, no
// clock), so a fuzzer can drive it. One thread at a time.

#ifndef CORVANE_SERVER_REQUEST_PARSER_H_
#define CORVANE_SERVER_REQUEST_PARSER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::server {

struct RequestLimits {
  // Longest bulk string (one argument: a key or a value).
  size_t max_bulk_bytes = 64u << 20;
  // Most elements in one multibulk request.
  size_t max_array_length = 1u << 20;
  // Longest inline request line, and longest "*N" or "$N" header line.
  size_t max_inline_bytes = 64u << 10;
  // Most bytes of arguments in one request, summed.
  size_t max_request_bytes = 256u << 20;
  // First word of the error for a multibulk or bulk length past these
  // limits ("ERR Protocol error: invalid bulk length"); Redis says
  // "unauthenticated" to a client that has not authenticated yet.
  const char* length_error = "invalid";
};

// The limits of a client that has not authenticated while a password is
// set: at most 10 elements of at most 16 KiB each, as Redis has them since
// CVE-2021-32675, and 32 KiB in all, so that a client without the password
// can make the server hold little memory.
inline constexpr RequestLimits kUnauthenticatedLimits{
    16u << 10, 10, 16u << 10, 32u << 10, "unauthenticated"};

class RequestParser {
 public:
  enum class Result {
    kNeedMore,  // No complete request yet: call again with more bytes.
    kRequest,   // *args holds one request (never empty).
    kError,     // Protocol error; *error holds the reply text.
  };

  explicit RequestParser(const RequestLimits& limits) : limits_(limits) {}

  // The limits the next request is read with (one in progress keeps being
  // checked against them too).
  void SetLimits(const RequestLimits& limits) { limits_ = limits; }

  // Bytes of arguments held for the request in progress (0 between
  // requests): what Parse has taken from its input and not returned yet.
  size_t buffered_bytes() const { return partial_bytes_; }

  // Reads from `input`, the bytes received and not yet consumed. Sets
  // *consumed to how many bytes of `input` it used up: the caller drops
  // them and passes the rest, with whatever arrives next, to the next
  // call. A request arriving in pieces is consumed element by element
  // (kNeedMore with *consumed > 0). On kRequest, *args is replaced by the
  // request's arguments, and the parser keeps the strings *args held to
  // read later arguments into: passing the vector of a request already run
  // spares their allocations. On kError, *error is set to the error reply
  // without the leading '-' (for example "ERR Protocol error: invalid
  // bulk length") and the parser must not be used again. Empty requests
  // (an empty line, "*0") are skipped.
  Result Parse(std::string_view input, size_t* consumed,
               std::vector<std::string>* args, std::string* error);

 private:
  Result ParseInline(std::string_view input, size_t* consumed,
                     std::vector<std::string>* args, std::string* error);
  // Reads the "*N" or "$N" line at the start of `rest`: kRequest with
  // *number and *line_bytes (the line and its CRLF) set, kNeedMore while
  // its CRLF has not arrived, or kError. The names go into the errors
  // ("too big mbulk count string", "invalid multibulk length").
  Result ParseHeader(std::string_view rest, const char* count_name,
                     const char* length_name, int64_t* number,
                     size_t* line_bytes, std::string* error) const;
  // Reads a "*N" line and starts the request it announces (kNeedMore
  // after it, also for "*0"), or kNeedMore or kError as ParseHeader.
  Result ParseArrayHeader(std::string_view rest, size_t* consumed,
                          std::string* error);
  // Reads the next bulk string of the request in progress into partial_:
  // kRequest when it was read whole, kNeedMore or kError otherwise.
  Result ParseElement(std::string_view rest, size_t* consumed,
                      std::string* error);

  RequestLimits limits_;
  // State of the multibulk request being read: elements still to read
  // (0: none in progress), the arguments read so far (the first filled_
  // strings of partial_; those after are kept to read into) and their
  // bytes.
  size_t remaining_ = 0;
  std::vector<std::string> partial_;
  size_t filled_ = 0;
  size_t partial_bytes_ = 0;
};

// Splits an inline request line into arguments as Redis does: spaces
// separate them; "double quotes" allow \n \r \t \b \a \\ \" and \xHH
// escapes; 'single quotes' allow \'. A closing quote must be followed by a
// space or the end. Returns false for unbalanced quotes.
bool SplitInlineArguments(std::string_view line,
                          std::vector<std::string>* args);

}  // namespace corvane::server

#endif  // CORVANE_SERVER_REQUEST_PARSER_H_
