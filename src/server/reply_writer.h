// Copyright (c) corvane developers.
//
// ReplyWriter: appends replies in the Redis serialization protocol to a
// buffer, in RESP2 or, after HELLO 3, RESP3. The two differ only where
// RESP3 has a type of its own: a null is "_" instead of "$-1", a map is
// "%" instead of a flat array of keys and values, a double is ",".
// Cheap: appends to a std::string. One thread at a time.

#ifndef CORVANE_SERVER_REPLY_WRITER_H_
#define CORVANE_SERVER_REPLY_WRITER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::server {

class ReplyWriter {
 public:
  // Appends to *out (not owned) in protocol version `protocol` (2 or 3).
  ReplyWriter(std::string* out, int protocol) : out_(out), protocol_(protocol) {}

  int protocol() const { return protocol_; }
  void set_protocol(int protocol) { protocol_ = protocol; }
  // Whether a store status is replied with its code (see
  // ReplyStatusError); CORVANE.HELLO turns it on for its connection.
  bool status_codes() const { return status_codes_; }
  void set_status_codes(bool on) { status_codes_ = on; }

  // "+text": `text` must hold no CR or LF.
  void Simple(std::string_view text);
  // "-text": `text` starts with the error code ("ERR ...", "NOAUTH ...");
  // CR and LF in it are replaced by spaces.
  void Error(std::string_view text);
  void Integer(int64_t value);
  void Bulk(std::string_view bytes);
  void Null();
  // The null array ("*-1" in RESP2), as an EXEC that ran nothing answers.
  void NullArray();
  // A double: "," in RESP3, a bulk string of its decimal text in RESP2.
  void Double(double value);
  // Headers: the caller writes `count` elements (maps: `count` key and
  // value pairs) after them.
  void ArrayHeader(size_t count);
  void MapHeader(size_t count);
  // Appends replies already encoded (by a ReplyWriter of this protocol).
  void Raw(std::string_view encoded) { out_->append(encoded); }

 private:
  void Header(char type, size_t count);

  std::string* out_;
  int protocol_;
  bool status_codes_ = false;
};

}  // namespace corvane::server

#endif  // CORVANE_SERVER_REPLY_WRITER_H_
