// Copyright (c) corvane developers.

#include "observability/status_label.h"

namespace corvane::internal {

// Maps nine status codes to string literals, so the returned view stays valid after the status is
// gone; message and subcode play no part.
std::string_view StatusLabel(const rocksdb::Status& status) {
  using Code = rocksdb::Status::Code;
  switch (status.code()) {
    case Code::kOk: return "ok";
    case Code::kNotFound: return "not_found";
    case Code::kCorruption: return "corruption";
    case Code::kInvalidArgument: return "invalid_argument";
    case Code::kIOError: return "io_error";
    case Code::kTimedOut: return "timed_out";
    case Code::kAborted: return "aborted";
    case Code::kBusy: return "busy";
    case Code::kTryAgain: return "try_again";
    // Takes codes such as kNotSupported and kExpired too.
    default: return "other";
  }
}

}  // namespace corvane::internal
