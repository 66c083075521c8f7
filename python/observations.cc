// Copyright (c) corvane developers.

#include "observations.h"

#include <string>
#include <variant>

namespace corvane::python {

py::dict MetricsDict(const MetricsRecorder::Snapshot& snapshot) {
  py::dict counters;
  for (const auto& [name, value] : snapshot.counters) {
    counters[py::str(name)] = value;
  }
  py::dict gauges;
  for (const auto& [name, value] : snapshot.gauges) {
    gauges[py::str(name)] = value;
  }
  // The same bounds Histogram sorted the values by, so index i here names the bucket it counted
  // in.
  const std::vector<int64_t>& bounds = MetricsRecorder::BucketBounds();
  py::dict histograms;
  for (const auto& [name, d] : snapshot.histograms) {
    py::list buckets;
    for (size_t i = 0; i < d.buckets.size(); ++i) {
      // There is one bucket more than there are bounds: with 39 bounds, index 39 has none and is
      // paired with None. The explicit py::object gives both arms of the conditional a common
      // type.
      py::object bound =
          i < bounds.size() ? py::object(py::int_(bounds[i])) : py::none();
      buckets.append(py::make_tuple(bound, d.buckets[i]));
    }
    py::dict entry;
    entry["count"] = d.count;
    entry["sum"] = d.sum;
    entry["min"] = d.min;
    entry["max"] = d.max;
    entry["buckets"] = buckets;
    histograms[py::str(name)] = entry;
  }
  py::dict result;
  result["counters"] = counters;
  result["gauges"] = gauges;
  result["histograms"] = histograms;
  return result;
}

namespace {

// (trace_id, span_id, trace_flags) with the 128-bit trace id whole, or None.
py::object ParentTuple(const SpanParent& parent) {
  // Without a caller's span the ids carry no meaning, so None is returned rather than a tuple of
  // zeros.
  if (!parent.set) return py::none();
  const py::int_ high(parent.trace_id_high);
  const py::int_ low(parent.trace_id_low);
  const py::int_ shift(64);
  // Computes (high << 64) | low with Python integers, which have no width limit. For example, high
  // 1 and low 2 give 18446744073709551618. Each call returns a new reference, which
  // reinterpret_steal takes over.
  py::object shifted = py::reinterpret_steal<py::object>(
      PyNumber_Lshift(high.ptr(), shift.ptr()));
  // A null result means that Python has already set an error; error_already_set carries that one
  // on.
  if (!shifted) throw py::error_already_set();
  py::object trace_id = py::reinterpret_steal<py::object>(
      PyNumber_Or(shifted.ptr(), low.ptr()));
  if (!trace_id) throw py::error_already_set();
  return py::make_tuple(trace_id, parent.span_id, parent.trace_flags);
}

}  // namespace

py::dict SpansDict(const std::vector<RecordedSpan>& spans, uint64_t dropped) {
  py::list list;
  for (const RecordedSpan& span : spans) {
    // Made anew for each span: the entry holds a reference to this dict, not a copy, so a shared
    // one would show the same attributes in every span. The events list follows the same rule.
    py::dict attributes;
    for (const auto& [key, value] : span.attributes) {
      // get_if returns null when the value is not an integer; the other branch then reads it as a
      // string.
      if (const int64_t* number = std::get_if<int64_t>(&value)) {
        attributes[py::str(key)] = *number;
      } else {
        attributes[py::str(key)] = py::str(std::get<std::string>(value));
      }
    }
    py::list events;
    for (const auto& [name, time_ns] : span.events) {
      events.append(py::make_tuple(py::str(name), time_ns));
    }
    py::dict entry;
    entry["name"] = py::str(span.name);
    entry["start_ns"] = span.start_ns;
    entry["end_ns"] = span.end_ns;
    entry["attributes"] = attributes;
    entry["events"] = events;
    entry["ok"] = span.ok;
    entry["code"] = span.code;
    entry["status"] = py::str(span.status);
    entry["parent"] = ParentTuple(span.parent);
    list.append(entry);
  }
  py::dict result;
  result["spans"] = list;
  result["dropped"] = dropped;
  return result;
}

}  // namespace corvane::python
