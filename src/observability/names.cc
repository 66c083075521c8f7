// Copyright (c) corvane developers.

#include "observability/names.h"

namespace corvane::internal {

// Fills one constant table per operation, which an Operation keeps by reference and reads when it
// counts the call, opens the span and finishes. The initializers are positional, eleven names and
// then two flags, so swapping two names still compiles and reports figures under the wrong one. In
// this table a put that ends as NotFound counts under error_total.
const OperationNames kPutNames = {
    "corvane.Put",
    "corvane.put.calls",
    "corvane.put.latency_us",
    "corvane.put.attempts",
    "corvane.put.batch_writes",
    "corvane.put.commit_us",
    "corvane.put.retry_total",
    "corvane.put.ok_total",
    /*not_found_total=*/"corvane.put.error_total",
    "corvane.put.timed_out_total",
    "corvane.put.error_total",
    /*transactional=*/true,
    /*reports_dedup=*/true,
};

// With transactional false, Finish skips attempts and batch_writes, so their empty names are not
// reached there. A get that times out counts under error_total.
const OperationNames kGetNames = {
    "corvane.Get",
    "corvane.get.calls",
    "corvane.get.latency_us",
    /*attempts=*/"",
    /*batch_writes=*/"",
    /*commit_us=*/"",
    /*retry_total=*/"",
    "corvane.get.ok_total",
    "corvane.get.not_found_total",
    /*timed_out_total=*/"corvane.get.error_total",
    "corvane.get.error_total",
    /*transactional=*/false,
    /*reports_dedup=*/false,
};

// NotFound and TimedOut each have a counter of their own here, apart from error_total.
const OperationNames kDeleteNames = {
    "corvane.Delete",
    "corvane.delete.calls",
    "corvane.delete.latency_us",
    "corvane.delete.attempts",
    "corvane.delete.batch_writes",
    "corvane.delete.commit_us",
    "corvane.delete.retry_total",
    "corvane.delete.ok_total",
    "corvane.delete.not_found_total",
    "corvane.delete.timed_out_total",
    "corvane.delete.error_total",
    /*transactional=*/true,
    /*reports_dedup=*/false,
};

const OperationNames kExpireNames = {
    "corvane.Expire",
    "corvane.expire.calls",
    "corvane.expire.latency_us",
    "corvane.expire.attempts",
    "corvane.expire.batch_writes",
    "corvane.expire.commit_us",
    "corvane.expire.retry_total",
    "corvane.expire.ok_total",
    "corvane.expire.not_found_total",
    "corvane.expire.timed_out_total",
    "corvane.expire.error_total",
    /*transactional=*/true,
    /*reports_dedup=*/false,
};

// NotFound and TimedOut both fold into error_total, so Finish counts a backup as either ok or
// error.
const OperationNames kBackupNames = {
    "corvane.Backup",
    "corvane.backup.calls",
    "corvane.backup.latency_us",
    /*attempts=*/"",
    /*batch_writes=*/"",
    /*commit_us=*/"",
    /*retry_total=*/"",
    "corvane.backup.ok_total",
    /*not_found_total=*/"corvane.backup.error_total",
    /*timed_out_total=*/"corvane.backup.error_total",
    "corvane.backup.error_total",
    /*transactional=*/false,
    /*reports_dedup=*/false,
};

}  // namespace corvane::internal
