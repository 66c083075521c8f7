// Copyright (c) corvane developers.
//
// Tracer and Span let the application trace Put, Get, Delete and Backup.
// When Options::tracer is set, each of those calls opens one span named
// "corvane.Put", "corvane.Get", "corvane.Delete" or "corvane.Backup" (which
// has no "key_bytes"), sets integer and text
// attributes and adds events while it runs, calls End() exactly once with
// the status it is about to return, and destroys the span before
// returning. Attribute keys and event names carry no "corvane." prefix.
//
// Every key, name and text value passed is a string view over static text:
// copy what you keep.
//
// Thread safety: StartSpan may be called from many threads at once; each
// Span is used by one thread only. Hooks cannot change an outcome.

#ifndef CORVANE_TRACER_H_
#define CORVANE_TRACER_H_

#include <cstdint>
#include <memory>
#include <string_view>

#include "rocksdb/status.h"

namespace corvane {

class Span {
 public:
  virtual ~Span();
  virtual void SetAttribute(std::string_view key, int64_t value) = 0;
  virtual void SetAttribute(std::string_view key, std::string_view value) = 0;
  virtual void AddEvent(std::string_view name) = 0;
  // Called once, last, with the operation's final status.
  virtual void End(const rocksdb::Status& status) = 0;
};

class Tracer {
 public:
  virtual ~Tracer();
  // Returns a span for the named operation, or null to leave this one
  // untraced (then no span operation is called for it).
  virtual std::unique_ptr<Span> StartSpan(std::string_view name) = 0;
};

}  // namespace corvane

#endif  // CORVANE_TRACER_H_
