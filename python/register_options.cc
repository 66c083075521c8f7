// Copyright (c) corvane developers.
//
// Options: the store configuration, one Python property per native field.
// Each instance owns one native corvane::Options; properties read and write
// its fields in place with pybind11's standard conversions for the field's
// type (so a refused value raises TypeError and leaves the field as it
// was), except that enable_gc and sync_writes refuse None with TypeError,
// normalization_mode anything but a member with a TypeError of its own, and
// the float fields NaN and the infinities, and normalization_mode a value
// that is none of its members, with ValueError. The hooks (metrics_sink, tracer,
// wall_clock) and dedup_mode are not exposed: an Options built in Python
// always has the defaults for them.

#include <cmath>
#include <string>

#include "corvane/options.h"
#include "docs.h"
#include "register.h"

namespace corvane::python {

namespace {

template <auto Field>
auto FieldGetter() {
  return [](const Options& o) { return o.*Field; };
}

// A bool field's setter that refuses None (which pybind11 would take as
// false) with TypeError; True, False and numbers (by their truth value)
// are taken.
template <bool Options::*Field>
auto FlagSetter(const char* name) {
  return [name](Options& o, const py::object& value) {
    py::detail::make_caster<bool> flag;
    if (value.is_none() || !flag.load(value, /*convert=*/true)) {
      throw py::type_error(
          std::string(name) + " must be True or False, not " +
          std::string(py::str(value.get_type().attr("__name__"))));
    }
    o.*Field = static_cast<bool>(flag);
  };
}

// A float field's setter that refuses NaN and the infinities with
// ValueError, leaving the field as it was; Store::Open refuses them too.
template <double Options::*Field>
auto FiniteSetter(const char* name) {
  return [name](Options& o, double value) {
    if (!std::isfinite(value)) {
      throw py::value_error(std::string(name) + " must be a finite number, not " +
                            py::repr(py::float_(value)).cast<std::string>());
    }
    o.*Field = value;
  };
}

// The TypeError for a normalization_mode that is not a member. Text is
// refused here, as any other object: corvane.open takes the members' names
// as text (the command line's spelling) and converts them.
[[noreturn]] void RefuseNormalizationMode(const py::handle& value) {
  std::string message =
      "normalization_mode must be a NormalizationMode member (for example "
      "NormalizationMode.WHITESPACE), not " +
      std::string(py::str(value.get_type().attr("__name__")));
  if (py::isinstance<py::str>(value)) {
    message += "; corvane.open(path, normalization_mode=" +
               std::string(py::repr(value)) + ") takes the name as text";
  }
  throw py::type_error(message);
}

}  // namespace

void RegisterOptions(py::module_& m) {
  py::class_<Options>(m, "Options", Doc("Options"))
      .def(py::init<>())
      .def_readwrite("block_cache_bytes", &Options::block_cache_bytes,
                     Doc("Options.block_cache_bytes"))
      .def_readwrite("bloom_bits_per_key", &Options::bloom_bits_per_key,
                     Doc("Options.bloom_bits_per_key"))
      .def_readwrite("lock_timeout_ms", &Options::lock_timeout_ms,
                     Doc("Options.lock_timeout_ms"))
      .def_readwrite("max_retries", &Options::max_retries,
                     Doc("Options.max_retries"))
      .def_readwrite("retry_base_delay_us", &Options::retry_base_delay_us,
                     Doc("Options.retry_base_delay_us"))
      .def_readwrite("retry_max_delay_us", &Options::retry_max_delay_us,
                     Doc("Options.retry_max_delay_us"))
      .def_property("retry_jitter_factor",
                    FieldGetter<&Options::retry_jitter_factor>(),
                    FiniteSetter<&Options::retry_jitter_factor>(
                        "retry_jitter_factor"),
                    Doc("Options.retry_jitter_factor"))
      // Not def_readwrite: pybind11 takes None as false for a bool, and a
      // None here would silently keep every released object until sweep.
      // True, False and numbers (by their truth value) are taken as before.
      .def_property("enable_gc", FieldGetter<&Options::enable_gc>(),
                    FlagSetter<&Options::enable_gc>("enable_gc"),
                    Doc("Options.enable_gc"))
      .def_readwrite("default_ttl_seconds", &Options::default_ttl_seconds,
                     Doc("Options.default_ttl_seconds"))
      // max_store_bytes and eviction_target_ratio are kept for the
      // application's own eviction policy: no store call reads them.
      .def_readwrite("max_store_bytes", &Options::max_store_bytes,
                     Doc("Options.max_store_bytes"))
      .def_property("eviction_target_ratio",
                    FieldGetter<&Options::eviction_target_ratio>(),
                    FiniteSetter<&Options::eviction_target_ratio>(
                        "eviction_target_ratio"),
                    Doc("Options.eviction_target_ratio"))
      .def_readwrite("track_access_time", &Options::track_access_time,
                     Doc("Options.track_access_time"))
      .def_readwrite("lru_update_interval_seconds",
                     &Options::lru_update_interval_seconds,
                     Doc("Options.lru_update_interval_seconds"))
      // By value rather than def_readwrite: a reference_internal enum object
      // would alias the field and change under its holder's feet when the
      // option is assigned again.
      .def_property(
          "normalization_mode",
          [](const Options& o) { return o.normalization_mode; },
          [](Options& o, const py::object& value) {
            if (!py::isinstance<NormalizationMode>(value)) {
              RefuseNormalizationMode(value);
            }
            const auto mode = value.cast<NormalizationMode>();
            CheckEnumerator(mode);
            o.normalization_mode = mode;
          },
          Doc("Options.normalization_mode"))
      .def_readwrite("normalization_max_bytes",
                     &Options::normalization_max_bytes,
                     Doc("Options.normalization_max_bytes"))
      .def_readwrite("large_value_threshold_bytes",
                     &Options::large_value_threshold_bytes,
                     Doc("Options.large_value_threshold_bytes"))
      .def_readwrite("create_if_missing", &Options::create_if_missing,
                     Doc("Options.create_if_missing"))
      .def_readwrite("follower_catch_up_interval_ms",
                     &Options::follower_catch_up_interval_ms,
                     Doc("Options.follower_catch_up_interval_ms"))
      .def_readwrite("read_cache_bytes", &Options::read_cache_bytes,
                     Doc("Options.read_cache_bytes"))
      // None refused as for enable_gc: it would silently leave writes
      // unsynced.
      .def_property("sync_writes", FieldGetter<&Options::sync_writes>(),
                    FlagSetter<&Options::sync_writes>("sync_writes"),
                    Doc("Options.sync_writes"))
      .def("__repr__", [](const Options& o) {
        return "<corvane.Options block_cache_bytes=" +
               std::to_string(o.block_cache_bytes) +
               " default_ttl_seconds=" +
               std::to_string(o.default_ttl_seconds) + ">";
      });
}

}  // namespace corvane::python
