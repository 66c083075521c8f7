// Copyright (c) corvane developers.

#ifndef CORVANE_OBSERVABILITY_STATUS_LABEL_H_
#define CORVANE_OBSERVABILITY_STATUS_LABEL_H_

#include <string_view>

#include "rocksdb/status.h"

namespace corvane::internal {

// The short label of a status, by its code alone: "ok", "not_found",
// "corruption", "invalid_argument", "io_error", "timed_out", "aborted",
// "busy", "try_again", or "other" for every other code.
std::string_view StatusLabel(const rocksdb::Status& status);

}  // namespace corvane::internal

#endif  // CORVANE_OBSERVABILITY_STATUS_LABEL_H_
