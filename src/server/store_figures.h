// Copyright (c) corvane developers.
//
// The store's figures as INFO and the CORVANE.* commands report them: by
// the names of StoreReport's table (corvane/store_report.h), which every
// other surface of the store uses too.

#ifndef CORVANE_SERVER_STORE_FIGURES_H_
#define CORVANE_SERVER_STORE_FIGURES_H_

#include <vector>

#include "corvane/store.h"
#include "rocksdb/status.h"

namespace corvane::server {

using Figure = StoreReport::Figure;

// The figures of a new report (Store::GetReport) in any of `groups`
// (StoreReport::Group bits), in the table's order. Cost: a walk of the
// whole store.
rocksdb::Status ReportFigures(const Store& store, unsigned groups,
                              std::vector<Figure>* out);

// What an operator watches, cheaply: the kGauge figures of the store's
// last report (total_keys, total_objects, total_bytes, logical_bytes,
// disk_bytes as of that report, and report_age_s, how old it is), then
// the read cache's figures read now ("read_cache_hits",
// "read_cache_misses", "read_cache_bytes_held",
// "read_cache_capacity_bytes"). The first call on a store without a
// report makes one (a walk of the whole store); later calls walk nothing.
// Reports come from CORVANE.HEALTH, CORVANE.SPACE and INFO health, space
// or all.
rocksdb::Status GaugeFigures(const Store& store, std::vector<Figure>* out);

}  // namespace corvane::server

#endif  // CORVANE_SERVER_STORE_FIGURES_H_
