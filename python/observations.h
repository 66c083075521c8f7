// Copyright (c) corvane developers.
//
// What the recorders of a store opened with metrics or traces hand to
// Python, as plain dicts and lists. Called with the GIL held.

#ifndef CORVANE_PYTHON_OBSERVATIONS_H_
#define CORVANE_PYTHON_OBSERVATIONS_H_

#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

#include "metrics_recorder.h"
#include "span_recorder.h"

namespace corvane::python {

namespace py = pybind11;

// {"counters": {name: int}, "gauges": {name: float}, "histograms": {name:
// {"count", "sum", "min", "max", "buckets": [(upper bound, values in the
// bucket) for every bucket, the last one's bound None (unbounded)]}}}.
py::dict MetricsDict(const MetricsRecorder::Snapshot& snapshot);

// {"spans": [{"name", "start_ns", "end_ns", "attributes": {key: int or
// str}, "events": [(name, time_ns), ...], "ok", "code" (rocksdb::Status::Code),
// "status", "parent": (trace_id, span_id, trace_flags) of the caller's span
// or None}, ...],
// "dropped": int}.
py::dict SpansDict(const std::vector<RecordedSpan>& spans, uint64_t dropped);

}  // namespace corvane::python

#endif  // CORVANE_PYTHON_OBSERVATIONS_H_
