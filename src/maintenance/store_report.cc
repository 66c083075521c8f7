// Copyright (c) corvane developers.
//
// GetReport, and GetHealth from it: one walk of the keys and of the
// counts with their metadata, over one snapshot so that the figures agree
// with each other while writers run, then the files and the estimates.

#include <algorithm>
#include <limits>
#include <memory>
#include <mutex>

#include "corvane/store_report.h"
#include "format/records.h"
#include "maintenance/count_scan.h"
#include "rocksdb/db.h"
#include "store/messages.h"
#include "store/read_view.h"
#include "store/store_impl.h"
#include "util/clock.h"
#include "util/coding.h"
#include "util/scan.h"

namespace corvane {
namespace {

double Ratio(uint64_t numerator, uint64_t denominator) {
  return denominator == 0 ? 0.0
                          : static_cast<double>(numerator) /
                                static_cast<double>(denominator);
}

// Whole seconds from `then` to `now`; a time later than now is age 0,
// never a wrapped-around age.
uint64_t AgeSeconds(uint64_t now, uint64_t then) {
  return internal::AgeMicros(now, then) / internal::kMicrosPerSecond;
}

// Fills the walk's figures of *report (every field before the files),
// reading with `read_options`. Returns the read error that ended the walk,
// else OK; the figures gathered before an error stay in *report, the
// derived ones (ages, ratios, dangling keys) computed from them.
rocksdb::Status WalkRecords(const internal::StoreContext& ctx,
                            const rocksdb::ReadOptions& read_options,
                            uint64_t now, StoreReport* report) {
  rocksdb::Status s = internal::ScanFamily(
      ctx.db, read_options, ctx.families.user_kv,
      [&](const rocksdb::Iterator&) {
        ++report->total_keys;
        return true;
      });
  constexpr uint64_t kNone = std::numeric_limits<uint64_t>::max();
  uint64_t earliest_created = kNone;
  uint64_t latest_access = 0;
  uint64_t counted_keys = 0;
  const uint64_t ttl_seconds = ctx.options.default_ttl_seconds;
  if (s.ok()) {
    s = internal::ScanCountsWithMeta(
        ctx, read_options,
        [&](const rocksdb::Iterator& it, internal::OrderedMetaReader& metas) {
          uint64_t count = 0;
          if (!internal::DecodeRefcount(it.value().ToStringView(), &count)) {
            return true;  // not an object's count: not counted at all
          }
          ++report->total_objects;
          if (count == 0) ++report->orphaned_objects;
          counted_keys += count;
          internal::ObjectMeta meta;
          if (!metas.Find(it.key(), &meta)) return true;
          report->total_bytes += meta.size_bytes;
          report->logical_bytes += count * meta.size_bytes;
          if (!meta.HasTimestamps()) return true;
          if (internal::Expired(meta, ttl_seconds, now)) {
            ++report->expired_objects;
          }
          earliest_created = std::min(earliest_created, meta.created_at_us);
          latest_access = std::max(latest_access, meta.last_access_us);
          return true;
        });
  }
  if (earliest_created != kNone) {
    report->oldest_object_age_s = AgeSeconds(now, earliest_created);
  }
  if (latest_access != 0) {
    report->newest_access_age_s = AgeSeconds(now, latest_access);
  }
  // Keys that no count accounts for name objects that are gone. (On a
  // store whose counts disagree with its keys, a fault Check reports, the
  // difference may be negative: no key is called dangling then.)
  report->dangling_keys = report->total_keys > counted_keys
                              ? report->total_keys - counted_keys
                              : 0;
  report->live_keys = report->total_keys - report->dangling_keys;
  report->bytes_saved = report->logical_bytes > report->total_bytes
                            ? report->logical_bytes - report->total_bytes
                            : 0;
  report->dedup_ratio = Ratio(report->total_keys, report->total_objects);
  report->logical_to_total_ratio =
      Ratio(report->logical_bytes, report->total_bytes);
  return s;
}

}  // namespace

rocksdb::Status StoreImpl::MakeReport(StoreReport* report) const {
  *report = StoreReport();
  const uint64_t now = ctx_.NowMicros();
  report->taken_at_us = now;
  {
    internal::ReadView view(ctx_);
    rocksdb::Status s = WalkRecords(ctx_, view.read_options(), now, report);
    if (!s.ok()) return s;
  }
  DiskUsage disk;
  if (rocksdb::Status s = GetDiskUsage(&disk); !s.ok()) return s;
  report->table_bytes = disk.table_bytes;
  report->wal_bytes = disk.wal_bytes;
  report->disk_bytes = disk.disk_bytes;
  // Estimates RocksDB cannot give stay 0: they are only estimates.
  CountKeysApprox(&report->keys_estimate).PermitUncheckedError();
  CountUniqueValuesApprox(&report->unique_values_estimate)
      .PermitUncheckedError();
  GetTotalStoreBytesApprox(&report->live_bytes_estimate)
      .PermitUncheckedError();
  report->running_total_bytes = GetTotalStoreBytes();
  std::lock_guard<std::mutex> guard(last_report_mutex_);
  last_report_ = std::make_unique<StoreReport>(*report);
  return rocksdb::Status::OK();
}

rocksdb::Status StoreImpl::GetReport(StoreReport* report) const {
  if (rocksdb::Status s = CheckUsable(); !s.ok()) return s;
  if (report == nullptr) return internal::NullArgument("report is null");
  StoreReport made;
  if (rocksdb::Status s = MakeReport(&made); !s.ok()) return s;
  *report = made;
  return rocksdb::Status::OK();
}

rocksdb::Status StoreImpl::GetLastReport(StoreReport* report) const {
  if (rocksdb::Status s = CheckUsable(); !s.ok()) return s;
  if (report == nullptr) return internal::NullArgument("report is null");
  {
    std::lock_guard<std::mutex> guard(last_report_mutex_);
    if (last_report_ == nullptr) return internal::NoReportYet();
    *report = *last_report_;
  }
  report->report_age_s = AgeSeconds(ctx_.NowMicros(), report->taken_at_us);
  return rocksdb::Status::OK();
}

rocksdb::Status StoreImpl::GetHealth(HealthStats* stats) const {
  if (rocksdb::Status s = CheckUsable(); !s.ok()) return s;
  if (stats == nullptr) return internal::NullArgument("stats is null");
  StoreReport report;
  // A read error ends the walk; the figures gathered before it are the
  // call's result, which is OK.
  MakeReport(&report).PermitUncheckedError();
  *stats = report.Health();
  return rocksdb::Status::OK();
}

}  // namespace corvane
